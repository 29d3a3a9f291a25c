#include "install/reception.h"

#include <cstdio>
#include <ctime>
#include <new>
#include <optional>

#include "install/content.h"
#include "install/reply.h"
#include "msg/wire.h"

namespace veltroy {

ReceptionEffect CReception::OnReply(const uint8_t* pData, size_t nLength, ByteBuffer* pBuffer, uint32_t nMsgId,
                                    uint32_t nNow) {
  // A refused release is over: nothing of it is used any more.
  if (pData == nullptr || nLength < 8 || m_trust.Refused()) return {};
  // A whole reply settles its request, whatever it holds.
  if (m_outstanding.erase(nMsgId) != 0) Heard(nNow);
  switch (wire::GetU32(pData)) {
    case wire::kReplyError: {
      if (nLength < wire::kErrorReplyMinSize) return ReceptionEffect::Fail("");
      const int nCode = static_cast<int32_t>(wire::GetU32(pData + wire::kErrorCodeOff));
      char szCode[24];
      std::snprintf(szCode, sizeof szCode, "[%d]", nCode);
      return ReceptionEffect::Fail(ServerErrorText(nCode) + szCode);
    }
    case wire::kReplyList:
      return OnList(pData, nLength);
    case wire::kReplyFile:
      return OnFile(pData, nLength, pBuffer);
    default:
      return ReceptionEffect::Fail("服务端发来不正确的数据包");
  }
}

ReceptionEffect CReception::OnList(const uint8_t* pData, size_t nLength) {
  std::optional<ListReply> reply;
  try {
    reply = ParseListReply(pData, nLength);
  } catch (const std::bad_alloc&) {
    reply.reset();
  }
  if (!reply) return ReceptionEffect::Fail("数据格式不正确");
  if (m_trust.Enabled()) {
    const ReleaseBasis basis = m_settings.fnReleaseBasis ? m_settings.fnReleaseBasis()
                                                         : ReleaseBasis{0, static_cast<uint64_t>(std::time(nullptr))};
    if (auto refusal = m_trust.CheckList(pData, nLength, basis.nUnixNow, basis.nInstalledSerial))
      return ReceptionEffect::Refuse(std::move(*refusal));
  }
  const size_t nFirstNew = m_Files.size();
  try {
    for (const GroupRecord& g : reply->groups)
      if (g.groupId == m_settings.nGroupId) m_Groups[g.groupId] = g;
    for (const ProductRecord& p : reply->products)
      if (p.groupId == m_settings.nGroupId) m_Products[p.productId] = p;
    m_nTotalBytes = 0;
    m_nReceivedBytes = 0;
    m_Files.reserve(m_Files.size() + reply->files.size());
    m_firstIndex.reserve(m_Files.size() + reply->files.size());
    m_firstOfKey.reserve(m_Files.size() + reply->files.size());
    for (FileRecord& f : reply->files) {
      f.flags &= ~uint32_t{kFileClearedOnReceipt};
      if (!IsFileTaken(f.flags, m_settings.bTestBuild) || m_Products.count(f.productId) == 0) continue;
      // A later record of a key already listed points at the first.
      auto first = m_firstOfKey.emplace(FileKey{f.productId, f.fileId1, f.fileId2}, m_Files.size()).first;
      // Both have room reserved: they stay in step.
      m_firstIndex.push_back(first->second);
      m_nTotalBytes += f.transferSize;
      m_Files.push_back(std::move(f));
    }
    for (DirRecord& d : reply->dirs)
      if (d.groupId == m_settings.nGroupId) m_Dirs.push_back(std::move(d));
    for (ExtraRecord& e : reply->extras) m_Extras.push_back(std::move(e));
  } catch (const std::bad_alloc&) {
    // A list too large to be kept is as unusable as a malformed one.
    return ReceptionEffect::Fail("数据格式不正确");
  }
  // Nothing is requested unless every file can be checked when it arrives.
  if (auto refusal = m_trust.CheckDigestsPresent(m_Files, nFirstNew))
    return ReceptionEffect::Refuse(std::move(*refusal));
  return {ReceptionEffect::Kind::kAdvance, {}, 0.0};
}

ReceptionEffect CReception::OnFile(const uint8_t* pData, size_t nLength, ByteBuffer* pBuffer) {
  std::optional<FileReplyView> reply = ParseFileReply(pData, nLength);
  if (!reply) return ReceptionEffect::Fail("数据格式不正确");
  if (Complete()) return ReceptionEffect::Fail("请求文件序列出现错误");
  DecodedContent decoded = DecodeContent(reply->nMethod, reply->pData, reply->nDataSize, reply->nContentSize);
  if (!decoded.bOk) return ReceptionEffect::Stop("解压缩文件失败");
  // Replies come in request order; with duplicate keys the first record of
  // the key receives the content.
  const FileRecord& expected = m_Files[m_nFilesReceived];
  if (auto refusal = m_trust.CheckContent(expected, decoded.pData, decoded.nSize))
    return ReceptionEffect::Refuse(std::move(*refusal));
  FileRecord& target = m_Files[m_firstIndex[m_nFilesReceived]];
  if (!StoreContent(target, decoded, pBuffer)) {
    char szText[128];
    std::snprintf(szText, sizeof szText, "接收文件时，分配内存(%d字节)失败！", static_cast<int>(decoded.nSize));
    return ReceptionEffect::Stop(szText);
  }
  ++m_nFilesReceived;
  m_nReceivedBytes += reply->nDataSize;
  m_nBytesInFlight -= reply->nDataSize;
  return {ReceptionEffect::Kind::kAdvance, {}, 0.0};
}

bool CReception::StoreContent(FileRecord& target, DecodedContent& decoded, ByteBuffer* pBuffer) {
  try {
    if (decoded.pOwned) {
      target.content = FileContent(std::move(decoded.pOwned), 0, decoded.nSize);
    } else if (pBuffer != nullptr && decoded.nSize > 0) {
      const size_t nOffset = static_cast<size_t>(decoded.pData - pBuffer->data());
      target.content = FileContent(pBuffer->Release(), nOffset, decoded.nSize);
    } else {
      target.content = FileContent::CopyOf(decoded.pData, decoded.nSize);
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  target.contentLength = decoded.nSize;
  return true;
}

ReceptionEffect CReception::OnFrame(uint32_t nFrameId, uint16_t nCount, uint16_t nIndex, uint32_t nNow) {
  if (m_trust.Refused()) return {};
  if (m_outstanding.count(nFrameId) != 0) Heard(nNow);
  if (m_Files.empty()) return {};
  if (Complete()) return ReceptionEffect::Fail("请求文件序列出现错误");
  double percent = 0.0;
  // Every listed size 0: nothing to measure until the last file arrives.
  if (m_nTotalBytes > 0) {
    const double part = nCount == 0 ? 0.0
                                    : static_cast<double>(static_cast<uint32_t>(nIndex) + 1) / nCount *
                                          m_Files[m_nFilesReceived].transferSize;
    percent = (static_cast<double>(m_nReceivedBytes) + static_cast<double>(static_cast<uint64_t>(part))) /
              static_cast<double>(m_nTotalBytes) * 100.0;
    // A server that sends more than it announced must not push the bar past its end.
    if (percent > 100.0) percent = 100.0;
  }
  return {ReceptionEffect::Kind::kProgress, {}, percent};
}

const FileRecord* CReception::NextDue() const {
  if (m_trust.Refused() || m_nNextRequest >= m_Files.size() || m_nBytesInFlight >= kRequestWindow) return nullptr;
  return &m_Files[m_nNextRequest];
}

void CReception::MarkRequested(uint32_t nMsgId, uint32_t nNow) {
  if (m_nNextRequest >= m_Files.size()) return;
  m_nBytesInFlight += m_Files[m_nNextRequest].transferSize;
  ++m_nNextRequest;
  AwaitReply(nMsgId, nNow);
}

void CReception::AwaitReply(uint32_t nMsgId, uint32_t nNow) {
  // The clock starts with the first request outstanding, not at the last reply.
  if (m_outstanding.empty() && !m_bAwaitingServer) Heard(nNow);
  m_outstanding.insert(nMsgId);
  m_bAwaitingServer = false;
}

void CReception::AwaitServer(uint32_t nNow) {
  m_bAwaitingServer = true;
  Heard(nNow);
}

void CReception::StopWaiting() {
  m_bAwaitingServer = false;
  m_outstanding.clear();
}

bool CReception::Stalled(uint32_t nNow) const {
  if (!m_bAwaitingServer && m_outstanding.empty()) return false;
  return static_cast<uint32_t>(nNow - m_nLastHeard) >= m_settings.nStallMs;
}

void CReception::ReleaseContents() {
  for (FileRecord& f : m_Files) {
    f.content.reset();
    f.contentLength = 0;
  }
}

}  // namespace veltroy
