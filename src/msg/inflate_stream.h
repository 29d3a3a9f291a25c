// Streaming decoders of a gzip member (RFC 1952, as GzipDecompress reads it)
// and of a zlib stream (RFC 1950), for data that arrives in pieces and is
// never held whole: each piece is inflated at once and the output handed on
// in windows of at most 64 KiB. Memory is the inflate state, one output
// window and the gzip header's optional fields (bounded, see below).
//
// Both know in advance how many input bytes make the whole member and how
// many bytes it must decode to, so that a stream that would produce more is
// refused as soon as it does, whatever its input claims.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace veltroy {

class CInflateStream {
 public:
  enum class Format { kGzipMember, kZlib };
  // Receives decoded bytes; false stops the stream (Refused() then says so).
  using Output = std::function<bool(const uint8_t*, size_t)>;

  // A gzip member's header (fixed part and optional fields) above this size
  // is refused: real ones are a few bytes to a few hundred.
  static constexpr size_t kMaxGzipHeader = 64 * 1024 + 1024;

  // nInput: the exact size of the whole input; nOutput: the exact size it
  // must decode to. Gzip: the trailer is the last 8 input bytes, its CRC-32
  // and ISIZE must match the output, and every deflate byte must be
  // consumed. Zlib: the stream must end (bytes after its end are ignored,
  // as the one-call decompression ignores them) with exactly nOutput bytes.
  CInflateStream(Format format, uint64_t nInput, uint64_t nOutput);
  ~CInflateStream();
  CInflateStream(const CInflateStream&) = delete;
  CInflateStream& operator=(const CInflateStream&) = delete;

  // The next piece of input. false once the input is malformed, passes
  // nInput, decodes past nOutput, or out refused; every later call fails.
  bool Feed(const uint8_t* p, size_t n, const Output& out);
  // All nInput bytes were fed: the last checks. false as for Feed.
  bool Finish();

  bool Refused() const { return m_bRefused; }
  uint64_t Produced() const { return m_nProduced; }

 private:
  bool Inflate(const uint8_t* p, size_t n, const Output& out);
  bool Fail() {
    m_bFailed = true;
    return false;
  }

  Format m_format;
  uint64_t m_nInput, m_nOutput;
  uint64_t m_nFed = 0, m_nProduced = 0;
  z_stream m_zs{};
  bool m_bInit = false, m_bEnded = false, m_bFailed = false, m_bRefused = false;
  // Gzip: the header while it is incomplete, where it ends, and the trailer.
  std::vector<uint8_t> m_header;
  bool m_bHeaderDone = false;
  uint64_t m_nDeflateEnd = 0;  // input offset of the trailer
  uint8_t m_trailer[8] = {};
  size_t m_nTrailer = 0;
  uint32_t m_nCrc = 0;
  std::unique_ptr<uint8_t[]> m_window;
};

}  // namespace veltroy
