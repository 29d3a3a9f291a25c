// The installer's side of one connection, without any socket: the twin of
// the server's CServerSession. Bytes that arrived go in (the frame decoder,
// the server's opening frame, reassembly or streaming, the envelope); what
// happened comes out as calls on IClientEvents; the bytes to write come out
// one frame at a time (Output, then Written). src/net pumps it on the event
// loop; the fuzz target and the tests drive it with no socket at all.
//
// Books kept: the requests we sent that wait for a response (id -> kind),
// the server's messages being received or owed an answer (id -> kind), the
// partial messages being reassembled, the replies being streamed, the send
// queue (control frames, then messages on five priorities) and the frame
// being written.
//
// Reading, two ways. Pull (the socket: one receive per read notification,
// the header and the body of a frame in separate receives): ReadBuffer()
// says where the next bytes go, Received(n, frame) takes them and hands back
// a whole frame, which the caller passes to HandleFrame (or the message
// layer alone, HandleMessageFrame). Push (fuzz, tests): Feed(p, n) does all
// of it.
//
// Failures. A protocol violation, a malformed message or a failed
// allocation ends the connection: Break calls OnBroken(0) (the pump closes
// the socket there). A frame refused by HandleFrame stays with the caller,
// which frees it and calls Break(0). Refused kinds and deliveries are
// answered with status 2 and 4 and the connection stays up. An event may
// close the connection (IClientEvents::Live turns false): the session then
// stops touching it for the rest of that call.
//
// Ownership: the session owns every frame and encoded message it queues. A
// buffer handed over by reference (HandleFrame, OnMsg) is taken (moved or
// freed) only when the receiver returns true, and left untouched on false.
//
// Threads: one. Everything here runs on the caller's thread; the only work
// done elsewhere is the deciphering of streamed replies on the work pool
// given in the options (see reply_stream.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "msg/cipher.h"
#include "proto/byte_buffer.h"
#include "proto/frame_decoder.h"
#include "proto/reassembly.h"
#include "proto/reply_stream.h"
#include "proto/send_queue.h"

namespace veltroy {
class CWorkPool;
}

namespace veltroy::proto {

// What a peer can make us hold. Past kMaxPartialBytes of frames waiting for
// reassembly the connection is closed as a protocol violation; a message
// announcing a decoded payload above kMaxMessageLength is malformed.
constexpr size_t kMaxPartialBytes = size_t{256} << 20;
constexpr uint32_t kMaxMessageLength = uint32_t{256} << 20;
// A streamed reply is never held, except one whose envelope is LZO1X (it
// decodes only whole): up to this many bytes, stored and decoded each.
constexpr uint32_t kMaxHeldStreamBytes = uint32_t{64} << 20;

// Codes of a rejected server opening frame (reported by OnOpeningRefused).
enum EOpeningCode : int {
  kOpeningNotOpening = 4403,    // control number not 0
  kOpeningTooShort = 4404,      // shorter than 14 bytes
  kOpeningVersion = 4405,       // version byte not 1
  kOpeningBodyLength = 4406,    // body length field does not match
  kOpeningRefused = 4407,       // refused, frame length other than 274
  kOpeningAcceptLength = 4408,  // accepted, but not 88 bytes long
  kOpeningUnknownType = 4409,   // a type other than 0 and 2
  kOpeningRefused274 = 4410,    // refused with a 274-byte frame
};

// The events of a session, called synchronously from inside its calls.
class IClientEvents {
 public:
  virtual ~IClientEvents() = default;

  // The connection can still be used. false once an event closed it: the
  // session then touches it no more in that call.
  virtual bool Live() const { return true; }
  // Something was queued to write: ask Output() for it (now, or when the
  // connection can take it).
  virtual void OnOutput() {}
  // The session ended the connection on a failure (0, or the error number
  // the pump passed to Break). Close it here.
  virtual void OnBroken(int nCode) = 0;

  // The server's opening frame was accepted.
  virtual void OnReady() {}
  // It was rejected (4403..4410); OnBroken(0) follows.
  virtual void OnOpeningRefused(int /*nCode*/) {}

  // A message was reassembled and decoded (>= 1 byte). true: taken (moved
  // or freed); false: the session frees it and answers status 4.
  virtual bool OnMsg(ByteBuffer& buffer, uint32_t nKind, uint32_t nMsgId) = 0;
  // First frame of every arriving message: true to accept its kind.
  virtual bool AcceptKind(uint32_t /*nKind*/) { return true; }
  // A status arrived for one of our open requests (already closed).
  virtual void OnRequestStatus(uint32_t /*nMsgId*/, uint32_t /*nKind*/, uint16_t /*nCode*/) {}
  // A status arrived for a server request already delivered (entry removed).
  virtual void OnServerRequestStatus(uint32_t /*nMsgId*/, uint32_t /*nKind*/, uint16_t /*nCode*/) {}

