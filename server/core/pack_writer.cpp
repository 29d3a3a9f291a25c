/*
 * Writes an encoded release into one file, payloads first, then an index and last the header, and
 * computes the digest that tells whether such a file is still current. WritePack creates a locked
 * temporary file beside the target and hands it to WriteInto, where EncodeFiles calls back from
 * several threads and a CAppender gives each payload its own byte range. The descriptors collected
 * on the way become the index once those threads have finished. The rename over the target comes
 * only after the header is written and synced.
 */
#include "pack_writer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <vector>

#include "msg/wire.h"
#include "pack_format.h"
#include "release_build.h"
#include "stream_encode.h"

namespace veltroy::server {
namespace {

using namespace veltroy::wire;

using pack::Crc;
using pack::PutU64;
using pack::WriteAt;

// Where one payload lies and how its bytes are stored. nOffset counts from the start of the file,
// header included.
struct Desc {
  uint64_t nOffset = 0;
  uint32_t nSize = 0, nBodyLength = 0, nCrc = 0;
  uint8_t nCompression = 0, nCipher = 0;
};

void PutDesc(std::vector<uint8_t>& out, const Desc& d) {
  // Zeroed first, so bytes of the descriptor that no field covers are written as zero rather than
  // as stack contents.
  uint8_t b[pack::kDescSize] = {};
  PutU64(b + pack::kDescOffsetOff, d.nOffset);
  PutU32(b + pack::kDescSizeOff, d.nSize);
  PutU32(b + pack::kDescBodyLengthOff, d.nBodyLength);
  b[pack::kDescCompressionOff] = d.nCompression;
  b[pack::kDescCipherOff] = d.nCipher;
  PutU32(b + pack::kDescCrcOff, d.nCrc);
  out.insert(out.end(), b, b + sizeof b);
}

// Appends payloads to the pack; safe to call from several threads.
class CAppender {
 public:
  CAppender(int fd, const std::string& strPath) : m_fd(fd), m_strPath(strPath) {}
  bool Append(const EncodedReply& reply, Desc& d, std::string& strError) {
    d.nSize = static_cast<uint32_t>(reply.Size());
    d.nBodyLength = reply.nBodyLength;
    d.nCompression = reply.nCompression;
    d.nCipher = reply.nCipher;
    // The checksum covers the bytes as stored, after compression and enciphering, so it can be
    // checked without the key.
    d.nCrc = Crc(reply.Data(), reply.Size());
    {
      // The lock covers only the reservation; the write runs outside it, so threads fill their
      // separate ranges at the same time. After a first payload of 100 bytes the next one starts
      // at kHeaderSize + 100, whichever write ends first.
      std::lock_guard<std::mutex> lock(m_mutex);
      d.nOffset = m_nNext;
      m_nNext += reply.Size();
    }
    if (!WriteAt(m_fd, reply.Data(), reply.Size(), d.nOffset)) {
      strError = m_strPath + ": cannot write (" + std::strerror(errno ? errno : EIO) + ")";
      return false;
    }
    return true;
  }
  // n bytes of the payload area, for a payload written by the caller.
  uint64_t Reserve(uint64_t n) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const uint64_t nOff = m_nNext;
    m_nNext += n;
    return nOff;
  }
  // Reads the counter without the lock, so call it only when no other thread appends or reserves.
  uint64_t End() const { return m_nNext; }

 private:
  int m_fd;
  // A reference, not a copy: the path string must outlive the appender.
  const std::string& m_strPath;
  std::mutex m_mutex;
  // Starts behind the header, whose bytes can only be filled in once the index is known.
  uint64_t m_nNext = pack::kHeaderSize;
};

// What the index needs to know of a file, kept after the payload itself has been released.
struct FileEntry {
  uint32_t nId1 = 0, nId2 = 0, nContentSize = 0;
  uint8_t nMethod = 0;
  std::string strLabel;
  Desc desc;

