// Cost per file of the reception (list, requests, replies) at two list sizes,
// alternating, medians of the repetitions. A reception that finds each
// reply's record from the front of the list costs more per file the longer
// the list is; one that is linear costs the same.
//
// bench_reception SMALL LARGE REPS prints per-file times (taking the list;
// the requests and replies) and
//   ratio R   (requests and replies per file at LARGE / at SMALL)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <vector>

#include "install/reception.h"
#include "msg/wire.h"

using namespace veltroy;

namespace {

std::vector<uint8_t> ListOf(uint32_t nFiles) {
  std::vector<uint8_t> b(wire::kListHeaderSize + kProductRecordSize + size_t{kFileRecordSize} * nFiles, 0);
  wire::PutU32(b.data(), wire::kReplyList);
  wire::PutU32(b.data() + wire::kListCountsOff + 4, 1);
  wire::PutU32(b.data() + wire::kListCountsOff + 8, nFiles);
  wire::PutU32(b.data() + wire::kListHeaderSize, 13);
  wire::PutU32(b.data() + wire::kListHeaderSize + 4, 5356);
  for (uint32_t i = 0; i < nFiles; ++i) {
    uint8_t* f = b.data() + wire::kListHeaderSize + kProductRecordSize + size_t{kFileRecordSize} * i;
    wire::PutU32(f + wire::kFrProductIdOff, 5356);
    wire::PutU32(f + wire::kFrFileId1Off, i + 1);
    std::memcpy(f + wire::kFrNameOff, "file.dat", 8);
    wire::PutU32(f + wire::kFrTransferSizeOff, 64);
  }
  return b;
}

struct PerFile {
  double dList, dReplies;  // seconds per file
};

// One whole reception: the list, then the requests and replies.
PerFile Run(const std::vector<uint8_t>& list, uint32_t nFiles, const std::vector<uint8_t>& reply) {
  auto start = std::chrono::steady_clock::now();
  CReception rx(ReceptionSettings{13, false, 120000});
  rx.OnReply(list.data(), list.size(), nullptr, 65537, 0);
  auto listed = std::chrono::steady_clock::now();
  uint32_t nSeq = 65537;
  while (const FileRecord* f = rx.NextDue()) {
    (void)f;
    rx.MarkRequested(++nSeq, 0);
  }
  for (uint32_t i = 0; i < nFiles; ++i) {
    rx.OnReply(reply.data(), reply.size(), nullptr, 65538 + i, 0);
    while (rx.NextDue() != nullptr) rx.MarkRequested(++nSeq, 0);
  }
  if (!rx.Complete()) std::abort();
  auto end = std::chrono::steady_clock::now();
  return {std::chrono::duration<double>(listed - start).count() / nFiles,
          std::chrono::duration<double>(end - listed).count() / nFiles};
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t nSmall = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 10000;
  const uint32_t nLarge = argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : 100000;
  const int nReps = argc > 3 ? std::atoi(argv[3]) : 5;
  const std::vector<uint8_t> small = ListOf(nSmall), large = ListOf(nLarge);
  // An empty stored file: the cost is the reception's own.
  std::vector<uint8_t> reply(wire::kFileReplyHeaderSize, 0);
  wire::PutU32(reply.data(), wire::kReplyFile);
  std::vector<double> la, lb, ra, rb;
  for (int i = 0; i < nReps; ++i) {
    PerFile a = Run(small, nSmall, reply), b = Run(large, nLarge, reply);
    la.push_back(a.dList);
    ra.push_back(a.dReplies);
    lb.push_back(b.dList);
    rb.push_back(b.dReplies);
  }
  for (auto [n, l, r] : {std::tuple{nSmall, Median(la), Median(ra)}, std::tuple{nLarge, Median(lb), Median(rb)}})
    std::printf("per file, %u files: list %.0f ns, requests and replies %.0f ns\n", n, l * 1e9, r * 1e9);
  // The replies are what a search from the front made quadratic.
  std::printf("ratio %.3f\n", Median(rb) / Median(ra));
  return 0;
}
