// Packs: written once, served from the file by any number of servers,
// refused when damaged; reload on SIGHUP; the quick form's cache; the file
// records' digests; descriptor exhaustion.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "app/build_config.h"
#include "core/pack_format.h"
#include "core/pack_reader.h"
#include "core/pack_writer.h"
#include "core/scan.h"
#include "msg/wire.h"
#include "platform/codepage.h"
#include "support/loop_wait.h"
#include "support_server.h"

namespace veltroy::test {
namespace {

using namespace veltroy::wire;
namespace fs = std::filesystem;

// Checks packs from both ends: PackCommand or WritePack makes one from a release's tree, and a
// server process or CPackReader opens it. FetchAll downloads the files of a server's list over a
// raw connection and returns a map that can be compared directly with the release's own files or
// with another server's. Each test has a temporary directory of its own for tree, packs and logs.
// A pack must be complete before a server starts on it, and a live one is replaced by renaming a
// finished file over it.
const std::array<uint8_t, 16> kKey = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

// A file that cannot be opened reads as an empty string, so a search in it fails at the caller.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void WriteAll(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// Writes the pack of rel's tree with the pack command; false on failure.
bool PackCommand(const Release& rel, const fs::path& out, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"pack",    "--group",  "13",    "--product", "5356",
                                   "--files", rel.Tree(), "--out", out.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  ServerProcess p;
  p.Start(args, rel.dir.Path() / "pack.log");  // prints no "listening" line
  // When out is left from an earlier round its existence proves nothing, and the exit status
  // decides.
  return p.WaitExit() == 0 && fs::exists(out);
}

// Every file of the list, fetched and decoded: label (UTF-8) -> content.
// Also checks each record's digest against the content.
std::map<std::string, std::string> FetchAll(uint16_t nPort, const std::array<uint8_t, 16>* pKey = nullptr) {
  // A failure to open or to read the list returns an empty map, which the caller's comparison then
  // reports. pKey may stay null when the server sends in the clear.
  std::map<std::string, std::string> got;
  RawClient cli(nPort);
  if (!cli.Open()) return got;
  cli.SendList(0x10001);
  Message list;
  if (!cli.ReadMessage(list, pKey)) return got;
  std::array<uint32_t, 5> counts{};
  std::vector<FileRecordView> files;
  EXPECT_TRUE(ParseList(list.body, counts, files));
  // Offset of the first file record: the group and product records come between it and the list's
  // header. It is needed because the digest is read from the raw bytes and not from the parsed
  // view.
  const size_t nFirst = kListHeaderSize + counts[0] * kGroupRecordSize + counts[1] * kProductRecordSize;
  uint32_t nId = 0x10002;
  for (size_t i = 0; i < files.size(); ++i) {
    cli.SendFile(nId, files[i].nId1, files[i].nId2);
    Message m;
    // EXPECT and not ASSERT, since a fatal assertion needs a function that returns void.
    EXPECT_TRUE(cli.ReadMessage(m, pKey));
    EXPECT_EQ(m.nMsgId, nId++);
    std::string strContent;
    uint8_t nMethod = 0;
    EXPECT_TRUE(DecodeFileReply(m.body, strContent, nMethod));
    // The digest lies in the record's tail: 8 bytes of marker at 559, the last being the literal's
    // zero byte, 32 bytes of digest at 567 (559 + 8), and zeros from 599 (567 + 32) to the
    // record's end.
    const uint8_t* r = list.body.data() + nFirst + i * kFileRecordSize;
    EXPECT_EQ(0, std::memcmp(r + 559, "VLTSHA2\0", 8)) << files[i].strName;
    uint8_t digest[32];
    // Hashed after decoding, so the digest must not depend on the method the file travelled by.
    crypto_hash_sha256(digest, reinterpret_cast<const uint8_t*>(strContent.data()), strContent.size());
    EXPECT_EQ(0, std::memcmp(r + 567, digest, 32)) << files[i].strName;
    EXPECT_TRUE(std::all_of(r + 599, r + kFileRecordSize, [](uint8_t b) { return b == 0; }));
    std::string strLabel;
    GbkToUtf8(files[i].strDir + files[i].strName, strLabel);
    got[strLabel] = strContent;
  }
  return got;
}

// Compares the pack's server with the tree's server and then with the source files, since the two
// servers could be wrong in the same way.
TEST(ServerPack, PackIsServedFromTheFileLikeTheTreeWithDigests) {
  Release rel;
  rel.Add("big.bin", "$ROOT$\\big.bin", Random(3'000'000, 5));  // many frames from the file
  for (const bool bCipher : {false, true}) {
    SCOPED_TRACE(bCipher ? "cipher" : "clear");
    std::vector<std::string> extra = {"--frame-size", "4096"};
    if (bCipher) extra.push_back("--cipher");
    const fs::path pack = rel.dir.Path() / "release.pack";
    ASSERT_TRUE(PackCommand(rel, pack, extra)) << ReadAll(rel.dir.Path() / "pack.log");
    EXPECT_NE(ReadAll(rel.dir.Path() / "pack.log").find("encoding: 5/5 files, 100%"), std::string::npos);

    ServerProcess fromPack, fromTree;
    // The pack's server gets no cipher option: whether replies are enciphered must come from the
    // pack itself.
    ASSERT_TRUE(fromPack.Start({"--listen", "127.0.0.1:0", "--pack", pack.string()}, rel.Log())) << fromPack.Log();
    ASSERT_TRUE(fromTree.Start(QuickArgs(rel, extra), rel.dir.Path() / "tree.log"));
    const auto& key = GetBuildConstants().cipherKey;
    const auto viaPack = FetchAll(fromPack.Port(), bCipher ? &key : nullptr);
    // EXPECT_EQ would print megabytes of content on a mismatch.
    EXPECT_TRUE(viaPack == FetchAll(fromTree.Port(), bCipher ? &key : nullptr));
    EXPECT_TRUE(viaPack == rel.files);
    EXPECT_EQ(fromPack.Stop(), 0);
    EXPECT_EQ(fromTree.Stop(), 0);
  }
}

// A killed writer's temporary file is removed by the next writer of the
// same pack; a live writer's (locked), a fresh one and other names stay.
TEST(ServerPack, TemporariesOfKilledWritersAreRemovedByTheNextOne) {
  Release rel;
  server::ReleaseSpec spec;
  std::vector<std::string> warnings;
  std::string strError;
  ASSERT_TRUE(server::ScanTree(rel.Tree(), 13, 5356, spec, warnings, strError)) << strError;
  const fs::path pack = rel.dir.Path() / "cache.pack";
  struct Case {
    const char* pszName;
    bool bOld, bLocked, bKept;
  };
  const Case cases[] = {
      {"cache.pack.tmp-Ab3dEf", true, false, false},  // killed long ago
      {"cache.pack.tmp-Live01", true, true, true},    // a writer still at work
      {"cache.pack.tmp-New001", false, false, true},  // just created
      {"cache.pack.tmp-toolong", true, false, true},  // not a name we make
      {"other.pack.tmp-Ab3dEf", true, false, true},   // another pack's
  };
  std::vector<int> locks;
  for (const Case& c : cases) {
    const fs::path p = rel.dir.Path() / c.pszName;
    std::ofstream(p) << "partial";
    if (c.bOld) fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::minutes(5));
    if (c.bLocked) {
      const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(0, ::flock(fd, LOCK_EX));
      locks.push_back(fd);
    }
  }
  ASSERT_TRUE(server::WritePack(spec, server::ReleaseOptions{}, pack.string(), {}, strError)) << strError;
  for (const Case& c : cases) EXPECT_EQ(c.bKept, fs::exists(rel.dir.Path() / c.pszName)) << c.pszName;
  for (int fd : locks) ::close(fd);
  EXPECT_TRUE(fs::exists(pack));
}

// A damaged pack is refused with the file and the reason; never served.
TEST(ServerPack, DamagedOrForeignPacksAreRefused) {
  Release rel;
  server::ReleaseSpec spec;
  std::vector<std::string> warnings;
  std::string strError;
  ASSERT_TRUE(server::ScanTree(rel.Tree(), 13, 5356, spec, warnings, strError)) << strError;
  const fs::path good = rel.dir.Path() / "good.pack";
  server::ReleaseOptions opts;
  opts.bCipher = true;
  opts.cipherKey = kKey;
  ASSERT_TRUE(server::WritePack(spec, opts, good.string(), {}, strError)) << strError;
  ASSERT_TRUE(server::CPackReader::Open(good.string(), server::ReleaseCipher(opts), 2, strError)) << strError;
  const std::string strGood = ReadAll(good);

  auto withHeaderCrc = [](std::string s) {
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(server::pack::kHeaderCrcOff)));
    PutU32(reinterpret_cast<uint8_t*>(s.data()) + server::pack::kHeaderCrcOff, crc);
    return s;
  };
  std::string strVersion = strGood;
  PutU32(reinterpret_cast<uint8_t*>(strVersion.data()) + server::pack::kVersionOff, 7);
  std::string strHeader = strGood, strIndex = strGood, strData = strGood;
  strHeader[20] ^= 1;
  strIndex[strIndex.size() - 3] ^= 1;
  strData[server::pack::kHeaderSize + 100] ^= 1;
  // The list's descriptor says a body far longer than its stored bytes can
  // decode to (the index's and the header's checksums made to match): it is
  // refused before anything is allocated for it.
  std::string strLongList = strGood;
  {
    auto* p = reinterpret_cast<uint8_t*>(strLongList.data());
    const uint64_t nIndexOff = server::pack::GetU64(p + server::pack::kIndexOffsetOff);
    PutU32(p + nIndexOff + server::pack::kDescBodyLengthOff, 0x7FFF0000u);
    PutU32(p + server::pack::kIndexCrcOff,
           server::pack::Crc(p + nIndexOff, strLongList.size() - static_cast<size_t>(nIndexOff)));
    strLongList = withHeaderCrc(strLongList);
  }
  std::array<uint8_t, 16> otherKey = kKey;
  otherKey[0] ^= 1;
  const struct {
    const char* pszWhat;
    std::string strBytes;
    std::array<uint8_t, 16> key;
    const char* pszReason;
  } cases[] = {
      {"empty", "", kKey, "empty"},
      {"cut in the header", strGood.substr(0, 50), kKey, "truncated"},
      {"cut at the end", strGood.substr(0, strGood.size() - 1), kKey, "truncated"},
      {"foreign", "[[group]]\ngroupId = 13\n" + std::string(200, ' '), kKey, "not a veltroy-server pack"},
      {"header byte changed", strHeader, kKey, "header's checksum"},
      {"newer format", withHeaderCrc(strVersion), kKey, "format version 7"},
      {"index byte changed", strIndex, kKey, "index's checksum"},
      {"data byte changed", strData, kKey, "does not match its checksum"},
      {"a list longer than its bytes", strLongList, kKey, "does not decode"},
      {"another key", strGood, otherKey, "another cipher key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszWhat);
    const fs::path bad = rel.dir.Path() / "bad.pack";
    WriteAll(bad, c.strBytes);
    server::ReleaseOptions keyed;
    keyed.cipherKey = c.key;
    EXPECT_FALSE(server::CPackReader::Open(bad.string(), server::ReleaseCipher(keyed), 2, strError));
    EXPECT_NE(strError.find(bad.string() + ": "), std::string::npos) << strError;
    EXPECT_NE(strError.find(c.pszReason), std::string::npos) << strError;
  }
  // The server refuses it at start, before it listens.
  const fs::path bad = rel.dir.Path() / "bad.pack";
  WriteAll(bad, strData);
  ServerProcess srv;
  EXPECT_FALSE(
      srv.Start({"--listen", "127.0.0.1:0", "--pack", bad.string(), "--cipher-key", "09080706050403020100010203040506"},
                rel.Log()));
  EXPECT_EQ(srv.WaitExit(), 1);
  EXPECT_NE(srv.Log().find(bad.string() + ": corrupt"), std::string::npos) << srv.Log();
}

