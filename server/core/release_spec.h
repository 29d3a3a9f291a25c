// What a release consists of, before anything is read or encoded: the
// records of the file list and where each file's content comes from. Filled
// from a manifest (manifest.h) or by scanning a directory (scan.h). Texts are
// UTF-8 here; the release converts them to GBK for the wire.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace veltroy::server {

struct FileSpec {
  std::string strSource;  // path of the content on this machine
  std::string strDir;     // directory text of the record, e.g. "$ROOT$\bin\"
  std::string strName;    // file name of the record
  uint32_t nProductId = 0;
  uint32_t nFlags = 0;
  std::optional<uint32_t> listValue;                 // default: the content size
  std::optional<std::array<uint8_t, 16>> listBytes;  // default: the content's MD5
  std::optional<uint32_t> fileId1, fileId2;          // default: see CRelease
};

struct ProductSpec {
  uint32_t nGroupId = 0;
  uint32_t nProductId = 0;
};

struct DirSpec {
  uint32_t nGroupId = 0;
  std::string strDir;
};

struct ReleaseSpec {
  std::vector<uint32_t> groups;
  std::vector<ProductSpec> products;
  std::vector<FileSpec> files;
  std::vector<DirSpec> dirs;
  std::vector<std::vector<uint8_t>> extras;  // each at most 790 bytes, zero-padded
};

}  // namespace veltroy::server
