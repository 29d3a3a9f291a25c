/*
 * Turns the bytes of a reply body into records, and server codes into text. Both parsers first
 * compare the received length with the one the body itself announces, and read records or hand out
 * data only when the two are equal; the helpers that read single fields rely on this and check no
 * lengths. List records are copied out, while a file reply is only a view into the caller's
 * buffer.
 */
#include "install/reply.h"

#include <cstring>

#include "msg/wire.h"

namespace veltroy {

using wire::GetU32;

namespace {

// Stops at the first NUL or after nMax bytes, so a field filled to its end without a NUL is taken
// whole and nothing behind it is read.
std::string Text(const uint8_t* p, size_t nMax) {
  const char* s = reinterpret_cast<const char*>(p);
  return std::string(s, ::strnlen(s, nMax));
}

// p must have kFileRecordSize readable bytes; the size test in ParseListReply provides them.
FileRecord ParseFileRecord(const uint8_t* p) {
  FileRecord r;
  r.productId = GetU32(p + wire::kFrProductIdOff);
  r.fileId1 = GetU32(p + wire::kFrFileId1Off);
  r.fileId2 = GetU32(p + wire::kFrFileId2Off);
  r.dir = Text(p + wire::kFrDirOff, wire::kFrTextSize);
  r.name = Text(p + wire::kFrNameOff, wire::kFrTextSize);
  r.flags = GetU32(p + wire::kFrFlagsOff);
  r.listValue = GetU32(p + wire::kFrListValueOff);
  r.transferSize = GetU32(p + wire::kFrTransferSizeOff);
  std::memcpy(r.listBytes.data(), p + wire::kFrListBytesOff, 16);
  // The marker tells whether digest bytes follow; without it sha256 stays zero and bHasSha256
  // false.
  r.bHasSha256 = std::memcmp(p + wire::kFrDigestMarkerOff, wire::kFrDigestMarker, sizeof wire::kFrDigestMarker) == 0;
  if (r.bHasSha256) std::memcpy(r.sha256.data(), p + wire::kFrDigestOff, wire::kFrDigestSize);
  return r;
}

}  // namespace

// Each product is formed in 64 bits. Even with all five counts at their maximum the sum stays near
// 1.4e13, far below the limit.
uint64_t ListReplySize(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e) {
  return wire::kListHeaderSize + uint64_t{kGroupRecordSize} * a + uint64_t{kProductRecordSize} * b +
         uint64_t{kFileRecordSize} * c + uint64_t{kDirRecordSize} * d + uint64_t{kExtraRecordSize} * e;
}

std::optional<ListReply> ParseListReply(const uint8_t* pData, size_t nLength) {
  if (pData == nullptr || nLength < wire::kListHeaderSize) return std::nullopt;
  const uint8_t* c = pData + wire::kListCountsOff;
  const uint32_t a = GetU32(c), b = GetU32(c + 4), n = GetU32(c + 8), d = GetU32(c + 12), e = GetU32(c + 16);
  // Has to come before the reserves and loops: once the sizes agree, the counts are bounded by the
  // bytes received, and p cannot run past the end.
  if (ListReplySize(a, b, n, d, e) != nLength) return std::nullopt;
  ListReply out;
  const uint8_t* p = pData + wire::kListHeaderSize;
  out.groups.reserve(a);
  for (uint32_t i = 0; i < a; ++i, p += kGroupRecordSize) out.groups.push_back(GroupRecord{GetU32(p)});
  out.products.reserve(b);
  for (uint32_t i = 0; i < b; ++i, p += kProductRecordSize)
    out.products.push_back(ProductRecord{GetU32(p), GetU32(p + 4)});
  out.files.reserve(n);
  for (uint32_t i = 0; i < n; ++i, p += kFileRecordSize) out.files.push_back(ParseFileRecord(p));
  out.dirs.reserve(d);
  for (uint32_t i = 0; i < d; ++i, p += kDirRecordSize)
    out.dirs.push_back(DirRecord{GetU32(p), Text(p + 4, kDirRecordSize - 4)});
  out.extras.reserve(e);
  for (uint32_t i = 0; i < e; ++i, p += kExtraRecordSize)
    out.extras.push_back(ExtraRecord{std::vector<uint8_t>(p, p + kExtraRecordSize)});
  return out;
}

// Flags 0 and 3 are taken by both builds, 1 by a release build, 2 by a test build, and 8 by
// neither.
bool IsFileTaken(uint32_t nFlags, bool bTestBuild) {
  return nFlags == 0 || ((nFlags & kFileReleaseOnly) && !bTestBuild) || ((nFlags & kFileTestOnly) && bTestBuild);
}

std::optional<FileReplyView> ParseFileReply(const uint8_t* pData, size_t nLength) {
  if (pData == nullptr || nLength < wire::kFileReplyHeaderSize) return std::nullopt;
  FileReplyView v;
  v.nMethod = pData[wire::kFileReplyMethodOff];
  v.nContentSize = GetU32(pData + wire::kFileReplyContentSizeOff);
  v.nDataSize = GetU32(pData + wire::kFileReplyDataSizeOff);
  // Added in 64 bits, so a data size near 2^32 cannot wrap to a small sum.
  if (uint64_t{wire::kFileReplyHeaderSize} + v.nDataSize != nLength) return std::nullopt;
  // Not a copy: the view is valid only as long as the caller's body.
  v.pData = pData + wire::kFileReplyHeaderSize;
  return v;
}

std::string ServerErrorText(int32_t nCode) {
  switch (nCode) {
    case 10:
      return "错误：申请的信息流无法被服务端识别，您可能需要升级您的软件";
    case 11:
      return "错误：申请的信息流长度与服务端无法匹配，您可能需要升级您的软件";
    case 12:
      return "错误：客户端发送的信息流服务端无法识别，您可能需要升级您的软件";
    case 101:
      return "错误：服务端处理时发生了内存异常错误";
    case 102:
      return "错误：升级文件未找到，请重新升级";
    default:
      return "错误：通信时发生了未知的错误";
  }
}

}  // namespace veltroy
