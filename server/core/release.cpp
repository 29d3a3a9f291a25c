/*
 * Turns the description of a release into the finished replies a server sends: one per file, the
 * list, and one per error code. EncodeFiles settles names and ids first, then encodes the contents
 * on several threads under a shared memory budget and passes each result to a sink.
 * EncodeFixedReplies has to follow it, because the list embeds the file records whose digests and
 * sizes those threads fill in. CRelease::Build runs both and keeps the replies in memory, to be
 * found by their pair of ids.
 */
#include "release.h"

#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

#include "msg/cipher.h"
#include "msg/md5.h"
#include "msg/wire.h"
#include "pack_format.h"
#include "platform/codepage.h"
#include "proto/envelope.h"
#include "release_build.h"

namespace veltroy::server {
namespace {

using namespace veltroy::wire;

// One map key from two ids, the first in the upper half: 1 and 2 give 0x100000002. The cast must
// come before the shift, which would otherwise be done in 32 bits.
uint64_t Key(uint32_t a, uint32_t b) { return (static_cast<uint64_t>(a) << 32) | b; }

// Converts a UTF-8 text to GBK and checks that it fits a NUL-terminated field.
bool ToWire(const std::string& strUtf8, size_t nField, const std::string& strWhat, std::string& strOut,
            std::string& strError) {
  if (!Utf8ToGbk(strUtf8, strOut)) {
    strError = strWhat + ": \"" + strUtf8 + "\" cannot be written in GBK (the installer's code page)";
    return false;
  }
  // A NUL inside the text would end it early for whoever reads the field as a terminated string.
  if (strOut.find('\0') != std::string::npos) {
    strError = strWhat + ": \"" + strUtf8 + "\" contains a NUL character";
    return false;
  }
  // Counted in GBK bytes, not characters, with one byte kept for the terminator: a field of 64
  // takes at most 63. Callers copy the text without a NUL and rely on this spare byte being zero
  // in their record.
  if (strOut.size() + 1 > nField) {
    strError = strWhat + ": \"" + strUtf8 + "\" is " + std::to_string(strOut.size()) + " bytes in GBK; at most " +
               std::to_string(nField - 1) + " fit";
    return false;
  }
  return true;
}

bool ReadWholeFile(const std::string& strPath, Block& content, std::string& strError) {
  std::FILE* f = std::fopen(strPath.c_str(), "rb");
  if (!f) {
    strError = strPath + ": " + std::strerror(errno);
    return false;
  }
  bool bOk = false;
  if (std::fseek(f, 0, SEEK_END) == 0) {
    const long nSize = std::ftell(f);
    if (nSize >= 0 && std::fseek(f, 0, SEEK_SET) == 0) {
      try {
        // An empty file still gets one byte, so the pointer is never null. The buffer is left
        // uninitialised because fread fills it.
        content.p = std::make_unique_for_overwrite<uint8_t[]>(nSize == 0 ? 1 : static_cast<size_t>(nSize));
        content.nLength = static_cast<size_t>(nSize);
        // A shorter read means an error or a file that shrank after its size was taken; both count
        // as failure.
        bOk = std::fread(content.p.get(), 1, content.nLength, f) == content.nLength;
        // A file that grew while we read it would be served truncated.
        if (bOk && std::fgetc(f) != EOF) {
          bOk = false;
          errno = EAGAIN;
        }
      } catch (const std::bad_alloc&) {
        errno = ENOMEM;
      }
    }
  }
  // The message is built before fclose, which may change errno. EIO stands in where the failing
  // step left errno at zero.
  if (!bOk) strError = strPath + ": cannot read (" + std::strerror(errno ? errno : EIO) + ")";
  std::fclose(f);
  return bOk;
}

// Works in place on the stored bytes, so anything to be read from the plain payload must be read
// before this call.
void Encipher(EncodedReply& reply, const ReleaseOptions& opts) {
  if (!opts.bCipher) return;
  // The cipher leaves a tail shorter than a block in the clear; the flag
  // still tells the installer to run its decipher over the whole payload.
  proto::EncipherPayload(reply.payload.p.get(), reply.payload.nLength, ReleaseCipher(opts));
  reply.nCipher = 1;
}

// Wraps the list and error replies; file replies do not pass through here. Compression comes
// before the cipher, since enciphered bytes would hardly shrink, and nBodyLength keeps the length
// from before both.
bool EnvelopeReply(const std::vector<uint8_t>& body, const ReleaseOptions& opts, EncodedReply& reply) {
  ByteBuffer payload;
  size_t nPayload = 0;
  if (!proto::EncodePayload(body.data(), body.size(), payload, nPayload, reply.nCompression)) return false;
  reply.payload.p = payload.Release();
  reply.payload.nLength = nPayload;
  reply.nBodyLength = static_cast<uint32_t>(body.size());
  Encipher(reply, opts);
  return true;
}

const char* ErrorText(uint32_t nCode) {
  switch (nCode) {
    case kErrWrongLength:
      return "request length does not match";
    case kErrUnknownKind:
      return "unknown request kind";
    case kErrNoMemory:
      return "server out of memory";
    case kErrFileNotFound:
      return "file not found";
  }
  return "error";
}

// File bytes held by the encoding threads at once (a larger file runs alone).
// Each held byte costs about two (the content and its encoding), and a file
// streamed into a pack holds only its stream's buffers.
constexpr uint64_t kEncodeBudget = 96ull << 20;
// A streamed file is charged 4 MiB whatever its size, so 24 of them fill the budget of 96 MiB.
constexpr uint64_t kStreamHeld = 4ull << 20;

unsigned EncodeThreads(const ReleaseOptions& opts, size_t nFiles) {
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of one. There are
  // never more threads than files: 8 cores and 3 files give 3, and an empty release still gives 1.
  unsigned n = opts.nThreads ? opts.nThreads : std::max(1u, std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::min<size_t>(n, std::max<size_t>(nFiles, 1)));
}

// Reads, digests and encodes one file into its prepared record.
bool EncodeOneFile(const FileSpec& fs, const ReleaseOptions& opts, EncodedFile& out, std::string& strError) {
  // The record in out arrives with its ids and texts filled in; this adds the digests and sizes.
  // The whole content and its encoding are in memory together until the content is dropped.
  Block content;
  if (!ReadWholeFile(fs.strSource, content, strError)) return false;
  ServedFile& served = out.served;
  served.nContentSize = static_cast<uint32_t>(content.nLength);
  Block body;
  std::string strEncError;
  if (!EncodeFileReply(content.p.get(), content.nLength, opts.method, body, served.nMethod, strEncError)) {
    strError = fs.strSource + ": " + strEncError;
    return false;
  }
  uint8_t* r = out.record.data();
  // The index is made from the plain content, so it does not depend on the encoding method or the
  // cipher.
  if (opts.bChunks) {
    CChunkIndexer indexer(opts.chunkParams);
    indexer.Feed(content.p.get(), content.nLength);
    PutChunkIndex(r, indexer.Finish());
  }
  // List bytes given in the spec were already put into the record by PrepareRecords and must not
  // be overwritten; otherwise the content's MD5 takes their place.
  if (!fs.listBytes) Md5Digest(content.p.get(), content.nLength, r + kFrListBytesOff);
  std::memcpy(r + kFrDigestMarkerOff, kFrDigestMarker, sizeof kFrDigestMarker);
  crypto_hash_sha256(r + kFrDigestOff, content.p.get(), content.nLength);
  content = Block{};  // the plain content is not kept

  // Has to be read here: the next line moves the body away, and Encipher may then make the field
  // unreadable.
  const uint32_t nDataSize = GetU32(body.p.get() + kFileReplyDataSizeOff);
  served.reply.payload = std::move(body);
  served.reply.nBodyLength = static_cast<uint32_t>(served.reply.payload.nLength);
  Encipher(served.reply, opts);
  if (!FitsFrames(served.reply.Size(), opts.nFrameSize)) {
    strError = fs.strSource + ": its reply needs more than 65535 frames of " + std::to_string(opts.nFrameSize) +
               " bytes; raise --frame-size";
    return false;
  }
  // Without a value from the spec the list shows the size of the content that was actually read,
  // not the earlier estimate from stat.
  PutU32(r + kFrListValueOff, fs.listValue.value_or(served.nContentSize));
  PutU32(r + kFrTransferSizeOff, nDataSize);
  return true;
}

}  // namespace

// The record holds a marker and the SHA-256 of the encoded index, not the index itself, so the
// space it takes does not grow with the number of chunks.
void PutChunkIndex(uint8_t* pRecord, const ChunkIndex& index) {
  const std::vector<uint8_t> bytes = EncodeChunkIndex(index);
  const Sha256Digest d = CSha256::Of(bytes.data(), bytes.size());
  std::memcpy(pRecord + kFrChunkMarkerOff, kFrChunkMarker, sizeof kFrChunkMarker);
  std::memcpy(pRecord + kFrChunkIndexOff, d.data(), d.size());
}

CipherKey ReleaseCipher(const ReleaseOptions& opts) {
  // Built once, on the first call. The language makes this initialisation thread-safe, which
  // matters because encoding threads get here through Encipher.
  static const std::shared_ptr<const CCipherTables> pDefault = MakeCipherTables(DefaultCipherTables());
  return {opts.cipherKey, opts.pCipherTables ? opts.pCipherTables : pDefault};
}

// The calling thread is one of the workers, so only nThreads - 1 are started, and the work gets
// done even if none can be. The worker runs on all of them at once and must not throw: an
// exception leaving a thread ends the process.
void RunOnThreads(unsigned nThreads, const std::function<void()>& worker) {
  std::vector<std::thread> pool;
  try {
    for (unsigned t = 1; t < nThreads; ++t) pool.emplace_back(worker);
  } catch (const std::system_error&) {
    // Fewer threads than asked for: the ones that started do the work.
  }
  worker();
  for (auto& t : pool) t.join();
}

bool FitsFrames(size_t nStored, uint16_t nFrameSize) {
  // Keeps nPiece at one or more, so the division below can neither wrap around nor divide by zero.
  if (nFrameSize <= kFrameHeaderSize) return false;
  const uint64_t nTotal = kMsgHeaderSize + static_cast<uint64_t>(nStored);
  const uint64_t nPiece = nFrameSize - kFrameHeaderSize;
  // The division rounds up: with pieces of 1000 bytes, 2000 bytes take 1999 / 1000 + 1 = 2 frames
  // and 2001 take 3. The total must also fit a 32-bit length.
  return nTotal <= std::numeric_limits<uint32_t>::max() && (nTotal - 1) / nPiece + 1 <= 65535;
}

namespace {

// The file records with their texts and ids, in list order; what is known
// before any content is read.
bool PrepareRecords(const ReleaseSpec& spec, std::vector<uint8_t>& records, std::vector<std::string>& labels,
                    std::vector<uint64_t>& sizes, std::string& strError) {
  const size_t nFiles = spec.files.size();
  if (nFiles > std::numeric_limits<uint32_t>::max()) {
    strError = "too many records";
    return false;
  }
  // Zero-filled, which supplies the terminators of the texts copied in below and the value of
  // every field not set.
  records.assign(nFiles * kFileRecordSize, 0);
  labels.assign(nFiles, {});
  sizes.assign(nFiles, 0);
  // Maps each pair of ids to the index of the file that has it, so that a clash can name the
  // earlier file.
  std::unordered_map<uint64_t, size_t> ids;
  ids.reserve(nFiles);
  for (size_t i = 0; i < nFiles; ++i) {
    const FileSpec& fs = spec.files[i];
    std::string strDir, strName;
    if (!ToWire(fs.strDir, kFrTextSize, "directory of " + fs.strSource, strDir, strError)) return false;
    if (!ToWire(fs.strName, kFrTextSize, "name of " + fs.strSource, strName, strError)) return false;
    if (strName.empty()) {
      strError = fs.strSource + ": the file name is empty";
      return false;
    }
    // The label keeps the UTF-8 spelling for messages; the record gets the GBK one.
    labels[i] = fs.strDir + fs.strName;
    // The default is the file's place in the list counted from 1, so adding a file in front shifts
    // it for all that follow. The second default depends on directory and name alone.
    const uint32_t nId1 = fs.fileId1.value_or(static_cast<uint32_t>(i + 1));
    const uint32_t nId2 = fs.fileId2.value_or(DefaultFileId2(strDir, strName));
    auto [it, bNew] = ids.emplace(Key(nId1, nId2), i);
    if (!bNew) {
      strError = fs.strSource + ": file ids " + std::to_string(nId1) + "/" + std::to_string(nId2) +
                 " are already used by " + labels[it->second];
      return false;
    }
    uint8_t* r = &records[i * kFileRecordSize];
    PutU32(r + kFrProductIdOff, fs.nProductId);
    PutU32(r + kFrFileId1Off, nId1);
    PutU32(r + kFrFileId2Off, nId2);
    std::memcpy(r + kFrDirOff, strDir.data(), strDir.size());
    std::memcpy(r + kFrNameOff, strName.data(), strName.size());
    PutU32(r + kFrFlagsOff, fs.nFlags);
    if (fs.listBytes) std::memcpy(r + kFrListBytesOff, fs.listBytes->data(), 16);
    struct stat st {};
    // Only an estimate for the budget, the progress and the choice to stream. A missing file keeps
    // size 0 here and fails later, when it is opened.
    if (::stat(fs.strSource.c_str(), &st) == 0 && st.st_size > 0) sizes[i] = static_cast<uint64_t>(st.st_size);
  }
  return true;
}

}  // namespace

// Runs the same record preparation as a real build and discards the result, so wrong texts and
// clashing ids show up before any content is read. It does not tell whether the sources exist or
// can be read.
bool CheckReleaseSpec(const ReleaseSpec& spec, std::string& strError) {
  std::vector<uint8_t> records;
  std::vector<std::string> labels;
  std::vector<uint64_t> sizes;
  if (!PrepareRecords(spec, records, labels, sizes, strError)) return false;
  for (const DirSpec& d : spec.dirs) {
    std::string strWire;
    // Four bytes of the record belong to the group id in front of the text.
    if (!ToWire(d.strDir, kDirRecordSize - 4, "managed directory", strWire, strError)) return false;
  }
  for (size_t i = 0; i < spec.extras.size(); ++i) {
    if (spec.extras[i].size() > kExtraRecordSize) {
      strError =
          "extra record " + std::to_string(i + 1) + " is longer than " + std::to_string(kExtraRecordSize) + " bytes";
      return false;
    }
  }
  return true;
}

// The sinks are called from several threads at once, each call with a different index, and in no
// fixed order. The first failure makes the others stop after the file they are on, and its message
// is the one returned. On false the records are only partly filled.
bool EncodeFiles(const ReleaseSpec& spec, const ReleaseOptions& opts, const FileSink& sink,
                 std::vector<uint8_t>& records, std::string& strError, const LargeFileSink* pLarge) {
  // sodium_init returns 1 when it has already run, so only a negative result is a failure and
  // repeated builds are fine.
  if (sodium_init() < 0) {
    strError = "the hash library cannot start";
    return false;
  }
  // Texts and ids first, in list order.
  std::vector<std::string> labels;
  std::vector<uint64_t> sizes;
  if (!PrepareRecords(spec, records, labels, sizes, strError)) return false;
  const size_t nFiles = spec.files.size();
  uint64_t nTotalBytes = 0;
  for (uint64_t n : sizes) nTotalBytes += n;

  // Then the contents, on every core.
  std::mutex mutex;
  std::condition_variable cv;
  // These counters, bFailed and strFirstError belong to the mutex for as long as the workers run.
  uint64_t nHeld = 0, nBytesDone = 0;
  size_t nNext = 0, nDone = 0;
  bool bFailed = false;
  std::string strFirstError;
  // Without a large-file sink, or with kLzo, every file is encoded in memory, whatever its size.
  const bool bStreamable = pLarge && opts.method != EMethod::kLzo;
  auto streamed = [&](size_t i) { return bStreamable && sizes[i] > opts.nStreamAbove; };
  auto worker = [&] {
    for (;;) {
      size_t i = 0;
      uint64_t nHolds = 0;
      {
        std::unique_lock<std::mutex> lock(mutex);
        if (bFailed || nNext >= nFiles) return;
        // The file is claimed before the wait for memory, so no two threads can get the same one.
        i = nNext++;
        // With 60 MiB held, a file of 50 MiB waits and one of 30 MiB goes ahead. One of 200 MiB
        // waits until nothing is held, then keeps all others waiting until it is done.
        nHolds = streamed(i) ? kStreamHeld : sizes[i];
        // Stay within the budget, unless nothing else is held.
        cv.wait(lock, [&] { return bFailed || nHeld == 0 || nHeld + nHolds <= kEncodeBudget; });
        // A failure elsewhere also ends the wait, so it has to be looked at again before anything
        // is charged.
        if (bFailed) return;
        nHeld += nHolds;
      }
      EncodedFile file;
      // The thread works on its own copy of the record and writes it back only on success. The
      // vector no longer changes size, so threads writing back different records need no lock.
      file.record.assign(records.begin() + static_cast<std::ptrdiff_t>(i * kFileRecordSize),
                         records.begin() + static_cast<std::ptrdiff_t>((i + 1) * kFileRecordSize));
      file.served.strLabel = labels[i];
      file.served.nId1 = GetU32(file.record.data() + kFrFileId1Off);
      file.served.nId2 = GetU32(file.record.data() + kFrFileId2Off);
      std::string strErr;
      bool bOk = false;
      if (streamed(i)) {
        // This sink stores the payload itself, so the ordinary sink is not called for a streamed
        // file.
        bOk = (*pLarge)(i, spec.files[i], file, strErr);
        if (bOk) std::memcpy(&records[i * kFileRecordSize], file.record.data(), kFileRecordSize);
      } else {
        bOk = EncodeOneFile(spec.files[i], opts, file, strErr);
        if (bOk) std::memcpy(&records[i * kFileRecordSize], file.record.data(), kFileRecordSize);
        // Comes after the record is written back, because the sink takes the file over.
        if (bOk) bOk = sink(i, std::move(file), strErr);
      }
      std::lock_guard<std::mutex> lock(mutex);
      // Given back on success and failure alike, and only after the sink has returned. All waiters
      // are woken, since each waits for a different amount.
      nHeld -= nHolds;
      cv.notify_all();
      if (!bOk) {
        if (!bFailed) strFirstError = strErr;
        bFailed = true;
        return;
      }
      ++nDone;
      nBytesDone += sizes[i];
      // Called with the lock held, so calls never overlap and the counts only rise; a slow
      // callback holds up every worker.
      if (opts.progress) opts.progress(nDone, nFiles, nBytesDone, nTotalBytes);
    }
  };
  RunOnThreads(EncodeThreads(opts, nFiles), worker);
  // The threads are joined, so the results can be read without the lock.
  if (bFailed) {
    strError = strFirstError;
    return false;
  }
  return true;
}

// Takes the records as EncodeFiles completed them. The replies built here go through
// EnvelopeReply, unlike those of the files.
bool EncodeFixedReplies(const ReleaseSpec& spec, const std::vector<uint8_t>& fileRecords, const ReleaseOptions& opts,
                        EncodedReply& list, std::vector<std::pair<uint32_t, EncodedReply>>& errors,
                        std::string& strError) {
  const size_t nCountLimit = std::numeric_limits<uint32_t>::max();
  if (spec.groups.size() > nCountLimit || spec.products.size() > nCountLimit || spec.dirs.size() > nCountLimit ||
      spec.extras.size() > nCountLimit) {
    strError = "too many records";
    return false;
  }
  std::vector<uint8_t> groups(spec.groups.size() * kGroupRecordSize, 0);
  for (size_t i = 0; i < spec.groups.size(); ++i) PutU32(&groups[i * kGroupRecordSize], spec.groups[i]);

  std::vector<uint8_t> products(spec.products.size() * kProductRecordSize, 0);
  for (size_t i = 0; i < spec.products.size(); ++i) {
    PutU32(&products[i * kProductRecordSize], spec.products[i].nGroupId);
    PutU32(&products[i * kProductRecordSize + 4], spec.products[i].nProductId);
  }

  std::vector<uint8_t> dirs(spec.dirs.size() * kDirRecordSize, 0);
  for (size_t i = 0; i < spec.dirs.size(); ++i) {
    std::string strWire;
    if (!ToWire(spec.dirs[i].strDir, kDirRecordSize - 4, "managed directory", strWire, strError)) return false;
    PutU32(&dirs[i * kDirRecordSize], spec.dirs[i].nGroupId);
    std::memcpy(&dirs[i * kDirRecordSize + 4], strWire.data(), strWire.size());
  }

  // A signed list's release-key certificate travels as one more extra record.
  const size_t nExtras = spec.extras.size() + (opts.certificate.empty() ? 0 : 1);
  if (opts.certificate.size() > kExtraRecordSize) {
    strError = "the release-key certificate is longer than an extra record";
    return false;
  }
  std::vector<uint8_t> extras(nExtras * kExtraRecordSize, 0);
  if (!opts.certificate.empty())
    std::memcpy(&extras[spec.extras.size() * kExtraRecordSize], opts.certificate.data(), opts.certificate.size());
  for (size_t i = 0; i < spec.extras.size(); ++i) {
    if (spec.extras[i].size() > kExtraRecordSize) {
      strError =
          "extra record " + std::to_string(i + 1) + " is longer than " + std::to_string(kExtraRecordSize) + " bytes";
      return false;
    }
    if (!spec.extras[i].empty())
      std::memcpy(&extras[i * kExtraRecordSize], spec.extras[i].data(), spec.extras[i].size());
  }

  // The list reply: header with the five counts, then the records.
  std::vector<uint8_t> body(kListHeaderSize, 0);
  PutU32(body.data(), kReplyList);
  // The counts stand in the order in which the blocks are appended below: groups, products, files,
  // directories, extras. Records have fixed sizes, so a reader finds each block from the counts
  // alone, and the two orders must change together.
  PutU32(body.data() + kListCountsOff, static_cast<uint32_t>(spec.groups.size()));
  PutU32(body.data() + kListCountsOff + 4, static_cast<uint32_t>(spec.products.size()));
  PutU32(body.data() + kListCountsOff + 8, static_cast<uint32_t>(fileRecords.size() / kFileRecordSize));
  PutU32(body.data() + kListCountsOff + 12, static_cast<uint32_t>(spec.dirs.size()));
  PutU32(body.data() + kListCountsOff + 16, static_cast<uint32_t>(nExtras));
  for (const std::vector<uint8_t>* part :
       std::initializer_list<const std::vector<uint8_t>*>{&groups, &products, &fileRecords, &dirs, &extras})
    body.insert(body.end(), part->begin(), part->end());
  // Signed last: the signature covers every record and the digests in them.
  if (opts.pSigningKey) opts.pSigningKey->SignListBody(body.data(), body.size(), opts.nReleaseSerial, opts.nExpiry);
  // The envelope comes after the signature, so the signature is over the plain body, not its
  // compressed or enciphered form.
  if (!EnvelopeReply(body, opts, list) || !FitsFrames(list.Size(), opts.nFrameSize)) {
    strError = "the file list does not fit into 65535 frames; raise --frame-size";
    return false;
  }

  // Error replies: kind 0, the code at 17, a short reason text after it.
  errors.clear();
  for (uint32_t nCode : kErrorCodes) {
    std::vector<uint8_t> err(kErrorReplyMinSize, 0);
    PutU32(err.data(), kReplyError);
    PutU32(err.data() + kErrorCodeOff, nCode);
    const char* psz = ErrorText(nCode);
    // The text is copied without its NUL; the zeroed buffer behind it serves as terminator.
    std::memcpy(err.data() + kErrorCodeOff + 4, psz, std::strlen(psz));
    EncodedReply reply;
    if (!EnvelopeReply(err, opts, reply)) {
      strError = "out of memory";
      return false;
    }
    // Appended in the order of kErrorCodes, which makes the last code there the fallback of
    // ErrorReply.
    errors.emplace_back(nCode, std::move(reply));
  }
  return true;
}

// The first four bytes of an MD5 over directory, NUL and name, so the id stays the same while the
// path does. The NUL keeps "a" with "bc" apart from "ab" with "c", and ToWire lets no NUL into
// either text.
uint32_t DefaultFileId2(const std::string& strWireDir, const std::string& strWireName) {
  const std::string strKey = strWireDir + '\0' + strWireName;
  uint8_t digest[16];
  Md5Digest(reinterpret_cast<const uint8_t*>(strKey.data()), strKey.size(), digest);
  return GetU32(digest);
}

std::shared_ptr<const CRelease> CRelease::Build(const ReleaseSpec& spec, const ReleaseOptions& opts,
                                                std::string& strError) {
  if (opts.nFrameSize < kFrameHeaderSize + kMsgHeaderSize) {
    strError = "frame size " + std::to_string(opts.nFrameSize) + " is too small (at least 28)";
    return nullptr;
  }
  std::shared_ptr<CRelease> pRel(new CRelease());
  pRel->m_nFrameSize = opts.nFrameSize;
  pRel->m_bSignedList = opts.pSigningKey != nullptr;
  pRel->m_pObjects = opts.pObjects;
  pRel->m_cipher = ReleaseCipher(opts);
  if (!pRel->m_cipher.pTables) {
    strError = "out of memory";
    return nullptr;
  }

  std::vector<ServedFile> served(spec.files.size());
  std::vector<uint8_t> records;
  // Runs on the encoding threads; each call fills its own slot, so the list order survives without
  // a lock.
  const FileSink keep = [&](size_t i, EncodedFile&& file, std::string&) {
    served[i] = std::move(file.served);
    return true;
  };
  if (!EncodeFiles(spec, opts, keep, records, strError)) return nullptr;
  if (!EncodeFixedReplies(spec, records, opts, pRel->m_list, pRel->m_errors, strError)) return nullptr;
  pRel->m_files.reserve(served.size());
  for (ServedFile& f : served) {
    // The size must be read before the next line moves the reply away.
    pRel->m_nEncodedBytes += f.reply.Size();
    // The insertion always finds a free key, because PrepareRecords has refused duplicate ids.
    // m_order keeps pointers to the map's own elements, so none may be removed while the release
    // lives.
    auto it = pRel->m_files.emplace(Key(f.nId1, f.nId2), std::move(f)).first;
    pRel->m_order.push_back(&it->second);
  }
  pRel->m_nEncodedBytes += pRel->m_list.Size();
  return pRel;
}

const ServedFile* CRelease::FindFile(uint32_t nId1, uint32_t nId2) const {
  auto it = m_files.find(Key(nId1, nId2));
  return it == m_files.end() ? nullptr : &it->second;
}

// A code without a prepared reply gets the last one in the table, so m_errors must hold at least
// one entry.
const EncodedReply& CRelease::ErrorReply(uint32_t nCode) const {
  for (const auto& [nKnown, reply] : m_errors)
    if (nKnown == nCode) return reply;
  return m_errors.back().second;
}

// A release without a pack, such as one made by Build, answers -1, null and 0 in these three
// calls.
int CRelease::PackFd() const { return m_pPack ? m_pPack->Fd() : -1; }
const uint8_t* CRelease::PackMap() const { return m_pPack ? m_pPack->Data() : nullptr; }
size_t CRelease::PackMapSize() const { return m_pPack ? m_pPack->Size() : 0; }

}  // namespace veltroy::server
