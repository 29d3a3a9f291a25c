// The message socket: drives the protocol core (src/proto: frame decoder,
// send queue, reassembly and envelope) on the event loop, and keeps the books
// of open ids. Abstract: the concrete socket implements the hooks. Everything runs on the loop thread; hooks are called
// synchronously from inside the notifications, and a hook may Close() the socket: the socket then stops touching the
// connection for the rest of that call.
//
// Ownership: the socket owns every frame and encoded message in its queues.
// Where a buffer is handed to a receiver by reference (OnFrame, OnMsg), the
// receiver takes it (moves or frees it) only when it returns true and leaves
// it untouched on false, for the caller to free.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "msg/cipher.h"
#include "platform/async_socket.h"
#include "proto/byte_buffer.h"
#include "proto/frame_decoder.h"
#include "proto/reassembly.h"
#include "proto/reply_stream.h"
#include "proto/send_queue.h"

namespace veltroy {

// What a peer can make us hold. Past kMaxPartialBytes of frames waiting for
// reassembly the connection is closed as a protocol violation; a message
// announcing a decoded payload above kMaxMessageLength is malformed.
constexpr size_t kMaxPartialBytes = size_t{256} << 20;
constexpr uint32_t kMaxMessageLength = uint32_t{256} << 20;
// A streamed reply is never held, except one whose envelope is LZO1X (it
// decodes only whole): up to this many bytes, stored and decoded each.
constexpr uint32_t kMaxHeldStreamBytes = uint32_t{64} << 20;
using proto::kDefaultFrameSize;
using proto::kMaxFramesPerMessage;
using proto::kPriorityCount;

class CMsgSocket : public CAsyncSocket {
 public:
  // cipher: the key and tables of the payload cipher, shared with the
  // server; without tables, enciphered messages are refused both ways.
  explicit CMsgSocket(IEventLoop& loop, CipherKey cipher = {});
  ~CMsgSocket() override;

  // Only closes the descriptor: queues and reader state stay as they are.
  void Close() override;
  // Frame reader: at most one receive per notification.
  void OnReceive(int nErrorCode) override;
  // Send path: writes until the socket would block or nothing is left.
  void OnSend(int nErrorCode) override;

  // Encodes one ClientRequest message (MsgHeader, gzip when smaller, the
  // payload cipher when bEncipher) and queues it on nPriority 0..4. The
  // caller keeps pData. false, with nothing changed, for a null pData, an id
  // below 0x10000 or of another class, a priority outside 0..4, cancel flags
  // on a priority other than 0, a failed withdrawal or allocation, or a
  // message that would need more than 65535 frames.
  bool SendMsg(const uint8_t* pData, uint32_t nLength, uint32_t nKind, uint32_t nMsgId, int nPriority,
               bool bCancelQueued = false, bool bCancelInTransit = false, bool bEncipher = false);
  // Queues a 16-byte StatusFrame about nMsgId ahead of every message frame.
  bool SendStatus(uint32_t nMsgId, uint16_t nCode);
  // Queues a frame built by the caller (FrameHeader with its length, then
  // the body) ahead of every message frame; only bit 30 of its id is kept,
  // count and index become 1 and 0. Takes the frame on success; false (frame
  // left with the caller) when it is shorter than its header or its length
  // field differs from its size.
  bool SendControlFrame(ByteBuffer& frame);
  // Withdraws an open request: unsent, it vanishes; partly sent, its frames
  // are dropped and a status with nCode tells the peer. false only when that
  // status could not be queued.
  bool CancelMsg(uint32_t nMsgId, uint16_t nCode);
  // Largest outgoing frame (header included) for messages of priority nIndex
  // split from now on. false for an index outside 0..4 or a size below 11
  // (a frame must carry at least one byte).
  bool SetFrameSize(int nIndex, uint16_t nSize);
  // Largest incoming frame accepted for frames whose id is not 0.
  void SetMaxFrameLength(uint16_t nLength);

  uint16_t MaxFrameLength() const { return m_decoder.MaxFrameLength(); }
  uint16_t FrameSize(int nIndex) const { return m_sendQueue.FrameSize(nIndex); }
  bool LinkReady() const { return m_linkReady; }
  bool IsRequestOpen(uint32_t nMsgId) const { return m_pendingRequests.count(nMsgId) != 0; }
  bool IsServerMsgOpen(uint32_t nMsgId) const { return m_serverMsgs.count(nMsgId) != 0; }
  bool HasPartial(uint32_t nMsgId) const { return m_reassembly.Has(nMsgId); }
  size_t PartialBytes() const { return m_reassembly.Bytes(); }

