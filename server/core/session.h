// The server's side of one connection, without any socket: bytes go in
// through Feed (the protocol core's frame decoder, reassembly and envelope),
// whole frames come out through PrepareWrite/WriteDone. The
// asio connection (server.h), the fuzz target and the tests drive it alike.
//
// What it does: checks the installer's opening frame and answers it
// (accepting frame, or a refusing one before closing); reassembles request
// messages (bounded: a few messages of at most 64 KiB); answers ListRequest
// and FileRequest with the release's shared replies, anything else with an
// ErrorReply; answers refused kinds with a status frame; drops a reply the
// installer withdrew by a status frame. Any other protocol violation ends
// the connection (MustClose).
//
// Memory per session is bounded: at most one incoming frame, the partial
// messages above, and kMaxQueuedReplies reply descriptors. When that many
// replies wait, Feed stops consuming input (Paused) until replies are
// written, so a slow reader cannot make the server buffer more.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "proto/byte_buffer.h"
#include "proto/frame_decoder.h"
#include "proto/reassembly.h"
#include "release.h"

namespace veltroy::server {

class CServerSession {
 public:
  static constexpr size_t kMaxQueuedReplies = 8;
  static constexpr size_t kMaxPartialMessages = 4;
  static constexpr size_t kMaxMessageBytes = 64 * 1024;
  static constexpr size_t kMaxBatchBytes = 256 * 1024;
  static constexpr size_t kMaxBatchFrames = 256;
  // Object replies are made in memory: past this many bytes queued, no more
  // input is taken until they are written.
  static constexpr size_t kMaxOwnedBytes = 2u << 20;

  // Bytes to write: in memory at p, or (p null) n bytes of the release's
  // pack file fd at nFileOffset, sent from the file. Bytes of the mapped
  // pack have both: the writer may send them either way.
  struct Span {
    const uint8_t* p;
    size_t n;
    int fd = -1;
    uint64_t nFileOffset = 0;
  };

  explicit CServerSession(std::shared_ptr<const CRelease> pRelease);

  // Consumes input bytes; returns how many were taken. Stops early (at a
  // frame boundary) when Paused() or MustClose() became true: feed the rest
  // again once Paused() is false.
  size_t Feed(const uint8_t* p, size_t n);

  // No more input is wanted now (replies queued up, or the session ends).
  bool Paused() const;
  // A protocol violation: close the connection now, without flushing.
  bool MustClose() const { return m_bViolation; }
  // The session is over once the output is drained (a refused opening).
  bool CloseAfterDrain() const { return m_bCloseAfterDrain; }
  bool Ready() const { return m_state == State::kReady; }

  // Fills spans with the next whole frames to write (control frames first,
  // then frames of the reply at the head of the queue). The spans stay valid
  // until WriteDone, even if Feed runs in between. false: nothing to write.
  bool PrepareWrite(std::vector<Span>& spans);
  // The spans of the last PrepareWrite were written.
  void WriteDone();
  bool WriteInFlight() const { return m_bInFlight; }
  // Something is queued to write (or being written).
  bool HasOutput() const;
  // Replies queued or being written: the installer is waiting for data.
  bool Busy() const { return !m_replies.empty(); }

  // Refuses the connection before its opening frame was read (the server
  // is full): the refusing opening frame is queued, the session ends.
  void RefuseNow(const std::string& strReason) { Refuse(strReason); }

  // Queues a keep-alive frame when nothing else is queued; false otherwise.
  bool QueueKeepAlive();

  // For the connection's log line.
  const std::vector<uint32_t>& ProductIds() const { return m_productIds; }
  uint64_t FilesServed() const { return m_nFilesServed; }
  uint64_t BytesWritten() const { return m_nBytesWritten; }
  const std::string& EndReason() const { return m_strEndReason; }
  // The file list was sent: an install started.
  bool ListServed() const { return m_bListServed; }
  // For the end line of a connection: when the installer left right after
  // the enciphered file list without asking for a file, a hint that it may
  // not have deciphered it (its key and ours differ); else empty.
  std::string CipherHint() const;

 private:
  enum class State { kOpening, kReady, kEnded };

  struct Reply {
    uint32_t nMsgId = 0;
    const EncodedReply* pReply = nullptr;
    bool bFile = false;
    bool bCancelled = false;
    std::shared_ptr<const EncodedReply> pOwned;  // a reply made for this request (an object)
    std::array<uint8_t, 18> header{};
    size_t nTotal = 0;   // 18 + stored payload
    size_t nOffset = 0;  // bytes of the encoded message handed out so far
    uint16_t nCount = 0;
    uint16_t nNextIndex = 0;
  };

  void ConsumeFrame(ByteBuffer& frame);
  void HandleOpening(const ByteBuffer& frame);
  void HandleStatus(const ByteBuffer& frame);
  void HandleMessageFrame(ByteBuffer& frame);
  void HandleMessage(uint32_t nMsgId, uint8_t* pEncoded, size_t n);
  void HandleRequest(uint32_t nMsgId, const uint8_t* pBody, size_t n);
  void QueueReply(uint32_t nMsgId, const EncodedReply& reply, bool bFile);
  void QueueError(uint32_t nMsgId, uint32_t nCode);
  void QueueStatus(uint32_t nMsgId, uint16_t nCode);
  void QueueObject(uint32_t nMsgId, const uint8_t* pDigest);
  void PopReply();
  void QueueControl(ByteBuffer frame);
  void Violation(const std::string& strReason);
  void Refuse(const std::string& strReason);

  std::shared_ptr<const CRelease> m_pRelease;
  State m_state = State::kOpening;
  bool m_bViolation = false;
  bool m_bCloseAfterDrain = false;
  std::string m_strEndReason;
  bool m_bListServed = false;
  uint64_t m_nFileRequests = 0;

  proto::CFrameDecoder m_decoder;
  proto::CReassembly m_reassembly;
  std::vector<uint32_t> m_refused;  // ids whose first frame was refused

  std::deque<ByteBuffer> m_control;
  std::deque<Reply> m_replies;
  size_t m_nOwnedBytes = 0;  // of the replies made for their requests, queued

  // The write in flight.
  bool m_bInFlight = false;
  std::vector<ByteBuffer> m_inflightControl;
  std::vector<std::array<uint8_t, 10>> m_frameHeaders;
  size_t m_nInflightFrames = 0;
  size_t m_nInflightReplies = 0;  // replies with frames in the write
  size_t m_nLastReplyFrames = 0;  // frames of the last of them
  size_t m_nInflightEnd = 0;      // the last one's offset after the write
  size_t m_nInflightBytes = 0;

  std::vector<uint32_t> m_productIds;
  uint64_t m_nFilesServed = 0;
  uint64_t m_nBytesWritten = 0;
};

}  // namespace veltroy::server
