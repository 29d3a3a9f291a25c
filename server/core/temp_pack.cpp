/*
 * Encodes a release into a pack inside a fresh directory of its own and opens it, then removes
 * file and directory by name whether or not that worked.
 */
#include "temp_pack.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pack_reader.h"
#include "pack_writer.h"

namespace veltroy::server {

std::shared_ptr<const CRelease> BuildTemporaryPack(const ReleaseSpec& spec, const ReleaseOptions& opts,
                                                   std::string& strError) {
  // An unset and an empty TMPDIR both fall back to /var/tmp.
  const char* pszTmp = std::getenv("TMPDIR");
  std::string strTemplate = std::string(pszTmp && *pszTmp ? pszTmp : "/var/tmp") + "/veltroy-server-XXXXXX";
  // mkdtemp fills in the X's in place, so it needs a writable, null-terminated copy.
  std::vector<char> name(strTemplate.begin(), strTemplate.end());
  name.push_back('\0');
  if (!::mkdtemp(name.data())) {
    // Cutting seven characters drops "-XXXXXX", leaving for example /var/tmp/veltroy-server.
    strError = strTemplate.substr(0, strTemplate.size() - 7) + ": cannot create a directory for the encoded release (" +
               std::strerror(errno) + "); set TMPDIR to a directory with room for it, or give --cache FILE";
    return nullptr;
  }
  const std::string strDir = name.data();
  const std::string strPack = strDir + "/release.pack";
  std::shared_ptr<const CRelease> pRelease;
  if (WritePack(spec, opts, strPack, {}, strError))
    pRelease = CPackReader::Open(strPack, ReleaseCipher(opts), opts.nThreads, strError, opts.pObjects);
  ::unlink(strPack.c_str());  // the open pack stays readable through its descriptor
  ::rmdir(strDir.c_str());
  return pRelease;
}

}  // namespace veltroy::server
