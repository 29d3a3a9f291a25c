/*
 * Turns a pack file into a CRelease, and refuses it unless the header, the index and every payload
 * match their checksums. The stages build on each other: ReadHeader settles the file's length and
 * the place of the index, ParseDesc confines each reply to the area between header and index, and
 * VerifyPayloads reads only ranges that passed. Descriptors are collected in index order (list,
 * error replies, files), which lets a failed checksum be traced back to a file's label. The
 * payloads stay on disk; the release holds the open file.
 */
#include "pack_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "msg/wire.h"
#include "pack_format.h"
#include "release_build.h"
#include "signed_list.h"

namespace veltroy::server {
namespace {

using namespace veltroy::wire;

using pack::Crc;
using pack::GetU64;
using pack::ReadAt;

// Once ReadHeader has returned true, the index starts at or after the end of the header and runs
// exactly to the end of the file.
struct Header {
  uint16_t nFrameSize = 0;
  uint8_t nFlags = 0;
  uint32_t nFiles = 0;
  uint64_t nIndexOff = 0, nIndexLength = 0, nPackLength = 0;
  std::array<uint8_t, pack::kKeyCheckSize> keyCheck{};
  std::array<uint8_t, pack::kSourceDigestSize> sourceDigest{};
  uint32_t nIndexCrc = 0;
};

// Reads and checks the header; strReason says what is wrong.
bool ReadHeader(int fd, uint64_t nFileSize, Header& h, std::string& strReason) {
  uint8_t b[pack::kHeaderSize];
  if (nFileSize < pack::kHeaderSize) {
    strReason = nFileSize == 0 ? "the file is empty"
                               : "truncated: " + std::to_string(nFileSize) + " bytes, shorter than the pack header";
    return false;
  }
  if (!ReadAt(fd, b, sizeof b, 0)) {
    // ReadAt also returns false at the end of the file, where errno may be 0.
    strReason = std::string("cannot read (") + std::strerror(errno ? errno : EIO) + ")";
    return false;
  }
  // The magic is tested before the checksum, so that a file of another kind is called that and not
  // corrupt.
  if (std::memcmp(b + pack::kMagicOff, pack::kMagic, sizeof pack::kMagic) != 0) {
    strReason = "not a veltroy-server pack (no pack header)";
    return false;
  }
  // The checksum is the header's last field and covers the 92 bytes before it. Fields read below
  // are therefore as they were written, and an unknown version is not mistaken for damage.
  if (GetU32(b + pack::kHeaderCrcOff) != Crc(b, pack::kHeaderCrcOff)) {
    strReason = "corrupt: the header's checksum does not match";
    return false;
  }
  const uint32_t nVersion = GetU32(b + pack::kVersionOff);
  if (nVersion != pack::kVersion) {
    strReason = "pack format version " + std::to_string(nVersion) + "; this server reads version " +
                std::to_string(pack::kVersion) + " (write the pack again with this server's pack command)";
    return false;
  }
  if (GetU32(b + pack::kHeaderSizeOff) != pack::kHeaderSize) {
    strReason = "corrupt: unexpected header size";
    return false;
  }
  h.nFrameSize = GetU16(b + pack::kFrameSizeOff);
  h.nFlags = b[pack::kFlagsOff];
  h.nFiles = GetU32(b + pack::kFileCountOff);
  h.nIndexOff = GetU64(b + pack::kIndexOffsetOff);
  h.nIndexLength = GetU64(b + pack::kIndexLengthOff);
  h.nPackLength = GetU64(b + pack::kPackLengthOff);
  std::memcpy(h.keyCheck.data(), b + pack::kKeyCheckOff, h.keyCheck.size());
  std::memcpy(h.sourceDigest.data(), b + pack::kSourceDigestOff, h.sourceDigest.size());
  h.nIndexCrc = GetU32(b + pack::kIndexCrcOff);
  if (h.nPackLength != nFileSize) {
    strReason = (nFileSize < h.nPackLength ? "truncated: " : "corrupt: ") + std::to_string(nFileSize) +
                " bytes where the header says " + std::to_string(h.nPackLength);
    return false;
  }
  // nIndexOff is compared with nPackLength first, so the subtraction cannot wrap. In a pack of
  // 1000 bytes with its index at 900, the index length must be 100. The 256 MiB limit bounds the
  // buffer that Open allocates for the index.
  if (h.nIndexOff < pack::kHeaderSize || h.nIndexOff > h.nPackLength || h.nIndexLength != h.nPackLength - h.nIndexOff ||
      h.nIndexLength > (256ull << 20)) {
    strReason = "corrupt: the index lies outside the file";
    return false;
  }
  if (h.nFrameSize < kFrameHeaderSize + kMsgHeaderSize) {
    strReason = "corrupt: frame size " + std::to_string(h.nFrameSize);
    return false;
  }
  return true;
}

// A bounds-checked cursor over the index.
struct Cursor {
  const uint8_t* p;
  size_t n, i = 0;
  bool Take(size_t k, const uint8_t*& out) {
    // i never exceeds n, so n - i cannot wrap, whereas i + k could. On success out points into the
    // index buffer itself and lives no longer than that; on failure the cursor stays where it was.
    if (n - i < k) return false;
    out = p + i;
    i += k;
    return true;
  }
};

// A payload still to be verified. ParseDesc appends one for each descriptor it accepts, and Open
// relies on that order.
struct Check {
  uint64_t nOffset;
  uint64_t nSize;
  uint32_t nCrc;
};

// Decodes one descriptor and checks it against the header. On false, reply may be partly filled
// and strReason is set, but nothing is added to checks.
bool ParseDesc(const uint8_t* d, const Header& h, EncodedReply& reply, std::vector<Check>& checks,
               std::string& strReason) {
  reply.nFileOffset = GetU64(d + pack::kDescOffsetOff);
  reply.nFileSize = GetU32(d + pack::kDescSizeOff);
  reply.nBodyLength = GetU32(d + pack::kDescBodyLengthOff);
  reply.nCompression = d[pack::kDescCompressionOff];
  reply.nCipher = d[pack::kDescCipherOff];
  // The offset is bounded before it is subtracted: with the index at 900, a reply at 800 may have
  // at most 100 bytes.
  if (reply.nFileOffset < pack::kHeaderSize || reply.nFileOffset > h.nIndexOff ||
      reply.nFileSize > h.nIndexOff - reply.nFileOffset) {
    strReason = "corrupt: a reply lies outside the data";
    return false;
  }
  const bool bEnciphered = (h.nFlags & pack::kFlagEnciphered) != 0;
  // The cipher byte of each reply must agree with the flag of the whole pack. Only an uncompressed
  // reply must have equal stored and body lengths. The limit on nBodyLength leaves room to add a
  // message header without overflowing 32 bits.
  if (reply.nCompression > kCompressGzip || reply.nCipher != (bEnciphered ? 1 : 0) ||
      (reply.nCompression == kCompressNone && reply.nBodyLength != reply.nFileSize) ||
      reply.nBodyLength > std::numeric_limits<uint32_t>::max() - kMsgHeaderSize ||
      !FitsFrames(reply.nFileSize, h.nFrameSize)) {
    strReason = "corrupt: a reply's description is not valid";
    return false;
  }
  checks.push_back({reply.nFileOffset, reply.nFileSize, GetU32(d + pack::kDescCrcOff)});
  return true;
}

// Every payload's CRC-32, in pieces on all threads (pieces of one payload
// are joined with crc32_combine). Returns the index of a payload that does
// not match, or -1.
long VerifyPayloads(int fd, const std::vector<Check>& checks, unsigned nThreads, bool& bReadError) {
  // Cutting payloads into pieces of 8 MiB lets several threads share a single large one.
  constexpr uint64_t kPiece = 8ull << 20;
  struct Piece {
    size_t nCheck;
    uint64_t nOff, nLen;
    uint32_t nCrc;
  };
  std::vector<Piece> pieces;
  for (size_t c = 0; c < checks.size(); ++c) {
    uint64_t nOff = 0;
    // A payload of 20 MiB gives pieces of 8, 8 and 4 MiB, in that order. The do loop gives an
    // empty payload one piece of length 0.
    do {
      const uint64_t nLen = std::min(kPiece, checks[c].nSize - nOff);
      pieces.push_back({c, checks[c].nOffset + nOff, nLen, 0});
      nOff += nLen;
    } while (nOff < checks[c].nSize);
  }
  std::atomic<size_t> next{0};
  std::atomic<bool> bFailed{false};
  auto worker = [&] {
    std::vector<uint8_t> buf;
    try {
      buf.resize(1u << 20);
    } catch (const std::bad_alloc&) {
      // Running out of memory is turned into the same failure as a read error, so the exception
      // does not leave the worker.
      bFailed = true;
      return;
    }
    // Each piece number goes to one worker, so nCrc needs no lock; the results are read only after
    // RunOnThreads returns.
    for (size_t k; !bFailed && (k = next++) < pieces.size();) {
      Piece& piece = pieces[k];
      uLong crc = crc32_z(0, nullptr, 0);
      for (uint64_t nDone = 0; nDone < piece.nLen;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), piece.nLen - nDone));
        if (!ReadAt(fd, buf.data(), n, piece.nOff + nDone)) {
          bFailed = true;
          return;
        }
        crc = crc32_z(crc, buf.data(), n);
        nDone += n;
      }
      piece.nCrc = static_cast<uint32_t>(crc);
    }
  };
  if (nThreads == 0) nThreads = std::max(1u, std::thread::hardware_concurrency());
  RunOnThreads(static_cast<unsigned>(std::min<size_t>(nThreads, std::max<size_t>(pieces.size(), 1))), worker);
  if (bFailed) {
    // The 0 returned here names no payload: the caller has to look at bReadError first.
    bReadError = true;
    return 0;
  }
  // Each payload starts from the CRC of no bytes and takes in its pieces one by one. Joining
  // depends on order, and pieces still has the order of the file, whichever thread computed which
  // piece.
  std::vector<uLong> crcs(checks.size(), crc32_z(0, nullptr, 0));
  for (const Piece& piece : pieces)
    crcs[piece.nCheck] = crc32_combine64(crcs[piece.nCheck], piece.nCrc, static_cast<z_off64_t>(piece.nLen));
  for (size_t c = 0; c < checks.size(); ++c)
    if (static_cast<uint32_t>(crcs[c]) != checks[c].nCrc) return static_cast<long>(c);
  return -1;
}

}  // namespace

