// The opening of a tunnel through a proxy, without I/O: HTTP CONNECT (with
// Basic authentication when the proxy URL names a user) or SOCKS5 (no
// authentication, or user and password). The socket sends Output(), reads at
// most Want() bytes and hands them to Feed(), until Feed says done or
// refused. After done the connection carries the install protocol.
//
// Contract:
// - Want() never asks for a byte past the proxy's answer: whatever the
//   server sends after it stays in the socket for the frame reader.
// - Feed(p, n) takes n <= Want() bytes; more, or any byte after the end, is
//   refused as a protocol error. Hostile input is bounded: an HTTP answer
//   longer than kMaxHttpAnswer is refused.
// - Refused gives the kind (authentication, the tunnel, or an answer not
//   understood) and a reason in words for the detail line; the reason may
//   quote the proxy's status line, never our credentials.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "net/proxy_settings.h"
#include "platform/resolver.h"

namespace veltroy {

class CProxyHandshake {
 public:
  static constexpr size_t kMaxHttpAnswer = 16 * 1024;
  // SOCKS5 takes user names and passwords of 1..255 bytes and host names of
  // 1..255 bytes.
  static constexpr size_t kMaxSocksField = 255;

  enum class EStep { kNeedMore, kDone, kRefused };
  enum class ERefusal { kNone, kAuth, kTunnel, kProtocol };

  // targetHost: an address literal or a name (sent as a name: for socks5://
  // the caller resolves it first). A handshake that cannot even be written
  // (a SOCKS field too long) starts refused.
  CProxyHandshake(const ProxySettings& proxy, const std::string& targetHost, unsigned targetPort);
  // SOCKS5 to an address the caller resolved (socks5://: names are ours to
  // resolve); the name is kept for the reasons only.
  CProxyHandshake(const ProxySettings& proxy, const std::string& targetHost, unsigned targetPort,
                  const sockaddr_storage& resolved);

  // Bytes to send now; the caller sends them all (in pieces if it must)
  // before feeding the answer. Empty once taken, until the next phase.
  std::vector<uint8_t> TakeOutput();
  size_t Want() const;
  EStep Feed(const uint8_t* p, size_t n);

  EStep Step() const { return m_step; }
  ERefusal Refusal() const { return m_refusal; }
  const std::string& Reason() const { return m_strReason; }

 private:
  enum class EPhase { kHttpAnswer, kSocksMethod, kSocksAuth, kSocksReplyHead, kSocksReplyRest, kEnd };

  EStep Refuse(ERefusal refusal, std::string strReason);
  EStep OnHttpAnswer();
  EStep OnSocksMethod();
  EStep OnSocksAuth();
  EStep OnSocksReplyHead();
  void QueueSocksRequest();

  ProxySettings m_proxy;
  std::string m_strTarget;
  unsigned m_nTargetPort;
  EPhase m_phase = EPhase::kEnd;
  EStep m_step = EStep::kNeedMore;
  ERefusal m_refusal = ERefusal::kNone;
  std::string m_strReason;
  std::vector<uint8_t> m_out;
  std::vector<uint8_t> m_in;
  size_t m_nNeed = 0;  // SOCKS: bytes of the current answer still to come
  sockaddr_storage m_resolved{};
  bool m_bResolved = false;
};

// "407 Proxy Authentication Required" and such: the status code of an HTTP
// answer's first line, or -1 when it is not "HTTP/1.x NNN ...".
int ParseHttpStatusLine(const std::string& strLine);

std::string Base64(const std::string& strText);

}  // namespace veltroy
