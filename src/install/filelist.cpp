#include "install/filelist.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "msg/md5.h"
#include "msg/wire.h"

namespace veltroy {

namespace {

size_t PlainSize(size_t nEntries) { return kFileListHeaderSize + kFileListEntrySize * nEntries; }

// The plain buffer into p[0..PlainSize), which holds zeros.
void WritePlain(const std::vector<FileListEntry>& entries, uint8_t* p) {
  const size_t n = entries.size();
  wire::PutU32(p + 1, static_cast<uint32_t>(PlainSize(n)));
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
}

// A byte plus its position's offset is a base of 0..509: each word is
// worked out once, not once per byte (a list of 100k files is 55 MB).
std::array<uint16_t, 510> WordTable(uint8_t nE, uint16_t nM) {
  std::array<uint16_t, 510> table;
  for (unsigned b = 0; b < table.size(); ++b) table[b] = ScrambleWord(b, nE, nM);
  return table;
}

// Encodes n plain bytes at from into words at to (2 bytes each); to may be
// from - n (the plain bytes in the upper half of the output): each byte is
// read before its place is written.
void EncodeInto(const uint8_t* from, size_t n, uint8_t* to) {
  const std::array<uint16_t, 510> table = WordTable(kFileListE, kFileListM);
  for (size_t i = 0, k = 0; i < n; ++i, k = k == 254 ? 0 : k + 1) wire::PutU16(to + 2 * i, table[from[i] + k]);
}

}  // namespace

std::vector<uint8_t> BuildFileListPlain(const std::vector<FileListEntry>& entries) {
  std::vector<uint8_t> plain(PlainSize(entries.size()), 0);
  WritePlain(entries, plain.data());
  return plain;
}

std::vector<uint8_t> BuildFileListEncoded(const std::vector<FileListEntry>& entries) {
  const size_t n = PlainSize(entries.size());
  std::vector<uint8_t> out(2 * n, 0);
  WritePlain(entries, out.data() + n);
  EncodeInto(out.data() + n, n, out.data());
  return out;
}

// Square and multiply, one bit of nE per round. For 17 (binary 10001) the result takes in the
// first and fifth squares, base^1 * base^16. Both factors stay below nM, at most 65534, so the
// product fits in 32 bits. nM must not be 0.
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
  const std::array<uint16_t, 510> table = WordTable(nE, nM);
  words.resize(nLength);
  for (size_t i = 0, k = 0; i < nLength; ++i, k = k == 254 ? 0 : k + 1) words[i] = table[pPlain[i] + k];
  return words;
}

std::vector<uint8_t> EncodeFileList(const std::vector<uint8_t>& plain) {
  std::vector<uint8_t> out(plain.size() * 2);
  EncodeInto(plain.data(), plain.size(), out.data());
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
    // Takes off the offset that encoding added: base 110 at position 300 gives 110 - 45 = 65. A
    // base can be valid in itself yet wrong for its place, such as base 4 at position 10, which
    // gives -6.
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
  // Dividing the available bytes avoids multiplying an unchecked count. Once the count passes, the
  // digest and the loop stay inside the buffer.
  const size_t avail = (plain.size() - kFileListHeaderSize) / kFileListEntrySize;
  if (out.nCount > avail) return std::nullopt;
  // Trailing bytes do not stop the parse: 600 bytes with a count of 2 still yield both entries,
  // with this flag false.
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
