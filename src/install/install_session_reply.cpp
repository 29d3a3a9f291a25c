// The session's receiving half: replies and frame notices go to the
// reception, whose answers become requests, boxes, the progress and the
// finishing; and the stall check.
#include <algorithm>
#include <cstdio>

#include "install/install_session.h"
#include "install/reception.h"
#include "install/request.h"
#include "install/staging_store.h"
#include "msg/wire.h"
#include "net/client_socket.h"
#include "platform/run_log.h"
#include "platform/socket_errors.h"
#include "platform/ui_texts.h"

namespace veltroy {

bool CInstallSession::OnSocketMessage(const uint8_t* pData, int nLength, uint32_t nMsgId) {
  return HandleReply(pData, nLength, nullptr, nMsgId);
}

bool CInstallSession::OnSocketMessageBuffer(ByteBuffer& buffer, uint32_t nMsgId) {
  return HandleReply(buffer.data(), static_cast<int>(buffer.size()), &buffer, nMsgId);
}

bool CInstallSession::HandleReply(const uint8_t* pData, int nLength, ByteBuffer* pBuffer, uint32_t nMsgId) {
  if (pData == nullptr || nLength <= 0) return false;
  if (RunLogOpen()) {
    char szLine[96];
    std::snprintf(szLine, sizeof szLine, "reply: kind 0x%08x, %d bytes", nLength >= 4 ? wire::GetU32(pData) : 0u,
                  nLength);
    RunLog(szLine);
  }
  Apply(m_pReception->OnReply(pData, static_cast<size_t>(nLength), pBuffer, nMsgId, Now()));
  return true;
}

bool CInstallSession::WantsReplyStream(uint32_t nMsgId) { return m_pReception->WantsStream(nMsgId); }

bool CInstallSession::OnSocketReplyBegin(uint32_t nMsgId, uint32_t nLength) {
  Apply(m_pReception->OnReplyBegin(nMsgId, nLength, Now()));
  return true;
}

bool CInstallSession::OnSocketReplyData(uint32_t nMsgId, const uint8_t* p, size_t n) {
  bool bTake = false;
  ReceptionEffect effect = m_pReception->OnReplyData(nMsgId, p, n, bTake, Now());
  Apply(effect);
  return bTake;
}

void CInstallSession::OnSocketReplyEnd(uint32_t nMsgId, bool bComplete) {
  Apply(m_pReception->OnReplyEnd(nMsgId, bComplete, Now()));
}

void CInstallSession::OnSocketProgress(uint32_t nFrameId, uint16_t nCount, uint16_t nIndex, uint16_t /*nLength*/) {
  Apply(m_pReception->OnFrame(nFrameId, nCount, nIndex, Now()));
}

void CInstallSession::Apply(const ReceptionEffect& effect) {
  switch (effect.kind) {
    case ReceptionEffect::Kind::kNone:
      return;
    case ReceptionEffect::Kind::kAdvance:
      m_events.OnTransferTotal(m_pReception->TotalBytes());
      AdvanceInstall();
      return;
    case ReceptionEffect::Kind::kProgress:
      ShowProgress(effect.dPercent);
      return;
    case ReceptionEffect::Kind::kFail:
      // The end is decided: no stall box over this one.
      StopStallCheck();
      m_events.OnFailureReport(effect.nFailureCode, effect.failure);
      if (!effect.strBox.empty()) ErrorBox(effect.strBox);
      End(EndReason::kFailed, std::nullopt);
      return;
    case ReceptionEffect::Kind::kStop:
      StopStallCheck();
      CloseSocket();
      // Also before the full disk's retry box: a run that ends there has said why.
      m_events.OnFailureReport(effect.nFailureCode, effect.failure);
      if (effect.bStagingFull) {
        OfferStagingRetry(effect.strBox);
        return;
      }
      ErrorBox(effect.strBox);
      StopToIdle();
      return;
    case ReceptionEffect::Kind::kRefuse:
      StopStallCheck();
      // No further reply may arrive while the box is open; nothing of the
      // release has been written.
      CloseSocket();
      m_events.OnFailureReport(effect.nFailureCode, effect.failure);
      ErrorBox(effect.strBox);
      End(EndReason::kRefused, std::nullopt);
      return;
  }
}

void CInstallSession::OfferStagingRetry(const std::string& strFailure) {
  // The volume's free space says more than the name of a staging file: the
  // needed and the free amounts, when that is what stopped it.
  std::string strBox;
  const uint64_t nLeft =
      m_pReception->TotalBytes() - std::min(m_pReception->TotalBytes(), m_pReception->ReceivedBytes());
  if (m_pStaging->HasRoom(nLeft, strBox)) strBox = strFailure;
  Detail(strBox);
  if (Ask(strBox, m_settings.strAppTitle, MsgButtons::RetryCancel, MsgIcon::Warning, kIdRetry) != kIdRetry ||
      m_bClosing) {
    StopToIdle();
    return;
  }
  // Another connection asks for the list again; what is staged is kept.
  SetState(State::kWaitingToRetry);
  m_events.OnStartTimer(SessionTimer::kRetry, kRetryFirstMs);
}

void CInstallSession::AdvanceInstall() {
  if (m_state == State::kListing || m_state == State::kOpening) SetState(State::kReceiving);
  while (const FileRecord* pDue = m_pReception->NextDue()) {
    // A failed send reports the connection's end at once, and that end
    // (its box, a retry) releases the socket: nothing more goes out then.
    if (!m_pSocket) return;
    char szWhat[48];
    std::snprintf(szWhat, sizeof szWhat, "file %u/%u", pDue->fileId1, pDue->fileId2);
    const auto body = BuildFileRequest(pDue->fileId1, pDue->fileId2);
    if (!SendRequest(body.data(), body.size(), szWhat)) {
      if (!m_pSocket || !m_bInstalling) return;  // the end was handled meanwhile
      AppBox("发送请求失败");
      End(EndReason::kStateError, InstallOutcome{InstallOutcome::Kind::kNetworkError, 0, {}, {}});
      return;
    }
    m_pReception->MarkRequested(m_nRequestSeq, Now());
  }
  if (m_pReception->Complete() && !m_pReception->Halted()) {
    StopStallCheck();
    FinishInstall();
  }
}

void CInstallSession::ShowProgress(double dPercent) {
  // Never backwards within a run, and a retry goes on from what is staged.
  if (dPercent < m_dShown) return;
  m_dShown = std::min(dPercent, 100.0);
  m_events.OnProgress(m_dShown);
}

void CInstallSession::CheckStall() {
  if (!m_pSocket || m_bClosing || m_bFinishing) return;
  NoteServer(nullptr);
  const uint32_t nNow = Now();
  if (m_pReception->Stalled(nNow)) {
    // As if the connection had timed out.
    StopStallCheck();
    OnSocketClose(m_pSocket.get(), kWsaETimedOut);
    return;
  }
  const uint32_t nQuiet = m_pReception->QuietMs(nNow);
  if (nQuiet >= kStallNoticeMs) {
    if (m_state == State::kReceiving || m_state == State::kListing || m_state == State::kOpening ||
        m_state == State::kConnecting) {
      m_stateBeforeStall = m_state;
      SetState(State::kStalled);
    }
    const std::string strWaiting = FormatText(UiText::kWaitingForServer, ServerName().c_str(), nQuiet / 1000);
    // Once in the log and the console; the status line counts on.
    if (!m_bQuietShown) Detail(strWaiting);
    m_bQuietShown = true;
    m_events.OnStatus(strWaiting);
  } else if (m_bQuietShown) {
    m_bQuietShown = false;
    if (m_state == State::kStalled) SetState(m_stateBeforeStall);
    m_events.OnStatus("");
  }
}

}  // namespace veltroy
