// The server's shared reply payloads: gzip or LZO1X when smaller. Apart from
// EncodeMessage so that the installer does not link the LZO compressor.

#include <climits>
#include <cstring>

#include "msg/gzip.h"
#include "msg/lzo.h"
#include "msg/wire.h"
#include "proto/envelope.h"

namespace veltroy::proto {

using namespace wire;

// An empty payload marks that no candidate has won yet: gzip is tried first, then LZO1X, and the
// plain copy steps in when neither was smaller or neither could be allocated.
bool EncodePayload(const uint8_t* pBody, size_t n, ByteBuffer& payload, size_t& nPayload, uint8_t& nCompression) {
  payload.reset();
  nPayload = 0;
  nCompression = kCompressNone;
  if (n <= static_cast<size_t>(INT32_MAX / 2)) {
    if (n >= 128) {
      ByteBuffer gz = ByteBuffer::Allocate(2 * n);
      int32_t nSize = static_cast<int32_t>(2 * n);
      // nSize goes in as the capacity of gz and is the member's length afterwards.
      if (gz && GzipCompress(pBody, static_cast<int32_t>(n), gz.data(), nSize) == 0 && static_cast<size_t>(nSize) < n) {
        payload = std::move(gz);
        nPayload = static_cast<size_t>(nSize);
        nCompression = kCompressGzip;
      }
    }
    ByteBuffer lz = ByteBuffer::Allocate(LzoCompressBound(n));
    const size_t nLz = lz ? LzoCompress(pBody, n, lz.data(), LzoCompressBound(n)) : 0;
    // LZO has to beat the gzip size if gzip won, else n. With n = 1000 and gzip at 400, an LZO
    // result of 400 is dropped and 399 is taken.
    if (nLz != 0 && nLz < (payload ? nPayload : n)) {
      payload = std::move(lz);
      nPayload = nLz;
      nCompression = kCompressLzo;
    }
  }
  if (!payload) {
    // An empty body still gets a one-byte block, while nPayload stays 0.
    payload = ByteBuffer::Allocate(n == 0 ? 1 : n);
    if (!payload) return false;
    if (n) std::memcpy(payload.data(), pBody, n);
    nPayload = n;
    nCompression = kCompressNone;
  }
  return true;
}

}  // namespace veltroy::proto
