// The reception of the server's replies as a state machine without a dialog,
// a socket or a loop: it is fed reply bodies, frame notices and the time,
// and answers what its owner is to do (request the files that are due, show
// a percentage or an error, stop, finish). The owner carries those effects
// out; the records and the received contents stay here until finishing.
//
// Records are indexed by their key (product id, both file ids) when the list
// arrives, so a reply finds its record in constant time however long the
// list is. Byte counts are 64-bit: no announced size can overflow them.
//
// A file reply comes either whole (OnReply: its content is kept in memory)
// or, when the owner gave a staging store, in pieces as its frames arrive
// (OnReplyBegin/Data/End): the data is decoded on the way into a staged
// file and never held (a worker thread decodes, digests and writes a file of
// several chunks while the next data arrives, a small file is taken as it
// comes: install/content_pipe.h). A streamed file whose last byte arrived is
// ended by its worker (checked, given its staged name) while later replies
// arrive, and counted as received, in order, once that is done; with nothing
// else on its way the reception waits for it. Either way a record that
// carries a SHA-256 is taken only when its content matches it.
//
// With the build's trusted keys (trust.public-key, trust.root-keys) the reception checks the
// release as it arrives (install/release_trust.h): the list's signature
// before any of its records is used, that every accepted record carries its
// digest before anything is requested, and each decoded file against its
// digest. A refusal is final: everything that arrives after it is ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "install/content_pipe.h"
#include "install/content_stream.h"
#include "install/failure_kind.h"
#include "install/records.h"
#include "install/release_trust.h"
#include "net/byte_buffer.h"

namespace veltroy {

class CThreads;

struct ReceptionSettings {
  uint32_t nGroupId = 0;
  bool bTestBuild = false;
  // How long the server may bring nothing of what is awaited (ms).
  uint32_t nStallMs = 120000;
  // trust.public-key of the build; "" checks no signature.
  std::string strTrustKeys = {};
  // Asked once a list arrives while keys are set; null: no installation and
  // the local clock.
  std::function<ReleaseBasis()> fnReleaseBasis = {};
  // trust.root-keys and trust.threshold of the build, and the installer's
  // product ids that a release key's certificate must name.
  std::string strTrustRootKeys = {};
  uint32_t nTrustThreshold = 1;
  std::vector<uint32_t> trustProductIds = {};
  // Where the files' pipes run (null: the default owner of threads).
  CThreads* pThreads = nullptr;
};

// What the owner does after the reception took something in.
struct ReceptionEffect {
  enum class Kind {
    kNone,      // nothing
    kAdvance,   // request what is due (NextDue / MarkRequested), finish once Complete()
    kProgress,  // show dPercent
    kFail,      // the error box strBox (no box when empty), then the end with -1
    kStop,      // the error box strBox; nothing more is requested, the program stays
    kRefuse,    // the release is refused: no more of it is received or written; the box strBox, then the end with 1
  };
  Kind kind = Kind::kNone;
  std::string strBox;
  double dPercent = 0.0;
  // kStop during the download because the staging area took no more (the
  // disk filled, a write failed): another try may go on from what is staged.
  bool bStagingFull = false;
  // For the failure report of kFail, kStop and kRefuse: what ended it and its code.
  EFailureKind failure = EFailureKind::kDecode;
  int nFailureCode = 0;

