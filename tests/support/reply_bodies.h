// Builders of the server's reply bodies for tests: list replies from a few
// record specs (with the files' digests where asked), file replies and error
// replies.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "msg/wire.h"
#include "sign/release_sig.h"

namespace veltroy::test::replies {

using Bytes = std::vector<uint8_t>;

// Nothing is derived between fields: transferSize stays 0 unless the test sets it, even when
// digestOf holds the content.
struct FileSpec {
  uint32_t productId = 5356, id1 = 1, id2 = 0;
  std::string dir = "$ROOT$\\", name;
  uint32_t flags = 0, listValue = 0, transferSize = 0;
  // The record carries the SHA-256 of this content (a server that signs).
  std::optional<std::string> digestOf = {};
};

// A ListReply body: groups, products (group, product), files, dirs (group, text).
inline Bytes ListReplyBody(const std::vector<uint32_t>& groups,
                           const std::vector<std::pair<uint32_t, uint32_t>>& products,
                           const std::vector<FileSpec>& files,
                           const std::vector<std::pair<uint32_t, std::string>>& dirs, uint32_t nExtras = 0) {
  // The zeroed header comes first, then the records in the same order as the counts. One group,
  // one product and one file give 298 + 673 + 382 + 815 = 2168 bytes.
  Bytes b(298, 0);
  wire::PutU32(b.data(), 1);
  uint32_t counts[5] = {static_cast<uint32_t>(groups.size()), static_cast<uint32_t>(products.size()),
                        static_cast<uint32_t>(files.size()), static_cast<uint32_t>(dirs.size()), nExtras};
  for (int i = 0; i < 5; ++i) wire::PutU32(b.data() + 16 + 4 * i, counts[i]);
  for (uint32_t g : groups) {
    Bytes r(673, 0);
    wire::PutU32(r.data(), g);
    b.insert(b.end(), r.begin(), r.end());
  }
  for (auto [g, p] : products) {
    Bytes r(382, 0);
    wire::PutU32(r.data(), g);
    wire::PutU32(r.data() + 4, p);
    b.insert(b.end(), r.begin(), r.end());
  }
  for (const FileSpec& f : files) {
    Bytes r(815, 0);
    wire::PutU32(r.data(), f.productId);
    wire::PutU32(r.data() + 4, f.id1);
    wire::PutU32(r.data() + 8, f.id2);
    // Longer text is cut at 256 bytes. The field runs from 12 to 268, so its last byte stays zero
    // and ends the string.
    std::memcpy(r.data() + 12, f.dir.data(), std::min<size_t>(f.dir.size(), 256));
    std::memcpy(r.data() + 269, f.name.data(), std::min<size_t>(f.name.size(), 256));
    wire::PutU32(r.data() + 530, f.flags);
    wire::PutU32(r.data() + 535, f.listValue);
    wire::PutU32(r.data() + 539, f.transferSize);
    // Filler that differs with the low byte of id1: 1 gives 1 to 16, and 250 runs up to 255 and
    // then wraps to 0.
    for (int i = 0; i < 16; ++i) r[543 + i] = static_cast<uint8_t>(f.id1 + i);
    // Tests whether a value is present, not whether it is empty: an empty string still writes the
    // marker and the digest of no bytes.
    if (f.digestOf) {
      std::memcpy(r.data() + wire::kFrDigestMarkerOff, wire::kFrDigestMarker, sizeof wire::kFrDigestMarker);
      const auto d = sign::Sha256(reinterpret_cast<const uint8_t*>(f.digestOf->data()), f.digestOf->size());
      std::memcpy(r.data() + wire::kFrDigestOff, d.data(), d.size());
    }
    b.insert(b.end(), r.begin(), r.end());
  }
  for (const auto& [g, text] : dirs) {
    Bytes r(517, 0);
    wire::PutU32(r.data(), g);
    std::memcpy(r.data() + 4, text.data(), std::min<size_t>(text.size(), 512));
    b.insert(b.end(), r.begin(), r.end());
  }
  // Extras are all-zero records, added only so that the length agrees with the count in the
  // header.
  b.resize(b.size() + 790 * nExtras, 0);
  return b;
}

// nContentSizeDelta alters only the size at offset 17, to make a reply that contradicts itself.
// Four bytes of content with a delta of 1 give 5 there, while offset 21 still says 4.
inline Bytes FileReplyBody(const std::string& content, uint8_t method = 0, long nContentSizeDelta = 0) {
  Bytes b(25, 0);
  wire::PutU32(b.data(), 2);
  b[16] = method;
  wire::PutU32(b.data() + 17, static_cast<uint32_t>(static_cast<long>(content.size()) + nContentSizeDelta));
  wire::PutU32(b.data() + 21, static_cast<uint32_t>(content.size()));
  b.resize(25 + content.size());
  if (!content.empty()) std::memcpy(b.data() + 25, content.data(), content.size());
  return b;
}

// nLength must be at least 4 to hold the first field. The code needs bytes 17 to 20, so a reply of
// 20 bytes or fewer goes out without one.
inline Bytes ErrorReplyBody(size_t nLength, int32_t nCode) {
  Bytes b(nLength, 0);
  wire::PutU32(b.data(), 0);
  if (nLength >= 21) wire::PutU32(b.data() + 17, static_cast<uint32_t>(nCode));
  return b;
}

}  // namespace veltroy::test::replies
