#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace veltroy {

bool WriteFileAtomically(const std::string& strPath, const void* pData, size_t nSize, mode_t nMode) {
  std::string strTemplate = strPath + ".XXXXXX";
  std::vector<char> name(strTemplate.begin(), strTemplate.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd < 0) return false;
  bool bOk = true;
  const char* p = static_cast<const char*>(pData);
  size_t nLeft = nSize;
  while (bOk && nLeft > 0) {
    ssize_t n = write(fd, p, nLeft);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      bOk = false;
      break;
    }
    p += n;
    nLeft -= static_cast<size_t>(n);
  }
  // mkstemp creates 0600; the caller's mode applies as given.
  if (bOk && fchmod(fd, nMode) != 0) bOk = false;
  if (bOk && fsync(fd) != 0) bOk = false;
  if (close(fd) != 0) bOk = false;
  if (bOk && std::rename(name.data(), strPath.c_str()) != 0) bOk = false;
  if (!bOk) unlink(name.data());
  return bOk;
}

}  // namespace veltroy
