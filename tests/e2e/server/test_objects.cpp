// pack --objects: chunks and indexes as files named by their digest.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>

#include "core/objects_writer.h"
#include "support_server.h"

namespace veltroy::server {
namespace {

namespace fs = std::filesystem;
using test::Random;
using test::TempDir;

// A file that cannot be opened reads as an empty string, so a missing object shows up in the
// callers as a wrong digest or length.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Names are taken from the paths alone and nothing is opened, so a spec can also name a file that
// does not exist.
ReleaseSpec SpecOf(const std::vector<fs::path>& files) {
  ReleaseSpec spec;
  for (const fs::path& f : files) {
    FileSpec fs;
    fs.strSource = f.string();
    fs.strDir = "$ROOT$\\";
    fs.strName = f.filename().string();
    spec.files.push_back(fs);
  }
  return spec;
}

// Each file put together again from its index and chunk objects.
void ExpectReassembles(const fs::path& objects, const ReleaseSpec& spec, const ObjectsSummary& sum) {
  // indexDigests[i] belongs to spec.files[i]. An ASSERT here ends only this helper; the calling
  // test goes on with its next line.
  ASSERT_EQ(spec.files.size(), sum.indexDigests.size());
  for (size_t i = 0; i < spec.files.size(); ++i) {
    const std::string bytes = ReadAll(objects / ObjectName(sum.indexDigests[i]));
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    EXPECT_EQ(sum.indexDigests[i], CSha256::Of(p, bytes.size()));
    ChunkIndex index;
    ASSERT_TRUE(DecodeChunkIndex(p, bytes.size(), index));
    std::string whole;
    for (const ChunkInfo& c : index.chunks) {
      const std::string chunk = ReadAll(objects / ObjectName(c.digest));
      ASSERT_EQ(c.nLength, chunk.size());
      EXPECT_EQ(c.digest, CSha256::Of(chunk.data(), chunk.size()));
      whole += chunk;
    }
    const std::string content = ReadAll(spec.files[i].strSource);
    // Compared inside EXPECT_TRUE so that a mismatch prints the path and not megabytes of random
    // bytes.
    EXPECT_TRUE(whole == content) << spec.files[i].strSource;
    EXPECT_EQ(CSha256::Of(content.data(), content.size()), index.fileDigest);
  }
}

TEST(Objects, EveryFileIsItsChunksAndASecondReleaseAddsOnlyWhatChanged) {
  TempDir tmp;
  const std::string big = Random(6u << 20, 1);
  const ReleaseSpec spec = SpecOf({tmp.Write("a/big.bin", big), tmp.Write("a/small.txt", "hello"),
                                   tmp.Write("a/empty", ""), tmp.Write("a/copy.bin", big)});
  const fs::path objects = tmp.Path() / "objects";
  ObjectsSummary first;
  std::string strError;
  ASSERT_TRUE(WriteObjects(spec, objects.string(), kDefaultChunkParams, 3, first, strError)) << strError;
  ExpectReassembles(objects, spec, first);
  EXPECT_EQ(4u, first.nFiles);
  EXPECT_EQ(first.indexDigests[0], first.indexDigests[3]);  // the same content is one set of objects
  // 6 MiB and the 5 bytes of "hello", 6291461 in all. The copy adds nothing because its chunks
  // already exist, the empty file has no bytes, and the indexes are not counted.
  EXPECT_EQ(big.size() + 5, first.nBytesWritten);

  ObjectsSummary again;
  // The same directory again: the chunks are found there and not rewritten. The fourth argument is
  // 1 instead of 3, and the digests must not depend on it.
  ASSERT_TRUE(WriteObjects(spec, objects.string(), kDefaultChunkParams, 1, again, strError)) << strError;
  EXPECT_EQ(0u, again.nChunksWritten);
  EXPECT_EQ(first.indexDigests, again.indexDigests);

  std::string changed = big;
  // The insert shifts all that follows. Chunks cut at fixed offsets would all differ from here on,
  // and the limit below would fail; cuts that follow the content fall back into step soon after
  // it.
  changed.insert(100, "a hundred bytes and more, inserted near the start of the file to move every offset after it");
  // Inverting the bits makes sure each of these 1000 bytes differs, giving a second changed place
  // far from the insert.
  for (size_t i = 3u << 20; i < (3u << 20) + 1000; ++i) changed[i] = static_cast<char>(~changed[i]);
  const ReleaseSpec next = SpecOf({tmp.Write("b/big.bin", changed)});
  ObjectsSummary update;
  ASSERT_TRUE(WriteObjects(next, objects.string(), kDefaultChunkParams, 2, update, strError)) << strError;
  // Most of this file's chunks are those the first release left in the directory, so this also
  // shows that old and new objects work together.
  ExpectReassembles(objects, next, update);
  // Room for four chunks of the largest size across the two edits, against the more than 6 MiB of
  // the whole file.
  EXPECT_LE(update.nBytesWritten, 4 * uint64_t{kDefaultChunkParams.nMax});
  EXPECT_GT(update.nBytesWritten, 0u);
}

TEST(Objects, AMalformedIndexIsRefused) {
  ChunkIndex index;
  index.params = kDefaultChunkParams;
  // The content size must equal the sum of the chunk lengths: 307200 + 10 = 307210. The second
  // chunk may be tiny because it is the last one.
  index.nContentSize = (300u << 10) + 10;
  index.chunks.resize(2);
  index.chunks[0].nLength = 300u << 10;
  index.chunks[1].nLength = 10;
  const std::vector<uint8_t> good = EncodeChunkIndex(index);
  ChunkIndex out;
  ASSERT_TRUE(DecodeChunkIndex(good.data(), good.size(), out));
  EXPECT_EQ(index.nContentSize, out.nContentSize);
  ASSERT_EQ(2u, out.chunks.size());
  // The test never set an offset; it follows from the lengths before it, so the second chunk
  // starts at 307200.
  EXPECT_EQ(300u << 10, out.chunks[1].nOffset);

  struct Case {
    const char* name;
    size_t nAt;  // byte to set (or the length to cut to, with bCut)
    uint8_t nValue;
    bool bCut;
  };
  // The first chunk's length, 307200, is 0x0004B000, stored low byte first. Clearing its third
  // byte leaves 0xB000, or 45056, below the minimum; 0x7F in the fourth makes it far larger than
  // the maximum. A count of 3 asks for one entry more than the two that are there.
  for (const Case& c : std::vector<Case>{{"magic", 0, 'X', false},
                                         {"average not a power of two", 13, 0x05, false},
                                         {"count larger than the entries", 20, 3, false},
                                         {"lengths not adding up", 24, 0xFF, false},
                                         {"a first chunk below the minimum", kChunkIndexHeaderSize + 2, 0, false},
                                         {"a chunk above the maximum", kChunkIndexHeaderSize + 3, 0x7F, false},
                                         {"cut inside an entry", good.size() - 1, 0, true},
                                         {"cut inside the header", 10, 0, true}}) {
    // Each row starts from a fresh copy, so only its own damage can cause the refusal.
    std::vector<uint8_t> bad = good;
    if (c.bCut)
      bad.resize(c.nAt);
    else
      bad[c.nAt] = c.nValue;
    EXPECT_FALSE(DecodeChunkIndex(bad.data(), bad.size(), out)) << c.name;
  }
}

TEST(Objects, ASourceThatCannotBeReadIsNamed) {
  TempDir tmp;
  const ReleaseSpec spec = SpecOf({tmp.Path() / "missing.bin"});
  ObjectsSummary sum;
  std::string strError;
  EXPECT_FALSE(WriteObjects(spec, (tmp.Path() / "objects").string(), kDefaultChunkParams, 1, sum, strError));
  EXPECT_NE(std::string::npos, strError.find("missing.bin")) << strError;
  const fs::path file = tmp.Write("plain", "x");
  // The target lies beneath a regular file, so the directory cannot be created. This time the
  // error must name the objects path, not a source.
  EXPECT_FALSE(WriteObjects(SpecOf({file}), (file / "objects").string(), kDefaultChunkParams, 1, sum, strError));
  EXPECT_NE(std::string::npos, strError.find("objects")) << strError;
}

}  // namespace
}  // namespace veltroy::server
