// What the staging area does the same way on every system.
#include "platform/staging.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "platform/install_fs.h"
#include "platform/install_fs_os.h"

namespace veltroy {

bool CStagingArea::Open(const std::string& strInstallDir) {
  m_strInstallDir = strInstallDir;
  m_dir = OpenBelow(strInstallDir, RelPath{kDirName}, true);
  return m_dir.Valid();
}

std::vector<std::string> CStagingArea::Names() const {
  if (!m_dir.Valid()) return {};
  return installfs::ListNames(m_dir);
}

bool CStagingArea::CWriter::Write(const void* p, size_t n) {
  if (!m_pBuffer) {
    try {
      m_pBuffer = std::make_unique_for_overwrite<uint8_t[]>(CStagingArea::kWritePiece);
    } catch (const std::bad_alloc&) {
      errno = ENOMEM;
      return false;
    }
  }
  const uint8_t* q = static_cast<const uint8_t*>(p);
  // Whole pieces with nothing buffered before them go straight out.
  if (m_nBuffered == 0 && n >= CStagingArea::kWritePiece) {
    const size_t nDirect = n - n % CStagingArea::kWritePiece;
    m_bLarge = true;
    if (!WriteOut(q, nDirect)) return false;
    q += nDirect;
    n -= nDirect;
  }
  while (n > 0) {
    const size_t nTake = std::min(n, CStagingArea::kWritePiece - m_nBuffered);
    std::memcpy(m_pBuffer.get() + m_nBuffered, q, nTake);
    m_nBuffered += nTake;
    q += nTake;
    n -= nTake;
    if (m_nBuffered == CStagingArea::kWritePiece) {
      m_bLarge = true;
      if (!Flush()) return false;
    }
  }
  return true;
}

bool CStagingArea::CWriter::Flush() {
  const size_t n = m_nBuffered;
  m_nBuffered = 0;
  return WriteOut(m_pBuffer.get(), n);
}

}  // namespace veltroy
