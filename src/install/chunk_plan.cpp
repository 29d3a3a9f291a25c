#include "install/chunk_plan.h"

#include <map>
#include <memory>

namespace veltroy {

std::optional<std::vector<ChunkInfo>> CutCopy(const ChunkParams& params, const ReadAtFn& read) {
  std::vector<ChunkInfo> chunks;
  CChunkStream stream(params, [&](const ChunkInfo& c, const uint8_t*) { chunks.push_back(c); });
  constexpr size_t kPiece = 1u << 20;
  auto pBuf = std::make_unique<uint8_t[]>(kPiece);
  for (uint64_t nAt = 0;;) {
    const std::optional<size_t> n = read(nAt, pBuf.get(), kPiece);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    stream.Feed(pBuf.get(), *n);
    nAt += *n;
  }
  stream.Finish();
  return chunks;
}

ChunkPlan PlanChunks(const ChunkIndex& want, const std::vector<std::vector<ChunkInfo>>& copies) {
  std::map<Sha256Digest, ChunkPlace> have;
  for (size_t k = 0; k < copies.size(); ++k)
    for (const ChunkInfo& c : copies[k]) have.emplace(c.digest, ChunkPlace{k, c.nOffset});
  ChunkPlan plan;
  plan.local.resize(want.chunks.size());
  std::map<Sha256Digest, size_t> asked;
  for (size_t i = 0; i < want.chunks.size(); ++i) {
    const ChunkInfo& c = want.chunks[i];
    if (auto it = have.find(c.digest); it != have.end()) {
      plan.local[i] = it->second;
      plan.nLocalBytes += c.nLength;
    } else if (asked.emplace(c.digest, i).second) {
      plan.missing.push_back(i);
      plan.nMissingBytes += c.nLength;
    }
  }
  return plan;
}

bool WriteLocalChunks(const ChunkIndex& want, ChunkPlan& plan, const std::vector<ReadAtFn>& copies,
                      const WriteAtFn& write, std::string& strError) {
  std::vector<uint8_t> buf;
  std::map<Sha256Digest, bool> refetch;
  for (size_t i = 0; i < want.chunks.size(); ++i) {
    if (!plan.local[i]) continue;
    const ChunkInfo& c = want.chunks[i];
    const ChunkPlace& at = *plan.local[i];
    buf.resize(c.nLength);
    size_t nGot = 0;
    while (nGot < c.nLength) {
      const std::optional<size_t> n = copies[at.nCopy](at.nOffset + nGot, buf.data() + nGot, c.nLength - nGot);
      if (!n) {
        strError = "a local copy could not be read";
        return false;
      }
      if (*n == 0) break;
      nGot += *n;
    }
    if (nGot != c.nLength || CSha256::Of(buf.data(), buf.size()) != c.digest) {
      // Changed since it was cut: fetched like any other missing chunk.
      plan.local[i].reset();
      plan.nLocalBytes -= c.nLength;
      if (refetch.emplace(c.digest, true).second) {
        bool bAsked = false;
        for (size_t m : plan.missing) bAsked = bAsked || want.chunks[m].digest == c.digest;
        if (!bAsked) {
          plan.missing.push_back(i);
          plan.nMissingBytes += c.nLength;
        }
      }
      continue;
    }
    if (!write(c.nOffset, buf.data(), buf.size())) {
      strError = "the staged file could not be written";
      return false;
    }
  }
  return true;
}

bool WriteFetchedChunk(const ChunkIndex& want, size_t nChunk, const uint8_t* p, const WriteAtFn& write) {
  const ChunkInfo& got = want.chunks[nChunk];
  for (size_t i = 0; i < want.chunks.size(); ++i) {
    const ChunkInfo& c = want.chunks[i];
    if (c.digest == got.digest && !write(c.nOffset, p, c.nLength)) return false;
  }
  return true;
}

}  // namespace veltroy
