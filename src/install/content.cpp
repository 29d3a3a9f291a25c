#include "install/content.h"

#include <zlib.h>

#include <climits>
#include <new>

#include "msg/gzip.h"
#include "msg/lzo.h"
#include "msg/wire.h"

namespace veltroy {

namespace {

std::unique_ptr<uint8_t[]> Allocate(uint32_t n) {
  try {
    // Not zeroed: a hostile size costs nothing until bytes are produced.
    return std::make_unique_for_overwrite<uint8_t[]>(n == 0 ? 1 : n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

DecodedContent DecodeContent(uint8_t nMethod, const uint8_t* pData, uint32_t nDataSize, uint32_t nContentSize) {
  DecodedContent out;
  if (pData == nullptr && nDataSize > 0) return out;
  if (nMethod != wire::kMethodStored && !wire::DecodableLength(nDataSize, nContentSize)) return out;
  switch (nMethod) {
    case wire::kMethodStored:
      if (nDataSize != nContentSize) return out;
      out.pData = pData;
      out.nSize = nContentSize;
      out.bOk = true;
      return out;
    case wire::kMethodLzo:
    case wire::kMethodGzip: {
      if (nDataSize > INT32_MAX || nContentSize > INT32_MAX) return out;
      auto buf = Allocate(nContentSize);
      if (!buf) return out;
      bool ok = false;
      if (nMethod == wire::kMethodLzo) {
        int32_t produced = 0;
        ok = LzoDecompress(pData, static_cast<int32_t>(nDataSize), buf.get(), static_cast<int32_t>(nContentSize),
                           produced) &&
             produced == static_cast<int32_t>(nContentSize);
      } else {
        int32_t size = static_cast<int32_t>(nContentSize);
        ok = GzipDecompress(pData, static_cast<int32_t>(nDataSize), buf.get(), size) == 0 &&
             size == static_cast<int32_t>(nContentSize);
      }
      if (!ok) return out;
      out.pOwned = std::move(buf);
      break;
    }
    case wire::kMethodZlib: {
      auto buf = Allocate(nContentSize);
      if (!buf) return out;
      uLongf destLen = nContentSize;
      static const Bytef kEmpty = 0;
      int rc = uncompress(buf.get(), &destLen, pData != nullptr ? pData : &kEmpty, nDataSize);
      if (rc != Z_OK || destLen != nContentSize) return out;
      out.pOwned = std::move(buf);
      break;
    }
    default:
      return out;
  }
  out.pData = out.pOwned.get();
  out.nSize = nContentSize;
  out.bOk = true;
  return out;
}

}  // namespace veltroy
