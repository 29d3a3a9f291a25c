// The reception's staging store on disk: the install directory's staging
// area (platform/staging.h), with each record's file named after its key.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "install/reception.h"
#include "platform/rel_path.h"
#include "platform/staging.h"

namespace veltroy {

class CStagingStore : public IStagingStore {
 public:
  // Opens (creating) the area below strInstallDir. false when it cannot be
  // had; FailureText says why.
  bool Open(const std::string& strInstallDir);
  std::unique_ptr<IStagedFile> Create(const FileRecord& rec, std::string& strName) override;
  std::string FailureText() const override;
  void Discard(const std::string& strName) override { m_area.Discard(strName); }
  bool HasRoom(uint64_t nBytes, std::string& strBox) override;
  Presence FindPresent(const FileRecord& rec, std::string& strName, uint64_t& nSize) override;
  // Kept free beyond what an install needs.
  static constexpr uint64_t kMarginBytes = 8u << 20;

  const CStagingArea& Area() const { return m_area; }
  // Removes the area and all it holds (after the install is done).
  void Remove() { m_area.Remove(); }
  // Keeps what is staged for the next run; an empty area goes.
  void Close() { m_area.RemoveIfEmpty(); }

  // Notes a failure of the staging path strWhat with the system's reason
  // (from any thread: staged files are written by their pipes' workers).
  void NoteFailure(const std::string& strWhat, int nErrno);

 private:
  // A record's staged name: its key, which stays the same from run to run.
  static std::string KeyName(const FileRecord& rec);

  // Whether the directory dir below the install directory is there (kept
  // for the run: asked before the install writes anything).
  bool DirectoryThere(const RelPath& dir);

  std::string m_strInstallDir;
  CStagingArea m_area;
  std::unordered_map<std::string, bool> m_dirsThere;  // lower-cased relative path → there
  std::set<std::string> m_names;                      // created by this run: each once
  mutable std::mutex m_failureMutex;
  std::string m_strFailure;
};

}  // namespace veltroy