// SIGHUP switches to the pack now at the path; a transfer under way ends
// with the release it started with.
TEST(ServerPack, ReloadSwitchesPacksWithoutDroppingATransfer) {
  Release rel;
  // Kept apart because the later Add puts the new content in rel.files under the same label.
  const std::string strOld = Random(6'000'000, 21);
  rel.Add("big.bin", "$ROOT$\\big.bin", strOld);
  const fs::path pack = rel.dir.Path() / "live.pack", next = rel.dir.Path() / "next.pack";
  ASSERT_TRUE(PackCommand(rel, pack, {"--method", "stored", "--frame-size", "4096"}));
  ServerProcess srv;
  ASSERT_TRUE(srv.Start({"--listen", "127.0.0.1:0", "--pack", pack.string()}, rel.Log()));

  RawClient busy(srv.Port());
  ASSERT_NE(busy.Open(), 0);
  std::array<uint32_t, 5> counts{};
  std::vector<FileRecordView> files;
  ASSERT_TRUE(busy.FetchList(0x10001, counts, files));
  const auto it = std::find_if(files.begin(), files.end(), [](const auto& f) { return f.strName == "big.bin"; });
  ASSERT_NE(it, files.end());
  busy.SendFile(0x10002, it->nId1, it->nId2);
  Frame first;
  ASSERT_TRUE(busy.ReadFrame(first));  // under way, most of it still to come

  // The next release: big.bin changed, one file more. Renamed over the live pack.
  rel.Add("big.bin", "$ROOT$\\big.bin", Random(6'000'000, 22));
  rel.Add("new.txt", "$ROOT$\\new.txt", "new in this release");
  ASSERT_TRUE(PackCommand(rel, next, {"--method", "stored", "--frame-size", "4096"}));
  // Renaming gives the path another file while the old one lives on for a process that has it
  // open. Writing into the live pack would change bytes the running transfer may still need.
  fs::rename(next, pack);
  srv.Signal(SIGHUP);
  // The signal is handled at the server's own pace: without this wait a new connection could still
  // get the old release. Six files are the release's four, big.bin and new.txt.
  ASSERT_TRUE(srv.WaitForLog("reload: now serving 6 file(s)")) << srv.Log();

  EXPECT_TRUE(FetchAll(srv.Port()) == rel.files);  // a new connection gets the new release
  // Each frame starts with 10 bytes of header, which are dropped. The first frame is already read,
  // so the loop starts at 1.
  std::vector<uint8_t> enc(first.bytes.begin() + 10, first.bytes.end());
  for (uint16_t i = 1; i < first.nCount; ++i) {
    Frame f;
    ASSERT_TRUE(busy.ReadFrame(f)) << "frame " << i;
    enc.insert(enc.end(), f.bytes.begin() + 10, f.bytes.end());
  }
  // 43 bytes stand ahead of the content in a stored reply, which makes 6,000,043 in all. Old
  // content to the last byte shows that the transfer did not change releases midway.
  ASSERT_EQ(enc.size(), 18 + 25 + strOld.size());
  EXPECT_EQ(0, std::memcmp(enc.data() + 18 + 25, strOld.data(), strOld.size()));

  // A broken pack at the path is refused; the running release stays. (Packs
  // are replaced by renaming: the served file itself is never written.)
  WriteAll(next, "broken");
  fs::rename(next, pack);
  srv.Signal(SIGHUP);
  ASSERT_TRUE(srv.WaitForLog("still serving the previous release")) << srv.Log();
  EXPECT_TRUE(FetchAll(srv.Port()) == rel.files);
  EXPECT_EQ(srv.Stop(), 0);
}

