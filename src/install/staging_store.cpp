#include "install/staging_store.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "install/record_path.h"
#include "install/staged_commit.h"
#include "msg/sha256.h"
#include "platform/drives.h"
#include "platform/install_fs.h"

namespace veltroy {

namespace {

// Holds a reference to the store for reporting failures, so the store must outlive each file it
// created.
class CStagedFile : public IStagedFile {
 public:
  CStagedFile(CStagingStore& store, std::unique_ptr<CStagingArea::CWriter> pWriter, std::string strPath)
      : m_store(store), m_pWriter(std::move(pWriter)), m_strPath(std::move(strPath)) {}
  bool Write(const uint8_t* p, size_t n) override {
    // Cleared first, so that a failure which sets no errno is not reported with the reason of some
    // earlier call.
    errno = 0;
    if (m_pWriter->Write(p, n)) return true;
    m_store.NoteFailure(m_strPath, errno);
    return false;
  }
  bool Finish() override {
    errno = 0;
    if (m_pWriter->Finish()) return true;
    m_store.NoteFailure(m_strPath, errno);
    return false;
  }

 private:
  CStagingStore& m_store;
  std::unique_ptr<CStagingArea::CWriter> m_pWriter;
  std::string m_strPath;
};

// A small file gathered in memory and handed to the store's writers when
// it is finished; nothing is on disk before that.
class CDeferredFile : public IStagedFile {
 public:
  CDeferredFile(CStagingStore& store, std::string strName, std::string strPath, size_t nSize)
      : m_store(store), m_strName(std::move(strName)), m_strPath(std::move(strPath)), m_nSize(nSize) {}
  bool Write(const uint8_t* p, size_t n) override {
    try {
      if (m_content.capacity() == 0) m_content.reserve(std::max(m_nSize, n));
      m_content.insert(m_content.end(), p, p + n);
    } catch (const std::bad_alloc&) {
      m_store.NoteFailure(m_strPath, ENOMEM);
      return false;
    }
    return true;
  }
  bool Finish() override { return m_store.Defer(std::move(m_strName), std::move(m_content)); }