  void Take(const ServedFile& served) {
    nId1 = served.nId1;
    nId2 = served.nId2;
    nContentSize = served.nContentSize;
    nMethod = served.nMethod;
    // The index stores the label's length in 16 bits, so a longer label is cut to 65535 bytes
    // here.
    strLabel = served.strLabel.substr(0, 0xFFFF);
  }
};

bool WriteInto(int fd, const std::string& strTmp, const ReleaseSpec& spec, const ReleaseOptions& opts,
               const std::array<uint8_t, 32>& sourceDigest, std::string& strError) {
  CAppender out(fd, strTmp);
  // One slot per file, sized before the threads start. They finish in any order, but each touches
  // only entries[i], so no lock is needed and the index comes out in list order.
  std::vector<FileEntry> entries(spec.files.size());
  std::vector<uint8_t> records;
  const FileSink sink = [&](size_t i, EncodedFile&& file, std::string& strErr) {
    FileEntry& e = entries[i];
    e.Take(file.served);
    return out.Append(file.served.reply, e.desc, strErr);  // the payload is freed on return
  };
  // A large file goes from its source into the pack as a stream.
  const std::filesystem::path tmpPath(strTmp);
  // A bare file name has an empty parent path, which becomes "."; "/srv/a.pack.tmp-x" gives
  // "/srv".
  const std::string strTmpDir = tmpPath.has_parent_path() ? tmpPath.parent_path().string() : ".";
  const LargeFileSink large = [&](size_t i, const FileSpec& fs, EncodedFile& file, std::string& strErr) {
    StreamedPayload payload;
    // Streamed payloads draw on the same offset counter as appended ones, so the two kinds cannot
    // overlap when written at once.
    const ReserveFn reserve = [&](uint64_t n) { return out.Reserve(n); };
    if (!StreamFileReply(fs, opts, fd, strTmpDir, reserve, file, payload, strErr)) return false;
    FileEntry& e = entries[i];
    e.Take(file.served);
    e.desc.nOffset = payload.nOffset;
    e.desc.nSize = payload.nSize;
    // A streamed body gets no compression by the envelope, so both lengths agree and nCompression
    // keeps its zero.
    e.desc.nBodyLength = payload.nSize;
    e.desc.nCipher = opts.bCipher ? 1 : 0;
    e.desc.nCrc = payload.nCrc;
    return true;
  };
  // All encoding threads are joined when this returns, so from here on one thread owns out and
  // entries. The records now carry the digests and sizes that the list reply needs.
  if (!EncodeFiles(spec, opts, sink, records, strError, &large)) return false;
  EncodedReply list;
  std::vector<std::pair<uint32_t, EncodedReply>> errors;
  if (!EncodeFixedReplies(spec, records, opts, list, errors, strError)) return false;

  // Index layout: the list's descriptor, the number of error replies, a code and a descriptor for
  // each of them, then the files. The files' number is not here but in the header.
  std::vector<uint8_t> index;
  Desc d;
  if (!out.Append(list, d, strError)) return false;
  PutDesc(index, d);
  uint8_t n4[4];
  PutU32(n4, static_cast<uint32_t>(errors.size()));
  index.insert(index.end(), n4, n4 + 4);
  for (const auto& [nCode, reply] : errors) {
    if (!out.Append(reply, d, strError)) return false;
    PutU32(n4, nCode);
    index.insert(index.end(), n4, n4 + 4);
    PutDesc(index, d);
  }
  for (const FileEntry& e : entries) {
    // Fixed head of a file's entry: ids at 0 and 4, method at 8, a zero at 9, label length at 10,
    // content size at 12. The descriptor and the label follow, so a 12-byte label makes an entry
    // of 16 + kDescSize + 12 bytes.
    uint8_t b[16] = {};
    PutU32(b, e.nId1);
    PutU32(b + 4, e.nId2);
    b[8] = e.nMethod;
    PutU16(b + 10, static_cast<uint16_t>(e.strLabel.size()));
    PutU32(b + 12, e.nContentSize);
    index.insert(index.end(), b, b + sizeof b);
    PutDesc(index, e.desc);
    index.insert(index.end(), e.strLabel.begin(), e.strLabel.end());
  }

  const uint64_t nIndexOff = out.End();
  if (!WriteAt(fd, index.data(), index.size(), nIndexOff)) {
    strError = strTmp + ": cannot write (" + std::strerror(errno ? errno : EIO) + ")";
    return false;
  }
  uint8_t h[pack::kHeaderSize] = {};
  std::memcpy(h + pack::kMagicOff, pack::kMagic, sizeof pack::kMagic);
  PutU32(h + pack::kVersionOff, pack::kVersion);
  PutU32(h + pack::kHeaderSizeOff, static_cast<uint32_t>(pack::kHeaderSize));
  PutU16(h + pack::kFrameSizeOff, opts.nFrameSize);
  h[pack::kFlagsOff] = opts.bCipher ? pack::kFlagEnciphered : 0;
  PutU32(h + pack::kFileCountOff, static_cast<uint32_t>(entries.size()));
  PutU64(h + pack::kIndexOffsetOff, nIndexOff);
  PutU64(h + pack::kIndexLengthOff, index.size());
  // The index is the last thing in the file, so its end is the pack's length: an index of 300
  // bytes at 5000 gives 5300. A shorter file on disk is then recognisable as truncated.
  PutU64(h + pack::kPackLengthOff, nIndexOff + index.size());
  if (opts.bCipher) {
    const auto check = pack::KeyCheck(ReleaseCipher(opts));
    std::memcpy(h + pack::kKeyCheckOff, check.data(), check.size());
  }
  std::memcpy(h + pack::kSourceDigestOff, sourceDigest.data(), sourceDigest.size());
  // The index checksum must be in place before the header's, which covers every header byte in
  // front of its own field.
  PutU32(h + pack::kIndexCrcOff, Crc(index.data(), index.size()));
  PutU32(h + pack::kHeaderCrcOff, Crc(h, pack::kHeaderCrcOff));
  // The header is written after everything it describes, and the sync comes before the caller's
  // rename. Without the sync, a crash could leave the final name on a file whose data never
  // reached the disk.
  if (!WriteAt(fd, h, sizeof h, 0) || ::fsync(fd) != 0) {
    strError = strTmp + ": cannot write (" + std::strerror(errno ? errno : EIO) + ")";
    return false;
  }
  return true;
}

// Feeds values to a SHA-256 with their lengths, so that fields cannot run
// into each other.
struct CDigest {
  crypto_hash_sha256_state st;
  CDigest() { crypto_hash_sha256_init(&st); }
  void Bytes(const void* p, size_t n) {
    // The length goes in first: "ab" then "c" feeds 2, ab, 1, c, while "a" then "bc" feeds 1, a,
    // 2, bc.
    U64(n);
    crypto_hash_sha256_update(&st, static_cast<const uint8_t*>(p), n);
  }
  void U64(uint64_t v) {
    uint8_t b[8];
    PutU64(b, v);
    crypto_hash_sha256_update(&st, b, sizeof b);
  }
  void Text(const std::string& s) { Bytes(s.data(), s.size()); }
};

// Removes the temporary files of writers of strPath that were killed: a
// writer holds a lock on its file until it is renamed or removed, so a file
// nobody holds, and that has not been touched for a while (a new writer
// takes its lock just after creating it), is left over.
void RemoveStaleTemporaries(const std::string& strPath) {
  const std::filesystem::path path(strPath);
  const std::string strPrefix = path.filename().string() + ".tmp-";
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::error_code ec;
  // The error_code forms do not throw; a directory that cannot be listed just ends the loop, since
  // this cleanup is optional.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string strName = it->path().filename().string();
    // mkstemp fills in six characters, so the length must match exactly. For "a.pack" the prefix
    // has 11 characters and a match has 17.
    if (strName.size() != strPrefix.size() + 6 || strName.compare(0, strPrefix.size(), strPrefix) != 0) continue;
    // O_NOFOLLOW refuses a symbolic link and O_NONBLOCK keeps the open from hanging on a FIFO,
    // which the S_ISREG test then rejects.
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st {};
    // LOCK_NB makes the lock fail at once while a living writer holds it, so the loop never waits
    // for another run.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::time(nullptr) - st.st_mtime > 60 &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0)
      ::unlink(it->path().c_str());
    ::close(fd);
  }
}

}  // namespace

