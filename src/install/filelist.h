// Plugins/filelist.dat: the list of installed files that the main program
// reads. A plain buffer (header, MD5 of the entries, one 277-byte entry per
// file) encoded byte by byte into 16-bit words: w = (b + i mod 255)^E mod M.
// docs/filelist-format.md documents the layout for the authors of main
// programs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace veltroy {

// The encoding constants of the format. M is a prime above 509 and E is
// prime to M - 1, so the power map is a bijection on 0..M-1 and every base
// 0..509 has exactly one word.
constexpr uint8_t kFileListE = 17;
constexpr uint16_t kFileListM = 65521;

constexpr size_t kFileListHeaderSize = 41;
constexpr size_t kFileListEntrySize = 277;
constexpr size_t kFileListNameSize = 257;

struct FileListEntry {
  std::string strName;  // the record's name bytes as sent (GBK), at most 256 kept
  std::array<uint8_t, 16> listBytes{};
  uint32_t nListValue = 0;
};

// The plain buffer of 41 + 277·n bytes.
std::vector<uint8_t> BuildFileListPlain(const std::vector<FileListEntry>& entries);

// base^E mod M for one position; exposed for the decoder and its tests.
uint16_t ScrambleWord(unsigned nBase, uint8_t nE, uint16_t nM);

// The encoded words, one per plain byte (little-endian u16 on disk). Empty
// unless length > 0, E != 0, M > 1 and M odd.
std::vector<uint16_t> ScrambleFileList(const uint8_t* pPlain, size_t nLength, uint8_t nE, uint16_t nM);
// The encoded file bytes (2 per plain byte) with this format's constants.
std::vector<uint8_t> EncodeFileList(const std::vector<uint8_t>& plain);
// EncodeFileList(BuildFileListPlain(entries)) in one buffer: the plain bytes
// are laid out in its upper half and encoded in place.
std::vector<uint8_t> BuildFileListEncoded(const std::vector<FileListEntry>& entries);

// Inverts EncodeFileList: nullopt when the length is odd or a word has no
// preimage byte at its position.
std::optional<std::vector<uint8_t>> DecodeFileListBytes(const uint8_t* pData, size_t nLength);

struct ParsedFileList {
  uint32_t nDeclaredLength = 0;
  uint32_t nCount = 0;
  std::array<uint8_t, 16> digest{};
  bool bDigestMatches = false;
  bool bLengthMatches = false;
  std::vector<FileListEntry> entries;
};

// Parses a decoded plain buffer; nullopt when it is shorter than its header
// or the entries it announces.
std::optional<ParsedFileList> ParseFileListPlain(const std::vector<uint8_t>& plain);

}  // namespace veltroy
