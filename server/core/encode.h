// Encoding of reply data, done once per release at start-up: the file data
// of a FileReply by method (stored, LZO1X, gzip member, zlib stream). The
// envelope of the other replies is the protocol core's (proto/envelope.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace veltroy::server {

enum class EMethod { kAuto, kStored, kLzo, kGzip, kZlib };

// Parses "auto", "stored", "lzo", "gzip", "zlib".
bool ParseMethod(const std::string& strText, EMethod& method);
const char* MethodName(uint8_t nWireMethod);

// A heap block whose capacity may exceed its used length: pages past the
// length are never touched, so they cost no resident memory.
struct Block {
  std::unique_ptr<uint8_t[]> p;
  size_t nLength = 0;
};

// The body of a FileReply (kind 2, method, content size, data size, data)
// for content[0..n). kAuto picks the smallest of the four methods (ties go to
// the cheaper decoder). Empty content is always stored (the decoders need a
// non-empty output), and LZO data that would not be smaller than the content
// is stored instead (the installer's LZO decoder requires that). nMethod
// receives the method used. false when memory fails or n exceeds u32.
bool EncodeFileReply(const uint8_t* pContent, size_t n, EMethod method, Block& body, uint8_t& nMethod,
                     std::string& strError);

}  // namespace veltroy::server
