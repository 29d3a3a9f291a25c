/*
 * Builds the body of a file reply: a fixed header followed by the content, stored or compressed.
 * EncodeFileReply turns the requested method into a list of candidates, has TryMethod encode each
 * into a block of its own and keeps the shortest. TryMethod sizes the block by the method's bound,
 * writes the data behind the space for the header and fills in the header last, once the data
 * length is known. A candidate that fails is skipped.
 */
#include "encode.h"

#include <zlib.h>

#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "msg/gzip.h"
#include "msg/lzo.h"
#include "msg/wire.h"

namespace veltroy::server {
namespace {

using namespace veltroy::wire;

// The bytes start uninitialized and nLength stays 0 until TryMethod has written the body. Failure
// comes back as false, not as an exception, so the caller can go on with another method.
bool Allocate(Block& block, size_t n) {
  try {
    block.p = std::make_unique_for_overwrite<uint8_t[]>(n == 0 ? 1 : n);
    block.nLength = 0;
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// A gzip member through zlib's own gzip wrapper (window bits 15 + 16).
size_t GzipCompressTo(const uint8_t* pSrc, size_t n, uint8_t* pDst, size_t nCapacity) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return 0;
  zs.next_in = const_cast<Bytef*>(pSrc);
  zs.avail_in = static_cast<uInt>(n);
  zs.next_out = pDst;
  zs.avail_out = static_cast<uInt>(nCapacity);
  // The single Z_FINISH call has to complete the stream: anything but Z_STREAM_END means the
  // output is incomplete and returns 0, which TryMethod takes as failure.
  const int rc = deflate(&zs, Z_FINISH);
  const size_t nOut = zs.total_out;
  deflateEnd(&zs);
  return rc == Z_STREAM_END ? nOut : 0;
}
size_t GzipBound(size_t n) {
  z_stream zs{};
  // Keep these parameters equal to those in GzipCompressTo, since deflateBound computes its result
  // for this stream's settings, gzip wrapper included.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return 0;
  const size_t nBound = deflateBound(&zs, static_cast<uLong>(n));
  deflateEnd(&zs);
  return nBound;
}

size_t ZlibCompressTo(const uint8_t* pSrc, size_t n, uint8_t* pDst, size_t nCapacity) {
  // compress2 reads nOut as the capacity and overwrites it with the compressed length.
  uLongf nOut = static_cast<uLongf>(nCapacity);
  if (compress2(pDst, &nOut, pSrc, static_cast<uLong>(n), Z_BEST_COMPRESSION) != Z_OK) return 0;
  return nOut;
}

// One candidate FileReply body for a single method; false when the method
// cannot carry this content (or memory failed).
bool TryMethod(const uint8_t* pContent, size_t n, uint8_t nMethod, Block& body) {
  size_t nBound = 0;
  switch (nMethod) {
    case kMethodStored:
      nBound = n;
      break;
    case kMethodLzo:
      nBound = LzoCompressBound(n);
      break;
    case kMethodGzip:
      nBound = GzipBound(n);
      break;
    case kMethodZlib:
      nBound = compressBound(static_cast<uLong>(n));
      break;
    default:
      return false;
  }
  // A bound of 0 for non-empty content means there is no usable bound, as when GzipBound fails.
  // Empty content passes with stored, whose bound really is 0.
  if (nBound == 0 && n != 0) return false;
  if (!Allocate(body, kFileReplyHeaderSize + nBound)) return false;
  uint8_t* pData = body.p.get() + kFileReplyHeaderSize;
  size_t nData = 0;
  switch (nMethod) {
    case kMethodStored:
      if (n) std::memcpy(pData, pContent, n);
      nData = n;
      break;
    case kMethodLzo:
      nData = LzoCompress(pContent, n, pData, nBound);
      // The installer's decoder refuses input longer than the content.
      if (nData == 0 || nData > n) return false;
      break;
    case kMethodGzip:
      nData = GzipCompressTo(pContent, n, pData, nBound);
      if (nData == 0) return false;
      break;
    case kMethodZlib:
      nData = ZlibCompressTo(pContent, n, pData, nBound);
      if (nData == 0) return false;
      break;
  }
  // Zeroing comes first because the block is uninitialized and header bytes not set below would
  // otherwise go out as garbage. For 1000 bytes compressed to 400, the content size is 1000, the
  // data size 400 and nLength the header size plus 400.
  uint8_t* pHdr = body.p.get();
  std::memset(pHdr, 0, kFileReplyHeaderSize);
  PutU32(pHdr, kReplyFile);
  pHdr[kFileReplyMethodOff] = nMethod;
  PutU32(pHdr + kFileReplyContentSizeOff, static_cast<uint32_t>(n));
  PutU32(pHdr + kFileReplyDataSizeOff, static_cast<uint32_t>(nData));
  body.nLength = kFileReplyHeaderSize + nData;
  return true;
}

}  // namespace

bool ParseMethod(const std::string& strText, EMethod& method) {
  static const struct {
    const char* psz;
    EMethod m;
  } kNames[] = {{"auto", EMethod::kAuto},
                {"stored", EMethod::kStored},
                {"lzo", EMethod::kLzo},
                {"gzip", EMethod::kGzip},
                {"zlib", EMethod::kZlib}};
  for (const auto& n : kNames) {
    if (strText == n.psz) {
      method = n.m;
      return true;
    }
  }
  return false;
}

// Takes the method byte of a reply, as EncodeFileReply returns it in nMethod, not an EMethod.
const char* MethodName(uint8_t nWireMethod) {
  switch (nWireMethod) {
    case kMethodStored:
      return "stored";
    case kMethodLzo:
      return "lzo";
    case kMethodGzip:
      return "gzip";
    case kMethodZlib:
      return "zlib";
  }
  return "?";
}

// On success nMethod tells the method really used, which differs from the requested one when that
// could not carry the content.
bool EncodeFileReply(const uint8_t* pContent, size_t n, EMethod method, Block& body, uint8_t& nMethod,
                     std::string& strError) {
  // Data size and the whole body must fit the u32 fields of the reply and
  // of the message header.
  if (n > std::numeric_limits<uint32_t>::max() - 64 * 1024) {
    strError = "file too large (the protocol carries at most 4 GiB)";
    return false;
  }
  // Order of preference on equal sizes: the cheapest decoder first.
  std::vector<uint8_t> candidates;
  if (n != 0) {
    switch (method) {
      case EMethod::kAuto:
        candidates = {kMethodStored, kMethodLzo, kMethodZlib, kMethodGzip};
        break;
      case EMethod::kStored:
        candidates = {kMethodStored};
        break;
      case EMethod::kLzo:
        candidates = {kMethodLzo};
        break;
      case EMethod::kGzip:
        candidates = {kMethodGzip};
        break;
      case EMethod::kZlib:
        candidates = {kMethodZlib};
        break;
    }
  }
  body = Block{};
  nMethod = kMethodStored;
  for (uint8_t m : candidates) {
    Block trial;
    if (!TryMethod(pContent, n, m, trial)) continue;
    // Only a strictly shorter trial replaces the best so far, so the earlier candidate wins a tie.
    // With data of 1000 bytes stored, 600 LZO, 450 zlib and 460 gzip, the choice moves from stored
    // to LZO to zlib and stays there.
    if (!body.p || trial.nLength < body.nLength) {
      body = std::move(trial);
      nMethod = m;
    }
  }
  if (!body.p) {
    // Empty content, or the chosen method cannot carry it: stored always can.
    if (!TryMethod(pContent, n, kMethodStored, body)) {
      // Allocation is the only step of the stored method that can fail, hence this message.
      strError = "out of memory";
      return false;
    }
    nMethod = kMethodStored;
  }
  return true;
}

}  // namespace veltroy::server
