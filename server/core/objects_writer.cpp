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
      if (!m_claimed.insert(d).second) return true;
    }
    const std::string strName = ObjectName(d);
    struct stat st {};
    if (::fstatat(m_fd, strName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        static_cast<uint64_t>(st.st_size) == n)
      return true;
    const std::string strFolder = strName.substr(0, 2);
    if (!m_folders[d[0]].load(std::memory_order_acquire)) {
      if (::mkdirat(m_fd, strFolder.c_str(), 0755) != 0 && errno != EEXIST) return Fail(strFolder, strError);
      m_folders[d[0]].store(true, std::memory_order_release);
    }
    const std::string strTmp = strFolder + "/.tmp-" + strName.substr(3) + "-" + std::to_string(::getpid()) + "-" +
                               std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()));
    {
      CFd fd(::openat(m_fd, strTmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
      if (fd.Fd() < 0 || !pack::WriteAt(fd.Fd(), p, n, 0)) {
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
  stream.Finish();
  if (!bOk) return false;
  index.nContentSize = stream.Fed();
  index.fileDigest = whole.Final();
  const std::vector<uint8_t> bytes = EncodeChunkIndex(index);
  indexDigest = CSha256::Of(bytes.data(), bytes.size());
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

std::vector<uint8_t> EncodeChunkIndex(const ChunkIndex& index) {
  std::vector<uint8_t> out(kChunkIndexHeaderSize + kChunkIndexEntrySize * index.chunks.size());
  uint8_t* p = out.data();
  std::memcpy(p, kChunkIndexMagic, sizeof kChunkIndexMagic);
  PutU32(p + 8, index.params.nMin);
  PutU32(p + 12, index.params.nAvg);
  PutU32(p + 16, index.params.nMax);
  PutU32(p + 20, static_cast<uint32_t>(index.chunks.size()));
  pack::PutU64(p + 24, index.nContentSize);
  std::memcpy(p + 32, index.fileDigest.data(), 32);
  p += kChunkIndexHeaderSize;
  for (const ChunkInfo& c : index.chunks) {
    PutU32(p, c.nLength);
    std::memcpy(p + 4, c.digest.data(), 32);
    p += kChunkIndexEntrySize;
  }
  return out;
}

bool DecodeChunkIndex(const uint8_t* p, size_t n, ChunkIndex& index) {
  if (n < kChunkIndexHeaderSize || std::memcmp(p, kChunkIndexMagic, sizeof kChunkIndexMagic) != 0) return false;
  ChunkIndex x;
  x.params = {GetU32(p + 8), GetU32(p + 12), GetU32(p + 16)};
  const uint32_t nCount = GetU32(p + 20);
  x.nContentSize = pack::GetU64(p + 24);
  std::memcpy(x.fileDigest.data(), p + 32, 32);
  if (!ValidChunkParams(x.params) || (n - kChunkIndexHeaderSize) / kChunkIndexEntrySize != nCount ||
      (n - kChunkIndexHeaderSize) % kChunkIndexEntrySize != 0)
    return false;
  x.chunks.resize(nCount);
  uint64_t nAt = 0;
  const uint8_t* e = p + kChunkIndexHeaderSize;
  for (uint32_t i = 0; i < nCount; ++i, e += kChunkIndexEntrySize) {
    ChunkInfo& c = x.chunks[i];
    c.nOffset = nAt;
    c.nLength = GetU32(e);
    std::memcpy(c.digest.data(), e + 4, 32);
    // Every chunk but the last lies within the cut's bounds; none is empty.
    const bool bLast = i + 1 == nCount;
    if (c.nLength == 0 || c.nLength > x.params.nMax || (!bLast && c.nLength <= x.params.nMin)) return false;
    nAt += c.nLength;
  }
  if (nAt != x.nContentSize) return false;
  index = std::move(x);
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
  const unsigned nWorkers =
      std::max(1u, std::min<unsigned>(nThreads ? nThreads : 4, static_cast<unsigned>(spec.files.size())));
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < nWorkers; ++i) threads.emplace_back(work);
  work();
  for (std::thread& t : threads) t.join();
  return !bFailed.load();
}

}  // namespace veltroy::server
