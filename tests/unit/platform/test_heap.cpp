#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "platform/heap.h"

namespace veltroy {
namespace {

// Which pages of [p, p + pages * page) are backed by memory.
std::vector<bool> Resident(uint8_t* p, size_t pages, size_t page) {
  std::vector<unsigned char> v(pages);
  EXPECT_EQ(mincore(p, pages * page, v.data()), 0);
  std::vector<bool> out;
  for (unsigned char c : v) out.push_back(c & 1);
  return out;
}

TEST(PrefaultBlock, BacksTheWholePagesInsideTheBlockAndNothingAround) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  constexpr size_t kPages = 8;
  void* map = mmap(nullptr, kPages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  uint8_t* base = static_cast<uint8_t*>(map);

  // From the middle of page 1 to the middle of page 6: pages 2 to 5 are
  // wholly inside; 1 and 6 are shared with whatever lies next to the block.
  PrefaultBlock(base + page + page / 2, 5 * page);
  const std::vector<bool> got = Resident(base, kPages, page);
  for (size_t i = 0; i < kPages; ++i) {
    if (i < 2 || i > 5) {
      EXPECT_FALSE(got[i]) << "page " << i;
    }
  }
#if defined(MADV_POPULATE_WRITE)
  // Older kernels refuse the advice; the block is then faulted in as usual.
  if (madvise(base + 7 * page, page, MADV_POPULATE_WRITE) == 0) {
    for (size_t i = 2; i <= 5; ++i) EXPECT_TRUE(got[i]) << "page " << i;
  }
#endif
  // Blocks smaller than a page, or empty, change nothing and do not fail.
  PrefaultBlock(base + 10, 100);
  PrefaultBlock(base, 0);
  EXPECT_FALSE(Resident(base, 1, page)[0]);
  munmap(map, kPages * page);
}

}  // namespace
}  // namespace veltroy
