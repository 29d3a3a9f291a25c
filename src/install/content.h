// Decoding of a file reply's data into the file content (methods 0 stored,
// 1 LZO1X with its length prefix, 2 gzip member, 3 zlib stream).
#pragma once

#include <cstdint>
#include <memory>

namespace veltroy {

struct DecodedContent {
  bool bOk = false;
  // The content: the reply's own data for method 0 (no copy), else pOwned.
  const uint8_t* pData = nullptr;
  uint32_t nSize = 0;
  std::unique_ptr<uint8_t[]> pOwned;
};

// Decodes nDataSize bytes of pData with the given method into exactly
// nContentSize bytes. Fails (bOk false, nothing held) for an unknown method,
// a size that does not match, malformed or truncated data, or when the
// output buffer cannot be had. Never reads past pData[nDataSize).
DecodedContent DecodeContent(uint8_t nMethod, const uint8_t* pData, uint32_t nDataSize, uint32_t nContentSize);

}  // namespace veltroy
