// The objects directory of a chunked release (pack --objects DIR), served
// over the installation protocol too: an installer whose mirrors lack an
// object (a chunk, or a file's chunk index) asks the server for it by its
// SHA-256 (an object request, a kind of ours; wire.h). The server is the
// mirror of last resort; without --objects it answers that kind as any
// unknown kind, as before.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "msg/sha256.h"
#include "pack_format.h"

namespace veltroy::server {

// Objects larger than this are never served (no chunk or index is).
inline constexpr size_t kMaxServedObject = 16u << 20;

class CObjectStore {
 public:
  // Opens strDir; null with a message when it is not a directory we can read.
  static std::shared_ptr<const CObjectStore> Open(const std::string& strDir, std::string& strError);

  // The object's bytes; false when there is none of that name (or it is not
  // a plain file, or larger than kMaxServedObject, or cannot be read).
  bool Read(const Sha256Digest& digest, std::vector<uint8_t>& out) const;

  const std::string& Dir() const { return m_strDir; }

 private:
  CObjectStore(std::string strDir, int fd) : m_strDir(std::move(strDir)), m_dir(fd) {}
  std::string m_strDir;
  CFd m_dir;
};

}  // namespace veltroy::server
