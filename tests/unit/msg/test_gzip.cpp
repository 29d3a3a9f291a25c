/*
 * Checks GzipCompress and GzipDecompress against zlib's CRC-32, the system gzip tool and members
 * altered by hand. Both functions take the size argument as the output capacity and, on success,
 * set it to the number of bytes written; the helpers Compress and Decompress hide that exchange.
 * The altered members start from a good one made by Compress and are edited by position: ten
 * header bytes, then the deflate data, then an eight-byte trailer with the CRC and the input
 * length. On Windows the tests that start the tool are left out.
 */
#include <gtest/gtest.h>
#include <zlib.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codec_test_data.h"
#include "msg/gzip.h"

namespace veltroy {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// The top byte is cast before its shift because p[3] promotes to a signed int, which a value of
// 0x80 or more would overflow at 24 bits; the lower shifts fit.
uint32_t Le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

// The input must hold at least 128 bytes, since GzipCompress returns -1 below that and the EXPECT
// here fails.
Bytes Compress(const Bytes& in) {
  Bytes out(2 * in.size());  // what the message layer gives; always enough from 128 bytes on
  int32_t size = static_cast<int32_t>(out.size());
  EXPECT_EQ(GzipCompress(in.data(), static_cast<int32_t>(in.size()), out.data(), size), 0);
  out.resize(static_cast<size_t>(size));
  return out;
}

// Decompresses with the given capacity; returns the status, the reported
// size in *pSize and the output in *pOut.
int Decompress(const Bytes& member, int32_t capacity, Bytes* pOut = nullptr, int32_t* pSize = nullptr) {
  // The spare byte keeps the buffer non-empty for a capacity of 0, and the clamp stops -1 from
  // turning into a huge size_t. The decoder is still told the real capacity.
  Bytes out(static_cast<size_t>(capacity > 0 ? capacity : 0) + 1);
  int32_t size = capacity;
  const int rc = GzipDecompress(member.data(), static_cast<int32_t>(member.size()), out.data(), size);
  // Reported on failure too, so that callers can check that a refusal left the capacity as it was.
  if (pSize) *pSize = size;
  if (pOut) {
    // Drops the spare byte on success and hands back an empty buffer on failure.
    out.resize(rc == 0 ? static_cast<size_t>(size) : 0);
    *pOut = out;
  }
  return rc;
}

TEST(GzipCompress, ShortInputsAreNeverCompressed) {
  const Bytes in = testdata::Text(200);
  Bytes out(1024);
  for (int32_t n : {0, 1, 127}) {
    int32_t size = static_cast<int32_t>(out.size());
    EXPECT_EQ(GzipCompress(in.data(), n, out.data(), size), -1) << n;
    EXPECT_EQ(size, 1024);
  }
  // 128 is the first accepted length, one above the last refused one.
  int32_t size = static_cast<int32_t>(out.size());
  EXPECT_EQ(GzipCompress(in.data(), 128, out.data(), size), 0);
}

// The exact header, and a trailer holding the CRC-32 and length of the input.
TEST(GzipCompress, MemberLayout) {
  const uint8_t header[] = {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0B};
  for (const Bytes& in :
       {testdata::Random(128), testdata::Text(128), testdata::Text(100000), testdata::Random(70000)}) {
    const Bytes m = Compress(in);
    // 18 is the ten-byte header plus the eight-byte trailer, so a larger member has some deflate
    // data and the trailer offsets below stay in range.
    ASSERT_GT(m.size(), 18u);
    EXPECT_TRUE(std::equal(std::begin(header), std::end(header), m.begin()));
    EXPECT_EQ(Le32(&m[m.size() - 8]), crc32(0, in.data(), static_cast<uInt>(in.size())));
    EXPECT_EQ(Le32(&m[m.size() - 4]), in.size());
    Bytes out;
    ASSERT_EQ(Decompress(m, static_cast<int32_t>(in.size()), &out), 0);
    EXPECT_EQ(out, in);
  }
}

// The member must fit the capacity: exactly its size works, one byte less
// fails without touching the reported size.
TEST(GzipCompress, FailsWhenTheMemberDoesNotFit) {
  for (const Bytes& in : {testdata::Random(1000), testdata::Random(40000), testdata::Text(50000)}) {
    const Bytes m = Compress(in);
    Bytes out(m.size());
    int32_t size = static_cast<int32_t>(m.size());
    ASSERT_EQ(GzipCompress(in.data(), static_cast<int32_t>(in.size()), out.data(), size), 0);
    EXPECT_EQ(out, m);
    // 17 is one byte less than header and trailer need by themselves. The status is Z_BUF_ERROR
    // here, unlike the -1 for inputs that are too short.
    for (int32_t cap : {static_cast<int32_t>(m.size()) - 1, static_cast<int32_t>(m.size()) / 2, 17, 0}) {
      Bytes small(static_cast<size_t>(cap));
      size = cap;
      EXPECT_EQ(GzipCompress(in.data(), static_cast<int32_t>(in.size()), small.data(), size), Z_BUF_ERROR) << cap;
      EXPECT_EQ(size, cap);
    }
  }
}

#ifndef _WIN32  // the system gzip tool, run in a child process
// A temporary directory removed with the fixture.
class GzipTool : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "veltroy-gzip-XXXXXX").string();
    // mkdtemp writes the final name over the X characters, hence the writable string and the
    // assignment to dir_ only afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static void Write(const fs::path& p, const Bytes& b) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before gzip opens it.
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  }
  static Bytes Read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
  }
  // Runs gzip with the arguments in the temporary directory; returns its
  // exit status.
  int RunGzip(std::vector<std::string> args) {
    const pid_t pid = fork();
    if (pid == 0) {
      // Only the child changes directory. It leaves through _exit, so the exit handlers and
      // buffered output inherited from the test process don't run a second time.
      if (chdir(dir_.c_str()) != 0) _exit(127);
      std::vector<char*> argv{const_cast<char*>("gzip")};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp("gzip", argv.data());
      // Reached only if execvp fails; 127 then makes the caller's check for 0 fail.
      _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    // A child ended by a signal has no exit status, so it gives -1, which no real status (0 to
    // 255) can equal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  fs::path dir_;
};

TEST_F(GzipTool, SystemGzipReadsOurMembers) {
  for (const Bytes& in : {testdata::Text(128), testdata::Text(300000), testdata::Random(50000)}) {
    Write(dir_ / "m.gz", Compress(in));
    ASSERT_EQ(RunGzip({"-d", "-f", "m.gz"}), 0);
    EXPECT_EQ(Read(dir_ / "m"), in);
    // Removed so that the next round can't pass by reading this round's output.
    fs::remove(dir_ / "m");
  }
}

TEST_F(GzipTool, WeReadSystemGzipMembers) {
  const Bytes in = testdata::Text(200000, 7);
  for (const char* level : {"-1", "-6", "-9"}) {
    for (bool withName : {true, false}) {
      // Written anew each round because gzip replaces the file with payload.bin.gz.
      Write(dir_ / "payload.bin", in);
      std::vector<std::string> args{level, "-f"};
      if (!withName) args.push_back("-n");
      args.push_back("payload.bin");
      ASSERT_EQ(RunGzip(args), 0);
      const Bytes m = Read(dir_ / "payload.bin.gz");
      ASSERT_GT(m.size(), 18u);
      // Makes sure both header shapes really occur: with the name stored, "payload.bin" and its
      // zero byte push the deflate data from offset 10 to 22.
      EXPECT_EQ((m[3] & 0x08) != 0, withName);
      Bytes out;
      int32_t size = 0;
      EXPECT_EQ(Decompress(m, static_cast<int32_t>(in.size()), &out, &size), 0) << level << " name " << withName;
      EXPECT_EQ(size, static_cast<int32_t>(in.size()));
      EXPECT_EQ(out, in);
      fs::remove(dir_ / "payload.bin.gz");
    }
  }
}
#endif

// Inserts the optional header fields named by flags into one of our members.
Bytes WithHeaderFields(const Bytes& m, uint8_t flags) {
  // The fields must follow the fixed header in the order the format sets: extra, name, comment,
  // header CRC. With flags 0x1E they add 7 + 5 + 10 + 2 = 24 bytes, so the deflate data starts at
  // offset 34.
  Bytes r(m.begin(), m.begin() + 10);
  r[3] = flags;
  if (flags & 0x04) r.insert(r.end(), {5, 0, 'e', 'x', 't', 'r', 'a'});
  if (flags & 0x08) r.insert(r.end(), {'n', 'a', 'm', 'e', 0});
  if (flags & 0x10) r.insert(r.end(), {'a', ' ', 'c', 'o', 'm', 'm', 'e', 'n', 't', 0});
  // These two bytes are not computed from the header, so decoding succeeds only if the header CRC
  // is skipped and not checked.
  if (flags & 0x02) r.insert(r.end(), {0x12, 0x34});
  r.insert(r.end(), m.begin() + 10, m.end());
  return r;
}

TEST(GzipDecompress, SkipsOptionalHeaderFields) {
  const Bytes in = testdata::Text(5000);
  const Bytes m = Compress(in);
  // Each field alone, then all four together (0x1E). 0xE0 sets just the three high bits, for which
  // no field is inserted, and they must not matter.
  for (uint8_t flags : {0x02, 0x04, 0x08, 0x10, 0x1E, 0xE0}) {
    Bytes out;
    EXPECT_EQ(Decompress(WithHeaderFields(m, flags), 5000, &out), 0) << int(flags);
    EXPECT_EQ(out, in);
  }
}

TEST(GzipDecompress, RejectsMalformedHeaders) {
  const Bytes m = Compress(testdata::Text(5000));
  Bytes badMagic = m;
  badMagic[1] = 0x8C;
  Bytes nameRunsOn(m.begin(), m.begin() + 10);  // name without its zero byte
  nameRunsOn[3] = 0x08;
  nameRunsOn.insert(nameRunsOn.end(), 40, 'n');
  Bytes extraTooLong(m.begin(), m.begin() + 10);
  extraTooLong[3] = 0x04;
  // The field claims 65535 bytes but only ten follow. The whole is 22 bytes long, so it is not
  // simply too short to be a member.
  extraTooLong.insert(extraTooLong.end(), {0xFF, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  Bytes noDeflateByte = m;  // header and trailer only
  noDeflateByte.erase(noDeflateByte.begin() + 10, noDeflateByte.end() - 8);
  const Bytes cases[] = {
      {}, Bytes(m.begin(), m.begin() + 10), badMagic, nameRunsOn, extraTooLong, noDeflateByte, Bytes(11, 0x1F),
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    int32_t size = 0;
    EXPECT_EQ(Decompress(cases[i], 5000, nullptr, &size), -1) << "case " << i;
    EXPECT_EQ(size, 5000) << "case " << i;
  }
  // The member is intact here, so the capacity alone causes the refusal.
  EXPECT_EQ(Decompress(m, 0), -1);
  EXPECT_EQ(Decompress(m, -1), -1);
}

// A capacity below ISIZE fails before anything is written.
TEST(GzipDecompress, CapacityOneBelowIsizeIsRefused) {
  const Bytes in = testdata::Text(4096);
  const Bytes m = Compress(in);
  // The buffer has the full 4096 bytes though only 4095 are announced, so a stray write would show
  // up in the fill pattern.
  Bytes out(4096, 0xEE);
  int32_t size = 4095;
  EXPECT_EQ(GzipDecompress(m.data(), static_cast<int32_t>(m.size()), out.data(), size), -1);
  EXPECT_EQ(out, Bytes(4096, 0xEE));
  size = 4096;
  EXPECT_EQ(GzipDecompress(m.data(), static_cast<int32_t>(m.size()), out.data(), size), 0);
  EXPECT_EQ(size, 4096);
}

TEST(GzipDecompress, RejectsDamagedMembers) {
  const Bytes in = testdata::Text(60000);
  const Bytes m = Compress(in);
  // Index of the first trailer byte: four CRC bytes start here, then the four ISIZE bytes.
  const size_t deflateEnd = m.size() - 8;
  std::vector<std::pair<std::string, Bytes>> cases;
  for (size_t pos : {size_t{10}, size_t{11}, m.size() / 2, deflateEnd - 2, deflateEnd - 1}) {
    Bytes d = m;
    d[pos] ^= 0x10;
    cases.emplace_back("deflate byte " + std::to_string(pos), d);
  }
  for (size_t pos = deflateEnd; pos < deflateEnd + 4; ++pos) {
    Bytes d = m;
    d[pos] ^= 0x01;
    cases.emplace_back("crc byte " + std::to_string(pos - deflateEnd), d);
  }
  // Cutting nine bytes takes the trailer and the last deflate byte; cutting one shifts what stands
  // in the last eight bytes.
  for (size_t keep : {size_t{11}, size_t{200}, m.size() / 2, m.size() - 9, m.size() - 1}) {
    cases.emplace_back("truncated to " + std::to_string(keep), Bytes(m.begin(), m.begin() + keep));
  }
  {
    Bytes d = m;  // a byte between the end of the deflate stream and the trailer
    d.insert(d.begin() + deflateEnd, 0x00);
    cases.emplace_back("byte after the stream", d);
  }
  {
    Bytes d = m;  // ISIZE that does not describe the data, capacity to spare
    // 60000 is 0xEA60, so the flip makes it 60001. That still fits the capacity of 70000, which
    // leaves the mismatch as the only reason to fail.
    d[m.size() - 4] ^= 0x01;
    cases.emplace_back("isize one off", d);
  }
  for (const auto& [name, member] : cases) EXPECT_EQ(Decompress(member, 70000), -1) << name;
  // The undamaged member passes with the same capacity, so the failures above come from the
  // damage.
  EXPECT_EQ(Decompress(m, 70000), 0);
}

}  // namespace
}  // namespace veltroy
