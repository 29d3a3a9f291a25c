/*
 * Opens an objects directory once and keeps its descriptor, then finds each object by a path
 * relative to that descriptor, so a directory renamed later is still the one served.
 */
#include "object_store.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace veltroy::server {

std::shared_ptr<const CObjectStore> CObjectStore::Open(const std::string& strDir, std::string& strError) {
  const int fd = ::open(strDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    strError = "--objects " + strDir + ": cannot open the directory (" + std::strerror(errno) + ")";
    return nullptr;
  }
  return std::shared_ptr<const CObjectStore>(new CObjectStore(strDir, fd));
}

bool CObjectStore::Read(const Sha256Digest& digest, std::vector<uint8_t>& out) const {
  const std::string strHex = Sha256Hex(digest);
  const std::string strName = strHex.substr(0, 2) + "/" + strHex;
  // O_NONBLOCK keeps a FIFO under that name from blocking the open, and O_NOFOLLOW refuses a
  // symlink there; fstat then judges the very file that is read.
  CFd fd(::openat(m_dir.Fd(), strName.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st {};
  if (fd.Fd() < 0 || ::fstat(fd.Fd(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > kMaxServedObject)
    return false;
  out.resize(static_cast<size_t>(st.st_size));
  return pack::ReadAt(fd.Fd(), out.data(), out.size(), 0);
}

}  // namespace veltroy::server