  // Replies handed on in pieces as their frames arrive instead of whole:
  // for each response whose first frame arrives, WantStream decides. A
  // streamed reply is not reassembled (no bound of reassembly applies):
  // OnStreamBegin gets its kind and decoded length, OnStreamData the decoded
  // bytes in order, OnStreamEnd its end, complete (every byte arrived and
  // checked) or not (malformed, withdrawn, answered by a status; never from
  // the destructor). false from Begin or Data refuses the reply: status 4,
  // the rest of it is dropped, and no OnStreamEnd follows.
  virtual bool WantStream(uint32_t /*nMsgId*/) { return false; }
  virtual bool OnStreamBegin(uint32_t /*nMsgId*/, uint32_t /*nKind*/, uint32_t /*nLength*/) { return false; }
  virtual bool OnStreamData(uint32_t /*nMsgId*/, const uint8_t* /*p*/, size_t /*n*/) { return false; }
  virtual void OnStreamEnd(uint32_t /*nMsgId*/, bool /*bComplete*/) {}

  // Progress of message frames: taken for writing, and arriving (before
  // any further check).
  virtual void OnFrameSent(uint32_t /*nId*/, uint16_t /*nCount*/, uint16_t /*nIndex*/, uint16_t /*nLength*/) {}
  virtual void OnFrameArrived(uint32_t /*nId*/, uint16_t /*nCount*/, uint16_t /*nIndex*/, uint16_t /*nLength*/) {}
  // Why a message was refused as malformed (for the run log).
  virtual void OnRefusal(uint32_t /*nMsgId*/, const std::string& /*strWhy*/) {}
};

struct ClientSessionOptions {
  // The payload cipher's key and tables (shared with the server); without
  // tables, enciphered messages are refused both ways.
  CipherKey cipher;
  // Backs decoded blocks of 256 KiB and more at once (they are filled
  // whole); null leaves it to the first writes.
  ByteBuffer::BackingFn fnLargeBlockBacking = nullptr;
  // Where streamed replies are deciphered; null: the process's default pool.
  CWorkPool* pPool = nullptr;
};

class CClientSession {
 public:
  explicit CClientSession(IClientEvents& events, ClientSessionOptions options = {});
  ~CClientSession();
  CClientSession(const CClientSession&) = delete;
  CClientSession& operator=(const CClientSession&) = delete;

  // ---- reading ---------------------------------------------------------

  // A header is being read (a failed receive now reports its error number;
  // one of a body reports 0).
  bool ReadingHeader() const { return !m_decoder.AwaitsBody() && m_decoder.Pending() < 10; }
  // Where the next received bytes go. The body of a frame whose header came
  // with the last Received is checked and begun first: a bad length breaks
  // the connection (and the span is empty).
  std::span<uint8_t> ReadBuffer();
  // n bytes arrived in ReadBuffer(). true: a whole frame is in `frame`, to
  // hand to HandleFrame. false: nothing to do yet (a keep-alive absorbed,
  // a header or part of a frame taken), or the stream was bad (broken).
  bool Received(size_t n, ByteBuffer& frame);
  // Push form: every byte of p[0..n) through the reader and HandleFrame,
  // until the connection is no longer live or the session broke it.
  void Feed(const uint8_t* p, size_t n);

  // Every whole frame: frames of control number 3 are dropped at any time;
  // before the link is ready the frame is the server's opening frame
  // (OnReady, or OnOpeningRefused and false); afterwards the message layer.
  // true: consumed. false: protocol violation, the frame stays with the
  // caller, which frees it and breaks.
  bool HandleFrame(ByteBuffer& frame);
  // The message layer alone: false before the link is ready.
  bool HandleMessageFrame(ByteBuffer& frame);
  // Ends the connection: OnBroken(nCode). Feed reads nothing more after it.
  void Break(int nCode);
  bool Broken() const { return m_bBroken; }

  // ---- sending ---------------------------------------------------------

