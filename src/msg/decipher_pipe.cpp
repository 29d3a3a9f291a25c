#include "msg/decipher_pipe.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>

#include "msg/buffer_shelf.h"

namespace veltroy {

namespace {

// Batch buffers kept for the next batches, across replies: at most one
// pipe's worth.
CBufferShelf<std::unique_ptr<uint8_t[]>>& Batches() {
  static CBufferShelf<std::unique_ptr<uint8_t[]>> shelf(CDecipherPipe::kMaxBatches);
  return shelf;
}

// A buffer of kBatchBytes (throws std::bad_alloc).
std::unique_ptr<uint8_t[]> TakeBatch() {
  if (std::optional<std::unique_ptr<uint8_t[]>> p = Batches().Take()) return std::move(*p);
  return std::make_unique_for_overwrite<uint8_t[]>(CDecipherPipe::kBatchBytes);
}

}  // namespace

CDecipherPipe::CDecipherPipe(const uint8_t* pKey, int32_t nKeyLength, const CCipherTables& tables, uint64_t nLength,
                             CWorkPool* pPool)
    : m_stream(pKey, nKeyLength, tables, pPool), m_nLeft(nLength & ~uint64_t{7}) {}

CDecipherPipe::~CDecipherPipe() {
  // The parts write into the batches and read the stream's subkeys.
  for (Batch& b : m_batches) {
    b.job.Wait();
    Shelve(b);
  }
}

void CDecipherPipe::Shelve(Batch& b) {
  if (b.nCapacity == kBatchBytes) Batches().Give(std::move(b.p));
  b.p.reset();
  b.nCapacity = 0;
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
      // Whole blocks: what is left is, since every batch before was.
      b.nTarget = static_cast<size_t>(std::min<uint64_t>(kBatchBytes, m_nLeft + m_nCarry));
      if (b.nCapacity < b.nTarget) {
        // A short payload's one batch is its own size, not shelved.
        const bool bFull = b.nTarget > kBatchBytes / 4;
        try {
          b.p = bFull ? TakeBatch() : std::make_unique_for_overwrite<uint8_t[]>(b.nTarget);
        } catch (const std::bad_alloc&) {
          m_bFailed = true;
          return Result::kOutOfMemory;
        }
        b.nCapacity = bFull ? kBatchBytes : b.nTarget;
      }
      std::memcpy(b.p.get(), m_carry, m_nCarry);
      b.nUsed = m_nCarry;
      m_nCarry = 0;
    }
    const size_t nTake = std::min(n, b.nTarget - b.nUsed);
    std::memcpy(b.p.get() + b.nUsed, p, nTake);
    b.nUsed += nTake;
    m_nLeft -= nTake;
    p += nTake;
    n -= nTake;
    if (b.nUsed == b.nTarget) Post();
  }
  // Near the payload's end, the whole blocks each piece brings go at once
  // (a split block waits for the next piece): Finish then waits only for
  // the last piece's.
  if (m_nLeft < kBatchBytes && m_nPosted < kMaxBatches) {
    Batch& b = Filling();
    if (b.nUsed >= 8 && b.nUsed < b.nTarget) {
      const size_t nWhole = b.nUsed & ~size_t{7};
      m_nCarry = b.nUsed - nWhole;
      std::memcpy(m_carry, b.p.get() + nWhole, m_nCarry);
      b.nUsed = nWhole;
      Post();
    }
  }
  return Emit(0, out);
}

void CDecipherPipe::Post() {
  Batch& b = Filling();
  b.job = m_stream.Post(b.p.get(), b.nUsed);
  ++m_nPosted;
}

CDecipherPipe::Result CDecipherPipe::Finish(const Output& out) {
  if (m_bFailed || m_nLeft != 0 || m_nCarry != 0) {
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
    const bool bOk = out(b.p.get(), n);
    Shelve(b);  // the next batch takes the buffer most recently used
    if (!bOk) {
      m_bFailed = true;
      return Result::kStopped;
    }
  }
  return Result::kOk;
}

}  // namespace veltroy
