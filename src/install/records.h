// The records of the server's file list, as the dialog keeps them. Fixed
// sizes on the wire (packed, little-endian); the texts are kept as the bytes
// that were sent (GBK, `\` separators), up to their terminating NUL.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace veltroy {

constexpr size_t kGroupRecordSize = 673;
constexpr size_t kProductRecordSize = 382;
constexpr size_t kFileRecordSize = 815;
constexpr size_t kDirRecordSize = 517;
constexpr size_t kExtraRecordSize = 790;

// Bits of FileRecord::flags.
enum : uint32_t { kFileReleaseOnly = 1, kFileTestOnly = 2, kFileClearedOnReceipt = 4 };

// One file of the installation.
struct FileRecord {
  uint32_t productId = 0;
  uint32_t fileId1 = 0;  // sent back in the file request
  uint32_t fileId2 = 0;
  std::string dir;   // normally starts with the root marker "$ROOT$\"
  std::string name;  // file name
  uint32_t flags = 0;
  uint32_t listValue = 0;     // copied into filelist.dat
  uint32_t transferSize = 0;  // announced data size of the file's reply
  std::array<uint8_t, 16> listBytes{};

  // The received file bytes, owned by the record; empty until its reply
  // arrived, freed again once the file is written.
  std::vector<uint8_t> content;
  uint32_t contentLength = 0;
};

struct DirRecord {
  uint32_t groupId = 0;
  std::string dir;  // a managed directory with the root marker
};

struct ProductRecord {
  uint32_t groupId = 0;
  uint32_t productId = 0;
};

// Stored, not interpreted beyond the group id.
struct GroupRecord {
  uint32_t groupId = 0;
};

// Stored, not interpreted.
struct ExtraRecord {
  std::vector<uint8_t> raw;
};

}  // namespace veltroy
