#include "install/content_pipe.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

#include "install/reception.h"
#include "msg/buffer_shelf.h"
#include "platform/threads.h"

namespace veltroy {

namespace {

// Emptied chunks kept for the next ones, across files: at most both
// queues' worth (the pipe's and its file's writer's).
CBufferShelf<std::vector<uint8_t>>& Chunks() {
  static CBufferShelf<std::vector<uint8_t>> shelf(2 * (CContentPipe::kMaxQueued / CContentPipe::kChunk + 2));
  return shelf;
}

// An empty chunk with room for kChunk bytes (throws std::bad_alloc).
std::vector<uint8_t> TakeChunk() {
  if (std::optional<std::vector<uint8_t>> c = Chunks().Take()) return std::move(*c);
  std::vector<uint8_t> c;
  c.reserve(CContentPipe::kChunk);
  return c;
}

void GiveChunk(std::vector<uint8_t>&& c) {
  if (c.capacity() != CContentPipe::kChunk) return;
  c.clear();
  Chunks().Give(std::move(c));
}

// A staged file's decoded pieces written on a thread of its own, so that
// the pipe's worker decodes and digests the next ones meanwhile. The thread
// starts with the first whole chunk (a small file is written by Drain,
// where it is); at most kMaxQueued bytes wait. The first failed write is
// answered by the next Write and by Drain; nothing more is written.
// Decoded pieces are copied into chunks (Write); a stored file's content is
// the received chunk itself, handed over whole (Give).
class CWriteBehind {
 public:
  CWriteBehind(IStagedFile& file, CThreads& threads) : m_file(file), m_threads(threads) {}
  ~CWriteBehind() { Stop(); }
  CWriteBehind(const CWriteBehind&) = delete;
  CWriteBehind& operator=(const CWriteBehind&) = delete;

  // Copies p[0..n) to be written; false when a write failed.
  bool Write(const uint8_t* p, size_t n) {
    while (n > 0) {
      if (m_gathering.capacity() < CContentPipe::kChunk) {
        try {
          m_gathering = TakeChunk();
        } catch (const std::bad_alloc&) {
          return false;
        }
      }
      const size_t nTake = std::min(n, CContentPipe::kChunk - m_gathering.size());
      m_gathering.insert(m_gathering.end(), p, p + nTake);
      p += nTake;
      n -= nTake;
      if (m_gathering.size() == CContentPipe::kChunk && !Hand()) return false;
    }
    return true;
  }

  // Nothing copied waits to be handed over: a chunk can be given next.
  bool Empty() const { return m_gathering.empty(); }

  // Takes chunk[nOff, nOff + nLen) to be written, the chunk with it (after
  // what was written before: Empty() must hold); false when a write failed.
  bool Give(std::vector<uint8_t>&& chunk, size_t nOff, size_t nLen) {
    return Queue(Piece{std::move(chunk), nOff, nLen});
  }

  // Writes the rest and waits until everything is written; false when a
  // write failed.
  bool Drain() {
    if (!m_thread.Joinable()) {
      const bool bOk = m_gathering.empty() || m_file.Write(m_gathering.data(), m_gathering.size());
      m_gathering.clear();
      return bOk;
    }
    if (!Hand()) return false;
    std::unique_lock lock(m_m);
    m_toWriter.wait(lock, [&] { return m_bFailed || (m_queue.empty() && !m_bBusy); });
    return !m_bFailed;
  }

 private:
  // Bytes of a chunk to write, with the chunk.
  struct Piece {
    std::vector<uint8_t> chunk;
    size_t nOff = 0, nLen = 0;
  };

  bool Hand() {
    if (m_gathering.empty()) return true;
    const size_t n = m_gathering.size();
    return Queue(Piece{std::exchange(m_gathering, {}), 0, n});
  }

  bool Queue(Piece&& piece) {
    if (!m_thread) m_thread = m_threads.Start([this] { Run(); });
    if (!m_thread) {
      // No thread: written here.
      const bool bOk = m_file.Write(piece.chunk.data() + piece.nOff, piece.nLen);
      GiveChunk(std::move(piece.chunk));
      return bOk;
    }
    std::unique_lock lock(m_m);
    m_toWriter.wait(lock, [&] { return m_bFailed || m_nQueued + piece.nLen <= CContentPipe::kMaxQueued; });
    if (m_bFailed) {
      GiveChunk(std::move(piece.chunk));
      return false;
    }
    m_nQueued += piece.nLen;
    m_queue.push_back(std::move(piece));
    m_toWriter.notify_all();
    return true;
  }

