// The PROXY protocol header a load balancer sends first: arbitrary bytes,
// fed whole and then in pieces whose sizes the first byte chooses. Both
// feeds must agree, and a finished header never takes more than was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/proxy_header.h"

using veltroy::server::CProxyHeaderParser;
using veltroy::server::EProxy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t nStep = 1 + data[0] % 16;
  ++data;
  --size;
  CProxyHeaderParser whole;
  size_t nUsed = 0;
  const EProxy r = whole.Feed(data, size, &nUsed);
  if (nUsed > size) abort();
  CProxyHeaderParser pieces;
  EProxy r2 = EProxy::kNeedMore;
  size_t nTaken = 0;
  for (size_t i = 0; i < size && r2 == EProxy::kNeedMore; i += nStep) {
    size_t n = 0;
    const size_t nPiece = i + nStep <= size ? nStep : size - i;
    r2 = pieces.Feed(data + i, nPiece, &n);
    if (n > nPiece) abort();
    nTaken += n;
  }
  if (r != r2) abort();
  if (r == EProxy::kDone && (nTaken != nUsed || whole.Source() != pieces.Source())) abort();
  return 0;
}