  static ReceptionEffect Fail(std::string strBox) { return {Kind::kFail, std::move(strBox), 0.0}; }
  static ReceptionEffect Stop(std::string strBox) { return {Kind::kStop, std::move(strBox), 0.0}; }
  static ReceptionEffect StagingStop(std::string strBox) { return {Kind::kStop, std::move(strBox), 0.0, true}; }
  static ReceptionEffect Refuse(std::string strBox) {
    return {Kind::kRefuse, std::move(strBox), 0.0, false, EFailureKind::kTrust, 0};
  }
  ReceptionEffect& Because(EFailureKind kind, int nCode) {
    failure = kind;
    nFailureCode = nCode;
    return *this;
  }
};

// Where streamed contents go: one staged file per received record.
class IStagedFile {
 public:
  virtual ~IStagedFile() = default;  // before Finish: the file is removed
  virtual bool Write(const uint8_t* p, size_t n) = 0;
  // The file is whole: flushed and kept under the name that Create gave.
  virtual bool Finish() = 0;
};
class IStagingStore {
 public:
  virtual ~IStagingStore() = default;
  // A new staged file for the content of rec (nContentSize bytes); strName
  // receives its name in the store. Null on failure. A store may write a
  // small file after its Finish returned: WaitWritten and WriteFailed tell.
  virtual std::unique_ptr<IStagedFile> Create(const FileRecord& rec, std::string& strName, uint64_t nContentSize) = 0;
  // Waits until every finished file is written; false when one could not
  // be (FailureText says why).
  virtual bool WaitWritten() = 0;
  // Whether a finished file could not be written (at once, no waiting).
  virtual bool WriteFailed() const = 0;
  // The box for the last failure of Create, Write or Finish.
  virtual std::string FailureText() const = 0;
  // The system's error number of that failure (0: none known).
  virtual int FailureErrno() const { return 0; }
  // Removes the finished staged file strName (of a refused release).
  virtual void Discard(const std::string& strName) = 0;
  // A copy of rec's content that is already there, its SHA-256 matching
  // the record's: staged by an earlier run (strName, nSize set), or
  // installed at the record's path. Only asked for records with a digest.
  enum class Presence { kNone, kStaged, kInstalled };
  virtual Presence FindPresent(const FileRecord& rec, std::string& strName, uint64_t& nSize) = 0;
  // Whether nBytes more fit on the volume with a margin to spare; false
  // with the box (the needed and the free amounts) in strBox.
  virtual bool HasRoom(uint64_t nBytes, std::string& strBox) = 0;
};

class CReception {
 public:
  // Announced bytes that may be outstanding before requests wait.
  static constexpr int64_t kRequestWindow = 2097152;

  explicit CReception(ReceptionSettings settings)
      : m_settings(std::move(settings)),
        m_trust(TrustSettings{m_settings.strTrustKeys, m_settings.strTrustRootKeys, m_settings.nTrustThreshold,
                              m_settings.trustProductIds}) {}

  // One reply body. pBuffer, when given, holds pData: a stored file's bytes
  // are then kept in the message block itself (moved out of it) rather than
  // copied. nMsgId is the reply's id (that of its request); the reply is
  // matched to its record by order alone, the id only settles the request.
  ReceptionEffect OnReply(const uint8_t* pData, size_t nLength, ByteBuffer* pBuffer, uint32_t nMsgId, uint32_t nNow);

  // Streamed file replies. WantsStream: the reply to nMsgId is a file's and
  // a staging store is set. OnReplyBegin: its first frame, with the decoded
  // body's length. OnReplyData: the next decoded bytes; bTake false when
  // the rest of the reply is not wanted (a refusal is in the effect). An
  // ErrorReply or another short body in place of a file is collected and
  // taken as OnReply takes it, at OnReplyEnd. OnReplyEnd: complete, or the
  // reply was lost (its staged file is dropped).
  void SetStaging(IStagingStore* pStore) { m_pStaging = pStore; }
  bool WantsStream(uint32_t nMsgId) const;
  ReceptionEffect OnReplyBegin(uint32_t nMsgId, uint32_t nBodyLength, uint32_t nNow);
  ReceptionEffect OnReplyData(uint32_t nMsgId, const uint8_t* p, size_t n, bool& bTake, uint32_t nNow);
  ReceptionEffect OnReplyEnd(uint32_t nMsgId, bool bComplete, uint32_t nNow);

  // A message frame arrived (before reassembly): the percentage, or the
  // sequence error when every file has already arrived.
  ReceptionEffect OnFrame(uint32_t nFrameId, uint16_t nCount, uint16_t nIndex, uint32_t nNow);

