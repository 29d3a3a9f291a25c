#include <curl/curl.h>

#include <mutex>

#include "platform/http_client.h"

namespace veltroy {
namespace {

// curl_global_init is not thread-safe; it runs once, before the first handle.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  size_t nIndex = 0;
  size_t nMaxBytes = 0;
  HttpResult result;
  char szError[CURL_ERROR_SIZE] = {};
};

size_t OnData(char* p, size_t nSize, size_t nCount, void* pUser) {
  auto* t = static_cast<Transfer*>(pUser);
  const size_t n = nSize * nCount;
  if (t->result.body.size() + n > t->nMaxBytes) {
    t->result.bTooLong = true;
    return 0;  // stops the transfer (CURLE_WRITE_ERROR)
  }
  t->result.body.insert(t->result.body.end(), p, p + n);
  return n;
}

}  // namespace

struct CHttpClient::Impl {
  HttpOptions opts;
  CURLM* pMulti = nullptr;
  CURLSH* pShare = nullptr;
  std::vector<CURL*> idle;  // easy handles kept with their connections and TLS sessions

  ~Impl() {
    for (CURL* h : idle) curl_easy_cleanup(h);
    if (pMulti) curl_multi_cleanup(pMulti);
    if (pShare) curl_share_cleanup(pShare);
  }

  CURL* Handle() {
    if (!idle.empty()) {
      CURL* h = idle.back();
      idle.pop_back();
      return h;
    }
    return curl_easy_init();
  }

  void Setup(CURL* h, const HttpRequest& req, Transfer& t) {
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_URL, req.strUrl.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(opts.nMaxRedirects));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(opts.nConnectTimeoutSec));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(opts.nLowSpeedBytes));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(opts.nLowSpeedSec));
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, opts.strUserAgent.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnData);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.szError);
    curl_easy_setopt(h, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(h, CURLOPT_SHARE, pShare);
    // An empty proxy text turns every proxy off, the environment's included:
    // the installer decides which proxy applies, not libcurl.
    curl_easy_setopt(h, CURLOPT_PROXY, opts.strProxy.c_str());
    if (opts.strProxy.empty()) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  }
};

CHttpClient::CHttpClient(const HttpOptions& opts) : m_p(std::make_unique<Impl>()) {
  GlobalInit();
  m_p->opts = opts;
  if (m_p->opts.nInFlight == 0) m_p->opts.nInFlight = 1;
  m_p->pMulti = curl_multi_init();
  m_p->pShare = curl_share_init();
  if (m_p->pShare) {
    curl_share_setopt(m_p->pShare, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(m_p->pShare, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  if (m_p->pMulti) {
    curl_multi_setopt(m_p->pMulti, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(m_p->opts.nInFlight));
    curl_multi_setopt(m_p->pMulti, CURLMOPT_MAXCONNECTS, static_cast<long>(m_p->opts.nInFlight));
  }
}

CHttpClient::~CHttpClient() = default;

bool CHttpClient::Available() { return true; }

void CHttpClient::Run(const std::vector<HttpRequest>& requests, const std::function<bool(size_t, HttpResult&&)>& done) {
  Impl& m = *m_p;
  std::vector<std::unique_ptr<Transfer>> running;
  std::vector<CURL*> handles;
  size_t nNext = 0;
  auto fail = [&](size_t i, const char* psz) {
    HttpResult r;
    r.strError = psz;
    return done(i, std::move(r));
  };
  if (!m.pMulti) {
    for (size_t i = 0; i < requests.size(); ++i)
      if (!fail(i, "the HTTP library could not be started")) return;
    return;
  }
  auto stopAll = [&] {
    for (CURL* h : handles) {
      curl_multi_remove_handle(m.pMulti, h);
      curl_easy_cleanup(h);  // its connection may be half-way through a body
    }
    handles.clear();
    running.clear();
  };
  for (;;) {
    while (nNext < requests.size() && handles.size() < m.opts.nInFlight) {
      CURL* h = m.Handle();
      if (!h) {
        if (!fail(nNext++, "out of memory")) return stopAll();
        continue;
      }
      auto t = std::make_unique<Transfer>();
      t->nIndex = nNext;
      t->nMaxBytes = requests[nNext].nMaxBytes;
      m.Setup(h, requests[nNext], *t);
      ++nNext;
      if (curl_multi_add_handle(m.pMulti, h) != CURLM_OK) {
        m.idle.push_back(h);
        if (!fail(t->nIndex, "the HTTP library refused the request")) return stopAll();
        continue;
      }
      handles.push_back(h);
      running.push_back(std::move(t));
    }
    if (handles.empty()) return;
    int nRunning = 0;
    curl_multi_perform(m.pMulti, &nRunning);
    int nQueued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m.pMulti, &nQueued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* h = msg->easy_handle;
      Transfer* t = nullptr;
      curl_easy_getinfo(h, CURLINFO_PRIVATE, &t);
      const CURLcode rc = msg->data.result;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t->result.nStatus);
      if (rc != CURLE_OK && !t->result.bTooLong)
        t->result.strError = t->szError[0] ? t->szError : curl_easy_strerror(rc);
      curl_multi_remove_handle(m.pMulti, h);
      std::erase(handles, h);
      m.idle.push_back(h);
      HttpResult r = std::move(t->result);
      const size_t nIndex = t->nIndex;
      std::erase_if(running, [t](const std::unique_ptr<Transfer>& p) { return p.get() == t; });
      if (!done(nIndex, std::move(r))) return stopAll();
    }
    if (nRunning > 0) curl_multi_poll(m.pMulti, nullptr, 0, 1000, nullptr);
  }
}

}  // namespace veltroy
