#include "frontend/win32/web_panel.h"

#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "frontend/win32/dialog_template.h"
#include "frontend/win32/resource_ids.h"
#include "net/proxy_handshake.h"
#include "net/proxy_settings.h"
#include "platform/win32_text.h"

namespace veltroy::win32 {
namespace {

// Tested before a chunk is appended, so a body of exactly 2,097,152 bytes is still accepted.
constexpr size_t kMaxPageBytes = 2 * 1024 * 1024;
constexpr int kResolveMs = 5000, kConnectMs = 5000, kSendMs = 10000, kReceiveMs = 20000;

// bOk tells whether the transfer came to an end, not what the server answered: the HTTP status is
// not read, so the body of an error answer is treated like any other page.
struct Fetched {
  bool bOk = false;
  std::string strContentType;
  std::string strBody;
};

// WinHTTP handle, closed once by whoever gets to it first (the worker when
// done, the panel when it goes and cancels the transfer).
class CHandle {
 public:
  void Set(HINTERNET h) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_h = h;
  }
  HINTERNET Get() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_h;
  }
  // Clearing the handle under the lock makes a second Close do nothing. Closing from the panel's
  // side makes a WinHTTP call that waits on the handle fail, which ends the worker's transfer
  // early.
  void Close() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_h) WinHttpCloseHandle(m_h);
    m_h = nullptr;
  }

 private:
  std::mutex m_mutex;
  HINTERNET m_h = nullptr;
};

}  // namespace

struct CWebPanel::Load {
  CHandle session, connection, request;
  CThread worker;
  std::atomic<bool> bDone{false};

  void Cancel() {
    request.Close();
    connection.Close();
    session.Close();
  }

  Fetched Fetch(const std::wstring& url) {
    Fetched out;
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    wchar_t szHost[256] = {};
    std::wstring path(url.size() + 1, L'\0');
    parts.lpszHostName = szHost;
    parts.dwHostNameLength = 256;
    parts.lpszUrlPath = path.data();
    parts.dwUrlPathLength = static_cast<DWORD>(path.size());
    std::wstring extra(url.size() + 1, L'\0');
    parts.lpszExtraInfo = extra.data();
    parts.dwExtraInfoLength = static_cast<DWORD>(extra.size());
    if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) return out;
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) return out;
    std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
    target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (target.empty()) target = L"/";

    // The installer's own proxy rules (the environment, else the user's
    // settings, a PAC script included), not WinHTTP's machine-wide default.
    // WinHTTP speaks to HTTP proxies only; a SOCKS one is left to it.
    std::string strWarning;
    const std::string strHost = Narrow(szHost);
    const ProxySettings proxy = ChooseProxyRoute(false, {}, strHost, parts.nPort, strWarning).For(strHost);
    std::wstring headers;
    if (proxy.kind == ProxyKind::kHttp) {
      const std::wstring name =
          Widen((proxy.host.find(':') != std::string::npos ? "[" + proxy.host + "]" : proxy.host) + ":" +
                std::to_string(proxy.port));
      session.Set(
          WinHttpOpen(L"Veltroy/1.0", WINHTTP_ACCESS_TYPE_NAMED_PROXY, name.c_str(), WINHTTP_NO_PROXY_BYPASS, 0));
      if (!proxy.user.empty())
        headers = L"Proxy-Authorization: Basic " + Widen(Base64(proxy.user + ":" + proxy.password)) + L"\r\n";
    } else {
      session.Set(WinHttpOpen(L"Veltroy/1.0", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, 0));
    }
    HINTERNET hSession = session.Get();
    if (!hSession) return out;
    WinHttpSetTimeouts(hSession, kResolveMs, kConnectMs, kSendMs, kReceiveMs);
    connection.Set(WinHttpConnect(hSession, szHost, parts.nPort, 0));
    HINTERNET hConnection = connection.Get();
    if (!hConnection) return out;
    request.Set(WinHttpOpenRequest(hConnection, L"GET", target.c_str(), nullptr, WINHTTP_NO_REFERER,
                                   WINHTTP_DEFAULT_ACCEPT_TYPES,
                                   parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0));
    HINTERNET hRequest = request.Get();
    if (!hRequest) return out;
    if (!WinHttpSendRequest(hRequest, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                            headers.empty() ? 0 : static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !WinHttpReceiveResponse(hRequest, nullptr))
      return out;
    wchar_t szType[256] = {};
    DWORD cbType = sizeof szType;
    if (WinHttpQueryHeaders(hRequest, WINHTTP_QUERY_CONTENT_TYPE, WINHTTP_HEADER_NAME_BY_INDEX, szType, &cbType,
                            WINHTTP_NO_HEADER_INDEX))
      out.strContentType = Narrow(szType);
    for (;;) {
      DWORD nAvailable = 0;
      if (!WinHttpQueryDataAvailable(hRequest, &nAvailable)) return out;
      if (nAvailable == 0) break;
      if (out.strBody.size() + nAvailable > kMaxPageBytes) {
        // Too large to show: the load counts as finished, with nothing shown.
        out.strBody.clear();
        out.bOk = true;
        return out;
      }
      const size_t nOld = out.strBody.size();
      out.strBody.resize(nOld + nAvailable);
      DWORD nRead = 0;
      if (!WinHttpReadData(hRequest, out.strBody.data() + nOld, nAvailable, &nRead)) return out;
      out.strBody.resize(nOld + nRead);
    }
    out.bOk = true;
    return out;
  }
};

