/*
 * Recognises a PROXY protocol header at the start of a connection, from bytes that may arrive in
 * pieces of any size. Feed picks the form by the first byte, gathers the header in a buffer kept
 * between calls and hands the whole of it to ParseV1 or ParseV2. Once the verdict is good or bad
 * it stays: later calls return it and consume nothing.
 */
#include "proxy_header.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace veltroy::server {

namespace {

constexpr std::string_view kV1Prefix = "PROXY ";
constexpr uint8_t kV2Signature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr size_t kV2Fixed = 16;
constexpr uint8_t kV2CmdLocal = 0x20, kV2CmdProxy = 0x21;
constexpr uint8_t kV2Tcp4 = 0x11, kV2Tcp6 = 0x21;
// Two addresses and two 16-bit ports: 4+4+2+2 = 12 and 16+16+2+2 = 36.
constexpr size_t kV2Tcp4Len = 12, kV2Tcp6Len = 36;

// Brackets keep the port apart from the colons of an IPv6 address: "::1" and 443 give "[::1]:443".
std::string WithPort(const std::string& strAddr, unsigned nPort, bool bV6) {
  return (bV6 ? "[" + strAddr + "]" : strAddr) + ":" + std::to_string(nPort);
}

// A decimal port of 1..5 digits without a leading zero (but "0" itself).
bool ParsePort(std::string_view s, unsigned& nPort) {
  // Five digits at most, so the sum below cannot overflow. "080" fails here, "70000" at the final
  // range test.
  if (s.empty() || s.size() > 5 || (s.size() > 1 && s[0] == '0')) return false;
  nPort = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    nPort = nPort * 10 + static_cast<unsigned>(c - '0');
  }
  return nPort <= 65535;
}

}  // namespace

EProxy CProxyHeaderParser::Bad(const char* pszWhy) {
  m_strError = pszWhy;
  m_result = EProxy::kBad;
  return m_result;
}

EProxy CProxyHeaderParser::Feed(const uint8_t* p, size_t n, size_t* pUsed) {
  *pUsed = 0;
  if (m_result != EProxy::kNeedMore) return m_result;
  size_t i = 0;
  while (i < n) {
    const uint8_t c = p[i];
    if (m_form == EForm::kUnknown) {
      // This byte only selects the form; it is not consumed yet and is checked and stored by the
      // branch below.
      if (c == static_cast<uint8_t>(kV1Prefix[0]))
        m_form = EForm::kV1;
      else if (c == kV2Signature[0])
        m_form = EForm::kV2;
      else
        return *pUsed = i, Bad("the connection did not open with a PROXY protocol header");
    }
    if (m_form == EForm::kV1) {
      // Tested before storing: 107 bytes without a line end are held, and the next one is refused.
      if (m_nHave >= kMaxV1Bytes) return *pUsed = i, Bad("PROXY v1 line longer than 107 bytes");
      m_buf[m_nHave++] = c;
      ++i;
      // Compared byte by byte, so a foreign protocol is turned away at once instead of after a
      // whole line: "POST" fails at its "O".
      if (m_nHave <= kV1Prefix.size() && c != static_cast<uint8_t>(kV1Prefix[m_nHave - 1]))
        return *pUsed = i, Bad("not a PROXY protocol header");
      // Looks back into m_buf and not into p, so a CR and LF split over two calls are still found.
      if (m_nHave >= 2 && m_buf[m_nHave - 2] == '\r' && c == '\n') {
        *pUsed = i;
        return m_result = ParseV1();
      }
      continue;
    }
    // v2: the fixed part first, then as many bytes as it announces.
    if (m_nHave < kV2Fixed) {
      m_buf[m_nHave++] = c;
      ++i;
      if (m_nHave <= sizeof kV2Signature && c != kV2Signature[m_nHave - 1])
        return *pUsed = i, Bad("not a PROXY protocol header");
      if (m_nHave == kV2Fixed) {
        // The length is big-endian: 0x00 0x0C gives 16 + 12 = 28 in all.
        const size_t nTotal = kV2Fixed + ((size_t{m_buf[14]} << 8) | m_buf[15]);
        // Must come before any of the block is copied; it guarantees that nTotal fits m_buf.
        if (nTotal > kMaxV2Bytes) return *pUsed = i, Bad("PROXY v2 header longer than 528 bytes");
        // With nothing announced the header ends here; waiting for another byte would stall on one
        // that belongs to the session.
        if (nTotal == kV2Fixed) return *pUsed = i, m_result = ParseV2();
      }
      continue;
    }
    const size_t nTotal = kV2Fixed + ((size_t{m_buf[14]} << 8) | m_buf[15]);
    // Takes no more than the header still lacks: with 20 of 28 held and 30 bytes offered, it takes
    // 8.
    const size_t nTake = std::min(n - i, nTotal - m_nHave);
    std::memcpy(m_buf.data() + m_nHave, p + i, nTake);
    m_nHave += nTake;
    i += nTake;
    if (m_nHave == nTotal) return *pUsed = i, m_result = ParseV2();
  }
  *pUsed = i;
  return EProxy::kNeedMore;
}

