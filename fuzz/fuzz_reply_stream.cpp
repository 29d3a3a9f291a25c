// The streaming decoders: a message decoded as its frames arrive
// (CReplyStream: decipher per block, inflate or LZO held) and a file's data
// decoded as it arrives (CContentStream), fed in pieces of a size the input
// picks. Neither may produce more than announced; where the whole-buffer
// decoder also succeeds, both give the same bytes.
//
// Input: byte 0: mode (even: message, odd: file data); byte 1: piece size
// (1..256). Message: the rest is an encoded message. File data: a method
// byte, the u32 content size, then the data.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "install/content.h"
#include "install/content_stream.h"
#include "msg/wire.h"
#include "proto/envelope.h"
#include "proto/reply_stream.h"

using namespace veltroy;

namespace {

const CipherKey& Cipher() {
  static const CipherKey key{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
                             MakeCipherTables(DefaultCipherTables())};
  return key;
}

void Message(const uint8_t* data, size_t size, size_t nPiece) {
  if (size < wire::kMsgHeaderSize) return;
  const uint32_t nMsgId = wire::GetU32(data + wire::kMsgIdOff);
  std::vector<uint8_t> msg(data, data + size);
  proto::CReplyStream s(Cipher(), 1 << 20);
  if (s.Begin(msg.data(), msg.size(), nMsgId, nullptr) != proto::CReplyStream::Result::kOk) return;
  std::vector<uint8_t> out;
  auto sink = [&](const uint8_t* p, size_t n) {
    out.insert(out.end(), p, p + n);
    return out.size() <= s.PayloadLength();
  };
  bool bOk = true;
  for (size_t off = wire::kMsgHeaderSize; bOk && off < msg.size(); off += nPiece)
    bOk =
        s.Feed(msg.data() + off, std::min(nPiece, msg.size() - off), sink, nullptr) == proto::CReplyStream::Result::kOk;
  bOk = bOk && s.End(sink, nullptr) == proto::CReplyStream::Result::kOk;
  if (out.size() > s.PayloadLength()) abort();
  if (!bOk) return;
  if (out.size() != s.PayloadLength()) abort();
  std::vector<uint8_t> copy(data, data + size);
  ByteBuffer whole;
  uint32_t nKind = 0;
  if (proto::DecodeEnvelope(copy.data(), copy.size(), nMsgId, Cipher(), 1 << 20, whole, nKind, nullptr) &&
      (whole.size() != out.size() || std::memcmp(whole.data(), out.data(), out.size()) != 0))
    abort();
}

void FileData(const uint8_t* data, size_t size, size_t nPiece) {
  if (size < 5) return;
  const uint8_t nMethod = data[0] % 5;
  const uint32_t nContentSize = wire::GetU32(data + 1) % (1u << 22);
  data += 5;
  size -= 5;
  CContentStream s(nMethod, nContentSize, static_cast<uint32_t>(size));
  if (s.Start() != CContentStream::Result::kOk) return;
  std::vector<uint8_t> out;
  auto sink = [&](const uint8_t* p, size_t n) {
    out.insert(out.end(), p, p + n);
    return true;
  };
  bool bOk = true;
  for (size_t off = 0; bOk && off < size; off += nPiece)
    bOk = s.Feed(data + off, std::min(nPiece, size - off), sink) == CContentStream::Result::kOk;
  bOk = bOk && s.Finish(sink) == CContentStream::Result::kOk;
  if (out.size() > nContentSize) abort();
  if (!bOk) return;
  if (out.size() != nContentSize) abort();
  DecodedContent whole = DecodeContent(nMethod, data, static_cast<uint32_t>(size), nContentSize);
  if (whole.bOk && (whole.nSize != out.size() || (whole.nSize && std::memcmp(whole.pData, out.data(), whole.nSize))))
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t nPiece = 1 + data[1];
  if (data[0] % 2 == 0)
    Message(data + 2, size - 2, nPiece);
  else
    FileData(data + 2, size - 2, nPiece);
  return 0;
}
