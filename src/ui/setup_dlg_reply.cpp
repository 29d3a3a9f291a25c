// The install flow's receiving half: the server's replies, the pacing of
// file requests within the 2 MiB window, and the progress display.
#include <cstdio>
#include <new>

#include "install/content.h"
#include "install/reply.h"
#include "install/request.h"
#include "msg/wire.h"
#include "net/client_socket.h"
#include "platform/run_log.h"
#include "ui/setup_dlg.h"

namespace veltroy {

namespace {
constexpr int32_t kRequestWindow = 2097152;  // announced bytes outstanding
}

bool CSetupDlg::OnSocketMessage(const uint8_t* pData, int nLength, uint32_t /*nMsgId*/) {
  return HandleReply(pData, nLength, nullptr);
}

bool CSetupDlg::OnSocketMessageBuffer(ByteBuffer& buffer, uint32_t /*nMsgId*/) {
  return HandleReply(buffer.data(), static_cast<int>(buffer.size()), &buffer);
}

// pBuffer, when given, holds pData: a stored file's bytes are then kept in
// the message block itself rather than copied.
bool CSetupDlg::HandleReply(const uint8_t* pData, int nLength, ByteBuffer* pBuffer) {
  if (pData == nullptr || nLength <= 0) return false;
  if (RunLogOpen()) {
    char szLine[96];
    std::snprintf(szLine, sizeof szLine, "reply: kind 0x%08x, %d bytes", nLength >= 4 ? wire::GetU32(pData) : 0u,
                  nLength);
    RunLog(szLine);
  }
  if (nLength < 8) return true;
  const size_t n = static_cast<size_t>(nLength);
  switch (wire::GetU32(pData)) {
    case wire::kReplyError: {
      if (n < wire::kErrorReplyMinSize) {
        PostQuit(-1);
        return true;
      }
      const int nCode = static_cast<int32_t>(wire::GetU32(pData + wire::kErrorCodeOff));
      char szCode[24];
      std::snprintf(szCode, sizeof szCode, "[%d]", nCode);
      ErrorBox(veltroy::ServerErrorText(nCode) + szCode);
      PostQuit(-1);
      return true;
    }
    case wire::kReplyList: {
      std::optional<ListReply> reply;
      try {
        reply = ParseListReply(pData, n);
      } catch (const std::bad_alloc&) {
        reply.reset();
      }
      if (!reply) {
        ErrorBox("数据格式不正确");
        PostQuit(-1);
        return true;
      }
      for (const GroupRecord& g : reply->groups)
        if (g.groupId == static_cast<uint32_t>(m_app.m_nGroupId)) m_Groups[g.groupId] = g;
      for (const ProductRecord& p : reply->products)
        if (p.groupId == static_cast<uint32_t>(m_app.m_nGroupId)) m_Products[p.productId] = p;
      m_nTotalBytes = 0;
      m_nReceivedBytes = 0;
      for (FileRecord& f : reply->files) {
        f.flags &= ~uint32_t{kFileClearedOnReceipt};
        if (!IsFileTaken(f.flags, m_app.m_bTestBuild != 0) || m_Products.count(f.productId) == 0) continue;
        m_nTotalBytes += f.transferSize;
        m_Files.push_back(std::move(f));
      }
      for (DirRecord& d : reply->dirs)
        if (d.groupId == static_cast<uint32_t>(m_app.m_nGroupId)) m_Dirs.push_back(std::move(d));
      for (ExtraRecord& e : reply->extras) m_Extras.push_back(std::move(e));
      AdvanceInstall();
      return true;
    }
    case wire::kReplyFile: {
      std::optional<FileReplyView> reply = ParseFileReply(pData, n);
      if (!reply) {
        ErrorBox("数据格式不正确");
        PostQuit(-1);
        return true;
      }
      if (m_nFilesReceived >= static_cast<int>(m_Files.size())) {
        ErrorBox("请求文件序列出现错误");
        PostQuit(-1);
        return true;
      }
      DecodedContent decoded =
          veltroy::DecodeContent(reply->nMethod, reply->pData, reply->nDataSize, reply->nContentSize);
      if (!decoded.bOk) {
        ErrorBox("解压缩文件失败");
        if (m_fnFlowStopped) m_fnFlowStopped();
        return true;
      }
      // With duplicate keys the first record of that key receives the content.
      const FileRecord& expected = m_Files[m_nFilesReceived];
      FileRecord* pTarget = &m_Files[m_nFilesReceived];
      for (FileRecord& f : m_Files) {
        if (f.productId == expected.productId && f.fileId1 == expected.fileId1 && f.fileId2 == expected.fileId2) {
          pTarget = &f;
          break;
        }
      }
      try {
        if (decoded.pOwned) {
          pTarget->content = FileContent(std::move(decoded.pOwned), 0, decoded.nSize);
        } else if (pBuffer != nullptr && decoded.nSize > 0) {
          const size_t nOffset = static_cast<size_t>(decoded.pData - pBuffer->data());
          pTarget->content = FileContent(pBuffer->Release(), nOffset, decoded.nSize);
        } else {
          pTarget->content = FileContent::CopyOf(decoded.pData, decoded.nSize);
        }
      } catch (const std::bad_alloc&) {
        char szText[128];
        std::snprintf(szText, sizeof szText, "接收文件时，分配内存(%d字节)失败！", static_cast<int>(decoded.nSize));
        ErrorBox(szText);
        if (m_fnFlowStopped) m_fnFlowStopped();
        return true;
      }
      pTarget->contentLength = decoded.nSize;
      ++m_nFilesReceived;
      m_nReceivedBytes += reply->nDataSize;
      m_nBytesInFlight -= static_cast<int32_t>(reply->nDataSize);
      AdvanceInstall();
      return true;
    }
    default:
      ErrorBox("服务端发来不正确的数据包");
      PostQuit(-1);
      return true;
  }
}

bool CSetupDlg::DecodeContent(uint8_t nMethod, const uint8_t* pData, uint32_t nDataSize, uint32_t nContentSize,
                              std::vector<uint8_t>& content) {
  DecodedContent decoded = veltroy::DecodeContent(nMethod, pData, nDataSize, nContentSize);
  if (!decoded.bOk) return false;
  try {
    content.assign(decoded.pData, decoded.pData + decoded.nSize);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void CSetupDlg::AdvanceInstall() {
  if (!m_pSocket) {
    ShowStateError(1001, true);
  } else {
    while (m_nNextRequest < static_cast<int>(m_Files.size()) && m_nBytesInFlight < kRequestWindow) {
      const FileRecord& f = m_Files[m_nNextRequest];
      ++m_nRequestSeq;
      auto body = BuildFileRequest(f.fileId1, f.fileId2);
      if (RunLogOpen())
        RunLog("request " + std::to_string(m_nRequestSeq) + ": file " + std::to_string(f.fileId1) + "/" +
               std::to_string(f.fileId2) + ", " + std::to_string(body.size()) + " bytes");
      if (!m_pSocket->SendMsg(body.data(), static_cast<uint32_t>(body.size()), wire::kInstallerKind, m_nRequestSeq, 2,
                              false, false, false)) {
        AppMessageBox("发送请求失败");
        PostQuit(0);
        break;
      }
      ++m_nNextRequest;
      m_nBytesInFlight += static_cast<int32_t>(f.transferSize);
    }
  }
  if (m_nFilesReceived >= static_cast<int>(m_Files.size())) FinishInstall();
}

void CSetupDlg::OnSocketProgress(uint32_t /*nFrameId*/, uint16_t nCount, uint16_t nIndex, uint16_t /*nLength*/) {
  if (m_Files.empty()) return;
  if (m_nFilesReceived >= static_cast<int>(m_Files.size())) {
    ErrorBox("请求文件序列出现错误");
    PostQuit(-1);
    return;
  }
  double percent = 0.0;
  if (m_nTotalBytes > 0) {
    const double part = nCount == 0 ? 0.0
                                    : static_cast<double>(static_cast<uint32_t>(nIndex) + 1) / nCount *
                                          m_Files[m_nFilesReceived].transferSize;
    percent = (static_cast<double>(m_nReceivedBytes) + static_cast<double>(static_cast<uint64_t>(part))) /
              m_nTotalBytes * 100.0;
    // A server that sends more than it announced must not push the bar past its end.
    if (percent > 100.0) percent = 100.0;
  }
  // Every listed size 0: nothing to measure until the last file arrives.
  char szText[32];
  std::snprintf(szText, sizeof szText, "%.2f%%", percent);
  m_ctlFileSize.SetWindowText(szText);
  m_ctlProgress.SetPos(static_cast<int>(percent));
}

std::string CSetupDlg::ServerErrorText(int nCode) { return veltroy::ServerErrorText(nCode); }

}  // namespace veltroy
