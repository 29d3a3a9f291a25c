#include "install/filelist.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "msg/md5.h"
#include "msg/wire.h"

namespace veltroy {

std::vector<uint8_t> BuildFileListPlain(const std::vector<FileListEntry>& entries) {
  const size_t n = entries.size();
  std::vector<uint8_t> plain(kFileListHeaderSize + kFileListEntrySize * n, 0);
  uint8_t* p = plain.data();
  wire::PutU32(p + 1, static_cast<uint32_t>(plain.size()));
  wire::PutU32(p + 5, static_cast<uint32_t>(n));
  for (size_t i = 0; i < n; ++i) {
    uint8_t* e = p + kFileListHeaderSize + kFileListEntrySize * i;
    const std::string& name = entries[i].strName;
    // The field keeps a terminating NUL; a name stops at its own first NUL.
    size_t len = std::min<size_t>(::strnlen(name.data(), name.size()), kFileListNameSize - 1);
    std::memcpy(e, name.data(), len);
    std::memcpy(e + kFileListNameSize, entries[i].listBytes.data(), 16);
    wire::PutU32(e + kFileListNameSize + 16, entries[i].nListValue);
  }
  Md5Digest(p + kFileListHeaderSize, kFileListEntrySize * n, p + 9);
  return plain;
}

uint16_t ScrambleWord(unsigned nBase, uint8_t nE, uint16_t nM) {
  uint32_t result = 1 % nM, square = nBase % nM;
  for (unsigned e = nE; e != 0; e >>= 1) {
    if (e & 1) result = result * square % nM;
    square = square * square % nM;
  }
  return static_cast<uint16_t>(result);
}

std::vector<uint16_t> ScrambleFileList(const uint8_t* pPlain, size_t nLength, uint8_t nE, uint16_t nM) {
  std::vector<uint16_t> words;
  if (nLength == 0 || nE == 0 || nM <= 1 || (nM & 1) == 0) return words;
  // A byte plus its position's offset is a base of 0..509: each word is
  // worked out once, not once per byte (a list of 100k files is 80 MB).
  std::array<uint16_t, 510> table;
  for (unsigned b = 0; b < table.size(); ++b) table[b] = ScrambleWord(b, nE, nM);
  words.resize(nLength);
  for (size_t i = 0, k = 0; i < nLength; ++i, k = k == 254 ? 0 : k + 1) words[i] = table[pPlain[i] + k];
  return words;
}

std::vector<uint8_t> EncodeFileList(const std::vector<uint8_t>& plain) {
  std::vector<uint16_t> words = ScrambleFileList(plain.data(), plain.size(), kFileListE, kFileListM);
  std::vector<uint8_t> out(words.size() * 2);
  for (size_t i = 0; i < words.size(); ++i) wire::PutU16(out.data() + 2 * i, words[i]);
  return out;
}

namespace {

// Word → base for every base 0..509 (the map is injective there).
struct InverseTable {
  std::vector<int16_t> base;
  InverseTable() : base(kFileListM, -1) {
    for (unsigned b = 0; b <= 509; ++b) base[ScrambleWord(b, kFileListE, kFileListM)] = static_cast<int16_t>(b);
  }
};

}  // namespace

std::optional<std::vector<uint8_t>> DecodeFileListBytes(const uint8_t* pData, size_t nLength) {
  if (nLength % 2 != 0) return std::nullopt;
  static const InverseTable inv;
  std::vector<uint8_t> plain(nLength / 2);
  for (size_t i = 0; i < plain.size(); ++i) {
    int base = inv.base[wire::GetU16(pData + 2 * i)];
    int b = base - static_cast<int>(i % 255);
    if (base < 0 || b < 0 || b > 255) return std::nullopt;
    plain[i] = static_cast<uint8_t>(b);
  }
  return plain;
}

std::optional<ParsedFileList> ParseFileListPlain(const std::vector<uint8_t>& plain) {
  if (plain.size() < kFileListHeaderSize) return std::nullopt;
  ParsedFileList out;
  const uint8_t* p = plain.data();
  out.nDeclaredLength = wire::GetU32(p + 1);
  out.nCount = wire::GetU32(p + 5);
  std::memcpy(out.digest.data(), p + 9, 16);
  const size_t avail = (plain.size() - kFileListHeaderSize) / kFileListEntrySize;
  if (out.nCount > avail) return std::nullopt;
  out.bLengthMatches =
      out.nDeclaredLength == plain.size() && plain.size() == kFileListHeaderSize + kFileListEntrySize * out.nCount;
  uint8_t digest[16];
  Md5Digest(p + kFileListHeaderSize, kFileListEntrySize * out.nCount, digest);
  out.bDigestMatches = std::memcmp(digest, out.digest.data(), 16) == 0;
  for (uint32_t i = 0; i < out.nCount; ++i) {
    const uint8_t* e = p + kFileListHeaderSize + kFileListEntrySize * i;
    FileListEntry entry;
    entry.strName.assign(reinterpret_cast<const char*>(e),
                         ::strnlen(reinterpret_cast<const char*>(e), kFileListNameSize));
    std::memcpy(entry.listBytes.data(), e + kFileListNameSize, 16);
    entry.nListValue = wire::GetU32(e + kFileListNameSize + 16);
    out.entries.push_back(std::move(entry));
  }
  return out;
}

}  // namespace veltroy