  // Encodes one ClientRequest message (MsgHeader, gzip when smaller, the
  // payload cipher when bEncipher) and queues it on nPriority 0..4; then
  // OnOutput. The caller keeps pData. false, with nothing changed, for a
  // null pData, an id below 0x10000 or of another class, a priority outside
  // 0..4, cancel flags on a priority other than 0, a failed withdrawal or
  // allocation, or a message that would need more than 65535 frames.
  bool SendMsg(const uint8_t* pData, uint32_t nLength, uint32_t nKind, uint32_t nMsgId, int nPriority,
               bool bCancelQueued = false, bool bCancelInTransit = false, bool bEncipher = false);
  // Queues a 16-byte StatusFrame about nMsgId ahead of every message frame.
  bool SendStatus(uint32_t nMsgId, uint16_t nCode);
  // Queues a frame built by the caller (FrameHeader with its length, then
  // the body) ahead of every message frame; only bit 30 of its id is kept,
  // count and index become 1 and 0. Takes the frame on success; false
  // (frame left with the caller) when it is shorter than its header or its
  // length field differs from its size.
  bool SendControlFrame(ByteBuffer& frame);
  // Withdraws an open request: unsent, it vanishes; partly sent, its frames
  // are dropped and a status with nCode tells the peer. false only when
  // that status could not be queued.
  bool CancelMsg(uint32_t nMsgId, uint16_t nCode);
  // Largest outgoing frame for messages of priority nIndex split from now
  // on. false for an index outside 0..4 or a size below 11.
  bool SetFrameSize(int nIndex, uint16_t nSize) { return m_sendQueue.SetFrameSize(nIndex, nSize); }
  // Largest incoming frame accepted for frames whose id is not 0.
  void SetMaxFrameLength(uint16_t nLength) { m_decoder.SetMaxFrameLength(nLength); }

  // The bytes to write next: the rest of the frame under way, or the next
  // frame (control frames first, then by priority and turn; OnFrameSent for
  // a message frame). Valid until Written or the next call. Empty: nothing
  // to write, or a split failed with nothing else queued (then broken).
  std::span<const uint8_t> Output();
  // n bytes of Output() were written.
  void Written(size_t n);
  // Something is queued or under way.
  bool HasOutput() const { return m_sendFrame || !m_sendQueue.Idle(); }

  // ---- state -----------------------------------------------------------

  bool LinkReady() const { return m_bLinkReady; }
  // For a pump whose peer's opening was checked elsewhere (tests of the
  // message layer alone).
  void MarkLinkReady() { m_bLinkReady = true; }
  uint16_t MaxFrameLength() const { return m_decoder.MaxFrameLength(); }
  uint16_t FrameSize(int nIndex) const { return m_sendQueue.FrameSize(nIndex); }
  bool IsRequestOpen(uint32_t nMsgId) const { return m_pendingRequests.count(nMsgId) != 0; }
  bool IsServerMsgOpen(uint32_t nMsgId) const { return m_serverMsgs.count(nMsgId) != 0; }
  bool HasPartial(uint32_t nMsgId) const { return m_reassembly.Has(nMsgId); }
  bool IsStreaming(uint32_t nMsgId) const { return m_streams.count(nMsgId) != 0; }
  size_t PartialBytes() const { return m_reassembly.Bytes(); }
  void SetReassemblyLimits(const ReassemblyLimits& limits) { m_reassembly.SetLimits(limits); }
  // The opening check alone: a code to report, or 0 when accepted.
  static int CheckOpening(const ByteBuffer& frame);

 private:
  struct Stream {
    uint16_t count = 0, lastIndex = 0;
    std::unique_ptr<CReplyStream> p;
  };

  bool Live() const { return m_events.Live(); }
  bool OnStatusFrame(ByteBuffer& frame);
  bool OnClientRequestFrame(ByteBuffer& frame);
  bool OnServerRequestFrame(ByteBuffer& frame);
  bool OnServerNoticeFrame(ByteBuffer& frame);
  bool CollectServerFrame(ByteBuffer& frame, bool& bResult);
  // OnMsg; true when it took the message, else the message is freed.
  bool Deliver(ByteBuffer& msg, uint32_t nKind, uint32_t nMsgId);
  // The last frame of nMsgId is in: assemble, deliver, or refuse it with a
  // status (breaking the connection when even that fails). bAnswerOwed: a
  // server request, whose entry goes when it is refused.
  void DeliverAssembled(uint32_t nMsgId, bool bAnswerOwed = false);
  bool StartStream(ByteBuffer& frame);
  bool ContinueStream(ByteBuffer& frame);
  // Feeds frame's bytes from nSkip on to its reply; frees the frame.
  void FeedStream(ByteBuffer& frame, size_t nSkip);
  void DropStream(uint32_t nMsgId);
  // The receiver refused the stream (or it failed): status 4 or a break.
  void EndStream(uint32_t nMsgId, CReplyStream::Result r);
  void Refusal(uint32_t nMsgId, const std::string& strWhy);

  IClientEvents& m_events;
  ClientSessionOptions m_options;
  CFrameDecoder m_decoder;
  CSendQueue m_sendQueue;
  CReassembly m_reassembly{ReassemblyLimits{kMaxPartialBytes}};
  std::map<uint32_t, Stream> m_streams;
  std::map<uint32_t, uint32_t> m_serverMsgs;
  std::map<uint32_t, uint32_t> m_pendingRequests;
  bool m_bLinkReady = false;
  bool m_bBroken = false;
  // The frame being written and how much of it is out.
  ByteBuffer m_sendFrame;
  size_t m_nSendOffset = 0;
};

}  // namespace veltroy::proto