  // Pacing. The next record to request while the window allows one (null
  // when none is due), and that its request went out with id nMsgId.
  const FileRecord* NextDue() const;
  void MarkRequested(uint32_t nMsgId, uint32_t nNow);
  // Every listed file has arrived.
  bool Complete() const { return m_nFilesReceived >= m_Files.size(); }
  // The flow stopped (a refused file, no room): nothing more is taken,
  // requested or finished.
  bool Halted() const { return m_bHalted; }
  // Stopped, or the release refused: nothing more is taken.
  bool Over() const { return m_bHalted || m_trust.Refused(); }

  // The stall clock. The install is stalled when it waits for the server
  // (connecting, the opening, a request outstanding) and no frame of a reply
  // to an outstanding request arrived for the stall time; keep-alives and
  // other frames do not count. AwaitServer starts the clock (a connection
  // attempt, the opening frame sent); AwaitReply notes a request other than
  // a file's (the list request). Times are ticks (ms, wrapping).
  void AwaitServer(uint32_t nNow);
  void AwaitReply(uint32_t nMsgId, uint32_t nNow);
  void StopWaiting();
  bool Stalled(uint32_t nNow) const;
  // How long the install has waited for the server without hearing of what
  // it awaits (0 when it awaits nothing). Files listed and not all there
  // with nothing outstanding count as a wait: announced bytes that never
  // came hold the request window, and only the clock can end that.
  uint32_t QuietMs(uint32_t nNow) const;
  void SetStallMs(uint32_t nMs) { m_settings.nStallMs = nMs; }
  const ReceptionSettings& Settings() const { return m_settings; }
  uint32_t StallMs() const { return m_settings.nStallMs; }

  // The accepted records, in list order.
  std::vector<FileRecord>& Files() { return m_Files; }
  const std::vector<FileRecord>& Files() const { return m_Files; }
  const std::vector<DirRecord>& Dirs() const { return m_Dirs; }
  const std::vector<ExtraRecord>& Extras() const { return m_Extras; }
  const std::map<uint32_t, GroupRecord>& Groups() const { return m_Groups; }
  const std::map<uint32_t, ProductRecord>& Products() const { return m_Products; }

  size_t FilesReceived() const { return m_nFilesReceived; }
  size_t NextRequest() const { return m_nNextRequest; }
  int64_t BytesInFlight() const { return m_nBytesInFlight; }
  uint64_t TotalBytes() const { return m_nTotalBytes; }
  uint64_t ReceivedBytes() const { return m_nReceivedBytes; }
  // Listed bytes of the files already there (not fetched).
  uint64_t PresentBytes() const { return m_nPresentBytes; }

  // Frees every content still held.
  void ReleaseContents();

  // The checks of signed releases: whether one refused, and the serial of
  // the accepted list to keep with the installation.
  const CReleaseTrust& Trust() const { return m_trust; }

 private:
  struct FileKey {
    uint32_t productId, fileId1, fileId2;
    bool operator==(const FileKey&) const = default;
  };
  struct FileKeyHash {
    size_t operator()(const FileKey& k) const {
      uint64_t h = (uint64_t{k.productId} << 32 | k.fileId1) * 0x9E3779B97F4A7C15ull;
      return static_cast<size_t>(h ^ (h >> 29) ^ (uint64_t{k.fileId2} * 0xC2B2AE3D27D4EB4Full));
    }
  };

