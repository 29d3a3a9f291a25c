#include "install/content_pipe.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "install/reception.h"

namespace veltroy {

namespace {

// Emptied chunks kept for the next ones, across files: a chunk freed and
// allocated again for every 256 KiB of a release costs the system a page
// fault per page each time. At most one queue's worth is kept.
class CChunkShelf {
 public:
  static CChunkShelf& Shared() {
    static CChunkShelf shelf;
    return shelf;
  }
  // An empty chunk with room for kChunk bytes (throws std::bad_alloc).
  std::vector<uint8_t> Take() {
    {
      std::lock_guard lock(m_m);
      if (!m_chunks.empty()) {
        std::vector<uint8_t> c = std::move(m_chunks.back());
        m_chunks.pop_back();
        return c;
      }
    }
    std::vector<uint8_t> c;
    c.reserve(CContentPipe::kChunk);
    return c;
  }
  void Give(std::vector<uint8_t>&& c) {
    if (c.capacity() != CContentPipe::kChunk) return;
    c.clear();
    std::lock_guard lock(m_m);
    if (m_chunks.size() < kKept) m_chunks.push_back(std::move(c));
  }

 private:
  static constexpr size_t kKept = CContentPipe::kMaxQueued / CContentPipe::kChunk + 2;
  std::mutex m_m;
  std::vector<std::vector<uint8_t>> m_chunks;
};

}  // namespace

struct CContentPipe::State {
  std::unique_ptr<CContentStream> pContent;
  std::unique_ptr<IStagedFile> pFile;

  // The chunk being gathered (receiving thread only).
  std::vector<uint8_t> gathering;

  std::mutex m;
  std::condition_variable toWorker, toFeeder;
  std::deque<std::vector<uint8_t>> queue;
  size_t nQueued = 0;            // bytes in queue
  bool bClosing = false;         // no more chunks come (finish or drop)
  Result failure = Result::kOk;  // the worker's first failure
  std::thread worker;
  bool bInline = false;  // no worker: each piece is taken as it is fed

  // Decodes, digests and writes one chunk (on the worker, or inline).
  Result Take(const uint8_t* p, size_t n) {
    IStagedFile& file = *pFile;
    return pContent->Feed(p, n, [&file](const uint8_t* q, size_t k) { return file.Write(q, k); });
  }

  void Work() {
    std::unique_lock lock(m);
    for (;;) {
      toWorker.wait(lock, [&] { return bClosing || !queue.empty(); });
      if (queue.empty()) return;  // closing, everything taken
      std::vector<uint8_t> chunk = std::move(queue.front());
      queue.pop_front();
      nQueued -= chunk.size();
      if (failure != Result::kOk) {
        toFeeder.notify_all();
        continue;  // failed: what is queued goes unwritten
      }
      lock.unlock();
      const Result r = Take(chunk.data(), chunk.size());
      chunk.clear();
      lock.lock();
      if (r != Result::kOk && failure == Result::kOk) failure = r;
      CChunkShelf::Shared().Give(std::move(chunk));
      toFeeder.notify_all();
    }
  }

  // Hands the gathered chunk over; waits while the queue is full. The
  // worker's failure, if any.
  Result Hand() {
    if (gathering.empty()) return Result::kOk;
    if (!worker.joinable()) {
      const Result r = Take(gathering.data(), gathering.size());
      gathering.clear();
      if (r != Result::kOk) failure = r;
      return r;
    }
    std::unique_lock lock(m);
    toFeeder.wait(lock, [&] { return failure != Result::kOk || nQueued + gathering.size() <= kMaxQueued; });
    if (failure != Result::kOk) return failure;
    nQueued += gathering.size();
    queue.push_back(std::move(gathering));
    gathering = {};
    toWorker.notify_one();
    return Result::kOk;
  }

  // Stops the worker once what is queued is taken (or dropped, after a
  // failure or when bDrop).
  void Close(bool bDrop) {
    if (!worker.joinable()) return;
    {
      std::lock_guard lock(m);
      bClosing = true;
      if (bDrop) {
        nQueued = 0;
        for (std::vector<uint8_t>& c : queue) CChunkShelf::Shared().Give(std::move(c));
        queue.clear();
      }
    }
    toWorker.notify_one();
    worker.join();
  }
};

CContentPipe::CContentPipe(std::unique_ptr<CContentStream> content, std::unique_ptr<IStagedFile> file,
                           uint64_t nLargest)
    : m_pState(std::make_unique<State>()) {
  m_pState->pContent = std::move(content);
  m_pState->pFile = std::move(file);
  m_pState->bInline = nLargest <= kChunk;
  if (m_pState->bInline) return;
  try {
    m_pState->worker = std::thread([s = m_pState.get()] { s->Work(); });
  } catch (const std::system_error&) {
    // No thread: Feed does the work.
  }
}

CContentPipe::~CContentPipe() {
  // The worker stops before the staged file is removed.
  m_pState->Close(true);
  CChunkShelf::Shared().Give(std::move(m_pState->gathering));
}

CContentPipe::Result CContentPipe::Feed(const uint8_t* p, size_t n) {
  State& s = *m_pState;
  if (s.bInline) {
    // Nothing to gather for: the piece is decoded and written now.
    if (s.failure == Result::kOk && n > 0) s.failure = s.Take(p, n);
    return s.failure;
  }
  {
    std::lock_guard lock(s.m);
    if (s.failure != Result::kOk) return s.failure;
  }
  while (n > 0) {
    if (s.gathering.capacity() < kChunk) {
      try {
        s.gathering = CChunkShelf::Shared().Take();
      } catch (const std::bad_alloc&) {
        return Result::kTooLarge;
      }
    }
    const size_t nTake = std::min(n, kChunk - s.gathering.size());
    s.gathering.insert(s.gathering.end(), p, p + nTake);
    p += nTake;
    n -= nTake;
    if (s.gathering.size() == kChunk) {
      const Result r = s.Hand();
      if (r != Result::kOk) return r;
    }
  }
  return Result::kOk;
}

CContentPipe::Result CContentPipe::Finish() {
  State& s = *m_pState;
  Result r = s.Hand();
  s.Close(false);
  if (r == Result::kOk) r = s.failure;
  if (r != Result::kOk) return r;
  IStagedFile& file = *s.pFile;
  return s.pContent->Finish([&file](const uint8_t* q, size_t k) { return file.Write(q, k); });
}

const std::array<uint8_t, 32>& CContentPipe::Sha256() const { return m_pState->pContent->Sha256(); }

IStagedFile& CContentPipe::File() { return *m_pState->pFile; }

}  // namespace veltroy
