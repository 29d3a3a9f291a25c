// LZO1X payloads from the network: LzoDecompress on arbitrary bytes with a
// capacity taken from the input, and a round trip through liblzo2's encoder
// with the exact capacity and one byte less.
//
// Input: bytes 0-1 = capacity, then the payload (length prefix and stream).
// The whole input is also the round-trip data.
#include <lzo/lzo1x.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "msg/lzo.h"

namespace {

bool Decompress(const uint8_t* payload, int32_t length, int32_t capacity, std::vector<uint8_t>& out,
                int32_t& produced) {
  out.assign(static_cast<size_t>(capacity), 0);  // exactly the capacity, so overruns are caught
  produced = -1;
  const bool ok = veltroy::LzoDecompress(payload, length, out.data(), capacity, produced);
  if (produced < 0 || produced > capacity) abort();
  return ok;
}

void RoundTrip(const uint8_t* data, size_t n) {
  static const bool ready = lzo_init() == LZO_E_OK;
  if (!ready || n == 0) return;
  std::vector<uint8_t> payload(4 + n + n / 16 + 64 + 3);
  std::vector<unsigned char> work(LZO1X_1_MEM_COMPRESS);
  lzo_uint len = 0;
  if (lzo1x_1_compress(data, n, payload.data() + 4, &len, work.data()) != LZO_E_OK) abort();
  for (int i = 0; i < 4; ++i) payload[i] = static_cast<uint8_t>(n >> (8 * i));
  const int32_t total = static_cast<int32_t>(4 + len);
  // The input must fit the capacity too.
  const int32_t capacity = static_cast<int32_t>(n) > total ? static_cast<int32_t>(n) : total;
  std::vector<uint8_t> out;
  int32_t produced = 0;
  if (!Decompress(payload.data(), total, capacity, out, produced)) abort();
  if (produced != static_cast<int32_t>(n) || std::memcmp(out.data(), data, n) != 0) abort();
  if (Decompress(payload.data(), total, static_cast<int32_t>(n) - 1, out, produced)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  if (size >= 2) {
    std::vector<uint8_t> out;
    int32_t produced = 0;
    Decompress(data + 2, static_cast<int32_t>(size - 2), ((data[0] << 8) | data[1]) + 1, out, produced);
  }
  RoundTrip(data, size);
  return 0;
}