// Three starts share one cache path. The first finds no cache and encodes, the second finds the
// files unchanged and encodes nothing, the third finds Game.exe changed and encodes the whole
// release again. Each server is stopped before the next one opens the cache.
TEST(ServerPack, QuickFormBindsFirstAndKeepsItsEncodingInTheCache) {
  Release rel;
  const fs::path cache = rel.dir.Path() / "cache.pack";
  {
    ServerProcess srv;
    ASSERT_TRUE(srv.Start(QuickArgs(rel, {"--cache", cache.string()}), rel.Log()));
    EXPECT_TRUE(FetchAll(srv.Port()) == rel.files);
    EXPECT_EQ(srv.Stop(), 0);
    EXPECT_NE(srv.Log().find("encoding: 4/4 files"), std::string::npos) << srv.Log();
  }
  {
    ServerProcess srv;
    ASSERT_TRUE(srv.Start(QuickArgs(rel, {"--cache", cache.string()}), rel.Log()));
    EXPECT_TRUE(FetchAll(srv.Port()) == rel.files);
    EXPECT_EQ(srv.Stop(), 0);
    EXPECT_NE(srv.Log().find("files unchanged, serving the cache"), std::string::npos) << srv.Log();
    EXPECT_EQ(srv.Log().find("encoding:"), std::string::npos) << srv.Log();
  }
  rel.Add("Game.exe", "$ROOT$\\Game.exe", Compressible(150001));
  {
    ServerProcess srv;
    ASSERT_TRUE(srv.Start(QuickArgs(rel, {"--cache", cache.string()}), rel.Log()));
    EXPECT_TRUE(FetchAll(srv.Port()) == rel.files);
    EXPECT_EQ(srv.Stop(), 0);
    EXPECT_NE(srv.Log().find("encoding: 4/4 files"), std::string::npos) << srv.Log();
  }
  // A port in use is said before anything is encoded.
  ServerProcess first, second;
  ASSERT_TRUE(first.Start(QuickArgs(rel), rel.Log()));
  ASSERT_TRUE(first.WaitForLog("bytes encoded"));
  const std::string strPort = "127.0.0.1:" + std::to_string(first.Port());
  std::vector<std::string> args = QuickArgs(rel);
  args[1] = strPort;
  EXPECT_FALSE(second.Start(args, rel.dir.Path() / "second.log"));
  EXPECT_EQ(second.WaitExit(), 1);
  EXPECT_NE(second.Log().find("cannot listen on " + strPort), std::string::npos) << second.Log();
  EXPECT_EQ(second.Log().find("encoding:"), std::string::npos) << second.Log();
  EXPECT_EQ(first.Stop(), 0);
}

