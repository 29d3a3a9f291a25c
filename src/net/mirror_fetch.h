// Chunks fetched from HTTP mirrors, in the order the mirrors are given: each
// chunk is asked of the first mirror still in use; a 404 (or another answer
// without the object) passes it to the next; a mirror that cannot be reached,
// times out or trickles is left for the rest of the run, and so is one that
// serves a chunk whose length or SHA-256 is wrong (said in the log). A chunk
// is handed on only once it matched its digest; what no mirror gave is
// returned for the caller to take from its server.
//
// Objects are laid out as `pack --objects` writes them: BASE/ab/abcdef…
// (the lower-case hex SHA-256), so any static HTTP server or CDN serves them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "msg/sha256.h"
#include "platform/http_client.h"

namespace veltroy {

struct WantedChunk {
  Sha256Digest digest{};
  uint32_t nLength = 0;
};

// A mirror is left after this many requests that ended without a response
// (connect refused, time-out, trickle) or with a 5xx.
inline constexpr unsigned kMirrorFailuresAllowed = 3;

class CMirrorFetch {
 public:
  using Log = std::function<void(const std::string&)>;
  // Takes the chunk (verified); false stops the whole fetch (say, a full disk).
  using Sink = std::function<bool(size_t nIndex, std::vector<uint8_t>&& data)>;

  CMirrorFetch(std::vector<std::string> mirrors, const HttpOptions& opts, Log log);

  // Fetches wanted; returns the indexes no mirror gave, in order. Stops
  // early (returning what was not given) when the sink says so.
  std::vector<size_t> Fetch(const std::vector<WantedChunk>& wanted, const Sink& sink);

  // The mirrors still in use, in order.
  std::vector<std::string> Usable() const;
  uint64_t BytesFetched() const { return m_nBytes; }

  // "BASE/ab/abcdef…" (BASE without a trailing slash).
  static std::string ObjectUrl(const std::string& strBase, const Sha256Digest& d);

 private:
  struct Mirror {
    std::string strBase;
    bool bLeft = false;
    unsigned nFailures = 0;
  };

  std::vector<Mirror> m_mirrors;
  HttpOptions m_opts;
  Log m_log;
  uint64_t m_nBytes = 0;
};

}  // namespace veltroy
