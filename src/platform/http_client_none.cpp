#include "platform/http_client.h"

namespace veltroy {

// A build without libcurl (today the Windows build) has no HTTP client: every request fails at once, and
// the installer takes what it needs from its servers instead.
struct CHttpClient::Impl {};

CHttpClient::CHttpClient(const HttpOptions&) {}
CHttpClient::~CHttpClient() = default;

bool CHttpClient::Available() { return false; }

void CHttpClient::Run(const std::vector<HttpRequest>& requests, const std::function<bool(size_t, HttpResult&&)>& done) {
  for (size_t i = 0; i < requests.size(); ++i) {
    HttpResult r;
    r.strError = "this build has no HTTP client";
    if (!done(i, std::move(r))) return;
  }
}

}  // namespace veltroy
