/*
 * Cuts files into content-defined chunks and stores each chunk, and each file's encoded chunk
 * index, under its digest. WriteObjects starts workers that draw file numbers from a shared
 * counter. CutFile streams one file through the chunker, passes every chunk to the shared
 * CObjectDir, and stores the index last because it contains the digest of the whole file. Counts
 * stay private to a worker and are added up under a mutex when it runs out of files; after a
 * failure no worker takes another file.
 */
#include "objects_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "msg/wire.h"
#include "pack_format.h"

namespace veltroy::server {
namespace {

using wire::GetU32;
using wire::PutU32;

constexpr size_t kReadPiece = 1u << 20;

// WriteAt also fails on a transfer of zero bytes, which sets no errno; EIO then stands in, so that
// the message does not report success.
std::string Errno(int nErr) { return std::strerror(nErr ? nErr : EIO); }

// The objects directory: one folder per first byte, made when first needed.
class CObjectDir {
 public:
  bool Open(const std::string& strDir, std::string& strError) {
    m_strDir = strDir;
    if (::mkdir(strDir.c_str(), 0755) != 0 && errno != EEXIST) {
      strError = strDir + ": cannot create the objects directory (" + Errno(errno) + ")";
      return false;
    }
    m_fd = ::open(strDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_fd < 0) {
      strError = strDir + ": cannot open the objects directory (" + Errno(errno) + ")";
      return false;
    }
    return true;
  }
  ~CObjectDir() {
    if (m_fd >= 0) ::close(m_fd);
  }

