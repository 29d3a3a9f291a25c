// The install directory's staging area: the directory ".veltroy-staging"
// inside it, where received files are written as they arrive, before any of
// the installation is replaced. A file is written without a name (Linux's
// unnamed files) or as "<name>.part" and becomes "<name>" once it is whole,
// so that what the area holds under a plain name is always complete. The finishing renames staged files
// into place (install/staged_commit.h); the area goes when the install is
// done. Never follows a symbolic link: a link standing at the area's name is
// refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/native_handle.h"

namespace veltroy {

class CStagingArea {
 public:
  static constexpr char kDirName[] = ".veltroy-staging";
  // Pieces are gathered into writes of this size.
  static constexpr size_t kWritePiece = 256 * 1024;

  // A file being staged; destroyed before Finish, it is removed.
  class CWriter {
   public:
    // bAnonymous: the file has no name yet (Linux's unnamed files) and gets
    // its plain name at Finish; otherwise it is "<name>.part", renamed.
    CWriter(const CDirHandle& dir, std::string strName, CNativeHandle file, bool bAnonymous = false);
    ~CWriter();
    CWriter(const CWriter&) = delete;
    CWriter& operator=(const CWriter&) = delete;
    // false with errno kept (ENOSPC for a full disk).
    bool Write(const void* p, size_t n);
    // Closes the file and gives it its plain name (its data is flushed when
    // it is put in place).
    bool Finish();

   private:
    // Writes what is buffered.
    bool Flush();
    // Writes p[0..n) to the file at its end (each system's own).
    bool WriteOut(const uint8_t* p, size_t n);

    const CDirHandle& m_dir;
    std::string m_strName;
    CNativeHandle m_file;
    bool m_bAnonymous = false;
    bool m_bDone = false;
    // Pieces (a frame's worth each) gathered into large writes.
    std::unique_ptr<uint8_t[]> m_pBuffer;
    size_t m_nBuffered = 0;
    bool m_bLarge = false;  // more than one piece: its writeback starts at Finish
    // Bytes written, and how many of them the device was told to start on
    // (where the system lets a writer start the device early).
    uint64_t m_nWritten = 0, m_nStarted = 0;
  };

  // Opens the area below strInstallDir (which must exist), creating it when
  // missing. false (errno kept) when it cannot be had. A commit that a
  // killed run left in it is settled by its opener (install/staged_commit.h).
  bool Open(const std::string& strInstallDir);
  bool IsOpen() const { return m_dir.Valid(); }
  const CDirHandle& Handle() const { return m_dir; }

  // Starts the staged file strName (a plain name, no separator), replacing
  // an earlier one. Null with errno kept on failure.
  std::unique_ptr<CWriter> Create(const std::string& strName);
  // The whole staged file strName (a finished one) in pieces to sink; false
  // when it is missing, not a regular file, unreadable, or sink said stop.
  bool Read(const std::string& strName, const std::function<bool(const uint8_t*, size_t)>& sink) const;
  // Removes the finished staged file strName, if it is there.
  void Discard(const std::string& strName);
  // The names of what the area holds (finished files, ".part" files and
  // the commit's own); empty when it is not open or cannot be listed.
  std::vector<std::string> Names() const;
  // Removes the area with everything in it (nothing when it was not opened).
  void Remove();
  // Removes the area only when it holds nothing (staged files are kept for
  // the next run); closes it either way.
  void RemoveIfEmpty();

 private:
  std::string m_strInstallDir;
  CDirHandle m_dir;
};

// Whether strDir is empty or missing but for a staging area (false when it
// cannot be read).
bool DirectoryHoldsOnlyStaging(const std::string& strDir);

}  // namespace veltroy
