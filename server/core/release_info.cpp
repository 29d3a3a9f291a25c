#include "release_info.h"

#include <unistd.h>

#include <cstring>
#include <string>

#include "msg/wire.h"
#include "proto/envelope.h"
#include "sign/release_sig.h"

namespace veltroy::server {

ReleaseSignatureInfo ReadReleaseSignature(const CRelease& release) {
  ReleaseSignatureInfo info;
  const EncodedReply& list = release.ListReply();
  const size_t nPayload = list.Size();
  constexpr uint32_t kMsgId = 1;
  ByteBuffer msg = ByteBuffer::Allocate(wire::kMsgHeaderSize + nPayload);
  if (!msg || nPayload == 0) return info;
  proto::MsgHeaderFields h;
  h.compression = list.nCompression;
  h.cipher = list.nCipher;
  h.kind = wire::kInstallerKind;
  h.msgId = kMsgId;
  h.fullLength = static_cast<uint32_t>(wire::kMsgHeaderSize + list.nBodyLength);
  h.storedLength = static_cast<uint32_t>(wire::kMsgHeaderSize + nPayload);
  proto::PutMsgHeader(msg.data(), h);
  uint8_t* pPayload = msg.data() + wire::kMsgHeaderSize;
  if (list.Data()) {
    std::memcpy(pPayload, list.Data(), nPayload);
  } else {
    const int fd = release.PackFd();
    size_t nDone = 0;
    while (fd >= 0 && nDone < nPayload) {
      const ssize_t n = pread(fd, pPayload + nDone, nPayload - nDone, static_cast<off_t>(list.nFileOffset + nDone));
      if (n <= 0) return info;
      nDone += static_cast<size_t>(n);
    }
    if (nDone != nPayload) return info;
  }
  ByteBuffer body;
  uint32_t nKind = 0;
  std::string strWhy;
  if (!proto::DecodeEnvelope(msg.data(), msg.size(), kMsgId, release.Cipher(), proto::kMaxLzoPayload, body, nKind,
                             &strWhy))
    return info;
  sign::SignatureBlock block;
  if (sign::ParseSignatureBlock(body.data(), body.size(), block) != sign::EBlock::kOk) return info;
  info.bSigned = true;
  info.nSerial = block.nSerial;
  info.nExpiry = block.nExpiry;
  return info;
}

}  // namespace veltroy::server
