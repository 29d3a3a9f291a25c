// Control frames of both ends: the opening frame, the keep-alive and the
// StatusFrame, built and read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "proto/byte_buffer.h"

namespace veltroy::proto {

// Writes a FrameHeader at p.
void PutFrameHeader(uint8_t* p, uint32_t nId, uint16_t nCount, uint16_t nIndex, uint16_t nLength);
// A zeroed frame of nLength bytes (10..65535) with a control header: id,
// count 1, index 0. Empty on allocation failure.
ByteBuffer MakeControlFrame(uint32_t nId, size_t nLength);
// An opening frame of nLength bytes (14 or more): body length, version 1 and
// the type; the rest zero.
ByteBuffer MakeOpeningFrame(uint8_t nType, size_t nLength);
// The 16-byte StatusFrame this side sends about nMsgId.
ByteBuffer MakeStatusFrame(uint32_t nMsgId, uint16_t nCode);
// Reads a received StatusFrame; false when it is malformed (length not 16,
// count not 1 or index not 0): a protocol violation.
bool ReadStatusFrame(const ByteBuffer& frame, uint32_t& nMsgId, uint16_t& nCode);

}  // namespace veltroy::proto
