// One streamed file's data taken off the receiving thread: the pieces that
// arrive are gathered into chunks and queued for a worker thread, which
// decodes them, takes their SHA-256 (CContentStream) and writes the content
// to its staged file, through a writer thread of the file's own so that
// decoding and writing overlap. The queues are bounded (kMaxQueued each):
// Feed waits while the worker's is full, so a slow disk slows the reception
// as before and memory stays bounded. Close hands on the rest without
// waiting; Finish waits for the worker to take everything and end the file.
//
// The first failure of the worker (bad data, a write refused) is answered by
// the next Feed or by Finish; nothing more is decoded or written after it.
// Destroyed before Finish (a lost reply, a stopped install), the pipe drops
// what is still queued and stops its worker before the staged file goes.
//
// A file of at most one chunk (its data and its content) has no worker: a
// thread's start and join cost more than its work, which Feed and Finish
// then do themselves, as they do when no thread can be had.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "install/content_stream.h"

namespace veltroy {

class CThreads;

class IStagedFile;

class CContentPipe {
 public:
  // Gathered pieces are handed over in chunks of this size...
  static constexpr size_t kChunk = 256 * 1024;
  // ...and at most this much is queued for the worker.
  static constexpr size_t kMaxQueued = 4u << 20;

  using Result = CContentStream::Result;

  // What is done once the last byte is written, on the worker (so that a
  // file is whole on disk as soon as it can be, whatever the receiving
  // thread is doing): the SHA-256 checked against expected (kBad when it
  // differs), then the file finished (kRefused when that fails). By
  // default neither: the file is the caller's to finish.
  struct Ending {
    std::optional<std::array<uint8_t, 32>> expected;
    bool bFinishFile = false;
  };

  // content's Start() must be kOk; nLargest: the larger of the file's data
  // and content sizes. pThreads: where the worker and the writer run (null:
  // the default owner).
  CContentPipe(std::unique_ptr<CContentStream> content, std::unique_ptr<IStagedFile> file, uint64_t nLargest,
               Ending ending, CThreads* pThreads = nullptr);
  CContentPipe(std::unique_ptr<CContentStream> content, std::unique_ptr<IStagedFile> file, uint64_t nLargest);
  ~CContentPipe();
  CContentPipe(const CContentPipe&) = delete;
  CContentPipe& operator=(const CContentPipe&) = delete;

  // The next piece of the file's data (copied).
  Result Feed(const uint8_t* p, size_t n);
  // All data fed: hands the rest to the worker without waiting for it
  // (unless the queue is full). Optional before Finish.
  Result Close();
  // Closed, and the worker has taken everything (Finish will not wait).
  bool Done() const;
  // All data fed: waits for the worker to decode the rest (CContentStream::
  // Finish) and do the Ending. The digest and File() are the caller's alone
  // after it returns.
  Result Finish();
  // After Finish: the whole content was decoded, so Sha256() is its digest
  // (even when the Ending's check then failed).
  bool Decoded() const;
  const std::array<uint8_t, 32>& Sha256() const;
  IStagedFile& File();

 private:
  struct State;
  std::unique_ptr<State> m_pState;
};

}  // namespace veltroy