  void Run() {
    std::unique_lock lock(m_m);
    for (;;) {
      m_toWriter.wait(lock, [&] { return m_bStop || !m_queue.empty(); });
      if (m_queue.empty()) return;
      Piece piece = std::move(m_queue.front());
      m_queue.pop_front();
      m_nQueued -= piece.nLen;
      if (!m_bFailed) {
        m_bBusy = true;
        lock.unlock();
        const bool bOk = m_file.Write(piece.chunk.data() + piece.nOff, piece.nLen);
        lock.lock();
        m_bBusy = false;
        if (!bOk) m_bFailed = true;
      }
      GiveChunk(std::move(piece.chunk));
      m_toWriter.notify_all();
    }
  }

  // Drops what is still queued and stops the thread.
  void Stop() {
    if (m_thread.Joinable()) {
      {
        std::lock_guard lock(m_m);
        m_bStop = true;
        m_bFailed = true;  // nothing more is written
      }
      m_toWriter.notify_all();
      m_thread.Join();
    }
    for (Piece& piece : m_queue) GiveChunk(std::move(piece.chunk));
    GiveChunk(std::move(m_gathering));
  }

  IStagedFile& m_file;
  CThreads& m_threads;
  std::vector<uint8_t> m_gathering;  // the pipe's worker only
  std::mutex m_m;
  std::condition_variable m_toWriter;  // both ways
  std::deque<Piece> m_queue;
  size_t m_nQueued = 0;
  bool m_bBusy = false, m_bFailed = false, m_bStop = false;
  CThread m_thread;
};

}  // namespace

struct CContentPipe::State {
  std::unique_ptr<CContentStream> pContent;
  std::unique_ptr<IStagedFile> pFile;
  // Writes a large file's decoded content (none for a small file); stopped
  // before pFile goes.
  std::unique_ptr<CWriteBehind> pWriter;
  Ending ending;
  bool bDecoded = false;  // set by End

  // The chunk being gathered (receiving thread only).
  std::vector<uint8_t> gathering;

  std::mutex m;
  std::condition_variable toWorker, toFeeder;
  std::deque<std::vector<uint8_t>> queue;
  size_t nQueued = 0;            // bytes in queue
  bool bClosing = false;         // no more chunks come (finish or drop)
  bool bDropping = false;        // closing without the end (a dropped file)
  bool bTaken = false;           // closing, and the worker took everything
  Result failure = Result::kOk;  // the worker's first failure
  CThread worker;
  bool bInline = false;  // no worker: each piece is taken as it is fed

  // The chunk the worker is taking, and the stretch of it that is content
  // as it stands (a stored file's): the writer gets the chunk itself, not
  // a copy of it.
  std::vector<uint8_t>* pTaking = nullptr;
  bool bPassing = false;
  size_t nPassOff = 0, nPassLen = 0;

  // Where decoded content goes: a small file's straight to the file, a
  // large one's through its writer.
  bool Out(const uint8_t* q, size_t k) {
    if (!pWriter) return pFile->Write(q, k);
    if (pTaking && k > 0 && q >= pTaking->data() && k <= pTaking->size() &&
        static_cast<size_t>(q - pTaking->data()) <= pTaking->size() - k) {
      const size_t nOff = static_cast<size_t>(q - pTaking->data());
      if (!bPassing && pWriter->Empty()) {
        bPassing = true;
        nPassOff = nOff;
        nPassLen = k;
        return true;
      }
      if (bPassing && nOff == nPassOff + nPassLen) {
        nPassLen += k;
        return true;
      }
    }
    // Anything else is copied, after the stretch noted so far.
    if (bPassing) {
      bPassing = false;
      if (!pWriter->Write(pTaking->data() + nPassOff, nPassLen)) return false;
    }
    return pWriter->Write(q, k);
  }

  // Takes a queued chunk on the worker: what of it is content goes to the
  // writer with the chunk (moved from then).
  Result TakeChunkOf(std::vector<uint8_t>& chunk) {
    pTaking = &chunk;
    Result r = Take(chunk.data(), chunk.size());
    pTaking = nullptr;
    if (bPassing) {
      bPassing = false;
      if (r == Result::kOk && !pWriter->Give(std::move(chunk), nPassOff, nPassLen)) r = Result::kRefused;
    }
    return r;
  }

  // Decodes, digests and writes one piece (on the worker, or inline).
  Result Take(const uint8_t* p, size_t n) {
    return pContent->Feed(p, n, [this](const uint8_t* q, size_t k) { return Out(q, k); });
  }

