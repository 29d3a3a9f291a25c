// The LZO1X compressor (liblzo2's lzo1x_1): only veltroy-server writes LZO
// payloads, so it lives apart from the decoder the installer links.

#include <lzo/lzo1x.h>

#include <new>
#include <vector>

#include "msg/lzo.h"
#include "msg/wire.h"

namespace veltroy {

size_t LzoCompressBound(size_t n) { return 4 + n + n / 16 + 64 + 3; }

size_t LzoCompress(const uint8_t* pSrc, size_t n, uint8_t* pDst) {
  if (!LzoReady() || n > UINT32_MAX) return 0;
  std::vector<unsigned char> work;
  try {
    work.resize(LZO1X_1_MEM_COMPRESS);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  wire::PutU32(pDst, static_cast<uint32_t>(n));
  lzo_uint nOut = 0;
  if (lzo1x_1_compress(pSrc, n, pDst + 4, &nOut, work.data()) != LZO_E_OK) return 0;
  return nOut + 4;
}

}  // namespace veltroy
