#include "release.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "msg/cipher.h"
#include "msg/md5.h"
#include "msg/wire.h"
#include "platform/codepage.h"
#include "proto/envelope.h"

namespace veltroy::server {
namespace {

using namespace veltroy::wire;

uint64_t Key(uint32_t a, uint32_t b) { return (static_cast<uint64_t>(a) << 32) | b; }

// Converts a UTF-8 text to GBK and checks that it fits a NUL-terminated field.
bool ToWire(const std::string& strUtf8, size_t nField, const std::string& strWhat, std::string& strOut,
            std::string& strError) {
  if (!Utf8ToGbk(strUtf8, strOut)) {
    strError = strWhat + ": \"" + strUtf8 + "\" cannot be written in GBK (the installer's code page)";
    return false;
  }
  if (strOut.find('\0') != std::string::npos) {
    strError = strWhat + ": \"" + strUtf8 + "\" contains a NUL character";
    return false;
  }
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
        content.p = std::make_unique_for_overwrite<uint8_t[]>(nSize == 0 ? 1 : static_cast<size_t>(nSize));
        content.nLength = static_cast<size_t>(nSize);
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
  if (!bOk) strError = strPath + ": cannot read (" + std::strerror(errno ? errno : EIO) + ")";
  std::fclose(f);
  return bOk;
}

void Encipher(EncodedReply& reply, const ReleaseOptions& opts, const CipherKey& cipher) {
  if (!opts.bCipher) return;
  // The cipher leaves a tail shorter than a block in the clear; the flag
  // still tells the installer to run its decipher over the whole payload.
  proto::EncipherPayload(reply.payload.p.get(), reply.payload.nLength, cipher);
  reply.nCipher = 1;
}

// Every reply must fit into 65535 frames of the configured size.
bool FitsFrames(size_t nStored, uint16_t nFrameSize) {
  const uint64_t nTotal = kMsgHeaderSize + static_cast<uint64_t>(nStored);
  const uint64_t nPiece = nFrameSize - kFrameHeaderSize;
  return nTotal <= std::numeric_limits<uint32_t>::max() && (nTotal - 1) / nPiece + 1 <= 65535;
}

bool EnvelopeReply(const std::vector<uint8_t>& body, const ReleaseOptions& opts, const CipherKey& cipher,
                   EncodedReply& reply) {
  ByteBuffer payload;
  size_t nPayload = 0;
  if (!proto::EncodePayload(body.data(), body.size(), payload, nPayload, reply.nCompression)) return false;
  reply.payload.p = payload.Release();
  reply.payload.nLength = nPayload;
  reply.nBodyLength = static_cast<uint32_t>(body.size());
  Encipher(reply, opts, cipher);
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

}  // namespace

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
  pRel->m_cipher.key = opts.cipherKey;
  pRel->m_cipher.pTables = opts.pCipherTables ? opts.pCipherTables : MakeCipherTables(DefaultCipherTables());
  if (!pRel->m_cipher.pTables) {
    strError = "out of memory";
    return nullptr;
  }
  const CipherKey& cipher = pRel->m_cipher;

  const size_t nCountLimit = std::numeric_limits<uint32_t>::max();
  if (spec.groups.size() > nCountLimit || spec.files.size() > nCountLimit) {
    strError = "too many records";
    return nullptr;
  }

  // Records, in list order.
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
    if (!ToWire(spec.dirs[i].strDir, kDirRecordSize - 4, "managed directory", strWire, strError)) return nullptr;
    PutU32(&dirs[i * kDirRecordSize], spec.dirs[i].nGroupId);
    std::memcpy(&dirs[i * kDirRecordSize + 4], strWire.data(), strWire.size());
  }

  std::vector<uint8_t> extras(spec.extras.size() * kExtraRecordSize, 0);
  for (size_t i = 0; i < spec.extras.size(); ++i) {
    if (spec.extras[i].size() > kExtraRecordSize) {
      strError =
          "extra record " + std::to_string(i + 1) + " is longer than " + std::to_string(kExtraRecordSize) + " bytes";
      return nullptr;
    }
    if (!spec.extras[i].empty())
      std::memcpy(&extras[i * kExtraRecordSize], spec.extras[i].data(), spec.extras[i].size());
  }

