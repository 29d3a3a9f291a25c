/*
 * Stores the release signing key as one line of hex text, reads it back, and finds a default
 * serial from file times. CreateKeyFile writes the key's seed as digits; ReadKeyFile parses such
 * digits into a seed and rebuilds the key from it. Both keep the text in a WipedBuffer, so it is
 * cleared on whichever return they take. Failures come back as an empty optional or false, with
 * the reason in strError.
 */
#include "signing_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "msg/wipe.h"

namespace veltroy::server {
namespace {

// Holds secret text and clears it when it goes.
struct WipedBuffer {
  char a[128] = {};
  ~WipedBuffer() { SecureWipe(a, sizeof a); }
};

}  // namespace

std::optional<sign::CSigningKey> CreateKeyFile(const std::string& strPath, std::string& strError) {
  auto key = sign::CSigningKey::Generate();
  if (!key) {
    strError = "the signature library cannot start";
    return std::nullopt;
  }
  // O_EXCL makes the existence check and the creation one step, so a file or symbolic link already
  // at the path is left untouched.
  const int fd = ::open(strPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    strError = strPath + ": " +
               (errno == EEXIST ? std::string("already exists; a key is never overwritten (choose another file)")
                                : std::string(std::strerror(errno)));
    return std::nullopt;
  }
  WipedBuffer text;
  const auto seed = key->Seed();
  static const char kDigits[] = "0123456789abcdef";
  // High half first: a seed byte 0xa7 becomes 'a' then '7', so 32 bytes fill a[0] to a[63].
  for (size_t i = 0; i < seed.size(); ++i) {
    text.a[2 * i] = kDigits[seed[i] >> 4];
    text.a[2 * i + 1] = kDigits[seed[i] & 15];
  }
  text.a[64] = '\n';
  // The mode given to open is masked by the umask; the key stays 0600 either way.
  bool bOk = ::fchmod(fd, 0600) == 0 && ::write(fd, text.a, 65) == 65 && ::fsync(fd) == 0;
  // Saved before close can change errno; a short write may leave it 0, which is reported as EIO.
  const int nErr = errno;
  // close stands first in the expression so that it runs even when an earlier step failed.
  bOk = ::close(fd) == 0 && bOk;
  if (!bOk) {
    strError = strPath + ": cannot write the key (" + std::strerror(nErr ? nErr : EIO) + ")";
    ::unlink(strPath.c_str());
    return std::nullopt;
  }
  return key;
}

std::optional<sign::CSigningKey> ReadKeyFile(const std::string& strPath, std::string& strError,
                                             std::string& strWarning) {
  const int fd = ::open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    strError = strPath + ": " + std::strerror(errno);
    return std::nullopt;
  }
  struct stat st {};
  WipedBuffer text;
  ssize_t n = -1;
  // n stays -1 for anything but a regular file, which the check below reports.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) n = ::read(fd, text.a, sizeof text.a - 1);
  ::close(fd);
  if (n < 0) {
    strError = strPath + ": not a readable key file";
    return std::nullopt;
  }
  // Mode 0640 gives 040 here and so a warning, but the key is still loaded.
  if (st.st_mode & 077) strWarning = strPath + ": other users may read this signing key (chmod 600 it)";
  size_t nLen = static_cast<size_t>(n);
  while (nLen > 0 && (text.a[nLen - 1] == '\n' || text.a[nLen - 1] == '\r' || text.a[nLen - 1] == ' ')) --nLen;
  uint8_t seed[sign::kSeedSize];
  const bool bHex = nLen == 2 * sign::kSeedSize && sign::ParseHex(std::string_view(text.a, nLen), seed);
  std::optional<sign::CSigningKey> key;
  if (bHex) key = sign::CSigningKey::FromSeed(std::span<const uint8_t, sign::kSeedSize>(seed));
  SecureWipe(seed, sizeof seed);
  if (!key) strError = strPath + ": not a signing key (expected 64 hex digits, as written by keygen)";
  return key;
}

bool NewestModification(const ReleaseSpec& spec, uint64_t& nSerial, std::string& strError) {
  nSerial = 0;
  for (const FileSpec& f : spec.files) {
    struct stat st {};
    if (::stat(f.strSource.c_str(), &st) != 0) {
      strError = f.strSource + ": " + std::strerror(errno);
      return false;
    }
    if (st.st_mtime > 0 && static_cast<uint64_t>(st.st_mtime) > nSerial) nSerial = static_cast<uint64_t>(st.st_mtime);
  }
  return true;
}

}  // namespace veltroy::server
