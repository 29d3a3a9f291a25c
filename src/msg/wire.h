// Byte layout shared by both ends of the installation protocol: little-endian
// access, frame and message headers, control numbers, status codes and the
// installer's message kind. Used by the client socket and by veltroy-server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace veltroy::wire {

inline uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t GetU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// FrameHeader: u32 id, u16 count, u16 index, u16 length (header included).
constexpr size_t kFrameHeaderSize = 10;
constexpr size_t kFrameIdOff = 0, kFrameCountOff = 4, kFrameIndexOff = 6, kFrameLengthOff = 8;
constexpr uint32_t kMaxFrameLength = 65535;

// Id classes (top two bits) and numbers (low 30 bits).
constexpr uint32_t kIdNumberMask = 0x3FFFFFFF;
constexpr uint32_t kClassMask = 0xC0000000;
constexpr uint32_t kClassClientRequest = 0x00000000;
constexpr uint32_t kClassClientNotice = 0x40000000;
constexpr uint32_t kClassServerRequest = 0x80000000;
constexpr uint32_t kClassServerNotice = 0xC0000000;
constexpr uint32_t kFirstMessageId = 0x10000;

// Control numbers.
constexpr uint32_t kCtlOpening = 0, kCtlKeepAlive = 1, kCtlStatus = 2, kCtlIgnored = 3;

// Opening frame: after the FrameHeader, u16 body length, u8 version, u8 type.
constexpr size_t kOpenBodyLenOff = 10, kOpenVersionOff = 12, kOpenTypeOff = 13, kOpenMaxFrameOff = 14;
constexpr uint8_t kOpenVersion = 1;
constexpr uint8_t kOpenTypeRefuse = 0, kOpenTypeClient = 1, kOpenTypeAccept = 2;
constexpr size_t kOpenAcceptLength = 88;
constexpr size_t kOpenRefuseLength = 274;

// MsgHeader: u8 compression, u8 cipher, u32 kind, u32 msgId, u32 fullLength,
// u32 storedLength; the payload follows.
constexpr size_t kMsgHeaderSize = 18;
constexpr size_t kMsgCompressionOff = 0, kMsgCipherOff = 1, kMsgKindOff = 2, kMsgIdOff = 6, kMsgFullLenOff = 10,
                 kMsgStoredLenOff = 14;
constexpr uint8_t kCompressNone = 0, kCompressLzo = 1, kCompressGzip = 2;

// No compression here (of messages or of file data) expands data more than
// deflate can, about 1032 to 1: a longer decoded length is refused before
// anything is allocated for it.
inline bool DecodableLength(uint64_t nStored, uint64_t nDecoded) { return nDecoded <= nStored * 1032 + 64; }

// StatusFrame: FrameHeader, u32 message id, u16 code; 16 bytes.
constexpr size_t kStatusFrameSize = 16;
constexpr size_t kStatusMsgIdOff = 10, kStatusCodeOff = 14;
constexpr uint32_t kStatusFrameId = 0x40000002;
constexpr uint16_t kStatusWithdrawn = 0, kStatusKindRefused = 2, kStatusNotTaken = 4;

// The installer's requests and the server's replies.
constexpr uint32_t kInstallerKind = 51000;
constexpr uint32_t kRequestList = 1, kRequestFile = 2;
// Ours alone, sent only to a server whose list names chunk indexes: an
// object (a chunk or a chunk index) by its SHA-256 (u32 3, u32 40, 32 bytes),
// answered by a reply of kind 3 laid out as a FileReply, stored.
constexpr uint32_t kRequestObject = 3, kReplyObject = 3;
constexpr size_t kObjectRequestSize = 40, kObjectRequestDigestOff = 8;
constexpr size_t kListRequestSize = 12, kFileRequestSize = 16;
constexpr uint32_t kReplyError = 0, kReplyList = 1, kReplyFile = 2;
constexpr size_t kErrorReplyMinSize = 1045, kErrorCodeOff = 17;
constexpr size_t kListHeaderSize = 298;
constexpr size_t kListCountsOff = 16;  // u32 a, b, c, d, e
constexpr size_t kGroupRecordSize = 673, kProductRecordSize = 382, kFileRecordSize = 815, kDirRecordSize = 517,
                 kExtraRecordSize = 790;
constexpr size_t kFileReplyHeaderSize = 25;
constexpr size_t kFileReplyMethodOff = 16, kFileReplyContentSizeOff = 17, kFileReplyDataSizeOff = 21;
constexpr uint8_t kMethodStored = 0, kMethodLzo = 1, kMethodGzip = 2, kMethodZlib = 3;

// FileRecord fields.
constexpr size_t kFrProductIdOff = 0, kFrFileId1Off = 4, kFrFileId2Off = 8, kFrDirOff = 12, kFrNameOff = 269,
                 kFrTextSize = 257, kFrFlagsOff = 530, kFrListValueOff = 535, kFrTransferSizeOff = 539,
                 kFrListBytesOff = 543;
// In the record's free bytes: "VLTSHA2\0", then the SHA-256 of the decoded content.
constexpr size_t kFrDigestMarkerOff = 559, kFrDigestOff = 567, kFrDigestSize = 32;
inline constexpr char kFrDigestMarker[8] = {'V', 'L', 'T', 'S', 'H', 'A', '2', '\0'};
// After it, in a chunked release: "VLTCHNK1", then the SHA-256 of the file's
// chunk index (msg/chunk_index.h), the name mirrors serve it by.
constexpr size_t kFrChunkMarkerOff = 599, kFrChunkIndexOff = 607;
inline constexpr char kFrChunkMarker[8] = {'V', 'L', 'T', 'C', 'H', 'N', 'K', '1'};
// An ExtraRecord naming a mirror of the release's chunks: "VLTMIRR1", then
// the mirror's base URL (http:// or https://, printable ASCII), NUL-ended.
constexpr size_t kMirrorUrlOff = 8, kMirrorUrlMax = 790 - 8 - 1;
inline constexpr char kMirrorMarker[8] = {'V', 'L', 'T', 'M', 'I', 'R', 'R', '1'};
// Server error codes of an ErrorReply.
constexpr uint32_t kErrUnknownStream = 10, kErrWrongLength = 11, kErrUnknownKind = 12, kErrNoMemory = 101,
                   kErrFileNotFound = 102;

}  // namespace veltroy::wire
