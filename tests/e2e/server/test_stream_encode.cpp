// Large files go into a pack as streams: the replies must be the bytes the
// in-memory encoding makes of the same release, for every method, with
// and without the cipher.
#include <gtest/gtest.h>

#include "core/pack_format.h"
#include "core/pack_reader.h"
#include "core/pack_writer.h"
#include "msg/wire.h"
#include "support_server.h"

namespace veltroy::server {
namespace {

using test::Compressible;
using test::Random;
using test::TempDir;

// A reply is held either in memory or in the pack file. Data() is null for the second kind, which
// is read through the pack's descriptor at nFileOffset, so both kinds end up as plain vectors that
// can be compared.
std::vector<uint8_t> Bytes(const CRelease& rel, const EncodedReply& r) {
  if (r.Data()) return {r.Data(), r.Data() + r.Size()};
  std::vector<uint8_t> v(r.Size());
  EXPECT_TRUE(pack::ReadAt(rel.PackFd(), v.data(), v.size(), r.nFileOffset));
  return v;
}

TEST(StreamEncode, AStreamedFileIsTheReplyTheWholeFileMakes) {
  TempDir tmp;
  ReleaseSpec spec;
  const std::vector<std::pair<std::string, std::string>> files = {{"random.bin", Random((3u << 20) + 5, 1)},
                                                                  {"text.txt", Compressible((2u << 20) + 3)},
                                                                  {"small.txt", Compressible(1000)}};
  for (const auto& [strName, strContent] : files) {
    FileSpec fs;
    // The content goes to disk first: the release built in memory and the pack both start from
    // this same source path.
    fs.strSource = tmp.Write("tree/" + strName, strContent).string();
    fs.strDir = "$ROOT$\\";
    fs.strName = strName;
    spec.files.push_back(fs);
  }
  spec.groups = {13};
  spec.products = {{13, 5356}};
  struct Case {
    EMethod method;
    bool bCipher;
  };
  for (const Case& c : std::vector<Case>{{EMethod::kAuto, false},
                                         {EMethod::kAuto, true},
                                         {EMethod::kStored, true},
                                         {EMethod::kZlib, false},
                                         {EMethod::kGzip, true}}) {
    ReleaseOptions opts;
    opts.method = c.method;
    opts.bCipher = c.bCipher;
    opts.cipherKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // 1048576 bytes: random.bin (3145733) and text.txt (2097155) lie above it, small.txt (1000)
    // below, so one pack holds streamed and whole files together.
    opts.nStreamAbove = 1u << 20;  // the two larger files are streamed
    std::string strError;
    const auto pWhole = CRelease::Build(spec, opts, strError);
    ASSERT_TRUE(pWhole) << strError;
    const std::string strPack = (tmp.Path() / "release.pack").string();
    ASSERT_TRUE(WritePack(spec, opts, strPack, {}, strError)) << strError;
    // The reader gets the cipher derived from the options the pack was written with. It lives for
    // one pass only, so it is gone before the next case writes to the same path.
    const auto pStreamed = CPackReader::Open(strPack, ReleaseCipher(opts), 1, strError);
    ASSERT_TRUE(pStreamed) << strError;
    // A streamed file never takes LZO (it needs the whole content): where
    // the whole file took it, the stream's choice is zlib's reply.
    ReleaseOptions zopts = opts;
    // Only the method differs from opts. Cipher and key stay, so a reply taken from pZlib is
    // enciphered like the one in the pack.
    zopts.method = EMethod::kZlib;
    const auto pZlib = CRelease::Build(spec, zopts, strError);
    ASSERT_TRUE(pZlib) << strError;
    const std::string strCase = std::to_string(static_cast<int>(c.method)) + (c.bCipher ? " enciphered" : "");
    ASSERT_EQ(pWhole->FileCount(), pStreamed->FileCount());
    bool bSubstituted = false;
    for (const ServedFile* f : pWhole->FilesInListOrder()) {
      const ServedFile* g = pStreamed->FindFile(f->nId1, f->nId2);
      ASSERT_TRUE(g) << f->strLabel;
      // If text.txt took LZO in memory, it is compared with zlib's reply instead; small.txt with
      // LZO is still compared with itself, being under the limit.
      if (f->nMethod == wire::kMethodLzo && f->nContentSize > opts.nStreamAbove) {
        bSubstituted = true;
        f = pZlib->FindFile(f->nId1, f->nId2);
      }
      EXPECT_EQ(f->nMethod, g->nMethod) << strCase << " " << f->strLabel;
      EXPECT_EQ(f->reply.nCipher, g->reply.nCipher);
      EXPECT_TRUE(Bytes(*pWhole, f->reply) == Bytes(*pStreamed, g->reply)) << strCase << " " << f->strLabel;
    }
    // After a swap the pack holds a reply of another method than pWhole does, so the two lists
    // describe different replies and are not compared.
    if (!bSubstituted) {
      EXPECT_EQ(Bytes(*pWhole, pWhole->ListReply()), Bytes(*pStreamed, pStreamed->ListReply())) << strCase;
    }
  }
}

}  // namespace
}  // namespace veltroy::server
