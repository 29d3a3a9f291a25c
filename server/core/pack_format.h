// The pack: a release encoded once, every reply's stored payload as it goes
// on the wire, an index and checksums. docs/pack-format.md is the reference;
// the constants here are its offsets.
#pragma once

#include <sodium.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "msg/cipher.h"

namespace veltroy::server {

namespace pack {

constexpr char kMagic[8] = {'V', 'L', 'T', 'P', 'A', 'C', 'K', '\0'};
constexpr uint32_t kVersion = 1;

// Header, 96 bytes at offset 0.
constexpr size_t kHeaderSize = 96;
constexpr size_t kMagicOff = 0, kVersionOff = 8, kHeaderSizeOff = 12, kFrameSizeOff = 16, kFlagsOff = 18,
                 kFileCountOff = 20, kIndexOffsetOff = 24, kIndexLengthOff = 32, kPackLengthOff = 40, kKeyCheckOff = 48,
                 kSourceDigestOff = 56, kIndexCrcOff = 88, kHeaderCrcOff = 92;
constexpr uint8_t kFlagEnciphered = 1;
constexpr size_t kKeyCheckSize = 8, kSourceDigestSize = 32;

// Reply descriptor, 24 bytes: where a stored payload lies and its MsgHeader
// fields.
constexpr size_t kDescSize = 24;
constexpr size_t kDescOffsetOff = 0, kDescSizeOff = 8, kDescBodyLengthOff = 12, kDescCompressionOff = 16,
                 kDescCipherOff = 17, kDescCrcOff = 20;

// Index: the list reply's descriptor; u32 number of error replies, each a
// u32 code and a descriptor; then per file (count in the header): u32 id1,
// u32 id2, u8 method, u8 0, u16 label length, u32 content size, a
// descriptor, the label (UTF-8).
constexpr size_t kErrorEntrySize = 4 + kDescSize;
constexpr size_t kFileEntryFixed = 16 + kDescSize;

inline uint32_t Crc(const uint8_t* p, size_t n) { return static_cast<uint32_t>(crc32_z(crc32_z(0, nullptr, 0), p, n)); }
inline uint64_t GetU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline void PutU64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// pread/pwrite of exactly n bytes at nOff (short transfers continued);
// false on an error or the end of the file.
template <bool bWrite, typename Byte>
bool TransferAt(int fd, Byte* p, size_t n, uint64_t nOff) {
  while (n > 0) {
    const ssize_t k = bWrite ? ::pwrite(fd, p, n, static_cast<off_t>(nOff))
                             : ::pread(fd, const_cast<uint8_t*>(p), n, static_cast<off_t>(nOff));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
    nOff += static_cast<uint64_t>(k);
  }
  return true;
}
inline bool ReadAt(int fd, uint8_t* p, size_t n, uint64_t nOff) { return TransferAt<false>(fd, p, n, nOff); }
inline bool WriteAt(int fd, const uint8_t* p, size_t n, uint64_t nOff) { return TransferAt<true>(fd, p, n, nOff); }

// An enciphered pack holds the first 8 bytes of the SHA-256 of a label, its
// key and its cipher tables, so that a server started with another key or
// other tables says so instead of serving replies no installer can read. The
// key itself is never stored.
inline std::array<uint8_t, kKeyCheckSize> KeyCheck(const CipherKey& cipher) {
  static constexpr char kLabel[] = "veltroy pack key check";
  const CipherTables& t = cipher.pTables ? cipher.pTables->settings : DefaultCipherTables();
  uint8_t in[sizeof kLabel - 1 + 16 + 256 + 6];
  uint8_t* p = std::copy(kLabel, kLabel + sizeof kLabel - 1, in);
  p = std::copy(cipher.key.begin(), cipher.key.end(), p);
  p = std::copy(t.subst.begin(), t.subst.end(), p);
  std::copy(t.offsets.begin(), t.offsets.end(), p);
  uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, in, sizeof in);
  std::array<uint8_t, kKeyCheckSize> check{};
  std::copy(digest, digest + kKeyCheckSize, check.begin());
  sodium_memzero(in, sizeof in);
  return check;
}

}  // namespace pack

// A descriptor that closes itself.
class CFd {
 public:
  explicit CFd(int fd = -1) : m_fd(fd) {}
  ~CFd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  CFd(const CFd&) = delete;
  CFd& operator=(const CFd&) = delete;
  int Fd() const { return m_fd; }

 private:
  int m_fd;
};

// An open pack file; the release and every session using it keep it open,
// so a pack replaced on disk (renamed over) keeps serving the old one to the
// connections that started with it.
//
// It is also mapped (read only, shared with the page cache): a batch of
// frames then goes out in one sendmsg of frame headers and payload bytes,
// where sending from the descriptor takes a header's write and a sendfile
// per frame (measured: a third less CPU per byte, and faster). This process
// never reads the mapping itself: only the system does, in sendmsg, where a
// file cut while served makes the call fail (EFAULT) instead of raising a
// signal. Without the mapping (it failed), replies are sent from Fd().
class CPackFile : public CFd {
 public:
  using CFd::CFd;
  ~CPackFile() {
    if (m_pMap) ::munmap(m_pMap, m_nMap);
  }

  // Maps the first n bytes of the file; false (and no mapping) when that
  // cannot be had.
  bool Map(size_t n) {
    if (m_pMap || n == 0) return m_pMap != nullptr;
    void* p = ::mmap(nullptr, n, PROT_READ, MAP_SHARED, Fd(), 0);
    if (p == MAP_FAILED) return false;
    m_pMap = static_cast<uint8_t*>(p);
    m_nMap = n;
    return true;
  }
  // The mapped bytes (null when not mapped) and their count.
  const uint8_t* Data() const { return m_pMap; }
  size_t Size() const { return m_nMap; }

 private:
  uint8_t* m_pMap = nullptr;
  size_t m_nMap = 0;
};

}  // namespace veltroy::server
