// The server's reply bodies: the list reply with its records, the file reply
// header, and the texts of server error codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "install/records.h"

namespace veltroy {

struct ListReply {
  std::vector<GroupRecord> groups;
  std::vector<ProductRecord> products;
  std::vector<FileRecord> files;  // flags as sent
  std::vector<DirRecord> dirs;
  std::vector<ExtraRecord> extras;
};

// The size a list reply with these counts must have, computed without
// overflow.
uint64_t ListReplySize(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e);

// nullopt when the body is shorter than its header or its length differs
// from the size its counts give.
std::optional<ListReply> ParseListReply(const uint8_t* pData, size_t nLength);

// Whether a file record with these flags (bit 2 already cleared) is taken.
bool IsFileTaken(uint32_t nFlags, bool bTestBuild);

struct FileReplyView {
  uint8_t nMethod = 0;
  uint32_t nContentSize = 0;
  uint32_t nDataSize = 0;
  const uint8_t* pData = nullptr;  // inside the reply body
};

// nullopt when the body is shorter than 25 bytes or not exactly 25 + data size.
std::optional<FileReplyView> ParseFileReply(const uint8_t* pData, size_t nLength);

// The text shown for a server error code (UTF-8).
std::string ServerErrorText(int32_t nCode);

}  // namespace veltroy