// "PROXY TCP4 SRC DST SPORT DPORT\r\n", "PROXY TCP6 ...", "PROXY UNKNOWN ...\r\n".
EProxy CProxyHeaderParser::ParseV1() {
  std::string_view line(reinterpret_cast<const char*>(m_buf.data()), m_nHave - 2);
  line.remove_prefix(kV1Prefix.size());
  std::string_view fields[5];
  size_t nFields = 0;
  // Each single space separates, so a doubled space yields an empty field, which the checks below
  // refuse. Text left after the fifth field is refused too.
  while (!line.empty() && nFields < 5) {
    const size_t nSpace = line.find(' ');
    fields[nFields++] = line.substr(0, nSpace);
    if (nSpace == std::string_view::npos) {
      line = {};
      break;
    }
    line.remove_prefix(nSpace + 1);
  }
  if (nFields >= 1 && fields[0] == "UNKNOWN") return EProxy::kDone;  // the rest of the line is ignored
  if (nFields != 5 || !line.empty()) return Bad("PROXY v1 line without its five fields");
  const bool bV6 = fields[0] == "TCP6";
  if (!bV6 && fields[0] != "TCP4") return Bad("PROXY v1 protocol is neither TCP4 nor TCP6");
  unsigned char addr[16];
  // Both addresses must be valid although only the source is kept. The copy supplies the NUL that
  // inet_pton needs.
  for (int k : {1, 2}) {
    if (fields[k].size() > 45) return Bad("PROXY v1 address too long");
    const std::string s(fields[k]);
    if (inet_pton(bV6 ? AF_INET6 : AF_INET, s.c_str(), addr) != 1) return Bad("PROXY v1 address is malformed");
  }
  unsigned nSrcPort = 0, nDstPort = 0;
  if (!ParsePort(fields[3], nSrcPort) || !ParsePort(fields[4], nDstPort)) return Bad("PROXY v1 port is malformed");
  m_strSource = WithPort(std::string(fields[1]), nSrcPort, bV6);
  return EProxy::kDone;
}

EProxy CProxyHeaderParser::ParseV2() {
  const uint8_t nCmd = m_buf[12], nFam = m_buf[13];
  const size_t nLen = m_nHave - kV2Fixed;
  const uint8_t* a = m_buf.data() + kV2Fixed;
  if (nCmd == kV2CmdLocal) return EProxy::kDone;  // the balancer's own connection
  if (nCmd != kV2CmdProxy) return Bad("PROXY v2 version or command unknown");
  char sz[INET6_ADDRSTRLEN] = "";
  if (nFam == kV2Tcp4) {
    if (nLen < kV2Tcp4Len) return Bad("PROXY v2 address block too short");
    inet_ntop(AF_INET, a, sz, sizeof sz);
    // The source port follows both addresses, at 8 here and at 32 for IPv6, high byte first: 0x01
    // 0xBB is 443.
    m_strSource = WithPort(sz, (unsigned{a[8]} << 8) | a[9], false);
  } else if (nFam == kV2Tcp6) {
    if (nLen < kV2Tcp6Len) return Bad("PROXY v2 address block too short");
    inet_ntop(AF_INET6, a, sz, sizeof sz);
    m_strSource = WithPort(sz, (unsigned{a[32]} << 8) | a[33], true);
  }
  // Other families (UNSPEC, UDP, UNIX): proxied, but no address we can use.
  return EProxy::kDone;
}

}  // namespace veltroy::server
