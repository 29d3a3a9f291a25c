// The chunk sizes measured: for each average size, the chunks of a release
// B that a release A already holds (what an update from A to B would not
// fetch), the mean chunk, the index per GiB, and the bytes an edit of a
// large file makes new. Usage: bench_chunk_reuse DIR_A DIR_B
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <vector>

#include "msg/chunker.h"

namespace fs = std::filesystem;
using namespace veltroy;

namespace {

struct Cut {
  std::set<Sha256Digest> digests;
  std::vector<ChunkInfo> chunks;
  uint64_t nBytes = 0;
};

void Add(Cut& cut, const ChunkParams& params, const std::vector<uint8_t>& data) {
  CChunkStream s(params, [&](const ChunkInfo& c, const uint8_t*) {
    cut.digests.insert(c.digest);
    cut.chunks.push_back(c);
    cut.nBytes += c.nLength;
  });
  s.Feed(data.data(), data.size());
  s.Finish();
}

Cut CutTree(const fs::path& dir, const ChunkParams& params) {
  Cut cut;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    const std::vector<uint8_t> data{std::istreambuf_iterator<char>(in), {}};
    Add(cut, params, data);
  }
  return cut;
}

uint64_t NewBytes(const Cut& have, const Cut& want) {
  uint64_t n = 0;
  for (const ChunkInfo& c : want.chunks)
    if (!have.digests.count(c.digest)) n += c.nLength;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DIR_A DIR_B\n", argv[0]);
    return 2;
  }
  std::mt19937_64 rng(1);
  std::vector<uint8_t> big(256u << 20);
  for (size_t i = 0; i < big.size(); i += 8) {
    const uint64_t v = rng();
    std::memcpy(big.data() + i, &v, 8);
  }
  std::vector<uint8_t> inserted = big;
  inserted.insert(inserted.begin() + 10, 100, 0x5A);
  std::vector<uint8_t> changed = big;
  for (size_t i = big.size() / 2; i < big.size() / 2 + (1u << 20); ++i) changed[i] ^= 0xA5;

  std::printf("%-9s %8s %10s %12s %10s %14s %14s\n", "average", "chunks", "mean KiB", "index KiB/GiB", "B reused",
              "+100 B: new", "1 MiB: new");
  for (uint32_t nAvg : {64u << 10, 128u << 10, 256u << 10, 512u << 10, 1u << 20}) {
    const ChunkParams params{nAvg / 4, nAvg, nAvg * 4};
    const Cut a = CutTree(argv[1], params), b = CutTree(argv[2], params);
    Cut base, ins, chg;
    Add(base, params, big);
    Add(ins, params, inserted);
    Add(chg, params, changed);
    const double dIndexPerGiB = b.nBytes ? 36.0 * b.chunks.size() * (1u << 30) / b.nBytes / 1024 : 0;
    std::printf("%6u KiB %8zu %10.1f %12.1f %9.1f%% %10.2f MiB %10.2f MiB\n", nAvg >> 10, b.chunks.size(),
                b.chunks.empty() ? 0.0 : b.nBytes / 1024.0 / b.chunks.size(), dIndexPerGiB,
                b.nBytes ? 100.0 * (b.nBytes - NewBytes(a, b)) / b.nBytes : 0.0, NewBytes(base, ins) / 1048576.0,
                NewBytes(base, chg) / 1048576.0);
  }
  return 0;
}