  // The end of the file: the rest decoded, then the Ending.
  Result End() {
    Result r = pContent->Finish([this](const uint8_t* q, size_t k) { return Out(q, k); });
    if (r == Result::kOk && pWriter && !pWriter->Drain()) r = Result::kRefused;
    if (r != Result::kOk) return r;
    bDecoded = true;
    if (ending.expected && pContent->Sha256() != *ending.expected) return Result::kBad;
    if (ending.bFinishFile && !pFile->Finish()) return Result::kRefused;
    return Result::kOk;
  }

  void Work() {
    std::unique_lock lock(m);
    for (;;) {
      toWorker.wait(lock, [&] { return bClosing || !queue.empty(); });
      if (queue.empty()) {  // closing, everything taken
        if (!bDropping && failure == Result::kOk) {
          lock.unlock();
          const Result r = End();
          lock.lock();
          failure = r;
        }
        bTaken = true;
        return;
      }
      std::vector<uint8_t> chunk = std::move(queue.front());
      queue.pop_front();
      nQueued -= chunk.size();
      if (failure != Result::kOk) {
        toFeeder.notify_all();
        continue;  // failed: what is queued goes unwritten
      }
      lock.unlock();
      const Result r = TakeChunkOf(chunk);
      chunk.clear();
      lock.lock();
      if (r != Result::kOk && failure == Result::kOk) failure = r;
      GiveChunk(std::move(chunk));
      toFeeder.notify_all();
    }
  }

  // Hands the gathered chunk over; waits while the queue is full. The
  // worker's failure, if any.
  Result Hand() {
    if (gathering.empty()) return Result::kOk;
    if (!worker.Joinable()) {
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

  // Tells the worker that no more chunks come: it stops once what is
  // queued is taken (or dropped, after a failure or when bDrop).
  void Closing(bool bDrop) {
    if (!worker.Joinable()) return;
    {
      std::lock_guard lock(m);
      bClosing = true;
      bDropping = bDropping || bDrop;
      if (bDrop) {
        nQueued = 0;
        for (std::vector<uint8_t>& c : queue) GiveChunk(std::move(c));
        queue.clear();
      }
    }
    toWorker.notify_one();
  }

  // Stops the worker (see Closing) and waits for it.
  void Close(bool bDrop) {
    if (!worker.Joinable()) return;
    Closing(bDrop);
    worker.Join();
  }
};

CContentPipe::CContentPipe(std::unique_ptr<CContentStream> content, std::unique_ptr<IStagedFile> file,
                           uint64_t nLargest, Ending ending, CThreads* pThreads)
    : m_pState(std::make_unique<State>()) {
  m_pState->pContent = std::move(content);
  m_pState->pFile = std::move(file);
  m_pState->ending = std::move(ending);
  m_pState->bInline = nLargest <= kChunk;
  if (m_pState->bInline) return;
  CThreads& threads = ThreadsOr(pThreads);
  m_pState->pWriter = std::make_unique<CWriteBehind>(*m_pState->pFile, threads);
  // No thread: Feed does the work.
  m_pState->worker = threads.Start([s = m_pState.get()] { s->Work(); });
}

CContentPipe::CContentPipe(std::unique_ptr<CContentStream> content, std::unique_ptr<IStagedFile> file,
                           uint64_t nLargest)
    : CContentPipe(std::move(content), std::move(file), nLargest, Ending{}) {}

CContentPipe::~CContentPipe() {
  // The worker stops before the staged file is removed.
  m_pState->Close(true);
  GiveChunk(std::move(m_pState->gathering));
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
        s.gathering = TakeChunk();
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

CContentPipe::Result CContentPipe::Close() {
  State& s = *m_pState;
  const Result r = s.Hand();
  if (r == Result::kOk) s.Closing(false);
  return r;
}

bool CContentPipe::Done() const {
  State& s = *m_pState;
  if (!s.worker.Joinable()) return true;
  std::lock_guard lock(s.m);
  return s.bTaken;
}

CContentPipe::Result CContentPipe::Finish() {
  State& s = *m_pState;
  const Result r = s.Hand();
  if (s.worker.Joinable()) {
    // The worker ends the file unless a failure came first.
    s.Close(false);
    return r != Result::kOk ? r : s.failure;
  }
  if (r != Result::kOk) return r;
  return s.End();
}

bool CContentPipe::Decoded() const { return m_pState->bDecoded; }

const std::array<uint8_t, 32>& CContentPipe::Sha256() const { return m_pState->pContent->Sha256(); }

IStagedFile& CContentPipe::File() { return *m_pState->pFile; }

}  // namespace veltroy
