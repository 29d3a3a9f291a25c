// The reassembly and the envelope decoder of both ends: arbitrary frames
// collected by message id, assembled and decoded (decipher, then gzip, LZO
// or a copy), with small limits so that the bounds are reached. A decoded
// message must have exactly the length its header announced.
//
// Input: byte 0: mode. Mode 0: the rest is one encoded message, decoded
// directly (the one-frame path). Mode 1: the rest is a sequence of frames,
// each a u16 body length, a u8 id selector, u16 count, u16 index and the
// body; frames of index 0 start a record, others are appended, and a frame
// whose index is count - 1 assembles its message.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "msg/wire.h"
#include "proto/control.h"
#include "proto/envelope.h"
#include "proto/reassembly.h"

using namespace veltroy;

namespace {

constexpr uint32_t kMaxPayload = 1 << 20;

const CipherKey& Cipher() {
  static const CipherKey key{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
                             MakeCipherTables(DefaultCipherTables())};
  return key;
}

void CheckDecoded(const ByteBuffer& out, const uint8_t* pHeader) {
  const proto::MsgHeaderFields h = proto::ReadMsgHeader(pHeader);
  if (out.size() != h.fullLength - wire::kMsgHeaderSize || out.size() > kMaxPayload) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t nMode = data[0] % 2;
  ++data;
  --size;
  std::string strWhy;
  if (nMode == 0) {
    if (size < 10) return 0;
    // The id the message claims, so that the header checks are passed often.
    const uint32_t nMsgId = size >= wire::kMsgHeaderSize ? wire::GetU32(data + wire::kMsgIdOff) : 0x10000;
    ByteBuffer msg = ByteBuffer::CopyOf(data, size);
    ByteBuffer out;
    uint32_t nKind = 0;
    uint8_t header[wire::kMsgHeaderSize] = {};
    if (size >= sizeof header) std::memcpy(header, data, sizeof header);
    if (proto::DecodeEnvelope(msg.data(), msg.size(), nMsgId, Cipher(), kMaxPayload, out, nKind, &strWhy))
      CheckDecoded(out, header);
    return 0;
  }

  proto::CReassembly reasm(proto::ReassemblyLimits{64 * 1024, 3, 16 * 1024});
  size_t i = 0;
  while (i + 7 <= size) {
    const size_t nBody = std::min<size_t>(wire::GetU16(data + i), size - i - 7);
    const uint32_t nId = 0x80010000u + data[i + 2] % 4;
    const uint16_t nCount = wire::GetU16(data + i + 3), nIndex = wire::GetU16(data + i + 5);
    i += 7;
    ByteBuffer frame = ByteBuffer::Allocate(wire::kFrameHeaderSize + nBody);
    if (!frame) return 0;
    proto::PutFrameHeader(frame.data(), nId, nCount, nIndex, static_cast<uint16_t>(frame.size()));
    if (nBody) std::memcpy(frame.data() + wire::kFrameHeaderSize, data + i, nBody);
    i += nBody;
    if (nIndex >= nCount) continue;  // the frame decoder refuses these
    bool bOk;
    if (nIndex == 0) {
      if (frame.size() < wire::kFrameHeaderSize + wire::kMsgHeaderSize) continue;
      bOk = reasm.Start(frame, &strWhy);
    } else {
      bOk = reasm.Append(frame, &strWhy);
    }
    if (!bOk) continue;
    if (reasm.Bytes() > 64 * 1024 || reasm.Count() > 3) abort();
    if (nIndex + 1 == nCount) {
      ByteBuffer out;
      uint32_t nKind = 0;
      if (reasm.Assemble(nId, Cipher(), kMaxPayload, out, nKind, &strWhy) && out.size() > kMaxPayload) abort();
      if (reasm.Has(nId)) abort();
    }
  }
  return 0;
}
