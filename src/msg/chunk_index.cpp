#include "msg/chunk_index.h"

#include <cstring>

#include "msg/wire.h"

namespace veltroy {
namespace {

using wire::GetU32;
using wire::PutU32;

uint64_t GetU64(const uint8_t* p) { return GetU32(p) | uint64_t{GetU32(p + 4)} << 32; }
void PutU64(uint8_t* p, uint64_t v) {
  PutU32(p, static_cast<uint32_t>(v));
  PutU32(p + 4, static_cast<uint32_t>(v >> 32));
}

}  // namespace

std::vector<uint8_t> EncodeChunkIndex(const ChunkIndex& index) {
  std::vector<uint8_t> out(kChunkIndexHeaderSize + kChunkIndexEntrySize * index.chunks.size());
  uint8_t* p = out.data();
  std::memcpy(p, kChunkIndexMagic, sizeof kChunkIndexMagic);
  PutU32(p + 8, index.params.nMin);
  PutU32(p + 12, index.params.nAvg);
  PutU32(p + 16, index.params.nMax);
  PutU32(p + 20, static_cast<uint32_t>(index.chunks.size()));
  PutU64(p + 24, index.nContentSize);
  std::memcpy(p + 32, index.fileDigest.data(), 32);
  p += kChunkIndexHeaderSize;
  for (const ChunkInfo& c : index.chunks) {
    PutU32(p, c.nLength);
    std::memcpy(p + 4, c.digest.data(), 32);
    p += kChunkIndexEntrySize;
  }
  return out;
}

bool DecodeChunkIndex(const uint8_t* p, size_t n, ChunkIndex& index) {
  if (n < kChunkIndexHeaderSize || std::memcmp(p, kChunkIndexMagic, sizeof kChunkIndexMagic) != 0) return false;
  ChunkIndex x;
  x.params = {GetU32(p + 8), GetU32(p + 12), GetU32(p + 16)};
  const uint32_t nCount = GetU32(p + 20);
  x.nContentSize = GetU64(p + 24);
  std::memcpy(x.fileDigest.data(), p + 32, 32);
  if (!ValidChunkParams(x.params) || (n - kChunkIndexHeaderSize) % kChunkIndexEntrySize != 0 ||
      (n - kChunkIndexHeaderSize) / kChunkIndexEntrySize != nCount)
    return false;
  x.chunks.resize(nCount);
  uint64_t nAt = 0;
  const uint8_t* e = p + kChunkIndexHeaderSize;
  for (uint32_t i = 0; i < nCount; ++i, e += kChunkIndexEntrySize) {
    ChunkInfo& c = x.chunks[i];
    c.nOffset = nAt;
    c.nLength = GetU32(e);
    std::memcpy(c.digest.data(), e + 4, 32);
    // Every chunk but the last lies within the cut's bounds; none is empty.
    const bool bLast = i + 1 == nCount;
    if (c.nLength == 0 || c.nLength > x.params.nMax || (!bLast && c.nLength <= x.params.nMin)) return false;
    nAt += c.nLength;
  }
  if (nAt != x.nContentSize) return false;
  index = std::move(x);
  return true;
}

CChunkIndexer::CChunkIndexer(const ChunkParams& params)
    : m_stream(params, [this](const ChunkInfo& c, const uint8_t*) { m_index.chunks.push_back(c); }) {
  m_index.params = params;
}

void CChunkIndexer::Feed(const uint8_t* p, size_t n) {
  m_whole.Update(p, n);
  m_stream.Feed(p, n);
}

ChunkIndex CChunkIndexer::Finish() {
  m_stream.Finish();
  m_index.nContentSize = m_stream.Fed();
  m_index.fileDigest = m_whole.Final();
  return std::move(m_index);
}

}  // namespace veltroy
