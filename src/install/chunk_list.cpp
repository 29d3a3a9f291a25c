#include "install/chunk_list.h"

#include <cstring>

#include "msg/wire.h"

namespace veltroy {

using namespace wire;

ChunkedList ReadChunkedList(const uint8_t* pBody, size_t n) {
  ChunkedList out;
  if (n < kListHeaderSize) return out;
  uint64_t counts[5];
  for (int i = 0; i < 5; ++i) counts[i] = GetU32(pBody + kListCountsOff + 4 * i);
  const uint64_t nFilesAt = kListHeaderSize + counts[0] * kGroupRecordSize + counts[1] * kProductRecordSize;
  const uint64_t nExtrasAt = nFilesAt + counts[2] * kFileRecordSize + counts[3] * kDirRecordSize;
  if (nExtrasAt + counts[4] * kExtraRecordSize != n) return out;

  out.indexes.resize(counts[2]);
  for (uint64_t i = 0; i < counts[2]; ++i) {
    const uint8_t* r = pBody + nFilesAt + i * kFileRecordSize;
    if (std::memcmp(r + kFrChunkMarkerOff, kFrChunkMarker, sizeof kFrChunkMarker) != 0) continue;
    Sha256Digest d;
    std::memcpy(d.data(), r + kFrChunkIndexOff, d.size());
    out.indexes[i] = d;
  }
  for (uint64_t i = 0; i < counts[4]; ++i) {
    const uint8_t* x = pBody + nExtrasAt + i * kExtraRecordSize;
    if (std::memcmp(x, kMirrorMarker, sizeof kMirrorMarker) != 0) continue;
    const char* pUrl = reinterpret_cast<const char*>(x + kMirrorUrlOff);
    const size_t nLen = strnlen(pUrl, kExtraRecordSize - kMirrorUrlOff);
    if (nLen == kExtraRecordSize - kMirrorUrlOff) continue;  // not NUL-ended
    const std::string strUrl(pUrl, nLen);
    bool bPrintable = !strUrl.empty();
    for (unsigned char c : strUrl) bPrintable = bPrintable && c > 0x20 && c < 0x7F;
    if (bPrintable && (strUrl.rfind("http://", 0) == 0 || strUrl.rfind("https://", 0) == 0))
      out.mirrors.push_back(strUrl);
  }
  return out;
}

}  // namespace veltroy
