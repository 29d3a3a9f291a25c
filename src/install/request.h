// The installer's side of the conversation: the opening frame it sends once
// connected, and the bodies of its list and file requests. Every integer is
// little-endian; every byte not named here is zero.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace veltroy {

// The local clock as the opening frame carries it.
struct LocalStamp {
  uint32_t nYear = 0, nMonth = 0, nDay = 0, nHour = 0, nMinute = 0, nSecond = 0;
};

// Reads the local clock once.
LocalStamp NowLocalStamp();

// The client's opening frame, frame header included: 195 + 10·n bytes for n
// product ids (205 with one id). Empty when n is so large that the frame
// length would not fit its 16-bit field.
std::vector<uint8_t> BuildOpeningFrame(const std::vector<uint32_t>& productIds, const LocalStamp& stamp);

// ListRequest body: kind 1, length 12, 0.
std::array<uint8_t, 12> BuildListRequest();

// FileRequest body: kind 2, length 16, the record's two file ids.
std::array<uint8_t, 16> BuildFileRequest(uint32_t nFileId1, uint32_t nFileId2);

}  // namespace veltroy