  std::vector<uint8_t> files(spec.files.size() * kFileRecordSize, 0);
  pRel->m_files.reserve(spec.files.size());
  for (size_t i = 0; i < spec.files.size(); ++i) {
    const FileSpec& fs = spec.files[i];
    const std::string strLabel = fs.strDir + fs.strName;
    std::string strDir, strName;
    if (!ToWire(fs.strDir, kFrTextSize, "directory of " + fs.strSource, strDir, strError)) return nullptr;
    if (!ToWire(fs.strName, kFrTextSize, "name of " + fs.strSource, strName, strError)) return nullptr;
    if (strName.empty()) {
      strError = fs.strSource + ": the file name is empty";
      return nullptr;
    }

    Block content;
    if (!ReadWholeFile(fs.strSource, content, strError)) return nullptr;

    ServedFile served;
    served.strLabel = strLabel;
    served.nContentSize = static_cast<uint32_t>(content.nLength);
    Block body;
    std::string strEncError;
    if (!EncodeFileReply(content.p.get(), content.nLength, opts.method, body, served.nMethod, strEncError)) {
      strError = fs.strSource + ": " + strEncError;
      return nullptr;
    }
    uint8_t md5[16];
    if (!fs.listBytes) Md5Digest(content.p.get(), content.nLength, md5);
    content = Block{};  // the plain content is not kept

    const uint32_t nDataSize = GetU32(body.p.get() + kFileReplyDataSizeOff);
    served.reply.payload = std::move(body);
    served.reply.nBodyLength = static_cast<uint32_t>(served.reply.payload.nLength);
    Encipher(served.reply, opts, cipher);
    if (!FitsFrames(served.reply.Size(), opts.nFrameSize)) {
      strError = fs.strSource + ": its reply needs more than 65535 frames of " + std::to_string(opts.nFrameSize) +
                 " bytes; raise --frame-size";
      return nullptr;
    }

    const uint32_t nId1 = fs.fileId1.value_or(static_cast<uint32_t>(i + 1));
    const uint32_t nId2 = fs.fileId2.value_or(DefaultFileId2(strDir, strName));
    auto [it, bNew] = pRel->m_files.emplace(Key(nId1, nId2), std::move(served));
    if (!bNew) {
      strError = fs.strSource + ": file ids " + std::to_string(nId1) + "/" + std::to_string(nId2) +
                 " are already used by " + it->second.strLabel;
      return nullptr;
    }
    pRel->m_order.push_back(&it->second);
    pRel->m_nEncodedBytes += it->second.reply.Size();

    uint8_t* r = &files[i * kFileRecordSize];
    PutU32(r + kFrProductIdOff, fs.nProductId);
    PutU32(r + kFrFileId1Off, nId1);
    PutU32(r + kFrFileId2Off, nId2);
    std::memcpy(r + kFrDirOff, strDir.data(), strDir.size());
    std::memcpy(r + kFrNameOff, strName.data(), strName.size());
    PutU32(r + kFrFlagsOff, fs.nFlags);
    PutU32(r + kFrListValueOff, fs.listValue.value_or(it->second.nContentSize));
    PutU32(r + kFrTransferSizeOff, nDataSize);
    std::memcpy(r + kFrListBytesOff, fs.listBytes ? fs.listBytes->data() : md5, 16);
  }

  // The list reply: header with the five counts, then the records.
  std::vector<uint8_t>& body = pRel->m_listBody;
  body.assign(kListHeaderSize, 0);
  PutU32(body.data(), kReplyList);
  PutU32(body.data() + kListCountsOff, static_cast<uint32_t>(spec.groups.size()));
  PutU32(body.data() + kListCountsOff + 4, static_cast<uint32_t>(spec.products.size()));
  PutU32(body.data() + kListCountsOff + 8, static_cast<uint32_t>(spec.files.size()));
  PutU32(body.data() + kListCountsOff + 12, static_cast<uint32_t>(spec.dirs.size()));
  PutU32(body.data() + kListCountsOff + 16, static_cast<uint32_t>(spec.extras.size()));
  for (const auto* part : {&groups, &products, &files, &dirs, &extras})
    body.insert(body.end(), part->begin(), part->end());
  if (!EnvelopeReply(body, opts, cipher, pRel->m_list) || !FitsFrames(pRel->m_list.Size(), opts.nFrameSize)) {
    strError = "the file list does not fit into 65535 frames; raise --frame-size";
    return nullptr;
  }
  pRel->m_nEncodedBytes += pRel->m_list.Size();

  // Error replies: kind 0, the code at 17, a short reason text after it.
  for (uint32_t nCode : {kErrWrongLength, kErrUnknownKind, kErrNoMemory, kErrFileNotFound, kErrUnknownStream}) {
    std::vector<uint8_t> err(kErrorReplyMinSize, 0);
    PutU32(err.data(), kReplyError);
    PutU32(err.data() + kErrorCodeOff, nCode);
    const char* psz = ErrorText(nCode);
    std::memcpy(err.data() + kErrorCodeOff + 4, psz, std::strlen(psz));
    EncodedReply reply;
    if (!EnvelopeReply(err, opts, cipher, reply)) {
      strError = "out of memory";
      return nullptr;
    }
    pRel->m_errors.emplace_back(nCode, std::move(reply));
  }
  return pRel;
}

const ServedFile* CRelease::FindFile(uint32_t nId1, uint32_t nId2) const {
  auto it = m_files.find(Key(nId1, nId2));
  return it == m_files.end() ? nullptr : &it->second;
}

const EncodedReply& CRelease::ErrorReply(uint32_t nCode) const {
  for (const auto& [nKnown, reply] : m_errors)
    if (nKnown == nCode) return reply;
  return m_errors.back().second;
}

}  // namespace veltroy::server
