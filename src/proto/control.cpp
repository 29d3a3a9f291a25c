/*
 * Builds control frames in layers: MakeControlFrame checks the length, zeroes the block and writes
 * the header, then the opening and status builders fill in their own fields. An empty buffer
 * stands for a length out of range as well as a failed allocation, so callers test the result
 * before use.
 */
#include "proto/control.h"

#include <cstring>

#include "msg/wire.h"

namespace veltroy::proto {

using namespace wire;

void PutFrameHeader(uint8_t* p, uint32_t nId, uint16_t nCount, uint16_t nIndex, uint16_t nLength) {
  PutU32(p + kFrameIdOff, nId);
  PutU16(p + kFrameCountOff, nCount);
  PutU16(p + kFrameIndexOff, nIndex);
  PutU16(p + kFrameLengthOff, nLength);
}

ByteBuffer MakeControlFrame(uint32_t nId, size_t nLength) {
  if (nLength < kFrameHeaderSize || nLength > kMaxFrameLength) return {};
  ByteBuffer f = ByteBuffer::Allocate(nLength);
  if (!f) return f;
  // Allocate leaves the bytes uninitialised; without this, fields that no builder sets would carry
  // stray memory.
  std::memset(f.data(), 0, nLength);
  PutFrameHeader(f.data(), nId, 1, 0, static_cast<uint16_t>(nLength));
  return f;
}

ByteBuffer MakeOpeningFrame(uint8_t nType, size_t nLength) {
  if (nLength < kOpenTypeOff + 1) return {};
  ByteBuffer f = MakeControlFrame(kCtlOpening, nLength);
  if (!f) return f;
  // Counts only the bytes after the frame header: a frame of 14 gives 14 - 10 = 4.
  PutU16(f.data() + kOpenBodyLenOff, static_cast<uint16_t>(nLength - kFrameHeaderSize));
  f[kOpenVersionOff] = kOpenVersion;
  f[kOpenTypeOff] = nType;
  return f;
}

ByteBuffer MakeStatusFrame(uint32_t nMsgId, uint16_t nCode) {
  ByteBuffer f = MakeControlFrame(kStatusFrameId, kStatusFrameSize);
  if (!f) return f;
  PutU32(f.data() + kStatusMsgIdOff, nMsgId);
  PutU16(f.data() + kStatusCodeOff, nCode);
  return f;
}

// Leaves nMsgId and nCode untouched when it returns false.
bool ReadStatusFrame(const ByteBuffer& frame, uint32_t& nMsgId, uint16_t& nCode) {
  if (frame.size() != kStatusFrameSize) return false;
  const uint8_t* f = frame.data();
  if (GetU16(f + kFrameCountOff) != 1 || GetU16(f + kFrameIndexOff) != 0) return false;
  nMsgId = GetU32(f + kStatusMsgIdOff);
  nCode = GetU16(f + kStatusCodeOff);
  return true;
}

}  // namespace veltroy::proto
