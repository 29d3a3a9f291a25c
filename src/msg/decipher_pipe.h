// A CBC payload deciphered while it is still arriving: the ciphertext is
// gathered into batches, each batch deciphered on the work pool
// (CDecipherStream::Post) while the caller goes on receiving, and the
// batches handed on in order as they come out. At most kMaxBatches batches
// of kBatchBytes are held, so the caller waits for the oldest (and helps
// with it) when it runs that far ahead. In the payload's last kBatchBytes
// each piece's blocks go at once, so that the end waits for the last piece
// only. The caller's bytes are copied, not changed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "msg/cipher.h"
#include "msg/work_pool.h"

namespace veltroy {

class CDecipherPipe {
 public:
  // Receives deciphered bytes in order; false stops the pipe.
  using Output = std::function<bool(const uint8_t*, size_t)>;
  enum class Result { kOk, kStopped, kOutOfMemory };

  // nLength: the bytes of whole blocks the payload has (a multiple of 8);
  // the tail after them is not the pipe's. pPool: where the batches are
  // deciphered (null: the process's default pool).
  CDecipherPipe(const uint8_t* pKey, int32_t nKeyLength, const CCipherTables& tables, uint64_t nLength,
                CWorkPool* pPool = nullptr);
  // Waits for the batches in flight (their bytes go nowhere).
  ~CDecipherPipe();
  CDecipherPipe(const CDecipherPipe&) = delete;
  CDecipherPipe& operator=(const CDecipherPipe&) = delete;

  // The next ciphertext bytes (those past nLength are not taken); hands on
  // the batches done by now. kStopped when out returned false, kOutOfMemory
  // when no batch could be held (nothing more is taken after either).
  Result Feed(const uint8_t* p, size_t n, const Output& out);
  // Once all nLength bytes were fed: the last of them deciphered and handed
  // on (kStopped, and nothing handed on, if some are missing).
  Result Finish(const Output& out);

  static constexpr size_t kBatchBytes = 256 << 10;
  static constexpr size_t kMaxBatches = 8;

 private:
  struct Batch {
    std::unique_ptr<uint8_t[]> p;
    size_t nCapacity = 0, nTarget = 0, nUsed = 0;  // nTarget: bytes it takes
    CWorkPool::CJob job;
  };
  Batch& Filling() { return m_batches[(m_nHead + m_nPosted) % kMaxBatches]; }
  void Post();
  // Gives the batch's buffer back to the shelf of buffers kept for the
  // next batches.
  void Shelve(Batch& b);
  // Hands on the oldest posted batches: the first nWait of them when done,
  // then those already done.
  Result Emit(size_t nWait, const Output& out);

  CDecipherStream m_stream;
  uint64_t m_nLeft;  // bytes not yet taken
  // A split block taken, held for the next batch.
  uint8_t m_carry[8] = {};
  size_t m_nCarry = 0;
  std::array<Batch, kMaxBatches> m_batches;
  size_t m_nHead = 0, m_nPosted = 0;
  bool m_bFailed = false;
};

}  // namespace veltroy