 protected:
  // Every whole frame after the reader. true: consumed (the frame was taken);
  // false: protocol violation, the frame stays with the caller, which frees
  // it, closes and reports OnBroken(0).
  virtual bool OnFrame(ByteBuffer& frame);

  // A message was reassembled and decoded (buffer of >= 1 bytes). true: the
  // hook took the buffer. false: the caller frees it and answers status 4.
  virtual bool OnMsg(ByteBuffer& buffer, uint32_t nKind, uint32_t nMsgId) = 0;
  // The socket closed the connection on a failure (WinSock number or 0).
  virtual void OnBroken(int nCode) = 0;
  // First frame of every arriving message: true to accept its kind.
  virtual bool AcceptKind(uint32_t nKind) = 0;
  // A status arrived for one of our open requests (already closed).
  virtual void OnRequestStatus(uint32_t nMsgId, uint32_t nKind, uint16_t nCode) = 0;
  // A status arrived for a server request already delivered (entry removed).
  virtual void OnServerRequestStatus(uint32_t nMsgId, uint32_t nKind, uint16_t nCode) = 0;
  // Replies handed on in pieces as their frames arrive instead of whole: for
  // each response (ClientRequest id) whose first frame arrives, WantStream
  // decides. A streamed reply is not reassembled (no bound of reassembly
  // applies to it): OnStreamBegin gets its kind and decoded length,
  // OnStreamData the decoded bytes in order, OnStreamEnd its end: complete
  // (every byte arrived and checked) or not (malformed, withdrawn, answered
  // by a status; never called from the destructor). false from
  // OnStreamBegin or OnStreamData refuses the reply: status 4, the rest of
  // it is dropped, and no OnStreamEnd follows.
  virtual bool WantStream(uint32_t /*nMsgId*/) { return false; }
  virtual bool OnStreamBegin(uint32_t /*nMsgId*/, uint32_t /*nKind*/, uint32_t /*nLength*/) { return false; }
  virtual bool OnStreamData(uint32_t /*nMsgId*/, const uint8_t* /*p*/, size_t /*n*/) { return false; }
  virtual void OnStreamEnd(uint32_t /*nMsgId*/, bool /*bComplete*/) {}
  // Progress of message frames, written and arriving.
  virtual void OnFrameSent(uint32_t nId, uint16_t nCount, uint16_t nIndex, uint16_t nLength) = 0;
  virtual void OnFrameArrived(uint32_t nId, uint16_t nCount, uint16_t nIndex, uint16_t nLength) = 0;

  // Closes and reports: the common end of every failure.
  void Break(int nCode);

  // Reader internals.
  void HandOn(ByteBuffer& frame);

  // Message layer internals.
  bool OnStatusFrame(ByteBuffer& frame);
  bool OnClientRequestFrame(ByteBuffer& frame);
  bool OnServerRequestFrame(ByteBuffer& frame);
  bool OnServerNoticeFrame(ByteBuffer& frame);
  bool CollectServerFrame(ByteBuffer& frame, bool& bResult);
  // OnMsg; true when the hook took the message, else the message is freed.
  bool Deliver(ByteBuffer& msg, uint32_t nKind, uint32_t nMsgId);
  // The last frame of nMsgId is in: assemble, deliver, or refuse it with a
  // status (breaking the connection when even that fails).
  void DeliverAssembled(uint32_t nMsgId);
  // Streamed replies: the first frame, a later one, and dropping one.
  bool StartStream(ByteBuffer& frame);
  bool ContinueStream(ByteBuffer& frame);
  // Feeds frame's bytes from nSkip on to its reply; frees the frame.
  void FeedStream(ByteBuffer& frame, size_t nSkip);
  void DropStream(uint32_t nMsgId);
  // The sink refused the stream (or it failed): status 4 or a break.
  void EndStream(uint32_t nMsgId, proto::CReplyStream::Result r);

  // The frame being written and how much of it is out.
  uint16_t m_sendOffset = 0;
  ByteBuffer m_sendFrame;
  proto::CFrameDecoder m_decoder;
  proto::CSendQueue m_sendQueue;
  proto::CReassembly m_reassembly{proto::ReassemblyLimits{kMaxPartialBytes}};
  struct Stream {
    uint16_t count = 0, lastIndex = 0;
    std::unique_ptr<proto::CReplyStream> p;
  };
  std::map<uint32_t, Stream> m_streams;
  std::map<uint32_t, uint32_t> m_serverMsgs;
  std::map<uint32_t, uint32_t> m_pendingRequests;
  bool m_linkReady = false;
  CipherKey m_cipher;
};

}  // namespace veltroy
