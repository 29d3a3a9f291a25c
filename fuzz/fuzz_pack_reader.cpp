// A pack file as the server opens it at start or on reload. The first byte
// chooses: odd, the header's and the index's checksums are fixed up after
// the mutation, so that the index parser behind them is reached.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/pack_format.h"
#include "core/pack_reader.h"
#include "msg/wire.h"

using namespace veltroy;
using namespace veltroy::server;

namespace {

void FixChecksums(std::vector<uint8_t>& b) {
  if (b.size() < pack::kHeaderSize) return;
  const uint64_t nOff = pack::GetU64(&b[pack::kIndexOffsetOff]);
  if (nOff <= b.size()) {
    wire::PutU32(&b[pack::kIndexCrcOff], pack::Crc(b.data() + nOff, b.size() - nOff));
  }
  wire::PutU32(&b[pack::kHeaderCrcOff], pack::Crc(b.data(), pack::kHeaderCrcOff));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string strPath = [] {
    char tmpl[] = "/tmp/fuzz-pack-XXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd < 0) abort();
    close(fd);
    return std::string(tmpl);
  }();
  if (size < 1) return 0;
  std::vector<uint8_t> bytes(data + 1, data + size);
  if (data[0] & 1) FixChecksums(bytes);
  const int fd = open(strPath.c_str(), O_WRONLY | O_TRUNC);
  if (fd < 0) abort();
  if (!bytes.empty() && write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) abort();
  close(fd);
  static const CipherKey cipher = ReleaseCipher(ReleaseOptions{});
  std::string strError;
  auto p = CPackReader::Open(strPath, cipher, 1, strError);
  if (p) {
    // Whatever is accepted is consistent enough to serve.
    volatile size_t n = p->ListReply().Size() + p->ErrorReply(102).Size();
    for (const ServedFile* f : p->FilesInListOrder()) n = n + f->reply.Size();
  }
  return 0;
}
