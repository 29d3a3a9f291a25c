// The install flow's receiving half as the dialog carries it out: replies
// and frame notices go to the reception, whose answers become requests,
// boxes, the progress display and the finishing; and the stall check.
#include <cstdio>

#include "install/request.h"
#include "msg/wire.h"
#include "net/client_socket.h"
#include "platform/run_log.h"
#include "platform/socket_errors.h"
#include "platform/tick.h"
#include "ui/setup_dlg.h"

namespace veltroy {

// Feeds whole replies, streamed pieces and frame notices from the socket to the reception, stamped
// with a tick count that a hook can replace, and carries out the effect each call returns. Apply
// is the common exit: an advance sends file requests until none is due and, once the reception is
// complete, starts the finishing sequence. Requests share one running number with the list
// request, and the reception is told it after the send. Silence from the server is turned into an
// ordinary connection loss.
uint32_t CSetupDlg::Now() const { return m_hooks.fnTickCount ? m_hooks.fnTickCount() : TickCount(); }

bool CSetupDlg::OnSocketMessage(const uint8_t* pData, int nLength, uint32_t nMsgId) {
  return HandleReply(pData, nLength, nullptr, nMsgId);
}

bool CSetupDlg::OnSocketMessageBuffer(ByteBuffer& buffer, uint32_t nMsgId) {
  return HandleReply(buffer.data(), static_cast<int>(buffer.size()), &buffer, nMsgId);
}

// False means only that there was nothing to read; true says the reply was handed on, even if its
// effect ended the install.
bool CSetupDlg::HandleReply(const uint8_t* pData, int nLength, ByteBuffer* pBuffer, uint32_t nMsgId) {
  if (pData == nullptr || nLength <= 0) return false;
  if (RunLogOpen()) {
    char szLine[96];
    // A reply shorter than four bytes has no kind to read and is logged as 0.
    std::snprintf(szLine, sizeof szLine, "reply: kind 0x%08x, %d bytes", nLength >= 4 ? wire::GetU32(pData) : 0u,
                  nLength);
    RunLog(szLine);
  }
  Apply(m_reception.OnReply(pData, static_cast<size_t>(nLength), pBuffer, nMsgId, Now()));
  return true;
}

bool CSetupDlg::WantsReplyStream(uint32_t nMsgId) { return m_reception.WantsStream(nMsgId); }

bool CSetupDlg::OnSocketReplyBegin(uint32_t nMsgId, uint32_t nLength) {
  Apply(m_reception.OnReplyBegin(nMsgId, nLength, Now()));
  return true;
}

bool CSetupDlg::OnSocketReplyData(uint32_t nMsgId, const uint8_t* p, size_t n) {
  bool bTake = false;
  // The reception decides through bTake whether it takes this piece; the effect is applied before
  // the socket learns the answer.
  ReceptionEffect effect = m_reception.OnReplyData(nMsgId, p, n, bTake, Now());
  Apply(effect);
  return bTake;
}

void CSetupDlg::OnSocketReplyEnd(uint32_t nMsgId, bool bComplete) {
  Apply(m_reception.OnReplyEnd(nMsgId, bComplete, Now()));
}

void CSetupDlg::Apply(const ReceptionEffect& effect) {
  switch (effect.kind) {
    case ReceptionEffect::Kind::kNone:
      return;
    case ReceptionEffect::Kind::kAdvance:
      m_wnd.SetTransferTotal(m_reception.TotalBytes());
      AdvanceInstall();
      return;
    case ReceptionEffect::Kind::kProgress:
      ShowProgress(effect.dPercent);
      return;
    case ReceptionEffect::Kind::kFail:
      // The end is decided: no stall box over this one.
      StopStallCheck();
      ReportFailure(effect.nFailureCode, effect.failure);
      if (!effect.strBox.empty()) ErrorBox(effect.strBox);
      PostQuit(-1);
      return;
    case ReceptionEffect::Kind::kStop:
      ReportFailure(effect.nFailureCode, effect.failure);
      ErrorBox(effect.strBox);
      StopFlow();
      return;
    case ReceptionEffect::Kind::kRefuse:
      StopStallCheck();
      // No further reply may arrive while the box is open; nothing of the
      // release has been written.
      CloseSocket();
      ReportFailure(effect.nFailureCode, effect.failure);
      ErrorBox(effect.strBox);
      PostQuit(1);
      return;
  }
}

void CSetupDlg::StopFlow() {
  StopStallCheck();
  m_wnd.ReportOutcome(InstallOutcome{InstallOutcome::Kind::kStopped, 0, {}, {}});
}

void CSetupDlg::AdvanceInstall() {
  if (!m_pSocket) {
    ShowStateError(1001, true);
  } else {
    while (const FileRecord* pDue = m_reception.NextDue()) {
      ++m_nRequestSeq;
      auto body = BuildFileRequest(pDue->fileId1, pDue->fileId2);
      if (RunLogOpen())
        RunLog("request " + std::to_string(m_nRequestSeq) + ": file " + std::to_string(pDue->fileId1) + "/" +
               std::to_string(pDue->fileId2) + ", " + std::to_string(body.size()) + " bytes");
      if (!m_pSocket->SendMsg(body.data(), static_cast<uint32_t>(body.size()), wire::kInstallerKind, m_nRequestSeq, 2,
                              false, false, false)) {
        AppMessageBox("发送请求失败");
        PostQuit(0);
        break;
      }
      // Marked only after a successful send, so a request that never left is not waited for.
      m_reception.MarkRequested(m_nRequestSeq, Now());
    }
  }
  if (m_reception.Complete() && !m_reception.Halted()) {
    // Saving can span several loop turns in which no reply is due, so the clock must not run on
    // into it.
    StopStallCheck();
    FinishInstall();
  }
}

void CSetupDlg::OnSocketProgress(uint32_t nFrameId, uint16_t nCount, uint16_t nIndex, uint16_t /*nLength*/) {
  Apply(m_reception.OnFrame(nFrameId, nCount, nIndex, Now()));
}

void CSetupDlg::ShowProgress(double dPercent) {
  char szText[32];
  std::snprintf(szText, sizeof szText, "%.2f%%", dPercent);
  m_ctlFileSize.SetWindowText(szText);
  // The cast cuts the fraction off: 45.678 shows as "45.68%" with the bar at 45.
  m_ctlProgress.SetPos(static_cast<int>(dPercent));
}

void CSetupDlg::StopStallCheck() {
  m_reception.StopWaiting();
  m_wnd.KillTimer(kStallTimer);
}

void CSetupDlg::CheckStall() {
  if (!m_pSocket || m_bClosing || m_bFinishing || !m_reception.Stalled(Now())) return;
  // As if the connection had timed out.
  StopStallCheck();
  // Takes the path of a real loss: the socket is released, then a retry is offered for an install
  // under way, otherwise the network error box ends the program.
  OnSocketClose(m_pSocket.get(), kWsaETimedOut);
}

}  // namespace veltroy
