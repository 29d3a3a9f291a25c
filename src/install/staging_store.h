// The reception's staging store on disk: the install directory's staging
// area (platform/staging.h), with each record's file named after its key.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "install/reception.h"
#include "install/staging_queue.h"
#include "platform/install_lock.h"
#include "platform/rel_path.h"
#include "platform/staging.h"

namespace veltroy {

class CStagingStore : public IStagingStore {
 public:
  // pThreads: where the store's writers run (null: the default owner).
  explicit CStagingStore(CThreads* pThreads = nullptr) : m_pThreads(pThreads) {}
  // Takes the install directory's lock (platform/install_lock.h), opens
  // (creating) the area below strInstallDir and settles a commit that a
  // killed run left in it. false when it cannot be had; FailureText says
  // why, Busy whether another installer holds the directory.
  bool Open(const std::string& strInstallDir);
  bool Busy() const { return m_bBusy; }
  // A file of at most kDeferredMax bytes is written by the store's writers
  // (install/staging_queue.h) once it is finished.
  static constexpr uint64_t kDeferredMax = 256 * 1024;
  std::unique_ptr<IStagedFile> Create(const FileRecord& rec, std::string& strName, uint64_t nContentSize) override;
  bool WaitWritten() override;
  bool WriteFailed() const override;
  std::string FailureText() const override;
  int FailureErrno() const override;
  // Waits for the writers first: the file may still be on its way.
  void Discard(const std::string& strName) override {
    WaitWritten();
    m_area.Discard(strName);
  }
  bool HasRoom(uint64_t nBytes, std::string& strBox) override;
  Presence FindPresent(const FileRecord& rec, std::string& strName, uint64_t& nSize) override;
  // Kept free beyond what an install needs.
  static constexpr uint64_t kMarginBytes = 8u << 20;
  // HasRoom asks the volume again once it let this much through since it
  // last asked (a statfs per small file costs more than its write).
  static constexpr uint64_t kRecheckBytes = 16u << 20;
  // How the volume's free bytes are asked (QueryFreeBytes unless set).
  using FreeBytesQuery = std::function<bool(const std::string&, uint64_t&)>;
  void SetFreeBytesQuery(FreeBytesQuery fn) { m_fnFreeBytes = std::move(fn); }

  const CStagingArea& Area() const { return m_area; }
  // Removes the area and all it holds (after the install is done); what
  // is not written yet is dropped.
  void Remove();
  // Keeps what is staged for the next run (once it is written); an empty
  // area goes.
  void Close();
  // The run gives the directory up (it ends, or removes the directory it
  // made): the lock goes too.
  void Unlock() { m_lock.Release(); }

  // Notes a failure of the staging path strWhat with the system's reason
  // (from any thread: staged files are written by their pipes' workers).
  void NoteFailure(const std::string& strWhat, int nErrno);
  // Hands a finished small file over to the writers; false when an earlier
  // one failed (FailureText says which).
  bool Defer(std::string strName, std::vector<uint8_t> content);

 private:
  // A record's staged name: its key, which stays the same from run to run.
  static std::string KeyName(const FileRecord& rec);

  // Whether the directory dir below the install directory is there (kept
  // for the run: asked before the install writes anything).
  bool DirectoryThere(const RelPath& dir);

  std::string m_strInstallDir;
  CInstallLock m_lock;  // held from Open to the end of the run, past Remove
  bool m_bBusy = false;
  CStagingArea m_area;
  FreeBytesQuery m_fnFreeBytes;
  bool m_bFreeKnown = false;
  uint64_t m_nFreeAsked = 0;                          // the volume's answer when it was last asked
  uint64_t m_nSinceAsked = 0;                         // what HasRoom let through since then
  std::unordered_map<std::string, bool> m_dirsThere;  // lower-cased relative path → there
  std::set<std::string> m_names;                      // created by this run: each once
  // What the area held when it was first asked about (an earlier run's
  // files): a name missing from it is not opened.
  std::unordered_set<std::string> m_earlier;
  bool m_bEarlierListed = false, m_bEarlierWhole = false;
  mutable std::mutex m_failureMutex;
  std::string m_strFailure;
  int m_nFailureErrno = 0;
  // Made at the first deferred file; goes before the area.
  CThreads* m_pThreads;
  std::unique_ptr<CStagingQueue> m_pQueue;
};

}  // namespace veltroy