// Counts occurrences rather than lines, and overlapping ones too, since each search starts one
// past the last hit: "aa" is found twice in "aaa".
size_t CountLines(const std::string& strLog, const std::string& strText) {
  size_t n = 0;
  for (size_t i = strLog.find(strText); i != std::string::npos; i = strLog.find(strText, i + 1)) ++n;
  return n;
}

// Out of descriptors: accepting pauses (logged at most once a second), the
// connections the server has are still served.
TEST(ServerPack, OutOfDescriptorsKeepsServingWhatItHas) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers' own checks open pipes; out of descriptors they report
  // errors that are not there.
  GTEST_SKIP() << "not under the sanitizers";
#endif
  Release rel;
  ServerProcess srv;
  // Set before Start, as the limit is for the process about to be started; the 300 connections
  // below cannot fit in 256 descriptors.
  srv.LimitDescriptors(256);
  ASSERT_TRUE(srv.Start(QuickArgs(rel), rel.Log()));
  RawClient install(srv.Port());
  ASSERT_NE(install.Open(), 0);
  std::array<uint32_t, 5> counts{};
  std::vector<FileRecordView> files;
  ASSERT_TRUE(install.FetchList(0x10001, counts, files));

  std::vector<testing::CFd> idle;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(srv.Port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < 300; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    idle.emplace_back(fd);
    // connect succeeds once the kernel has queued the connection, so it does not need the server
    // to accept.
    ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  }
  ASSERT_TRUE(srv.WaitForLog("accept failed: Too many open files; accepting paused briefly")) << srv.Log();
  // The install in progress goes on.
  uint32_t nId = 0x10002;
  for (const auto& f : files) {
    install.SendFile(nId, f.nId1, f.nId2);
    Message m;
    ASSERT_TRUE(install.ReadMessage(m));
    EXPECT_EQ(m.nMsgId, nId++);
  }
  // A second report comes a second or more after the first, not thousands.
  ASSERT_TRUE(srv.WaitForLog("more failure(s) since the last such line")) << srv.Log();
  EXPECT_LE(CountLines(srv.Log(), "accept failed"), 3u) << srv.Log();
  idle.clear();
  EXPECT_EQ(srv.Stop(), 0);
}

}  // namespace
}  // namespace veltroy::test
