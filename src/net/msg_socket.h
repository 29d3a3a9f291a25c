// The message socket: pumps the client's protocol session (proto/
// client_session.h: the reader, the books of open ids, reassembly, streams,
// status frames and the send queue) on the event loop. It owns the session
// and feeds it what one receive per read notification brings; it writes the
// session's output until the socket would block; and it turns the session's
// events into the hooks below, which the concrete socket implements.
// Everything runs on the loop thread; hooks are called synchronously from
// inside the notifications, and a hook may Close() the socket: the socket
// then stops touching the connection for the rest of that call.
//
// Ownership: the session owns every frame and encoded message in its queues.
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
#include "proto/client_session.h"
#include "proto/send_queue.h"

namespace veltroy {

using proto::kDefaultFrameSize;
using proto::kMaxFramesPerMessage;
using proto::kMaxHeldStreamBytes;
using proto::kMaxMessageLength;
using proto::kMaxPartialBytes;
using proto::kPriorityCount;

class CMsgSocket : public CAsyncSocket {
 public:
  // cipher: the key and tables of the payload cipher, shared with the
  // server; without tables, enciphered messages are refused both ways.
  // pPool: where streamed replies are deciphered (null: the default pool).
  explicit CMsgSocket(IEventLoop& loop, CipherKey cipher = {}, CWorkPool* pPool = nullptr);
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

  uint16_t MaxFrameLength() const { return m_session.MaxFrameLength(); }
  uint16_t FrameSize(int nIndex) const { return m_session.FrameSize(nIndex); }
  bool LinkReady() const { return m_session.LinkReady(); }
  bool IsRequestOpen(uint32_t nMsgId) const { return m_session.IsRequestOpen(nMsgId); }
  bool IsServerMsgOpen(uint32_t nMsgId) const { return m_session.IsServerMsgOpen(nMsgId); }
  bool HasPartial(uint32_t nMsgId) const { return m_session.HasPartial(nMsgId); }
  size_t PartialBytes() const { return m_session.PartialBytes(); }

 protected:
  // Every whole frame after the reader. true: consumed (the frame was taken);
  // false: protocol violation, the frame stays with the caller, which frees
  // it, closes and reports OnBroken(0). By default the session's message
  // layer (false before the link is ready).
  virtual bool OnFrame(ByteBuffer& frame);
  // The server's opening frame was accepted, or rejected with a code
  // 4403..4410 (OnBroken(0) follows): see CClientSession::HandleFrame.
  virtual void OnLinkReady() {}
  virtual void OnOpeningRefused(int /*nCode*/) {}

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
  // The session this socket pumps.
  proto::CClientSession& Session() { return m_session; }
  const proto::CClientSession& Session() const { return m_session; }
  // For tests of the message layer alone: the link counts as ready.
  void MarkLinkReady() { m_session.MarkLinkReady(); }

 private:
  // The session's events, handed on to the hooks.
  class CEvents : public proto::IClientEvents {
   public:
    explicit CEvents(CMsgSocket& s) : m_s(s) {}
    bool Live() const override { return m_s.IsOpen(); }
    void OnOutput() override { m_s.OnSend(0); }
    void OnBroken(int nCode) override { m_s.Break(nCode); }
    void OnReady() override { m_s.OnLinkReady(); }
    void OnOpeningRefused(int nCode) override { m_s.OnOpeningRefused(nCode); }
    bool OnMsg(ByteBuffer& b, uint32_t nKind, uint32_t nMsgId) override { return m_s.OnMsg(b, nKind, nMsgId); }
    bool AcceptKind(uint32_t nKind) override { return m_s.AcceptKind(nKind); }
    void OnRequestStatus(uint32_t nMsgId, uint32_t nKind, uint16_t nCode) override {
      m_s.OnRequestStatus(nMsgId, nKind, nCode);
    }
    void OnServerRequestStatus(uint32_t nMsgId, uint32_t nKind, uint16_t nCode) override {
      m_s.OnServerRequestStatus(nMsgId, nKind, nCode);
    }
    bool WantStream(uint32_t nMsgId) override { return m_s.WantStream(nMsgId); }
    bool OnStreamBegin(uint32_t nMsgId, uint32_t nKind, uint32_t nLength) override {
      return m_s.OnStreamBegin(nMsgId, nKind, nLength);
    }
    bool OnStreamData(uint32_t nMsgId, const uint8_t* p, size_t n) override { return m_s.OnStreamData(nMsgId, p, n); }
    void OnStreamEnd(uint32_t nMsgId, bool bComplete) override { m_s.OnStreamEnd(nMsgId, bComplete); }
    void OnFrameSent(uint32_t nId, uint16_t nCount, uint16_t nIndex, uint16_t nLength) override {
      m_s.OnFrameSent(nId, nCount, nIndex, nLength);
    }
    void OnFrameArrived(uint32_t nId, uint16_t nCount, uint16_t nIndex, uint16_t nLength) override {
      m_s.OnFrameArrived(nId, nCount, nIndex, nLength);
    }
    void OnRefusal(uint32_t nMsgId, const std::string& strWhy) override;

   private:
    CMsgSocket& m_s;
  };

  // A whole frame from the reader: to OnFrame, or a break.
  void HandOn(ByteBuffer& frame);

  CEvents m_events{*this};
  proto::CClientSession m_session;
};

}  // namespace veltroy
