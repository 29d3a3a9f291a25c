// The records of the server's file list, as the dialog keeps them. Fixed
// sizes on the wire (packed, little-endian); the texts are kept as the bytes
// that were sent (GBK, `\` separators), up to their terminating NUL.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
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

// File bytes held in memory until they are written: a block of their own, or
// the stretch of a received message that carries them (kept whole, so the
// bytes are never copied).
class FileContent {
 public:
  FileContent() = default;
  FileContent(std::unique_ptr<uint8_t[]> pBlock, size_t nOffset, size_t nSize)
      : m_pBlock(std::move(pBlock)), m_nOffset(nOffset), m_nSize(m_pBlock ? nSize : 0) {}
  FileContent(FileContent&&) noexcept = default;
  FileContent& operator=(FileContent&&) noexcept = default;
  // Records are values: a copy holds its own bytes.
  FileContent(const FileContent& other) : FileContent(CopyOf(other.data(), other.size())) {}
  FileContent& operator=(const FileContent& other) {
    if (this != &other) *this = CopyOf(other.data(), other.size());
    return *this;
  }
  // A copy of p[0..n); throws std::bad_alloc when the memory cannot be had.
  static FileContent CopyOf(const uint8_t* p, size_t n) {
    if (n == 0) return FileContent();
    auto block = std::make_unique_for_overwrite<uint8_t[]>(n);
    std::memcpy(block.get(), p, n);
    return FileContent(std::move(block), 0, n);
  }

  const uint8_t* data() const { return m_pBlock ? m_pBlock.get() + m_nOffset : nullptr; }
  size_t size() const { return m_nSize; }
  bool empty() const { return m_nSize == 0; }
  void reset() {
    m_pBlock.reset();
    m_nOffset = m_nSize = 0;
  }

 private:
  std::unique_ptr<uint8_t[]> m_pBlock;
  size_t m_nOffset = 0, m_nSize = 0;
};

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
  // The SHA-256 of the decoded content, when the server put one in the record.
  bool bHasSha256 = false;
  std::array<uint8_t, 32> sha256{};

  // The received file bytes, owned by the record; empty until its reply
  // arrived, freed again once the file is written.
  FileContent content;
  uint32_t contentLength = 0;
  // When the content was streamed: its file in the staging store instead.
  std::string strStaged;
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
