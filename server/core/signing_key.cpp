/*
 * Writes a fresh signing key to a new file, and reads one back while checking that it is of the
 * kind the caller wants. Both directions hold the text in a WipedBuffer, which is cleared on every
 * return. The prefix alone marks the kind, so CreateKeyFile and ReadKeyFile must agree on it and
 * on the digits after it.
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
  // The longest text written is 5 + 64 + 1 = 70 bytes; the rest is slack for trailing blanks when
  // reading.
  char a[128] = {};
  ~WipedBuffer() { SecureWipe(a, sizeof a); }
};

constexpr char kRootPrefix[] = "root:";

}  // namespace

std::optional<sign::CSigningKey> CreateKeyFile(const std::string& strPath, std::string& strError, EKeyKind eKind) {
  auto key = sign::CSigningKey::Generate();
  if (!key) {
    strError = "the signature library cannot start";
    return std::nullopt;
  }
  // O_EXCL makes the existence check and the creation one step, so an existing key cannot be
  // overwritten in between.
  const int fd = ::open(strPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    strError = strPath + ": " +
               (errno == EEXIST ? std::string("already exists; a key is never overwritten (choose another file)")
                                : std::string(std::strerror(errno)));
    return std::nullopt;
  }
  WipedBuffer text;
  // sizeof counts the closing zero, hence the - 1: 5 for a root key. With 0 the memcpy copies
  // nothing.
  const size_t nPrefix = eKind == EKeyKind::kRoot ? sizeof kRootPrefix - 1 : 0;
  std::memcpy(text.a, kRootPrefix, nPrefix);
  const auto seed = key->Seed();
  static const char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < seed.size(); ++i) {
    // High half first: the byte 0xA7 becomes a7.
    text.a[nPrefix + 2 * i] = kDigits[seed[i] >> 4];
    text.a[nPrefix + 2 * i + 1] = kDigits[seed[i] & 15];
  }
  text.a[nPrefix + 64] = '\n';
  const auto nText = static_cast<ssize_t>(nPrefix + 65);
  // The mode given to open is masked by the umask; the key stays 0600 either way.
  bool bOk = ::fchmod(fd, 0600) == 0 && ::write(fd, text.a, static_cast<size_t>(nText)) == nText && ::fsync(fd) == 0;
  // Saved here because close and unlink may change errno.
  const int nErr = errno;
  // close stands on the left so that it runs even after a failed step, and its own failure also
  // counts.
  bOk = ::close(fd) == 0 && bOk;
  if (!bOk) {
    strError = strPath + ": cannot write the key (" + std::strerror(nErr ? nErr : EIO) + ")";
    ::unlink(strPath.c_str());
    return std::nullopt;
  }
  return key;
}

std::optional<sign::CSigningKey> ReadKeyFile(const std::string& strPath, std::string& strError, std::string& strWarning,
                                             EKeyKind eKind) {
  const int fd = ::open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    strError = strPath + ": " + std::strerror(errno);
    return std::nullopt;
  }
  struct stat st {};
  WipedBuffer text;
  ssize_t n = -1;
  // n stays -1 for anything but a regular file, which then gets the same message as a failed read.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) n = ::read(fd, text.a, sizeof text.a - 1);
  ::close(fd);
  if (n < 0) {
    strError = strPath + ": not a readable key file";
    return std::nullopt;
  }
  // Any group or other bit warns, 0640 included, but the key is still read.
  if (st.st_mode & 077) strWarning = strPath + ": other users may read this signing key (chmod 600 it)";
  size_t nLen = static_cast<size_t>(n);
  while (nLen > 0 && (text.a[nLen - 1] == '\n' || text.a[nLen - 1] == '\r' || text.a[nLen - 1] == ' ')) --nLen;
  const size_t nPrefix = sizeof kRootPrefix - 1;
  const bool bRootFile = nLen >= nPrefix && std::memcmp(text.a, kRootPrefix, nPrefix) == 0;
  // Checked before the digits, so that a key of the other kind gets a message saying so and not
  // one about its format.
  if (bRootFile != (eKind == EKeyKind::kRoot)) {
    strError = strPath + (bRootFile ? ": this is a root key (keygen --root); sign with a release key that the root "
                                      "keys certified, and keep root keys off this machine"
                                    : ": this is not a root key (made by keygen --root)");
    return std::nullopt;
  }
  const char* pHex = bRootFile ? text.a + nPrefix : text.a;
  const size_t nHex = bRootFile ? nLen - nPrefix : nLen;
  uint8_t seed[sign::kSeedSize];
  const bool bHex = nHex == 2 * sign::kSeedSize && sign::ParseHex(std::string_view(pHex, nHex), seed);
  std::optional<sign::CSigningKey> key;
  if (bHex) key = sign::CSigningKey::FromSeed(std::span<const uint8_t, sign::kSeedSize>(seed));
  // The WipedBuffer does not cover this copy, so it is cleared here, whether or not a key came of
  // it.
  SecureWipe(seed, sizeof seed);
  if (!key)
    strError = strPath + (bRootFile ? ": not a root key (expected root: and 64 hex digits, as written by keygen --root)"
                                    : ": not a signing key (expected 64 hex digits, as written by keygen)");
  return key;
}

}  // namespace veltroy::server
