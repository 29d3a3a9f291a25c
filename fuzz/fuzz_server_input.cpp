// Feeds arbitrary bytes to the server's protocol session, as a peer would.
// The first byte chooses how: 0 the raw stream from the first byte on;
// 1 the stream after a valid opening frame; 2 request bodies, each wrapped
// in a valid frame and message header, so the request parser is reached.
// Output is drained between pieces, as the connection would.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "core/release.h"
#include "core/session.h"
#include "msg/wire.h"

using namespace veltroy;
using namespace veltroy::wire;

namespace {

std::shared_ptr<const server::CRelease> MakeRelease() {
  char tmpl[] = "/tmp/fuzz-server-XXXXXX";
  const char* psz = mkdtemp(tmpl);
  if (!psz) abort();
  const std::filesystem::path dir(psz);
  server::ReleaseSpec spec;
  spec.groups = {13};
  spec.products = {{13, 5356}};
  const char* names[] = {"a.bin", "b.txt"};
  for (int i = 0; i < 2; ++i) {
    const auto p = dir / names[i];
    std::ofstream(p, std::ios::binary) << std::string(3000 * (i + 1), static_cast<char>('a' + i));
    server::FileSpec f;
    f.strSource = p.string();
    f.strDir = "$ROOT$\\";
    f.strName = names[i];
    f.nProductId = 5356;
    f.fileId1 = static_cast<uint32_t>(i + 1);
    f.fileId2 = 7;
    spec.files.push_back(f);
  }
  server::ReleaseOptions opts;
  opts.nFrameSize = 512;  // many frames per reply
  std::string strError;
  auto p = server::CRelease::Build(spec, opts, strError);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (!p) abort();
  return p;
}

std::vector<uint8_t> OpeningFrame() {
  std::vector<uint8_t> f(205, 0);
  PutU16(&f[4], 1);
  PutU16(&f[8], 205);
  PutU16(&f[10], 195);
  f[12] = 1;
  f[13] = 1;
  PutU32(&f[24], 51000);
  PutU32(&f[84], 117);
  PutU32(&f[187], 1);
  PutU32(&f[191], 5356);
  return f;
}

std::vector<uint8_t> Wrap(uint32_t nId, const uint8_t* p, size_t n) {
  std::vector<uint8_t> f(28, 0);
  PutU32(&f[0], nId);
  PutU16(&f[4], 1);
  PutU16(&f[8], static_cast<uint16_t>(28 + n));
  PutU32(&f[12], 51000);
  PutU32(&f[16], nId);
  PutU32(&f[20], static_cast<uint32_t>(18 + n));
  PutU32(&f[24], static_cast<uint32_t>(18 + n));
  f.insert(f.end(), p, p + n);
  return f;
}

void Drain(server::CServerSession& s) {
  std::vector<server::CServerSession::Span> spans;
  for (int i = 0; i < 64 && s.PrepareWrite(spans); ++i) {
    volatile uint8_t sink = 0;
    for (const auto& sp : spans)
      if (sp.n) sink = sink ^ sp.p[0] ^ sp.p[sp.n - 1];  // touch both ends of every span
    s.WriteDone();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto pRelease = MakeRelease();
  if (size < 2) return 0;
  const uint8_t nMode = data[0] % 3;
  const size_t nPiece = 1 + data[1] % 64;
  data += 2;
  size -= 2;

  std::vector<uint8_t> stream;
  if (nMode != 0) stream = OpeningFrame();
  if (nMode == 2) {
    uint32_t nId = 0x10001;
    for (size_t i = 0; i < size;) {
      const size_t n = std::min<size_t>(data[i], size - i - 1);
      auto f = Wrap(nId++, data + i + 1, n);
      stream.insert(stream.end(), f.begin(), f.end());
      i += 1 + n;
    }
  } else {
    stream.insert(stream.end(), data, data + size);
  }

  server::CServerSession s(pRelease);
  size_t nOff = 0;
  int nStalls = 0;
  while (nOff < stream.size() && !s.MustClose()) {
    const size_t n = std::min(nPiece, stream.size() - nOff);
    const size_t nTaken = s.Feed(stream.data() + nOff, n);
    nOff += nTaken;
    Drain(s);
    if (nTaken == 0 && (s.CloseAfterDrain() || ++nStalls > 4)) break;
  }
  Drain(s);
  return 0;
}
