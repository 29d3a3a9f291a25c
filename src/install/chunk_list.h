// What a chunked release's file list says beyond the records the reception
// keeps: the name (SHA-256) of each file's chunk index, and the mirrors that
// serve the release's objects, in the order to try them. Both come from the
// list itself, so a signed list vouches for them; every chunk fetched is
// checked against its index, and the index against the name given here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "msg/sha256.h"

namespace veltroy {

struct ChunkedList {
  std::vector<std::string> mirrors;
  // One per FileRecord, in list order: its chunk index's SHA-256, or none.
  std::vector<std::optional<Sha256Digest>> indexes;

  bool Chunked() const {
    for (const auto& i : indexes)
      if (i) return true;
    return false;
  }
};

// Reads them from a ListReply body whose counts and length the reception
// has checked (a body that does not add up gives an empty result). Never
// reads past n. A mirror record whose URL is not http:// or https:// of
// printable ASCII, NUL-ended within the record, is skipped.
ChunkedList ReadChunkedList(const uint8_t* pBody, size_t n);

}  // namespace veltroy