  ReceptionEffect TakeReply(const uint8_t* pData, size_t nLength, ByteBuffer* pBuffer, uint32_t nMsgId, uint32_t nNow);
  ReceptionEffect TakeReplyData(uint32_t nMsgId, const uint8_t* p, size_t n, bool& bTake, uint32_t nNow);
  ReceptionEffect TakeReplyEnd(uint32_t nMsgId, bool bComplete, uint32_t nNow);
  // Notes that the flow stopped: from then on nothing is taken or due.
  ReceptionEffect Halting(ReceptionEffect e);
  ReceptionEffect OnList(const uint8_t* pData, size_t nLength);
  // Files of the list from nFirst on whose content is already there count
  // as received and are not requested.
  void TakePresent(size_t nFirst);
  void SkipPresent();
  ReceptionEffect OnFile(const uint8_t* pData, size_t nLength, ByteBuffer* pBuffer);
  // Gives the decoded content to its record: false when the memory for it
  // cannot be had (the record is then left as it was).
  bool StoreContent(FileRecord& target, struct DecodedContent& decoded, ByteBuffer* pBuffer);
  // The record that receives the content of the file at index i.
  FileRecord& TargetOf(size_t i);
  // One file's reply arrived and was taken.
  void Received(uint32_t nDataSize);
  // The effect of a file taken: advance, or once every file is there and
  // the store could not write one of them, stop.
  ReceptionEffect Advanced();

  // A file reply being streamed.
  struct Stream {
    size_t nIndex = 0;  // the requested record
    uint32_t nBodyLength = 0;
    std::vector<uint8_t> head;  // the reply's header; the whole body when it is not a file's
    bool bFile = false;         // the header said kind 2 and was taken
    uint32_t nDataSize = 0;
    // Decodes, digests and writes the data off this thread; holds the
    // staged file.
    std::unique_ptr<CContentPipe> pPipe;
    uint32_t nLzoData = 0;  // LZO data it may come to hold (0: another method)
    std::string strStaged;
  };
  ReceptionEffect StartFile(Stream& s);
  ReceptionEffect StreamFailure(uint32_t nMsgId, CContentStream::Result r, Stream& s);
  ReceptionEffect FailureOf(CContentStream::Result r, const Stream& s);
  // The staging area's failure, with its system error number.
  ReceptionEffect StagingFailure() const;
  // Streamed files whose last byte arrived are finished (checked against
  // their digests, given their staged names, counted as received) in the
  // order they arrived, while later replies arrive: those whose worker is
  // done, at most kMaxFinishing waiting, all of them when bAll.
  ReceptionEffect SettleFinishing(bool bAll);
  ReceptionEffect FinishStaged(Stream& s);
  static constexpr size_t kMaxFinishing = 4;
  void Heard(uint32_t nNow) { m_nLastHeard = nNow; }

  ReceptionSettings m_settings;
  CReleaseTrust m_trust;
  std::map<uint32_t, GroupRecord> m_Groups;
  std::map<uint32_t, ProductRecord> m_Products;
  std::vector<FileRecord> m_Files;
  std::vector<DirRecord> m_Dirs;
  std::vector<ExtraRecord> m_Extras;
  // The first record of each key: it receives the content of every record
  // that shares the key. Looked up as the list arrives; a reply then finds
  // its record by position (m_firstIndex, parallel to m_Files).
  std::unordered_map<FileKey, size_t, FileKeyHash> m_firstOfKey;
  std::vector<size_t> m_firstIndex;
  size_t m_nFilesReceived = 0;
  size_t m_nNextRequest = 0;
  // Announced bytes of requested files minus the data of received replies;
  // negative when a server sends more than it announced.
  int64_t m_nBytesInFlight = 0;
  uint64_t m_nTotalBytes = 0;
  uint64_t m_nReceivedBytes = 0;

  IStagingStore* m_pStaging = nullptr;
  bool m_bHalted = false;
  std::vector<bool> m_present;  // by file index: already there, not requested
  uint64_t m_nPresentBytes = 0;
  std::unordered_map<uint32_t, size_t> m_requestIndex;  // file request id → record index
  std::unordered_map<uint32_t, Stream> m_streams;
  std::deque<Stream> m_finishing;  // arrived whole, their workers finishing

  // Stall clock.
  std::unordered_set<uint32_t> m_outstanding;  // ids of requests awaiting their reply
  bool m_bAwaitingServer = false;              // connecting or opening
  bool m_bWatching = false;                    // the clock runs (StopWaiting stops it)
  uint32_t m_nLastHeard = 0;
};

}  // namespace veltroy
