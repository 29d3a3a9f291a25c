/*
 * Turns a release's list reply back into the plain list body and reads the signature block and
 * certificate out of it. InspectPack opens a pack and hands its release to InspectRelease, which
 * runs ReadListBody and then InspectListBody on the result. ReadListBody undoes the stored form in
 * order: fetch, decipher, decompress. A body that cannot be read is an error with a reason, while
 * a body whose signature block does not parse is a success with bSigned false.
 */
#include "signed_list.h"

#include <cstring>
#include <new>

#include "msg/gzip.h"
#include "msg/lzo.h"
#include "msg/wire.h"
#include "pack_format.h"
#include "pack_reader.h"
#include "sign/certificate.h"

namespace veltroy::server {

bool ReadListBody(const CRelease& release, std::vector<uint8_t>& body, std::string& strError) {
  const EncodedReply& reply = release.ListReply();
  std::vector<uint8_t> stored(reply.Size());
  if (reply.Data() != nullptr) {
    std::memcpy(stored.data(), reply.Data(), stored.size());
  } else if (release.PackFd() < 0 || !pack::ReadAt(release.PackFd(), stored.data(), stored.size(), reply.nFileOffset)) {
    strError = "the file list cannot be read from the pack";
    return false;
  }
  // The calls below take int32_t lengths, so both sizes must fit before they are cast.
  if (stored.size() > INT32_MAX || reply.nBodyLength > INT32_MAX) {
    strError = "the file list is too large";
    return false;
  }
  // A length the stored bytes cannot decode to is refused before anything
  // is allocated for it (a damaged or hostile pack's index says it).
  if (!wire::DecodableLength(stored.size(), reply.nBodyLength)) {
    strError = "the file list does not decode";
    return false;
  }
  if (reply.nCipher == 1) {
    const CipherKey& cipher = release.Cipher();
    if (!cipher.pTables) {
      strError = "the file list is enciphered, and no cipher tables are at hand";
      return false;
    }
    // Deciphered in place and before decompression, because the cipher lies over the compressed
    // bytes.
    PayloadDecipher(stored.data(), static_cast<int32_t>(stored.size()), cipher.key.data(), 16, *cipher.pTables);
  }
  bool bOk = false;
  if (reply.nCompression == wire::kCompressNone) {
    body = std::move(stored);
    bOk = body.size() == reply.nBodyLength;
  } else {
    try {
      body.assign(reply.nBodyLength, 0);
    } catch (const std::bad_alloc&) {
      strError = "the file list is too large for the memory at hand";
      return false;
    }
    if (reply.nCompression == wire::kCompressLzo) {
      int32_t nProduced = 0;
      bOk = LzoDecompress(stored.data(), static_cast<int32_t>(stored.size()), body.data(),
                          static_cast<int32_t>(body.size()), nProduced) &&
            static_cast<size_t>(nProduced) == body.size();
    } else if (reply.nCompression == wire::kCompressGzip) {
      // nSize starts as the room in body and is compared again after the call, so a stream that
      // yields fewer bytes than the index promised fails.
      int32_t nSize = static_cast<int32_t>(body.size());
      bOk = GzipDecompress(stored.data(), static_cast<int32_t>(stored.size()), body.data(), nSize) == 0 &&
            static_cast<size_t>(nSize) == body.size();
    }
  }
  // An unknown nCompression matches no branch and ends here too. On false, body may hold zeros or
  // partial output.
  if (!bOk) strError = "the file list does not decode";
  return bOk;
}

SignedListInfo InspectListBody(const std::vector<uint8_t>& body) {
  SignedListInfo info;
  sign::SignatureBlock block;
  if (sign::ParseSignatureBlock(body.data(), body.size(), block) != sign::EBlock::kOk) return info;
  info.bSigned = true;
  info.nSerial = block.nSerial;
  info.nExpiry = block.nExpiry;
  sign::Certificate cert;
  // Looked for only once the block has parsed, so bCertified implies bSigned.
  if (sign::FindCertificate(body.data(), body.size(), cert) == sign::ECert::kOk) {
    info.bCertified = true;
    info.nCertSerial = cert.nSerial;
    info.nCertNotAfter = cert.nNotAfter;
  }
  return info;
}

bool InspectRelease(const CRelease& release, SignedListInfo& info, std::string& strError) {
  std::vector<uint8_t> body;
  if (!ReadListBody(release, body, strError)) return false;
  info = InspectListBody(body);
  return true;
}

bool InspectPack(const std::string& strPath, const CipherKey& cipher, unsigned nThreads, SignedListInfo& info,
                 std::string& strError) {
  const auto pRelease = CPackReader::Open(strPath, cipher, nThreads, strError);
  if (!pRelease) return false;
  if (InspectRelease(*pRelease, info, strError)) return true;
  // The reasons from InspectRelease do not name the file, so the path goes in front.
  strError = strPath + ": " + strError;
  return false;
}

}  // namespace veltroy::server