bool RegisterWebPanelClass() {
  // The static runs the registration once and keeps its result, a failure included.
  static const bool bRegistered = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &CWebPanel::WndProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
    wc.lpszClassName = L"" VELTROY_WEB_PANEL_CLASS;
    return RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  }();
  return bRegistered;
}

CWebPanel::CWebPanel(IEventLoop& loop, LoadFinished onFinished, CThreads* pThreads)
    : m_loop(loop),
      m_threads(ThreadsOr(pThreads)),
      m_onFinished(std::move(onFinished)),
      m_pAlive(std::make_shared<bool>(true)) {}

CWebPanel::~CWebPanel() {
  *m_pAlive = false;
  for (const std::shared_ptr<Load>& pLoad : m_loads) pLoad->Cancel();
  for (const std::shared_ptr<Load>& pLoad : m_loads) pLoad->worker.Join();
  if (m_hwnd) SetWindowLongPtrW(m_hwnd, GWLP_USERDATA, 0);
  if (m_hTitleFont) DeleteObject(m_hTitleFont);
  if (m_hTextFont) DeleteObject(m_hTextFont);
}

void CWebPanel::Attach(HWND hwnd) {
  m_hwnd = hwnd;
  if (!m_hwnd) return;
  SetWindowLongPtrW(m_hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  const std::wstring face = DialogFaceName();
  LOGFONTW lf{};
  lf.lfCharSet = DEFAULT_CHARSET;
  // The structure starts zeroed, so copying one character less than the field holds keeps the
  // terminator.
  wcsncpy(lf.lfFaceName, face.c_str(), LF_FACESIZE - 1);
  HDC hdc = GetDC(m_hwnd);
  const int nDpi = hdc ? GetDeviceCaps(hdc, LOGPIXELSY) : 96;
  if (hdc) ReleaseDC(m_hwnd, hdc);
  // A negative height asks for the character height without internal leading: 14 points at 96 DPI
  // give 14 * 96 / 72, rounded to -19; the 10 points below give -13.
  lf.lfHeight = -MulDiv(14, nDpi, 72);
  lf.lfWeight = FW_BOLD;
  m_hTitleFont = CreateFontIndirectW(&lf);
  lf.lfHeight = -MulDiv(10, nDpi, 72);
  lf.lfWeight = FW_NORMAL;
  m_hTextFont = CreateFontIndirectW(&lf);
}

void CWebPanel::Navigate(const std::string& strUrl) {
  const uint64_t nSerial = ++m_nSerial;
  // Finished loads are gone; their threads have ended or are about to.
  std::erase_if(m_loads, [](const std::shared_ptr<Load>& pLoad) {
    if (!pLoad->bDone) return false;
    pLoad->worker.Join();
    return true;
  });
  const std::wstring url = Widen(strUrl);
  const std::string strLower = [&] {
    std::string s = strUrl.substr(0, 8);
    for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return s;
  }();
  if (url.empty() || !(strLower.starts_with("http://") || strLower.starts_with("https://"))) {
    // Nothing to fetch (a local resource page, an unknown scheme): a failed
    // load, reported like any other.
    std::weak_ptr<bool> alive = m_pAlive;
    m_loop.Post([this, alive, nSerial, strUrl] {
      if (auto p = alive.lock(); p && *p) Finished(nSerial, strUrl, nullptr);
    });
    return;
  }
  auto pLoad = std::make_shared<Load>();
  std::weak_ptr<bool> alive = m_pAlive;
  IEventLoop* pLoop = &m_loop;
  pLoad->worker = m_threads.Start([this, pLoad = pLoad.get(), pLoop, alive, nSerial, strUrl, url] {
    Fetched fetched = pLoad->Fetch(url);
    pLoad->Cancel();  // closes the handles: done
    std::shared_ptr<PageText> pPage;
    if (fetched.bOk) pPage = std::make_shared<PageText>(ExtractPageText(fetched.strBody, fetched.strContentType));
    pLoop->PostFromThread([this, alive, nSerial, strUrl, pPage] {
      if (auto p = alive.lock(); p && *p) Finished(nSerial, strUrl, pPage.get());
    });
    pLoad->bDone = true;
  });
  if (!pLoad->worker) {  // no thread to be had: the load fails
    m_loop.Post([this, alive, nSerial, strUrl] {
      if (auto p = alive.lock(); p && *p) Finished(nSerial, strUrl, nullptr);
    });
    return;
  }
  m_loads.push_back(std::move(pLoad));
}

void CWebPanel::Finished(uint64_t nSerial, const std::string& strUrl, const PageText* pPage) {
  // Only the latest navigation decides what the panel shows.
  if (nSerial == m_nSerial) {
    m_shown = pPage ? *pPage : PageText{};
    if (m_hwnd) InvalidateRect(m_hwnd, nullptr, TRUE);
  }
  if (m_onFinished) m_onFinished(strUrl);
}

void CWebPanel::Paint(HDC hdc, const RECT& rcClient) {
  FillRect(hdc, &rcClient, reinterpret_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
  SetBkMode(hdc, TRANSPARENT);
  RECT rc = rcClient;
  InflateRect(&rc, -12, -10);
  if (!m_shown.strTitle.empty()) {
    HGDIOBJ hOld = SelectObject(hdc, m_hTitleFont);
    SetTextColor(hdc, RGB(0x20, 0x40, 0x80));
    RECT rcTitle = rc;
    // The first call only measures and sets the bottom of rcTitle, the second draws. A title 38
    // pixels high starts at 10 and ends at 48, so the text begins at 56.
    DrawTextW(hdc, m_shown.strTitle.c_str(), static_cast<int>(m_shown.strTitle.size()), &rcTitle,
              DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX | DT_EDITCONTROL);
    DrawTextW(hdc, m_shown.strTitle.c_str(), static_cast<int>(m_shown.strTitle.size()), &rcTitle,
              DT_WORDBREAK | DT_NOPREFIX | DT_EDITCONTROL);
    rc.top = rcTitle.bottom + 8;
    SelectObject(hdc, hOld);
  }
  // A title that fills the panel leaves no height for the text, which is then left out.
  if (!m_shown.strText.empty() && rc.top < rc.bottom) {
    HGDIOBJ hOld = SelectObject(hdc, m_hTextFont);
    SetTextColor(hdc, RGB(0x20, 0x20, 0x20));
    DrawTextW(hdc, m_shown.strText.c_str(), static_cast<int>(m_shown.strText.size()), &rc,
              DT_WORDBREAK | DT_NOPREFIX | DT_EDITCONTROL | DT_END_ELLIPSIS);
    SelectObject(hdc, hOld);
  }
}

LRESULT CALLBACK CWebPanel::WndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* self = reinterpret_cast<CWebPanel*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (msg == WM_PAINT) {
    PAINTSTRUCT ps;
    HDC hdc = BeginPaint(hwnd, &ps);
    RECT rc;
    GetClientRect(hwnd, &rc);
    // No panel is known before Attach and after the destructor. BeginPaint and EndPaint run even
    // then, or the window would stay invalid and WM_PAINT would keep coming.
    if (self)
      self->Paint(hdc, rc);
    else
      FillRect(hdc, &rc, reinterpret_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    EndPaint(hwnd, &ps);
    return 0;
  }
  if (msg == WM_PRINTCLIENT) {
    // Drawn into another device (a window picture).
    RECT rc;
    GetClientRect(hwnd, &rc);
    if (self) self->Paint(reinterpret_cast<HDC>(wParam), rc);
    return 0;
  }
  // Claims the background as erased: painting fills the whole client area itself, and a separate
  // erase would flicker.
  if (msg == WM_ERASEBKGND) return 1;
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

}  // namespace veltroy::win32
