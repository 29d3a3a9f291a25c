// Content-defined chunking of file content: a cut is made where a rolling
// gear hash of the bytes just read matches a mask, so that the cut points
// depend on the content near them and not on their offsets. An insertion or
// a change moves only the chunks around it; every other chunk keeps its
// bytes and so its name (its SHA-256). Both ends use the same cut: the
// packer to name a release's chunks, the installer to find which of them an
// installed or staged copy already holds.
//
// The cut (a normalised gear-hash cut):
//  - h = (h << 1) + kGear[byte] over 64-bit h, started at zero at each
//    chunk's start; kGear is fixed forever (GearTable(), SplitMix64 from the
//    seed kGearSeed), because a different table cuts other chunks;
//  - no cut before nMin bytes; between nMin and nAvg a cut where the top
//    kBitsSmall bits of h are zero (harder), from nAvg on where the top
//    kBitsLarge bits are zero (easier); a cut at nMax at the latest;
//  - the chunk ends after the byte at which the mask matched.
// The parameters are part of what a release's chunks are: a pack records
// them, and an installer cuts its copies with the pack's parameters.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "msg/sha256.h"

namespace veltroy {

struct ChunkParams {
  uint32_t nMin = 0;
  uint32_t nAvg = 0;
  uint32_t nMax = 0;
};

// 64 KiB / 256 KiB / 1 MiB: see docs/pack-format.md for the measurements.
inline constexpr ChunkParams kDefaultChunkParams{64u << 10, 256u << 10, 1u << 20};
// Bounds a pack's parameters must lie in (a peer's parameters are checked).
inline constexpr uint32_t kChunkMinFloor = 4u << 10;
inline constexpr uint32_t kChunkMaxCeiling = 16u << 20;
inline constexpr uint64_t kGearSeed = 0x5645'4c54'4344'4331ull;  // "VELTCDC1"

// True when p are parameters the cut works with: powers of two,
// kChunkMinFloor <= nMin < nAvg < nMax <= kChunkMaxCeiling.
bool ValidChunkParams(const ChunkParams& p);

const std::array<uint64_t, 256>& GearTable();

// Length of the chunk that starts at p, given the n bytes from there: at
// most min(n, nMax). The caller gives at least nMax bytes unless the content
// ends at p + n (then the last chunk may be shorter than nMin). p must be
// valid parameters.
size_t ChunkCut(const ChunkParams& params, const uint8_t* p, size_t n);

struct ChunkInfo {
  uint64_t nOffset = 0;
  uint32_t nLength = 0;
  Sha256Digest digest{};
};

// Cuts a stream that arrives in pieces, without holding more than nMax
// bytes of it: Feed the content in order, then Finish. Each chunk is handed
// to the sink with its offset, length and SHA-256 as soon as it is cut
// (Finish hands over the last one). Any piece sizes give the same chunks.
class CChunkStream {
 public:
  using Sink = std::function<void(const ChunkInfo&, const uint8_t* pData)>;
  CChunkStream(const ChunkParams& params, Sink sink);

  void Feed(const uint8_t* p, size_t n);
  void Finish();
  uint64_t Fed() const { return m_nDone + m_nHeld; }

 private:
  void CutHeld(bool bEnd);

  ChunkParams m_params;
  Sink m_sink;
  std::unique_ptr<uint8_t[]> m_pBuf;  // 2 × nMax
  size_t m_nStart = 0;                // the current chunk's start in m_pBuf
  size_t m_nHeld = 0;                 // bytes of m_pBuf from there
  uint64_t m_nDone = 0;               // offset of the current chunk's start in the content
};

}  // namespace veltroy
