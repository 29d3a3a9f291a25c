// Where the client socket reports to the install flow. The socket never owns
// the sink, and the sink never destroys the socket from inside a report: it
// closes it and releases it after the notification has returned.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/byte_buffer.h"

namespace veltroy {

class CClientSocket;

class CClientSink {
 public:
  virtual ~CClientSink() = default;
  // The connection ended or cannot be used (0 = closed normally or by a
  // protocol violation; a WinSock number; 4401..4410).
  virtual void OnSocketClose(CClientSocket* pSocket, int nCode) = 0;
  // A connect completed: 0 = connected; else the last server's error.
  virtual void OnSocketConnect(CClientSocket* pSocket, int nCode) = 0;
  // The server's opening frame was accepted.
  virtual void OnSocketReady(CClientSocket* pSocket) = 0;
  // A whole message arrived. true: handled, the socket frees the buffer.
  // false: the message layer frees it and answers with status 4.
  virtual bool OnSocketMessage(const uint8_t* pData, int nLength, uint32_t nMsgId) = 0;
  // The same with the message block itself, which is how the socket
  // delivers: a sink that keeps the bytes may move them out of buffer
  // (returning true) instead of copying them. By default the bytes go to
  // OnSocketMessage. On false the buffer must be left as it came.
  virtual bool OnSocketMessageBuffer(ByteBuffer& buffer, uint32_t nMsgId) {
    return OnSocketMessage(buffer.data(), static_cast<int>(buffer.size()), nMsgId);
  }
  // Replies in pieces (see CMsgSocket::WantStream): whether the reply to
  // nMsgId is to be streamed, asked when its first frame arrives; then its
  // decoded length, its bytes in order, and its end (complete, or lost:
  // malformed, withdrawn, the connection broken by it). false from Begin or
  // Data refuses the rest of the reply (status 4, no End follows).
  virtual bool WantsReplyStream(uint32_t /*nMsgId*/) { return false; }
  virtual bool OnSocketReplyBegin(uint32_t /*nMsgId*/, uint32_t /*nLength*/) { return false; }
  virtual bool OnSocketReplyData(uint32_t /*nMsgId*/, const uint8_t* /*p*/, size_t /*n*/) { return false; }
  virtual void OnSocketReplyEnd(uint32_t /*nMsgId*/, bool /*bComplete*/) {}
  // A message frame arrived, before reassembly.
  virtual void OnSocketProgress(uint32_t nFrameId, uint16_t nCount, uint16_t nIndex, uint16_t nLength) = 0;
};

}  // namespace veltroy
