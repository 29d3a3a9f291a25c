#include "msg/chunker.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace veltroy {
namespace {

constexpr int kBitsSmall = 2;  // bits above log2(nAvg) below nAvg, fewer above it
constexpr uint64_t TopBits(int nBits) { return nBits <= 0 ? 0 : ~uint64_t{0} << (64 - nBits); }

}  // namespace

bool ValidChunkParams(const ChunkParams& p) {
  return std::has_single_bit(p.nMin) && std::has_single_bit(p.nAvg) && std::has_single_bit(p.nMax) &&
         p.nMin >= kChunkMinFloor && p.nMin < p.nAvg && p.nAvg < p.nMax && p.nMax <= kChunkMaxCeiling;
}

const std::array<uint64_t, 256>& GearTable() {
  static const std::array<uint64_t, 256> table = [] {
    std::array<uint64_t, 256> t{};
    uint64_t x = kGearSeed;
    for (uint64_t& v : t) {  // SplitMix64
      x += 0x9E3779B97F4A7C15ull;
      uint64_t z = x;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      v = z ^ (z >> 31);
    }
    return t;
  }();
  return table;
}

size_t ChunkCut(const ChunkParams& params, const uint8_t* p, size_t n) {
  if (n <= params.nMin) return n;
  const size_t nEnd = n < params.nMax ? n : params.nMax;
  const size_t nAvg = nEnd < params.nAvg ? nEnd : params.nAvg;
  const int nAvgBits = std::countr_zero(params.nAvg);
  const uint64_t maskSmall = TopBits(nAvgBits + kBitsSmall);
  const uint64_t maskLarge = TopBits(nAvgBits - kBitsSmall);
  const std::array<uint64_t, 256>& gear = GearTable();
  // The hash over the minimum's last 64 bytes only: the bytes before them
  // have shifted out of every bit by the first point a cut may be made.
  size_t i = params.nMin >= 64 ? params.nMin - 64 : 0;
  uint64_t h = 0;
  for (; i < params.nMin; ++i) h = (h << 1) + gear[p[i]];
  for (; i < nAvg; ++i) {
    h = (h << 1) + gear[p[i]];
    if (!(h & maskSmall)) return i + 1;
  }
  for (; i < nEnd; ++i) {
    h = (h << 1) + gear[p[i]];
    if (!(h & maskLarge)) return i + 1;
  }
  return nEnd;
}

CChunkStream::CChunkStream(const ChunkParams& params, Sink sink)
    : m_params(params), m_sink(std::move(sink)), m_pBuf(std::make_unique<uint8_t[]>(2 * size_t{params.nMax})) {}

void CChunkStream::CutHeld(bool bEnd) {
  while (m_nHeld >= m_params.nMax || (bEnd && m_nHeld > 0)) {
    const uint8_t* p = m_pBuf.get() + m_nStart;
    const size_t nLen = ChunkCut(m_params, p, m_nHeld);
    ChunkInfo c;
    c.nOffset = m_nDone;
    c.nLength = static_cast<uint32_t>(nLen);
    c.digest = CSha256::Of(p, nLen);
    m_sink(c, p);
    m_nStart += nLen;
    m_nHeld -= nLen;
    m_nDone += nLen;
  }
}

void CChunkStream::Feed(const uint8_t* p, size_t n) {
  const size_t nCap = 2 * size_t{m_params.nMax};
  while (n > 0) {
    if (m_nStart + m_nHeld == nCap) {  // only a chunk's start is held: move it down
      std::memmove(m_pBuf.get(), m_pBuf.get() + m_nStart, m_nHeld);
      m_nStart = 0;
    }
    const size_t nTake = std::min(n, nCap - m_nStart - m_nHeld);
    std::memcpy(m_pBuf.get() + m_nStart + m_nHeld, p, nTake);
    m_nHeld += nTake;
    p += nTake;
    n -= nTake;
    CutHeld(false);
  }
}

void CChunkStream::Finish() {
  CutHeld(true);
  m_nStart = 0;
}

}  // namespace veltroy