// The order of the fields and the counts before the lists are part of the result: changing either
// gives every release a new digest, and cached packs are then encoded again.
std::array<uint8_t, 32> ReleaseSourceDigest(const ReleaseSpec& spec, const ReleaseOptions& opts) {
  CDigest d;
  d.Text("veltroy release source 1");
  d.U64(static_cast<uint64_t>(opts.method));
  d.U64(opts.nFrameSize);
  d.U64(opts.bCipher);
  // Fed even when bCipher is off, in the form of the check and not the key itself.
  const auto check = pack::KeyCheck(ReleaseCipher(opts));
  d.Bytes(check.data(), check.size());
  if (opts.bChunks) {
    d.Text("chunks");
    d.U64(opts.chunkParams.nMin);
    d.U64(opts.chunkParams.nAvg);
    d.U64(opts.chunkParams.nMax);
  }
  // A signed list is another list: its key, serial and expiry belong to the
  // source (a restart of a signed release encodes again, with a fresh expiry).
  if (opts.pSigningKey) {
    const auto id = opts.pSigningKey->Id();
    d.Text("signed");
    d.Bytes(id.data(), id.size());
    d.U64(opts.nReleaseSerial);
    d.U64(opts.nExpiry);
    d.U64(opts.certificate.size());
    d.Bytes(opts.certificate.data(), opts.certificate.size());
  }
  d.U64(spec.groups.size());
  for (uint32_t g : spec.groups) d.U64(g);
  d.U64(spec.products.size());
  for (const auto& p : spec.products) {
    d.U64(p.nGroupId);
    d.U64(p.nProductId);
  }
  d.U64(spec.dirs.size());
  for (const auto& dir : spec.dirs) {
    d.U64(dir.nGroupId);
    d.Text(dir.strDir);
  }
  d.U64(spec.extras.size());
  for (const auto& e : spec.extras) d.Bytes(e.data(), e.size());
  d.U64(spec.files.size());
  for (const FileSpec& f : spec.files) {
    d.Text(f.strSource);
    d.Text(f.strDir);
    d.Text(f.strName);
    d.U64(f.nProductId);
    d.U64(f.nFlags);
    // Shifted by one so that an absent value (0) differs from a given zero (1). The 64-bit 1ull
    // keeps 0xFFFFFFFF from wrapping back to 0.
    d.U64(f.listValue ? 1ull + *f.listValue : 0);
    d.U64(f.fileId1 ? 1ull + *f.fileId1 : 0);
    d.U64(f.fileId2 ? 1ull + *f.fileId2 : 0);
    if (f.listBytes)
      d.Bytes(f.listBytes->data(), f.listBytes->size());
    else
      d.Bytes(nullptr, 0);
    // A source that cannot be examined adds nothing and raises no error here. The change time
    // catches an edit that put the old modification time back; inode and device catch a file
    // replaced by another.
    struct stat st {};
    if (::stat(f.strSource.c_str(), &st) == 0) {
      d.U64(static_cast<uint64_t>(st.st_size));
      d.U64(static_cast<uint64_t>(st.st_mtim.tv_sec));
      d.U64(static_cast<uint64_t>(st.st_mtim.tv_nsec));
      d.U64(static_cast<uint64_t>(st.st_ctim.tv_sec));
      d.U64(static_cast<uint64_t>(st.st_ctim.tv_nsec));
      d.U64(static_cast<uint64_t>(st.st_ino));
      d.U64(static_cast<uint64_t>(st.st_dev));
    }
  }
  std::array<uint8_t, 32> out{};
  crypto_hash_sha256_final(&d.st, out.data());
  return out;
}