// Reads the header alone, so true says nothing about the index or the payloads.
bool CPackReader::SourceDigest(const std::string& strPath, std::array<uint8_t, 32>& digest) {
  const int fd = ::open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  CPackFile file(fd);
  struct stat st {};
  Header h;
  std::string strReason;
  if (::fstat(fd, &st) != 0 || !ReadHeader(fd, static_cast<uint64_t>(st.st_size), h, strReason)) return false;
  digest = h.sourceDigest;
  return true;
}

std::shared_ptr<const CRelease> CPackReader::Open(const std::string& strPath, const CipherKey& cipher,
                                                  unsigned nThreads, std::string& strError,
                                                  std::shared_ptr<const CObjectStore> pObjects) {
  auto fail = [&](const std::string& strReason) {
    strError = strPath + ": " + strReason;
    return nullptr;
  };
  const int fd = ::open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::string("cannot open (") + std::strerror(errno) + ")");
  // pFile owns fd from here on, so every later failure closes it; the plain fd used below is valid
  // as long as pFile lives.
  auto pFile = std::make_shared<CPackFile>(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(std::string("cannot read (") + std::strerror(errno) + ")");
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  Header h;
  std::string strReason;
  if (!ReadHeader(fd, static_cast<uint64_t>(st.st_size), h, strReason)) return fail(strReason);
  // The key check is compared only for an enciphered pack; any other pack opens with whatever
  // cipher is passed.
  if ((h.nFlags & pack::kFlagEnciphered) && h.keyCheck != pack::KeyCheck(cipher))
    return fail(
        "enciphered with another cipher key or other cipher tables; give the key (--cipher-key-file) and tables "
        "(--cipher-tables) it was written with");

  std::vector<uint8_t> index(static_cast<size_t>(h.nIndexLength));
  if (!ReadAt(fd, index.data(), index.size(), h.nIndexOff))
    return fail(std::string("cannot read (") + std::strerror(errno ? errno : EIO) + ")");
  if (Crc(index.data(), index.size()) != h.nIndexCrc) return fail("corrupt: the index's checksum does not match");

  std::shared_ptr<CRelease> pRel(new CRelease());
  pRel->m_nFrameSize = h.nFrameSize;
  pRel->m_cipher = cipher;
  pRel->m_pPack = pFile;
  pRel->m_pObjects = std::move(pObjects);
  std::vector<Check> checks;
  Cursor cur{index.data(), index.size()};
  const uint8_t* d = nullptr;
  // strReason is still empty if Take failed, since ParseDesc sets it on each of its failures; that
  // decides which message is given.
  if (!cur.Take(pack::kDescSize, d) || !ParseDesc(d, h, pRel->m_list, checks, strReason))
    return fail(strReason.empty() ? "corrupt: the index is cut short" : strReason);
  const uint8_t* n4 = nullptr;
  if (!cur.Take(4, n4)) return fail("corrupt: the index is cut short");
  const uint32_t nErrors = GetU32(n4);
  if (nErrors == 0 || nErrors > 64) return fail("corrupt: " + std::to_string(nErrors) + " error replies");
  for (uint32_t e = 0; e < nErrors; ++e) {
    EncodedReply reply;
    if (!cur.Take(pack::kErrorEntrySize, d)) return fail("corrupt: the index is cut short");
    if (!ParseDesc(d + 4, h, reply, checks, strReason)) return fail(strReason);
    pRel->m_errors.emplace_back(GetU32(d), std::move(reply));
  }
  // Tested before reserve, so that a false count cannot claim memory: an entry takes at least 40
  // bytes, so an index of 400 bytes holds 10 files at most.
  if (h.nFiles > index.size() / pack::kFileEntryFixed) return fail("corrupt: the index is cut short");
  pRel->m_files.reserve(h.nFiles);
  for (uint32_t f = 0; f < h.nFiles; ++f) {
    ServedFile served;
    const uint8_t* label = nullptr;
    if (!cur.Take(pack::kFileEntryFixed, d)) return fail("corrupt: the index is cut short");
    // The label follows the fixed part. This Take moves the cursor but leaves d on the fixed part,
    // from which the fields below are read.
    if (!cur.Take(GetU16(d + 10), label)) return fail("corrupt: the index is cut short");
    served.nId1 = GetU32(d);
    served.nId2 = GetU32(d + 4);
    served.nMethod = d[8];
    served.nContentSize = GetU32(d + 12);
    served.strLabel.assign(reinterpret_cast<const char*>(label), GetU16(d + 10));
    if (!ParseDesc(d + 16, h, served.reply, checks, strReason)) return fail(strReason);
    pRel->m_nEncodedBytes += served.reply.Size();
    // Both ids fit side by side without overlap: 1 and 2 give 0x0000000100000002, so equal keys
    // mean equal pairs.
    const uint64_t nKey = (static_cast<uint64_t>(served.nId1) << 32) | served.nId2;
    auto [it, bNew] = pRel->m_files.emplace(nKey, std::move(served));
    if (!bNew)
      return fail("corrupt: two files with the ids " + std::to_string(it->second.nId1) + "/" +
                  std::to_string(it->second.nId2));
    // m_order keeps the order of the index as pointers into m_files, so entries there must not
    // move or be erased while the release is in use.
    pRel->m_order.push_back(&it->second);
  }
  // The entries must use up the index exactly; leftover bytes mean that the counts do not match
  // its contents.
  if (cur.i != cur.n) return fail("corrupt: bytes after the index");
  // The total covers the files and the list; error replies are not included.
  pRel->m_nEncodedBytes += pRel->m_list.Size();

  bool bReadError = false;
  const long nBad = VerifyPayloads(fd, checks, nThreads, bReadError);
  if (bReadError) return fail(std::string("cannot read (") + std::strerror(errno ? errno : EIO) + ")");
  // Sent from the mapping where it can be had, from the descriptor otherwise.
  pFile->Map(static_cast<size_t>(st.st_size));
  if (nBad >= 0) {
    // Number 0 is the list, then come the error replies, then the files. With 3 error replies the
    // first file is number 4, so a mismatch at 5 belongs to m_order[1].
    const size_t nFirstFile = 1 + nErrors;
    const std::string strWhat = static_cast<size_t>(nBad) >= nFirstFile
                                    ? "the data of " + pRel->m_order[static_cast<size_t>(nBad) - nFirstFile]->strLabel
                                    : std::string("the data of the list or an error reply");
    return fail("corrupt: " + strWhat + " does not match its checksum");
  }
  SignedListInfo info;
  std::string strListError;
  // Runs last, on a release whose fields are filled in and whose payloads match their checksums.
  // pRel is still writable here; callers receive it as const.
  if (!InspectRelease(*pRel, info, strListError)) return fail(strListError);
  pRel->m_bSignedList = info.bSigned;
  return pRel;
}

}  // namespace veltroy::server
