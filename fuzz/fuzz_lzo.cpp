// LZO1X payloads from the network, differentially: our LzoDecompress and
// liblzo2's lzo1x_decompress_safe (the reference) under the same contract
// must both refuse or both accept with the same bytes. Then round trips: our
// encoder through both decoders, liblzo2's encoder through ours, each with
// the exact capacity and one byte less.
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

using Bytes = std::vector<uint8_t>;

bool Ours(const uint8_t* payload, int32_t length, int32_t capacity, Bytes& out) {
  out.assign(static_cast<size_t>(capacity), 0);  // exactly the capacity, so overruns are caught
  int32_t produced = -1;
  const bool ok = veltroy::LzoDecompress(payload, length, out.data(), capacity, produced);
  if (produced < 0 || produced > capacity) abort();
  out.resize(static_cast<size_t>(produced));
  return ok;
}

// The same contract around liblzo2's bounds-checked decoder.
bool Reference(const uint8_t* payload, int32_t length, int32_t capacity, Bytes& out) {
  static const bool ready = lzo_init() == LZO_E_OK;
  if (!ready) abort();
  out.clear();
  if (length <= 4 || length > capacity) return false;
  const uint32_t expected = payload[0] | (payload[1] << 8) | (payload[2] << 16) | (uint32_t{payload[3]} << 24);
  if (expected > static_cast<uint32_t>(capacity)) return false;
  out.assign(static_cast<size_t>(capacity), 0);
  lzo_uint n = static_cast<lzo_uint>(capacity);
  const int rc = lzo1x_decompress_safe(payload + 4, static_cast<lzo_uint>(length - 4), out.data(), &n, nullptr);
  out.resize(n);
  return rc == LZO_E_OK && n == expected;
}

void Agree(const uint8_t* payload, int32_t length, int32_t capacity) {
  Bytes a, b;
  const bool okOurs = Ours(payload, length, capacity, a);
  const bool okRef = Reference(payload, length, capacity, b);
  if (okOurs != okRef) abort();
  if (okOurs && a != b) abort();
}

void Prefix(Bytes& p, size_t n) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(n >> (8 * i));
}

void RoundTrip(const uint8_t* data, size_t n) {
  if (n == 0) return;
  Bytes ours(veltroy::LzoCompressBound(n));
  ours.resize(veltroy::LzoCompress(data, n, ours.data(), ours.size()));
  if (ours.size() <= 4) abort();

  Bytes ref(4 + n + n / 16 + 64 + 3);
  std::vector<unsigned char> work(LZO1X_1_MEM_COMPRESS);
  lzo_uint len = 0;
  if (lzo1x_1_compress(data, n, ref.data() + 4, &len, work.data()) != LZO_E_OK) abort();
  Prefix(ref, n);
  ref.resize(4 + len);

  for (const Bytes* p : {&ours, &ref}) {
    const int32_t total = static_cast<int32_t>(p->size());
    // The input must fit the capacity too.
    const int32_t capacity = static_cast<int32_t>(n) > total ? static_cast<int32_t>(n) : total;
    Bytes out;
    if (!Ours(p->data(), total, capacity, out)) abort();
    if (out.size() != n || std::memcmp(out.data(), data, n) != 0) abort();
    Agree(p->data(), total, capacity);
    Agree(p->data(), total, static_cast<int32_t>(n) - 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  if (size >= 2) Agree(data + 2, static_cast<int32_t>(size - 2), ((data[0] << 8) | data[1]) + 1);
  RoundTrip(data, size);
  return 0;
}