 private:
  CStagingStore& m_store;
  std::string m_strName, m_strPath;
  size_t m_nSize;  // the content size announced
  std::vector<uint8_t> m_content;
};

}  // namespace

bool CStagingStore::Defer(std::string strName, std::vector<uint8_t> content) {
  if (!m_pQueue) {
    try {
      m_pQueue = std::make_unique<CStagingQueue>(
          m_area,
          [this](const std::string& strFailed, int nErrno) {
            NoteFailure(m_strInstallDir + CStagingArea::kDirName + "/" + strFailed, nErrno);
          },
          m_pThreads);
    } catch (const std::bad_alloc&) {
      NoteFailure(m_strInstallDir + CStagingArea::kDirName + "/" + strName, ENOMEM);
      return false;
    }
  }
  return m_pQueue->Put(std::move(strName), std::move(content));
}

bool CStagingStore::WaitWritten() { return !m_pQueue || m_pQueue->Wait(); }

bool CStagingStore::WriteFailed() const { return m_pQueue && m_pQueue->Failed(); }

void CStagingStore::Remove() {
  m_pQueue.reset();
  m_area.Remove();
}

void CStagingStore::Close() {
  if (m_pQueue) m_pQueue->Wait();
  m_pQueue.reset();
  m_area.RemoveIfEmpty();
}

void CStagingStore::NoteFailure(const std::string& strWhat, int nErrno) {
  char szText[1024];
  bool bFull = nErrno == ENOSPC;
#ifdef EDQUOT
  // A quota (Windows reports a full quota as a full disk).
  bFull = bFull || nErrno == EDQUOT;
#endif
  if (bFull)
    std::snprintf(szText, sizeof szText, "磁盘空间不足，无法保存文件(%s)。请清理磁盘后再试。", strWhat.c_str());
  else
    std::snprintf(szText, sizeof szText, "保存文件(%s)失败：%s。", strWhat.c_str(),
                  nErrno != 0 ? std::strerror(nErrno) : "the write did not complete");
  std::lock_guard lock(m_failureMutex);
  m_strFailure = szText;
  m_nFailureErrno = nErrno;
}

int CStagingStore::FailureErrno() const {
  std::lock_guard lock(m_failureMutex);
  return m_nFailureErrno;
}

std::string CStagingStore::FailureText() const {
  std::lock_guard lock(m_failureMutex);
  return m_strFailure;
}

namespace {

std::string Amount(uint64_t n) {
  char sz[48];
  // 1610612736 gives "1.50 GiB", 8388608 gives "8.0 MiB".
  if (n >= (uint64_t{1} << 30))
    std::snprintf(sz, sizeof sz, "%.2f GiB", static_cast<double>(n) / (1 << 30));
  else
    std::snprintf(sz, sizeof sz, "%.1f MiB", static_cast<double>(n) / (1 << 20));
  return sz;
}

}  // namespace

bool CStagingStore::HasRoom(uint64_t nBytes, std::string& strBox) {
  // What fits in the last answer, less what was let through since, within
  // the recheck budget, needs no new question.
  if (m_bFreeKnown && nBytes <= kRecheckBytes - m_nSinceAsked &&
      m_nSinceAsked + nBytes + kMarginBytes <= m_nFreeAsked) {
    m_nSinceAsked += nBytes;
    return true;
  }
  uint64_t nFree = 0;
  m_bFreeKnown = false;
  // A volume that cannot be asked is tried: the writes will tell.
  if (!(m_fnFreeBytes ? m_fnFreeBytes(m_strInstallDir, nFree) : QueryFreeBytes(m_strInstallDir, nFree))) return true;
  const uint64_t nNeeded = nBytes + kMarginBytes;
  if (nFree >= nNeeded) {
    m_bFreeKnown = true;
    m_nFreeAsked = nFree;
    m_nSinceAsked = std::min(nBytes, kRecheckBytes);
    return true;
  }
  strBox = "磁盘空间不足：需要 " + Amount(nNeeded) + "，可用 " + Amount(nFree) + "。请清理磁盘或选择其他安装目录。";
  return false;
}

bool CStagingStore::Open(const std::string& strInstallDir) {
  m_strInstallDir = strInstallDir;
  if (!m_strInstallDir.empty() && m_strInstallDir.back() != '/') m_strInstallDir += '/';
  errno = 0;
  // The lock first: another installer's staging area and commit are its own.
  m_bBusy = false;
  switch (m_lock.Acquire(m_strInstallDir)) {
    case CInstallLock::Result::kLocked:
      break;
    case CInstallLock::Result::kBusy:
      m_bBusy = true;
      NoteFailure(m_strInstallDir + CInstallLock::kFileName, EBUSY);
      return false;
    case CInstallLock::Result::kFailed:
      NoteFailure(m_strInstallDir + CInstallLock::kFileName, errno);
      return false;
  }
  if (!m_area.Open(strInstallDir)) {
    NoteFailure(m_strInstallDir + CStagingArea::kDirName, errno);
    return false;
  }
  // A commit that a killed run left half done is settled before anything
  // looks at the installation.
  RecoverStagedCommit(m_strInstallDir, m_area.Handle());
  return true;
}

std::string CStagingStore::KeyName(const FileRecord& rec) {
  // The longest key, three numbers of ten digits, has 33 characters and fits.
  char szKey[48];
  std::snprintf(szKey, sizeof szKey, "p%u-%u-%u", rec.productId, rec.fileId1, rec.fileId2);
  return szKey;
}

IStagingStore::Presence CStagingStore::FindPresent(const FileRecord& rec, std::string& strName, uint64_t& nSize) {
  // The SHA-256 of what a reader gives, and its size.
  auto matches = [&rec, &nSize](const std::function<bool(const std::function<bool(const uint8_t*, size_t)>&)>& read) {
    CSha256 sha;
    nSize = 0;
    if (!read([&](const uint8_t* p, size_t n) {
          sha.Update(p, n);
          nSize += n;
          return true;
        }))
      return false;
    return sha.Final() == rec.sha256;
  };
  const std::string name = KeyName(rec);
  if (!m_bEarlierListed) {
    // One listing instead of a failed open per record of a new install (an
    // area that cannot be listed costs at worst a fetch of what it holds).
    m_bEarlierListed = true;
    try {
      for (std::string& n : m_area.Names()) m_earlier.insert(std::move(n));
      m_bEarlierWhole = true;
    } catch (const std::bad_alloc&) {
      m_earlier.clear();  // every name is tried, as without the listing
    }
  }
  const bool bMaybeStaged = !m_bEarlierWhole || m_earlier.count(name) != 0;
  if (bMaybeStaged && m_area.IsOpen() && m_names.count(name) == 0 &&
      matches([&](const auto& sink) { return m_area.Read(name, sink); })) {
    m_names.insert(name);
    strName = name;
    return Presence::kStaged;
  }
  std::optional<RelPath> rel = ResolveRecordPath(rec.dir, rec.name, m_strInstallDir);
  if (!rel || !DirectoryThere(RelPath(rel->begin(), rel->end() - 1))) return Presence::kNone;
  // An empty file is never written, so it is never there: it is fetched (it costs nothing).
  if (matches([&](const auto& sink) { return ReadFileBelow(m_strInstallDir, *rel, sink); }) && nSize > 0)
    return Presence::kInstalled;
  return Presence::kNone;
}

bool CStagingStore::DirectoryThere(const RelPath& dir) {
  // Asked once per directory: a new install asks for every file of a
  // directory that is not there.
  const std::string key = FoldCase(JoinRelPath(dir));
  auto it = m_dirsThere.find(key);
  if (it != m_dirsThere.end()) return it->second;
  const bool bThere = OpenBelow(m_strInstallDir, dir, false).Valid();
  try {
    m_dirsThere.emplace(key, bThere);
  } catch (const std::bad_alloc&) {
    // Asked again next time.
  }
  return bThere;
}

std::unique_ptr<IStagedFile> CStagingStore::Create(const FileRecord& rec, std::string& strName, uint64_t nContentSize) {
  const std::string szKey = KeyName(rec);
  std::string name = szKey;
  for (unsigned n = 1; m_names.count(name) != 0; ++n) name = szKey + "~" + std::to_string(n);
  const std::string strPath = m_strInstallDir + CStagingArea::kDirName + "/" + name;
  if (nContentSize <= kDeferredMax && m_area.IsOpen()) {
    m_names.insert(name);
    strName = name;
    return std::make_unique<CDeferredFile>(*this, name, strPath, static_cast<size_t>(nContentSize));
  }
  errno = 0;
  std::unique_ptr<CStagingArea::CWriter> pWriter = m_area.Create(name);
  if (!pWriter) {
    NoteFailure(strPath, errno);
    return nullptr;
  }
  m_names.insert(name);
  strName = name;
  return std::make_unique<CStagedFile>(*this, std::move(pWriter), strPath);
}

}  // namespace veltroy
