// The header a TCP load balancer puts before the client's bytes to say who
// the client is (the PROXY protocol, text form v1 and binary form v2), read
// incrementally: feed what arrived, get good / bad / need-more. Nothing
// beyond the header is consumed; the bytes after it belong to the session.
//
// Bounds: a v1 line is at most kMaxV1Bytes (CRLF included); a v2 header at
// most kMaxV2Bytes (its 16-byte fixed part and the address block with any
// TLVs, which are skipped). Hostile input gets kBad, never a read past the
// bytes given. The parser holds at most kMaxV2Bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace veltroy::server {

enum class EProxy { kNeedMore, kDone, kBad };

class CProxyHeaderParser {
 public:
  static constexpr size_t kMaxV1Bytes = 107;
  static constexpr size_t kMaxV2Bytes = 16 + 512;

  // Consumes bytes of p[0..n) up to the end of the header (*pUsed says how
  // many). kDone: the header is whole, Source() tells the client; kBad: not
  // a header or a malformed one (Error() says what), the connection must go.
  EProxy Feed(const uint8_t* p, size_t n, size_t* pUsed);

  // The client's address as "ADDR:PORT" ("[V6]:PORT"); empty for a
  // LOCAL (v2) or UNKNOWN (v1) header, meaning: the balancer's own
  // connection (a health check), keep the socket's peer.
  const std::string& Source() const { return m_strSource; }
  const std::string& Error() const { return m_strError; }

 private:
  EProxy Bad(const char* pszWhy);
  EProxy ParseV1();
  EProxy ParseV2();

  std::array<uint8_t, kMaxV2Bytes> m_buf{};
  size_t m_nHave = 0;
  enum class EForm { kUnknown, kV1, kV2 } m_form = EForm::kUnknown;
  EProxy m_result = EProxy::kNeedMore;
  std::string m_strSource, m_strError;
};

}  // namespace veltroy::server
