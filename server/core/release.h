// A release ready to serve: every reply the server can send, encoded once at
// start-up and shared read-only by all connections. A connection adds only
// the 18-byte MsgHeader (which carries the request's id) and the frame
// headers; the payload bytes are never copied per connection.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "encode.h"
#include "msg/chunk_index.h"
#include "msg/cipher.h"
#include "release_spec.h"
#include "sign/release_sig.h"

namespace veltroy::server {

// The stored payload of one reply and the MsgHeader fields that describe it.
// The bytes are either in memory (payload) or in the release's pack file at
// nFileOffset (payload empty, Data() null): those are sent from the file.
struct EncodedReply {
  Block payload;             // compressed (envelope) and/or enciphered body
  uint8_t nCompression = 0;  // MsgHeader compression
  uint8_t nCipher = 0;       // MsgHeader cipher
  uint32_t nBodyLength = 0;  // length of the body before envelope compression
  uint64_t nFileOffset = 0;  // in the pack, when payload is empty
  size_t nFileSize = 0;      // likewise

  const uint8_t* Data() const { return payload.p.get(); }
  size_t Size() const { return payload.p ? payload.nLength : nFileSize; }
};

// Progress of an encoding run, called after each file (serialised, from
// the encoding threads).
using EncodeProgress = std::function<void(size_t nFilesDone, size_t nFiles, uint64_t nBytesDone, uint64_t nBytes)>;

struct ReleaseOptions {
  EMethod method = EMethod::kAuto;
  bool bCipher = false;
  std::array<uint8_t, 16> cipherKey{};
  // The cipher's tables (the build's, or those of --cipher-tables); null:
  // the default tables.
  std::shared_ptr<const CCipherTables> pCipherTables;
  uint16_t nFrameSize = 65535;  // largest frame the server sends
  unsigned nThreads = 0;        // encoding threads; 0: one per core
  EncodeProgress progress;      // optional
  // With a key, the list reply carries its signature block (sign/release_sig.h).
  std::shared_ptr<const sign::CSigningKey> pSigningKey;
  uint64_t nReleaseSerial = 0;
  uint64_t nExpiry = 0;  // Unix seconds
  // A pack's files of more than this many bytes are encoded as streams
  // (stream_encode.h), holding a few MiB instead of their size.
  uint64_t nStreamAbove = 32ull << 20;
  // A chunked release: each file record names its chunk index (wire.h,
  // kFrChunkMarker), cut with these parameters.
  bool bChunks = false;
  ChunkParams chunkParams = kDefaultChunkParams;
  // The signing key's certificate (sign/certificate.h), sent as the list's
  // last extra record; empty: none.
  std::vector<uint8_t> certificate;
  // Where object requests are answered from (object_store.h); null: they are
  // answered as an unknown kind.
  std::shared_ptr<const class CObjectStore> pObjects;
};

// The chunk index record fields of a chunked release's file: the marker and
// the SHA-256 of the file's encoded index.
void PutChunkIndex(uint8_t* pRecord, const ChunkIndex& index);

// FileRecord bytes the installer does not interpret carry the SHA-256 of the
// decoded content: wire::kFrDigestMarker at wire::kFrDigestMarkerOff, then
// the digest, the rest zero.

struct ServedFile {
  std::string strLabel;  // dir + name as UTF-8, for logs
  uint8_t nMethod = 0;
  uint32_t nContentSize = 0;
  uint32_t nId1 = 0, nId2 = 0;
  EncodedReply reply;
};

class CPackFile;
class CObjectStore;

// The key and the tables replies are enciphered with: the options' own
// tables, or the default ones (null tables only when memory fails).
veltroy::CipherKey ReleaseCipher(const ReleaseOptions& opts);

class CRelease {
 public:
  // Reads every file, converts the texts to GBK, builds the list reply and
  // encodes every file reply. false with a message naming the file or record
  // at fault: a text GBK cannot hold or too long for its field, a file that
  // cannot be read, duplicate file ids, a reply too large for the frame size.
  // Files are encoded on opts.nThreads threads.
  static std::shared_ptr<const CRelease> Build(const ReleaseSpec& spec, const ReleaseOptions& opts,
                                               std::string& strError);

  const EncodedReply& ListReply() const { return m_list; }
  // The reply of the file with these ids, or nullptr.
  const ServedFile* FindFile(uint32_t nId1, uint32_t nId2) const;
  // ErrorReply with this code (11, 12, 101, 102; another code gets the
  // generic one).
  const EncodedReply& ErrorReply(uint32_t nCode) const;

  uint16_t FrameSize() const { return m_nFrameSize; }
  // The payload cipher's key and tables (for requests that arrive enciphered).
  const veltroy::CipherKey& Cipher() const { return m_cipher; }
  size_t FileCount() const { return m_files.size(); }
  // Sum of every stored payload: what the release costs in memory.
  size_t EncodedBytes() const { return m_nEncodedBytes; }
  const std::vector<const ServedFile*>& FilesInListOrder() const { return m_order; }

  // The pack file the replies without memory bytes are read from (-1: the
  // release is all in memory).
  int PackFd() const;
  // The objects directory object requests are answered from, or null.
  const CObjectStore* Objects() const { return m_pObjects.get(); }

  // Whether the list carries a signature block: an installer that leaves
  // after it may have refused it (signature, serial, expiry).
  bool SignedList() const { return m_bSignedList; }
  // Some connection asked for a file after this release's list: installers
  // read its list, so its cipher key is at least theirs.
  void NoteFileAsked() const { m_bFileAsked.store(true, std::memory_order_relaxed); }
  bool FileAsked() const { return m_bFileAsked.load(std::memory_order_relaxed); }
  // The pack file mapped (pack_format.h: only for the system to send from,
  // never read here), null when it is not; and the mapped bytes' count.
  const uint8_t* PackMap() const;
  size_t PackMapSize() const;

 private:
  friend class CPackReader;
  CRelease() = default;

  std::shared_ptr<const CPackFile> m_pPack;  // keeps the file open while any session uses it
  std::shared_ptr<const CObjectStore> m_pObjects;

  uint16_t m_nFrameSize = 65535;
  veltroy::CipherKey m_cipher;
  EncodedReply m_list;
  std::unordered_map<uint64_t, ServedFile> m_files;
  std::vector<const ServedFile*> m_order;
  std::vector<std::pair<uint32_t, EncodedReply>> m_errors;
  size_t m_nEncodedBytes = 0;
  bool m_bSignedList = false;
  mutable std::atomic<bool> m_bFileAsked{false};
};

// The checks of Build that need no file content (texts, ids, record sizes):
// quick, so a typo is reported before a long encoding starts.
bool CheckReleaseSpec(const ReleaseSpec& spec, std::string& strError);

// Default fileId2 of a file: the first four bytes (little-endian) of the MD5
// of its wire directory and name, so ids stay stable between releases.
uint32_t DefaultFileId2(const std::string& strWireDir, const std::string& strWireName);

}  // namespace veltroy::server
