// The install flow's connection half: what the dialog does when the socket
// connects, becomes ready or closes, the list request, and the error boxes
// that end the program.
#include <algorithm>
#include <cstdio>
#include <memory>

#include "install/request.h"
#include "msg/wire.h"
#include "net/byte_buffer.h"
#include "net/client_socket.h"
#include "platform/run_log.h"
#include "platform/ui_texts.h"
#include "ui/setup_dlg.h"

namespace veltroy {

void CSetupDlg::OnSocketClose(CClientSocket* pSocket, int nCode) {
  NoteServer(pSocket);
  // Release first: the box below runs a nested loop in which the socket
  // must no longer report anything.
  CloseSocket();
  // Every file has arrived and is being saved (across several loop turns):
  // the finishing sequence needs no connection, so its end stops nothing.
  if (m_bFinishing) return;
  StopStallCheck();
  if (OfferRetry(nCode)) return;
  if (nCode != 0) {
    ShowNetworkError(nCode, true);
  } else if (m_bInstalling && !m_bClosing) {
    Detail(FormatText(UiText::kConnectionEnded, ServerName().c_str()));
    m_wnd.ReportOutcome(InstallOutcome{InstallOutcome::Kind::kStopped, 0, {}, {}});
  }
}

bool CSetupDlg::OfferRetry(int nCode) {
  // Only an install under way: its list arrived and files are missing (or
  // a retry is already running), and it was not stopped or ended on purpose.
  const bool bUnderWay = m_nRetries > 0 || (!m_reception.Files().empty() && !m_reception.Complete());
  if (!m_bInstalling || m_bClosing || m_bFinishing || !bUnderWay || m_reception.Halted()) return false;
  // A refused password stays refused: its own box ends the install.
  if (nCode == kCloseProxyAuth) return false;
  char szText[128];
  std::snprintf(szText, sizeof szText, "网络错误(%d)，请检查您的网络。", nCode);
  std::string strText = szText;
  if (IsProxyCloseCode(nCode) && !m_strProxy.empty()) {
    // The proxy's fault, said as such (the retry may find it willing again).
    const std::string strReason = m_strProxyReason.empty() ? NetworkErrorWords(nCode) : m_strProxyReason;
    Detail(FormatText(UiText::kProxyRefusedDetail, m_strProxy.c_str(), m_strServer.c_str(), strReason.c_str(), nCode));
    strText = FormatText(UiText::kProxyRefusedBox, m_strProxy.c_str(), strReason.c_str());
  }
  ReportFailure(nCode);
  const int nAnswer = m_wnd.MessageBox(strText, m_app.AppTitle(), MsgButtons::RetryCancel, MsgIcon::Warning, kIdRetry);
  if (nAnswer != kIdRetry || m_bClosing) {
    m_wnd.ReportOutcome(InstallOutcome{InstallOutcome::Kind::kNetworkError, nCode, {}, {}});
    PostQuit(-1);
    return true;
  }
  // Each loss waits longer before the next attempt.
  const unsigned nWait = std::min<unsigned>(kRetryMaxMs, kRetryFirstMs << std::min(m_nRetries, 4));
  ++m_nRetries;
  m_wnd.SetTimer(kRetryTimer, nWait);
  return true;
}

void CSetupDlg::OnSocketConnect(CClientSocket* pSocket, int nCode) {
  NoteServer(pSocket);
  if (nCode != 0) {
    StopStallCheck();
    if (!OfferRetry(nCode)) ShowNetworkError(nCode, true);
    return;
  }
  if (pSocket == nullptr || !m_pSocket) return;
  // Connected: the server's opening frame is awaited now.
  m_reception.AwaitServer(Now());
  RunLog("connected to " + m_strServer + ", sending the opening frame");
  m_pSocket->SetFrameSize(2, 4096);
  std::vector<uint8_t> frame = BuildOpeningFrame(m_app.m_ProductIds, NowLocalStamp());
  ByteBuffer buffer = ByteBuffer::CopyOf(frame.data(), frame.size());
  // On failure the frame stays ours and is freed here; the server then never
  // answers and the connection's end is reported as usual.
  if (buffer) m_pSocket->SendControlFrame(buffer);
}

void CSetupDlg::OnSocketReady(CClientSocket* pSocket) {
  if (pSocket != nullptr) SendListRequest();
}

void CSetupDlg::SendListRequest() {
  if (!m_pSocket) return;
  ++m_nRequestSeq;
  auto body = BuildListRequest();
  RunLog("request " + std::to_string(m_nRequestSeq) + ": file list, " + std::to_string(body.size()) + " bytes");
  if (!m_pSocket->SendMsg(body.data(), static_cast<uint32_t>(body.size()), wire::kInstallerKind, m_nRequestSeq, 2,
                          false, false, false)) {
    AppMessageBox("发送请求失败。");
    PostQuit(0);
    return;
  }
  m_reception.AwaitReply(m_nRequestSeq, Now());
}

void CSetupDlg::CloseSocket() {
  if (!m_pSocket) return;
  m_pSocket->Close();
  // The socket may be reporting to us right now and touch itself after we
  // return: free it only once the current notification has finished.
  std::shared_ptr<CClientSocket> pDoomed(m_pSocket.release());
  m_wnd.Loop().Post([pDoomed]() mutable { pDoomed.reset(); });
}

void CSetupDlg::ShowNetworkError(int nCode, bool bEnd) {
  if (IsProxyCloseCode(nCode) && !m_strProxy.empty()) {
    // Not the network's fault: the box says which proxy refused and why.
    const std::string strReason = m_strProxyReason.empty() ? NetworkErrorWords(nCode) : m_strProxyReason;
    Detail(FormatText(UiText::kProxyRefusedDetail, m_strProxy.c_str(), m_strServer.c_str(), strReason.c_str(), nCode));
    if (bEnd) ReportFailure(nCode);
    AppMessageBox(FormatText(UiText::kProxyRefusedBox, m_strProxy.c_str(), strReason.c_str()));
    m_wnd.ReportOutcome(InstallOutcome{InstallOutcome::Kind::kNetworkError, nCode, {}, {}});
    if (bEnd) PostQuit(-1);
    return;
  }
  char szText[128];
  std::snprintf(szText, sizeof szText, "网络错误(%d)，请检查您的网络。", nCode);
  // The box says only the code; the console and the log say where and what.
  Detail(FormatText(UiText::kNetworkErrorDetail, nCode, ServerName().c_str(), NetworkErrorWords(nCode).c_str()));
  // Sent before the box: the page loads while the user reads it.
  if (bEnd) ReportFailure(nCode);
  AppMessageBox(szText);
  m_wnd.ReportOutcome(InstallOutcome{InstallOutcome::Kind::kNetworkError, nCode, {}, {}});
  if (bEnd) PostQuit(-1);
}

void CSetupDlg::NoteServer(CClientSocket* pSocket) {
  CClientSocket* p = pSocket != nullptr ? pSocket : m_pSocket.get();
  if (p == nullptr) return;
  const ServerEntry server = p->CurrentServer();
  if (!server.host.empty()) m_strServer = server.host + ":" + std::to_string(server.port);
  m_strProxy = p->CurrentProxy().Enabled() ? p->CurrentProxy().Display() : std::string();
  m_strProxyReason = p->ProxyReason();
}

std::string CSetupDlg::ServerName() const {
  if (m_strServer.empty()) return "?";
  if (m_strProxy.empty()) return m_strServer;
  return FormatText(UiText::kThroughProxy, m_strServer.c_str(), m_strProxy.c_str());
}

void CSetupDlg::ShowStateError(int nCode, bool bEnd) {
  char szText[128];
  std::snprintf(szText, sizeof szText, "程序状态错误(%d)。", nCode);
  AppMessageBox(szText);
  if (bEnd) PostQuit(-1);
}

}  // namespace veltroy
