#include "stream_encode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include "msg/cipher.h"
#include "msg/md5.h"
#include "msg/sha256.h"
#include "msg/wire.h"
#include "pack_format.h"

namespace veltroy::server {
namespace {

using namespace veltroy::wire;

constexpr size_t kPiece = 1u << 20;

std::string Errno() { return std::strerror(errno ? errno : EIO); }

// read(2) of up to n bytes, continued after EINTR; -1 on an error.
ssize_t ReadSome(int fd, uint8_t* p, size_t n) {
  for (;;) {
    const ssize_t k = ::read(fd, p, n);
    if (k >= 0 || errno != EINTR) return k;
  }
}

// An unnamed temporary file in strDir (a named one, removed at once, where
// the file system has no unnamed ones).
int TemporaryFile(const std::string& strDir) {
  int fd = ::open(strDir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string strTemplate = strDir + "/.veltroy-encode-XXXXXX";
  fd = ::mkstemp(strTemplate.data());
  if (fd >= 0) ::unlink(strTemplate.c_str());
  return fd;
}

// The payload written at an offset of the pack in order, enciphered on the
// way when asked (whole blocks as they fill; the tail in the clear), with
// its CRC-32.
class CPayloadWriter {
 public:
  CPayloadWriter(int fd, uint64_t nOffset, const ReleaseOptions& opts) : m_fd(fd), m_nAt(nOffset) {
    if (opts.bCipher) {
      const CipherKey cipher = ReleaseCipher(opts);
      m_pTables = cipher.pTables;
      m_cipher.emplace(cipher.key.data(), static_cast<int32_t>(cipher.key.size()), *m_pTables);
    }
    m_nCrc = crc32_z(0, nullptr, 0);
  }
  bool Write(const uint8_t* p, size_t n) {
    while (n > 0) {
      const size_t nTake = std::min(n, sizeof m_buf - m_nHeld);
      std::memcpy(m_buf + m_nHeld, p, nTake);
      m_nHeld += nTake;
      p += nTake;
      n -= nTake;
      if (m_nHeld == sizeof m_buf && !Flush(false)) return false;
    }
    return true;
  }
  bool Finish() { return Flush(true); }
  uint32_t Crc() const { return static_cast<uint32_t>(m_nCrc); }

 private:
  bool Flush(bool bEnd) {
    // Enciphered whole blocks only; a partial block waits for the next
    // bytes, or stays in the clear at the end.
    size_t n = m_nHeld;
    if (m_cipher) {
      if (!bEnd) n &= ~size_t{7};
      m_cipher->Blocks(m_buf, n & ~size_t{7});
    }
    m_nCrc = crc32_z(m_nCrc, m_buf, n);
    if (!pack::WriteAt(m_fd, m_buf, n, m_nAt)) return false;
    m_nAt += n;
    std::memmove(m_buf, m_buf + n, m_nHeld - n);
    m_nHeld -= n;
    return true;
  }

  int m_fd;
  uint64_t m_nAt;
  std::shared_ptr<const CCipherTables> m_pTables;
  std::optional<CEncipherStream> m_cipher;
  uLong m_nCrc;
  uint8_t m_buf[kPiece];
  size_t m_nHeld = 0;
};

// Deflate (zlib's wrapper, or gzip's with bGzip) over a stream, into fdOut.
class CDeflateToFile {
 public:
  CDeflateToFile(int fdOut, bool bGzip) : m_fd(fdOut) {
    m_bOk = deflateInit2(&m_zs, Z_BEST_COMPRESSION, Z_DEFLATED, bGzip ? 15 + 16 : 15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~CDeflateToFile() {
    if (m_bOk) deflateEnd(&m_zs);
  }
  bool Feed(const uint8_t* p, size_t n, bool bEnd) {
    if (!m_bOk) return false;
    m_zs.next_in = const_cast<Bytef*>(p);
    m_zs.avail_in = static_cast<uInt>(n);
    for (;;) {
      m_zs.next_out = m_out;
      m_zs.avail_out = sizeof m_out;
      const int rc = deflate(&m_zs, bEnd ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR) return false;
      const size_t nOut = sizeof m_out - m_zs.avail_out;
      if (nOut && !pack::WriteAt(m_fd, m_out, nOut, m_nWritten)) return false;
      m_nWritten += nOut;
      if (bEnd ? rc == Z_STREAM_END : m_zs.avail_in == 0 && m_zs.avail_out != 0) return true;
    }
  }
  uint64_t Written() const { return m_nWritten; }

 private:
  int m_fd;
  z_stream m_zs{};
  bool m_bOk = false;
  uint8_t m_out[kPiece];
  uint64_t m_nWritten = 0;
};

// Copies n bytes of fdIn from its start into the payload.
bool CopyInto(int fdIn, uint64_t n, CPayloadWriter& out, uint8_t* pBuf) {
  for (uint64_t nAt = 0; nAt < n;) {
    const size_t nWant = static_cast<size_t>(std::min<uint64_t>(kPiece, n - nAt));
    if (!pack::ReadAt(fdIn, pBuf, nWant, nAt) || !out.Write(pBuf, nWant)) return false;
    nAt += nWant;
  }
  return true;
}

}  // namespace

bool StreamFileReply(const FileSpec& fs, const ReleaseOptions& opts, int fdPack, const std::string& strTmpDir,
                     const ReserveFn& reserve, EncodedFile& file, StreamedPayload& out, std::string& strError) {
  auto fail = [&](const std::string& strWhat) {
    strError = fs.strSource + ": " + strWhat;
    return false;
  };
  CFd src(::open(fs.strSource.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (src.Fd() < 0 || ::fstat(src.Fd(), &st) != 0) return fail(Errno());
  const uint64_t nSize = static_cast<uint64_t>(st.st_size);
  if (nSize > std::numeric_limits<uint32_t>::max() - 64 * 1024)
    return fail("file too large (the protocol carries at most 4 GiB)");

  // The first pass: the digests, and the compressed data when the method
  // may compress.
  const bool bCompress = opts.method != EMethod::kStored;
  const bool bGzip = opts.method == EMethod::kGzip;
  CFd tmp(bCompress ? TemporaryFile(strTmpDir) : -1);
  if (bCompress && tmp.Fd() < 0) {
    strError = strTmpDir + ": cannot create a temporary file (" + Errno() + ")";
    return false;
  }
  auto pDeflate = bCompress ? std::make_unique<CDeflateToFile>(tmp.Fd(), bGzip) : nullptr;
  auto pBuf = std::make_unique<uint8_t[]>(kPiece);
  CMd5 md5;
  CSha256 sha;
  std::optional<CChunkIndexer> indexer;
  if (opts.bChunks) indexer.emplace(opts.chunkParams);
  uint64_t nRead = 0;
  for (;;) {
    const ssize_t k = ReadSome(src.Fd(), pBuf.get(), kPiece);
    if (k < 0) return fail("cannot read (" + Errno() + ")");
    nRead += static_cast<uint64_t>(k);
    // A file that grew while we read it would be served truncated.
    if (nRead > nSize) return fail("cannot read (" + std::string(std::strerror(EAGAIN)) + ")");
    md5.Update(pBuf.get(), static_cast<size_t>(k));
    sha.Update(pBuf.get(), static_cast<size_t>(k));
    if (indexer) indexer->Feed(pBuf.get(), static_cast<size_t>(k));
    if (pDeflate && !pDeflate->Feed(pBuf.get(), static_cast<size_t>(k), k == 0))
      return fail("cannot compress (" + Errno() + ")");
    if (k == 0) break;
  }
  if (nRead != nSize) return fail("the file changed while it was read");

  // The method: the compressed data where asked, or in the automatic choice
  // where it is smaller than the content (stored on a tie: its decoder is
  // the cheapest).
  uint8_t nMethod = kMethodStored;
  uint64_t nData = nSize;
  if (pDeflate && (opts.method != EMethod::kAuto || pDeflate->Written() < nSize)) {
    nMethod = bGzip ? kMethodGzip : kMethodZlib;
    nData = pDeflate->Written();
  }
  const uint64_t nBody = kFileReplyHeaderSize + nData;
  if (nBody > std::numeric_limits<uint32_t>::max() || !FitsFrames(nBody, opts.nFrameSize))
    return fail("its reply needs more than 65535 frames of " + std::to_string(opts.nFrameSize) +
                " bytes; raise --frame-size");

  // The second pass: the reply into the pack.
  uint8_t hdr[kFileReplyHeaderSize] = {};
  PutU32(hdr, kReplyFile);
  hdr[kFileReplyMethodOff] = nMethod;
  PutU32(hdr + kFileReplyContentSizeOff, static_cast<uint32_t>(nSize));
  PutU32(hdr + kFileReplyDataSizeOff, static_cast<uint32_t>(nData));
  out.nOffset = reserve(nBody);
  out.nSize = static_cast<uint32_t>(nBody);
  auto pWriter = std::make_unique<CPayloadWriter>(fdPack, out.nOffset, opts);
  const bool bWritten = pWriter->Write(hdr, sizeof hdr) &&
                        CopyInto(nMethod == kMethodStored ? src.Fd() : tmp.Fd(), nData, *pWriter, pBuf.get()) &&
                        pWriter->Finish();
  if (!bWritten) {
    strError = "the pack: cannot write (" + Errno() + ")";
    return false;
  }
  out.nCrc = pWriter->Crc();

  uint8_t* r = file.record.data();
  if (indexer) PutChunkIndex(r, indexer->Finish());
  if (!fs.listBytes) md5.Final(r + kFrListBytesOff);
  std::memcpy(r + kFrDigestMarkerOff, kFrDigestMarker, sizeof kFrDigestMarker);
  const Sha256Digest digest = sha.Final();
  std::memcpy(r + kFrDigestOff, digest.data(), digest.size());
  PutU32(r + kFrListValueOff, fs.listValue.value_or(static_cast<uint32_t>(nSize)));
  PutU32(r + kFrTransferSizeOff, static_cast<uint32_t>(nData));
  file.served.nContentSize = static_cast<uint32_t>(nSize);
  file.served.nMethod = nMethod;
  return true;
}

}  // namespace veltroy::server