  // Writes the object unless it is there already; true when it is there
  // afterwards (bNew: this call wrote it).
  bool Put(const Sha256Digest& d, const uint8_t* p, size_t n, bool& bNew, std::string& strError) {
    bNew = false;
    {
      // Two files with a chunk in common: the first to come writes it.
      std::lock_guard<std::mutex> lock(m_mutex);
      // The claim comes before the write and is never withdrawn, so a second caller gets true
      // while the first may still be writing. This holds up because a failed Put makes the whole
      // WriteObjects run fail.
      if (!m_claimed.insert(d).second) return true;
    }
    const std::string strName = ObjectName(d);
    struct stat st {};
    // An object from an earlier run counts as present when it is a regular file of the same
    // length; its bytes are not compared. A file of another length is replaced by the rename
    // below.
    if (::fstatat(m_fd, strName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        static_cast<uint64_t>(st.st_size) == n)
      return true;
    const std::string strFolder = strName.substr(0, 2);
    // The digest's first byte is also what the folder name spells: 0xab is m_folders[171] and
    // "ab". Two threads may both find false here; EEXIST lets the slower one carry on.
    if (!m_folders[d[0]].load(std::memory_order_acquire)) {
      if (::mkdirat(m_fd, strFolder.c_str(), 0755) != 0 && errno != EEXIST) return Fail(strFolder, strError);
      m_folders[d[0]].store(true, std::memory_order_release);
    }
    // substr(3) drops the "ab/" already in strFolder. Process id and thread hash tell concurrent
    // writers apart, and staying in the object's folder keeps the rename within one directory.
    const std::string strTmp = strFolder + "/.tmp-" + strName.substr(3) + "-" + std::to_string(::getpid()) + "-" +
                               std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()));
    {
      CFd fd(::openat(m_fd, strTmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
      if (fd.Fd() < 0 || !pack::WriteAt(fd.Fd(), p, n, 0)) {
        // unlinkat may overwrite errno, so the cause of the failure is saved for Fail, which reads
        // it.
        const int nErr = errno;
        ::unlinkat(m_fd, strTmp.c_str(), 0);
        errno = nErr;
        return Fail(strTmp, strError);
      }
    }
    if (::renameat(m_fd, strTmp.c_str(), m_fd, strName.c_str()) != 0) {
      const int nErr = errno;
      ::unlinkat(m_fd, strTmp.c_str(), 0);
      errno = nErr;
      return Fail(strName, strError);
    }
    bNew = true;
    return true;
  }

 private:
  bool Fail(const std::string& strName, std::string& strError) const {
    strError = m_strDir + "/" + strName + ": cannot write (" + Errno(errno) + ")";
    return false;
  }

  std::string m_strDir;
  int m_fd = -1;
  std::atomic<bool> m_folders[256] = {};
  std::mutex m_mutex;
  std::set<Sha256Digest> m_claimed;  // objects of this run, written or being written
};

// Holds one piece of the file at a time, whatever its size. dir is shared between threads, while
// sum belongs to the calling worker. indexDigest is set before the index is stored, so it means
// something only when the result is true.
bool CutFile(const FileSpec& file, CObjectDir& dir, const ChunkParams& params, ObjectsSummary& sum,
             Sha256Digest& indexDigest, std::string& strError) {
  CFd fd(::open(file.strSource.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Fd() < 0) {
    strError = file.strSource + ": cannot open (" + Errno(errno) + ")";
    return false;
  }
  ChunkIndex index;
  index.params = params;
  bool bOk = true;
  // The callback has no way to stop the stream, so bOk remembers a failed Put: further chunks of
  // the same Feed are not written, and the read loop gives up after that Feed returns.
  CChunkStream stream(params, [&](const ChunkInfo& c, const uint8_t* p) {
    index.chunks.push_back(c);
    if (!bOk) return;
    bool bNew = false;
    bOk = dir.Put(c.digest, p, c.nLength, bNew, strError);
    if (bNew) {
      ++sum.nChunksWritten;
      sum.nBytesWritten += c.nLength;
    }
  });
  CSha256 whole;
  std::unique_ptr<uint8_t[]> pBuf = std::make_unique<uint8_t[]>(kReadPiece);
  for (;;) {
    const ssize_t k = ::read(fd.Fd(), pBuf.get(), kReadPiece);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) {
      strError = file.strSource + ": cannot read (" + Errno(errno) + ")";
      return false;
    }
    if (k == 0) break;
    whole.Update(pBuf.get(), static_cast<size_t>(k));
    stream.Feed(pBuf.get(), static_cast<size_t>(k));
    if (!bOk) return false;
  }
  // Finish can still hand over a last chunk, so bOk is tested again before the index is taken as
  // complete.
  stream.Finish();
  if (!bOk) return false;
  index.nContentSize = stream.Fed();
  index.fileDigest = whole.Final();
  const std::vector<uint8_t> bytes = EncodeChunkIndex(index);
  indexDigest = CSha256::Of(bytes.data(), bytes.size());
  // bNew is not used here: the "written" counts cover chunks only, and nIndexBytes grows whether
  // or not the index was already stored.
  bool bNew = false;
  if (!dir.Put(indexDigest, bytes.data(), bytes.size(), bNew, strError)) return false;
  ++sum.nFiles;
  sum.nChunks += index.chunks.size();
  sum.nContentBytes += index.nContentSize;
  sum.nIndexBytes += bytes.size();
  return true;
}

}  // namespace

std::string ObjectName(const Sha256Digest& d) {
  const std::string h = Sha256Hex(d);
  return h.substr(0, 2) + "/" + h;
}

bool MirrorRecord(const std::string& strUrl, std::vector<uint8_t>& record, std::string& strError) {
  const bool bScheme = strUrl.rfind("http://", 0) == 0 || strUrl.rfind("https://", 0) == 0;
  const bool bHost = bScheme && strUrl.size() > (strUrl[4] == 's' ? 8u : 7u);
  bool bPrintable = true;
  for (unsigned char c : strUrl) bPrintable = bPrintable && c > 0x20 && c < 0x7F;
  if (!bScheme || !bHost || !bPrintable) {
    strError = "--mirror " + strUrl + ": give the mirror's base URL, http:// or https:// and no spaces";
    return false;
  }
  if (strUrl.size() > wire::kMirrorUrlMax) {
    strError =
        "--mirror " + strUrl.substr(0, 40) + "…: at most " + std::to_string(wire::kMirrorUrlMax) + " characters fit";
    return false;
  }
  record.assign(wire::kExtraRecordSize, 0);
  std::memcpy(record.data(), wire::kMirrorMarker, sizeof wire::kMirrorMarker);
  std::memcpy(record.data() + wire::kMirrorUrlOff, strUrl.data(), strUrl.size());
  return true;
}

bool WriteObjects(const ReleaseSpec& spec, const std::string& strDir, const ChunkParams& params, unsigned nThreads,
                  ObjectsSummary& summary, std::string& strError) {
  if (!ValidChunkParams(params)) {
    strError = "the chunk sizes must be powers of two, minimum < average < maximum";
    return false;
  }
  CObjectDir dir;
  if (!dir.Open(strDir, strError)) return false;
  summary = {};
  // Sized before the threads start, because each worker writes its file's own element without a
  // lock; the vector must not be resized while they run.
  summary.indexDigests.resize(spec.files.size());
  std::atomic<size_t> nNext{0};
  std::atomic<bool> bFailed{false};
  std::mutex mutex;
  auto work = [&] {
    ObjectsSummary mine;
    std::string strErr;
    for (size_t i; !bFailed.load() && (i = nNext.fetch_add(1)) < spec.files.size();) {
      if (!CutFile(spec.files[i], dir, params, mine, summary.indexDigests[i], strErr)) {
        std::lock_guard<std::mutex> lock(mutex);
        // Only the first worker to fail sets strError; a failing worker also returns without
        // adding its counts, so summary is complete only on success.
        if (!bFailed.exchange(true)) strError = strErr;
        return;
      }
    }
    std::lock_guard<std::mutex> lock(mutex);
    summary.nFiles += mine.nFiles;
    summary.nChunks += mine.nChunks;
    summary.nChunksWritten += mine.nChunksWritten;
    summary.nBytesWritten += mine.nBytesWritten;
    summary.nContentBytes += mine.nContentBytes;
    summary.nIndexBytes += mine.nIndexBytes;
  };
  // Zero threads means 4, and there are no more workers than files. With 8 threads and 3 files
  // there are 3 workers: two started here plus the calling thread. Without files, one worker finds
  // nothing to do.
  const unsigned nWorkers =
      std::max(1u, std::min<unsigned>(nThreads ? nThreads : 4, static_cast<unsigned>(spec.files.size())));
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < nWorkers; ++i) threads.emplace_back(work);
  work();
  // The workers use this function's locals by reference, so all must be joined before it returns.
  for (std::thread& t : threads) t.join();
  return !bFailed.load();
}

}  // namespace veltroy::server
