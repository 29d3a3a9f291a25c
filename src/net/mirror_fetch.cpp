/*
 * Works through the mirrors in batches: Fetch asks one mirror for all chunks still pending, checks
 * each answer's length and digest, and carries the remainder to the next mirror. Failure counts
 * and left marks live in m_mirrors, so they outlast a single Fetch call.
 */
#include "net/mirror_fetch.h"

#include <utility>

namespace veltroy {

CMirrorFetch::CMirrorFetch(std::vector<std::string> mirrors, const HttpOptions& opts, Log log)
    : m_opts(opts), m_log(std::move(log)) {
  for (std::string& m : mirrors) {
    while (!m.empty() && m.back() == '/') m.pop_back();
    // Trimmed because ObjectUrl adds its own slash; an entry of nothing but slashes ends up empty
    // and is dropped.
    if (!m.empty()) m_mirrors.push_back({std::move(m)});
  }
}

std::string CMirrorFetch::ObjectUrl(const std::string& strBase, const Sha256Digest& d) {
  const std::string h = Sha256Hex(d);
  return strBase + "/" + h.substr(0, 2) + "/" + h;
}

std::vector<std::string> CMirrorFetch::Usable() const {
  std::vector<std::string> out;
  for (const Mirror& m : m_mirrors)
    if (!m.bLeft) out.push_back(m.strBase);
  return out;
}

std::vector<size_t> CMirrorFetch::Fetch(const std::vector<WantedChunk>& wanted, const Sink& sink) {
  std::vector<size_t> pending(wanted.size());
  for (size_t i = 0; i < wanted.size(); ++i) pending[i] = i;
  bool bStopped = false;
  for (Mirror& mirror : m_mirrors) {
    if (pending.empty() || bStopped) break;
    if (mirror.bLeft) continue;
    std::vector<HttpRequest> requests;
    requests.reserve(pending.size());
    for (size_t i : pending) requests.push_back({ObjectUrl(mirror.strBase, wanted[i].digest), wanted[i].nLength});
    std::vector<bool> got(pending.size(), false);
    auto leave = [&](const std::string& strWhy) {
      mirror.bLeft = true;
      if (m_log) m_log("mirror " + mirror.strBase + " left for this run: " + strWhy);
    };
    CHttpClient http(m_opts);
    http.Run(requests, [&](size_t k, HttpResult&& r) {
      // k counts within this batch, not within wanted: with pending {1, 4}, k = 1 means wanted[4].
      const WantedChunk& w = wanted[pending[k]];
      // An over-long body is no connection failure: with status 200 it reaches the length check
      // below, which leaves the mirror at once.
      if (!r.strError.empty() && !r.bTooLong) {
        // Successes never reset the count, so the third failure ends the mirror's use even with
        // good chunks in between.
        if (++mirror.nFailures >= kMirrorFailuresAllowed) leave(r.strError);
        return !mirror.bLeft;
      }
      if (r.nStatus >= 500) {
        if (++mirror.nFailures >= kMirrorFailuresAllowed) leave("HTTP " + std::to_string(r.nStatus));
        return !mirror.bLeft;
      }
      if (r.nStatus != 200) return true;  // not there: the next mirror may have it
      if (r.bTooLong || r.body.size() != w.nLength) {
        leave("it served " + Sha256Hex(w.digest) + " with a wrong length (" +
              (r.bTooLong ? "more than " + std::to_string(w.nLength) : std::to_string(r.body.size())) + " bytes, not " +
              std::to_string(w.nLength) + ")");
        return false;
      }
      if (CSha256::Of(r.body.data(), r.body.size()) != w.digest) {
        leave("it served " + Sha256Hex(w.digest) + " with other content (its SHA-256 differs)");
        return false;
      }
      m_nBytes += r.body.size();
      // Set before the sink runs: a chunk the sink turns down still counts as given and is not
      // returned.
      got[k] = true;
      if (!sink(pending[k], std::move(r.body))) {
        bStopped = true;
        return false;
      }
      return true;
    });
    // Filtering in sequence keeps the indexes ascending for the next mirror and the caller.
    std::vector<size_t> rest;
    for (size_t k = 0; k < pending.size(); ++k)
      if (!got[k]) rest.push_back(pending[k]);
    pending = std::move(rest);
  }
  return pending;
}

}  // namespace veltroy