bool WritePack(const ReleaseSpec& spec, const ReleaseOptions& opts, const std::string& strPath,
               const std::array<uint8_t, 32>& sourceDigest, std::string& strError) {
  // Checked before anything is created on disk: a frame must hold at least its own header and the
  // message header.
  if (opts.nFrameSize < kFrameHeaderSize + kMsgHeaderSize) {
    strError = "frame size " + std::to_string(opts.nFrameSize) + " is too small (at least 28)";
    return false;
  }
  RemoveStaleTemporaries(strPath);
  std::string strTmp = strPath + ".tmp-XXXXXX";
  // mkstemp replaces the X's in strTmp itself, so the string names the real file from here on. It
  // creates the file for its owner alone, hence the wider mode set below. Being in the target's
  // directory keeps the rename within one file system.
  const int fd = ::mkstemp(strTmp.data());
  if (fd < 0) {
    strError = strPath + ": cannot create a file beside it (" + std::strerror(errno) + ")";
    return false;
  }
  ::flock(fd, LOCK_EX);  // ours until renamed or removed (released when the fd closes)
  ::fchmod(fd, 0644);
  bool bOk = WriteInto(fd, strTmp, spec, opts, sourceDigest, strError);
  ::close(fd);
  if (bOk && ::rename(strTmp.c_str(), strPath.c_str()) != 0) {
    strError = strPath + ": cannot rename the finished pack into place (" + std::strerror(errno) + ")";
    bOk = false;
  }
  // Covers a failed rename as well as a failed write; in both cases strPath still holds what it
  // held before.
  if (!bOk) ::unlink(strTmp.c_str());
  return bOk;
}

}  // namespace veltroy::server
