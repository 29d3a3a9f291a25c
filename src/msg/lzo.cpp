#include "msg/lzo.h"

#include <lzo/lzo1x.h>

#include <mutex>

namespace veltroy {

bool LzoReady() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = lzo_init() == LZO_E_OK; });
  return ready;
}

bool LzoDecompress(const uint8_t* pSrc, int32_t nLength, uint8_t* pDst, int32_t nCapacity, int32_t& nProduced) {
  nProduced = 0;
  if (nLength <= 4 || nLength > nCapacity) return false;
  const uint32_t expected = static_cast<uint32_t>(pSrc[0]) | (static_cast<uint32_t>(pSrc[1]) << 8) |
                            (static_cast<uint32_t>(pSrc[2]) << 16) | (static_cast<uint32_t>(pSrc[3]) << 24);
  if (expected > static_cast<uint32_t>(nCapacity)) return false;
  if (!LzoReady()) return false;

  // The safe decoder checks every read against the input and every write
  // against the capacity; it also reports trailing bytes after the end marker
  // (LZO_E_INPUT_NOT_CONSUMED) and output past the capacity
  // (LZO_E_OUTPUT_OVERRUN), both of which are failures here.
  lzo_uint produced = static_cast<lzo_uint>(nCapacity);
  const int rc = lzo1x_decompress_safe(pSrc + 4, static_cast<lzo_uint>(nLength - 4), pDst, &produced, nullptr);
  nProduced = static_cast<int32_t>(produced);
  return rc == LZO_E_OK && produced == expected;
}

}  // namespace veltroy
