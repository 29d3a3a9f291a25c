/*
 * Builds the installer's outgoing messages as byte arrays, with each field put at a fixed offset
 * into a zero-filled buffer. NowLocalStamp supplies the clock reading that BuildOpeningFrame packs
 * into decimal numbers; the two request builders return bodies alone, without a frame header.
 */
#include "install/request.h"

#include "msg/wire.h"
#include "platform/local_time.h"

namespace veltroy {

using wire::PutU16;
using wire::PutU32;

LocalStamp NowLocalStamp() {
  const std::tm tm = LocalTimeNow();
  LocalStamp s;
  // std::tm counts years from 1900 and months from 0.
  s.nYear = static_cast<uint32_t>(tm.tm_year + 1900);
  s.nMonth = static_cast<uint32_t>(tm.tm_mon + 1);
  s.nDay = static_cast<uint32_t>(tm.tm_mday);
  s.nHour = static_cast<uint32_t>(tm.tm_hour);
  s.nMinute = static_cast<uint32_t>(tm.tm_min);
  s.nSecond = static_cast<uint32_t>(tm.tm_sec);
  return s;
}

std::vector<uint8_t> BuildOpeningFrame(const std::vector<uint32_t>& productIds, const LocalStamp& stamp) {
  const size_t n = productIds.size();
  const size_t length = 195 + 10 * n;
  // Tested before the casts to 16 bits below, which would otherwise cut the length silently.
  if (length > wire::kMaxFrameLength) return {};
  std::vector<uint8_t> f(length, 0);
  uint8_t* p = f.data();
  PutU32(p + 0, 0);
  PutU16(p + 4, 1);
  PutU16(p + 6, 0);
  PutU16(p + 8, static_cast<uint16_t>(length));
  PutU16(p + 10, static_cast<uint16_t>(length - 10));
  p[12] = 1;
  p[13] = 1;
  PutU32(p + 14, 1);
  PutU16(p + 18, 5120);
  PutU32(p + 20, 1000);
  PutU32(p + 24, wire::kInstallerKind);
  // The number of bytes after this field, which ends at offset 88: with one id, 205 - 88 = 117.
  PutU32(p + 84, static_cast<uint32_t>(107 + 10 * n));
  // Decimal digits side by side: 14:05:09 becomes 140509.
  PutU32(p + 88, stamp.nHour * 10000 + stamp.nMinute * 100 + stamp.nSecond);
  PutU32(p + 92, stamp.nYear * 10000 + stamp.nMonth * 100 + stamp.nDay);
  PutU32(p + 155, 8888);
  p[172] = 2;
  PutU32(p + 187, static_cast<uint32_t>(n));
  for (size_t i = 0; i < n; ++i) {
    // An entry takes 10 bytes, the last two left zero. With one id it fills 191 to 200, and the
    // closing value 201 to 204.
    PutU32(p + 191 + 10 * i, productIds[i]);
    PutU32(p + 195 + 10 * i, 99999999);
  }
  PutU32(p + 191 + 10 * n, 4);
  return f;
}

std::array<uint8_t, 12> BuildListRequest() {
  std::array<uint8_t, 12> b{};
  PutU32(b.data(), wire::kRequestList);
  PutU32(b.data() + 4, 12);
  return b;
}

std::array<uint8_t, 16> BuildFileRequest(uint32_t nFileId1, uint32_t nFileId2) {
  std::array<uint8_t, 16> b{};
  PutU32(b.data(), wire::kRequestFile);
  PutU32(b.data() + 4, 16);
  PutU32(b.data() + 8, nFileId1);
  PutU32(b.data() + 12, nFileId2);
  return b;
}

}  // namespace veltroy
