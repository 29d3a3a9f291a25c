#include "msg/decipher_pipe.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace veltroy {

CDecipherPipe::CDecipherPipe(const uint8_t* pKey, int32_t nKeyLength, const CCipherTables& tables, uint64_t nLength)
    : m_stream(pKey, nKeyLength, tables), m_nLeft(nLength & ~uint64_t{7}) {}

CDecipherPipe::~CDecipherPipe() {
  // The parts write into the batches and read the stream's subkeys.
  for (Batch& b : m_batches) b.job.Wait();
}

CDecipherPipe::Result CDecipherPipe::Feed(const uint8_t* p, size_t n, const Output& out) {
  if (m_bFailed) return Result::kStopped;
  n = static_cast<size_t>(std::min<uint64_t>(n, m_nLeft));
  while (n > 0) {
    if (m_nPosted == kMaxBatches) {
      const Result r = Emit(1, out);
      if (r != Result::kOk) return r;
    }
    Batch& b = Filling();
    if (b.nUsed == 0) {
      // Whole blocks: m_nLeft and every batch before are.
      b.nTarget = static_cast<size_t>(std::min<uint64_t>(kBatchBytes, m_nLeft));
      if (b.nCapacity < b.nTarget) {
        b.p.reset();
        b.nCapacity = 0;
        try {
          b.p = std::make_unique_for_overwrite<uint8_t[]>(b.nTarget);
        } catch (const std::bad_alloc&) {
          m_bFailed = true;
          return Result::kOutOfMemory;
        }
        b.nCapacity = b.nTarget;
      }
    }
    const size_t nTake = std::min(n, b.nTarget - b.nUsed);
    std::memcpy(b.p.get() + b.nUsed, p, nTake);
    b.nUsed += nTake;
    m_nLeft -= nTake;
    p += nTake;
    n -= nTake;
    if (b.nUsed == b.nTarget) Post();
  }
  return Emit(0, out);
}

void CDecipherPipe::Post() {
  Batch& b = Filling();
  b.job = m_stream.Post(b.p.get(), b.nUsed);
  ++m_nPosted;
}

CDecipherPipe::Result CDecipherPipe::Finish(const Output& out) {
  if (m_bFailed || m_nLeft != 0) {
    m_bFailed = true;
    return Result::kStopped;
  }
  return Emit(m_nPosted, out);
}

CDecipherPipe::Result CDecipherPipe::Emit(size_t nWait, const Output& out) {
  while (m_nPosted > 0) {
    Batch& b = m_batches[m_nHead];
    if (nWait > 0)
      --nWait;
    else if (!b.job.Done())
      break;
    b.job.Wait();
    m_nHead = (m_nHead + 1) % kMaxBatches;
    --m_nPosted;
    const size_t n = b.nUsed;
    b.nUsed = 0;
    if (!out(b.p.get(), n)) {
      m_bFailed = true;
      return Result::kStopped;
    }
  }
  return Result::kOk;
}

}  // namespace veltroy
