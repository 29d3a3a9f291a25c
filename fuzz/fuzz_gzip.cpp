// Gzip members from the network: GzipDecompress on arbitrary bytes with
// capacities near the member's ISIZE and anywhere else, and a round trip of
// the input through GzipCompress, also into areas too small for the member.
//
// Input: byte 0 = capacity offset from ISIZE (signed), bytes 1-2 = a second
// capacity, then the member. The whole input is also the round-trip data.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "msg/gzip.h"

namespace {

constexpr int32_t kMaxCapacity = 1 << 20;

// Heap areas of exactly the capacity, so that any write past it is caught.
void DecompressInto(const uint8_t* member, int32_t length, int32_t capacity) {
  if (capacity <= 0 || capacity > kMaxCapacity) return;
  std::vector<uint8_t> out(static_cast<size_t>(capacity));
  int32_t size = capacity;
  if (veltroy::GzipDecompress(member, length, out.data(), size) == 0 && (size < 0 || size > capacity)) abort();
}

void RoundTrip(const uint8_t* data, int32_t n, uint8_t smallCapacity) {
  if (n < 128) return;
  std::vector<uint8_t> member(static_cast<size_t>(2 * n));
  int32_t size = 2 * n;
  if (veltroy::GzipCompress(data, n, member.data(), size) != 0) abort();  // twice the input always suffices
  if (size < 18 || size > 2 * n) abort();
  std::vector<uint8_t> back(static_cast<size_t>(n));
  int32_t backSize = n;
  if (veltroy::GzipDecompress(member.data(), size, back.data(), backSize) != 0) abort();
  if (backSize != n || std::memcmp(back.data(), data, static_cast<size_t>(n)) != 0) abort();

  // Too small an area fails without writing past it; a large enough one works.
  const int32_t cap = size * smallCapacity / 256;
  std::vector<uint8_t> small(static_cast<size_t>(cap));
  int32_t smallSize = cap;
  const int rc = veltroy::GzipCompress(data, n, small.data(), smallSize);
  if (rc == 0 || smallSize != cap) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > static_cast<size_t>(kMaxCapacity)) return 0;
  const int32_t n = static_cast<int32_t>(size);
  if (n >= 3) {
    const uint8_t* member = data + 3;
    const int32_t length = n - 3;
    if (length >= 4) {
      const uint32_t isize = member[length - 4] | (member[length - 3] << 8) | (member[length - 2] << 16) |
                             (static_cast<uint32_t>(member[length - 1]) << 24);
      const int64_t cap = static_cast<int64_t>(isize) + static_cast<int8_t>(data[0]);
      if (cap > 0 && cap <= kMaxCapacity) DecompressInto(member, length, static_cast<int32_t>(cap));
    }
    DecompressInto(member, length, ((data[1] << 8) | data[2]) + 1);
  }
  RoundTrip(data, n, n > 0 ? data[0] : 0);
  return 0;
}
