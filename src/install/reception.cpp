#include "install/reception.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <optional>

#include "install/content.h"
#include "install/reply.h"
#include "msg/sha256.h"
#include "msg/wire.h"

namespace veltroy {

ReceptionEffect CReception::Halting(ReceptionEffect e) {
  // The flow stops for good: replies already on their way change nothing
  // (a later reply must not finish an install that lacks the refused file).
  if (e.kind == ReceptionEffect::Kind::kStop) {
    m_bHalted = true;
    m_streams.clear();
    m_finishing.clear();
  }
  // Nothing of a refused release stays, not even what its workers finished.
  if (e.kind == ReceptionEffect::Kind::kRefuse) {
    m_streams.clear();
    for (Stream& s : m_finishing)
      if (s.pPipe->Finish() == CContentStream::Result::kOk) m_pStaging->Discard(s.strStaged);
    m_finishing.clear();
  }
  return e;
}

ReceptionEffect CReception::OnReply(const uint8_t* pData, size_t nLength, ByteBuffer* pBuffer, uint32_t nMsgId,
                                    uint32_t nNow) {
  if (Over()) return {};
  return Halting(TakeReply(pData, nLength, pBuffer, nMsgId, nNow));
}

ReceptionEffect CReception::TakeReply(const uint8_t* pData, size_t nLength, ByteBuffer* pBuffer, uint32_t nMsgId,
                                      uint32_t nNow) {
  if (pData == nullptr || nLength < 8) return {};
  // A whole file reply is matched to its record by the count of those
  // received, so every streamed one before it is finished first.
  if (ReceptionEffect e = SettleFinishing(true); e.kind != ReceptionEffect::Kind::kNone) return e;
  // A whole reply settles its request, whatever it holds.
  if (m_outstanding.erase(nMsgId) != 0) Heard(nNow);
  m_requestIndex.erase(nMsgId);
  switch (wire::GetU32(pData)) {
    case wire::kReplyError: {
      if (nLength < wire::kErrorReplyMinSize) return ReceptionEffect::Fail("");
      const int nCode = static_cast<int32_t>(wire::GetU32(pData + wire::kErrorCodeOff));
      char szCode[24];
      std::snprintf(szCode, sizeof szCode, "[%d]", nCode);
      // The server refused: a network end with the server's code.
      return ReceptionEffect::Fail(ServerErrorText(nCode) + szCode).Because(EFailureKind::kNetwork, nCode);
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
    const ReleaseBasis basis = m_settings.fnReleaseBasis
                                   ? m_settings.fnReleaseBasis()
                                   : ReleaseBasis{0, static_cast<uint64_t>(std::time(nullptr)), 0};
    if (auto refusal = m_trust.CheckList(pData, nLength, basis)) return ReceptionEffect::Refuse(std::move(*refusal));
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
  TakePresent(nFirstNew);
  // Before anything is requested: the listed sizes of what is missing must fit.
  std::string strBox;
  if (m_pStaging != nullptr && !m_pStaging->HasRoom(m_nTotalBytes - m_nReceivedBytes, strBox))
    return ReceptionEffect::Stop(strBox);
  return Advanced();
}

namespace {
std::string TooLargeText(uint32_t nDataSize, uint32_t nContentSize);
bool LzoTooLarge(uint8_t nMethod, uint64_t nDataSize, uint32_t nContentSize);
}  // namespace

ReceptionEffect CReception::OnFile(const uint8_t* pData, size_t nLength, ByteBuffer* pBuffer) {
  std::optional<FileReplyView> reply = ParseFileReply(pData, nLength);
  if (!reply) return ReceptionEffect::Fail("数据格式不正确");
  if (Complete()) return ReceptionEffect::Fail("请求文件序列出现错误");
  // The same bounds as a streamed reply's, whether or not it came whole.
  if (LzoTooLarge(reply->nMethod, reply->nDataSize, reply->nContentSize))
    return ReceptionEffect::Stop(TooLargeText(reply->nDataSize, reply->nContentSize));
  DecodedContent decoded = DecodeContent(reply->nMethod, reply->pData, reply->nDataSize, reply->nContentSize);
  if (!decoded.bOk) return ReceptionEffect::Stop("解压缩文件失败");
  // Replies come in request order; with duplicate keys the first record of
  // the key receives the content.
  const FileRecord& expected = m_Files[m_nFilesReceived];
  const Sha256Digest digest = CSha256::Of(decoded.pData, decoded.nSize);
  if (auto refusal = m_trust.CheckDigest(expected, digest)) return ReceptionEffect::Refuse(std::move(*refusal));
  // Without trusted keys a record's digest still decides (another server may send none).
  if (expected.bHasSha256 && digest != expected.sha256) return ReceptionEffect::Stop("解压缩文件失败");
  FileRecord& target = TargetOf(m_nFilesReceived);
  if (!StoreContent(target, decoded, pBuffer)) {
    char szText[128];
    std::snprintf(szText, sizeof szText, "接收文件时，分配内存(%d字节)失败！", static_cast<int>(decoded.nSize));
    return ReceptionEffect::Stop(szText);
  }
  Received(reply->nDataSize);
  return Advanced();
}

// For keys A, B, A the index table holds 0, 1, 0, so content arriving for file 2 goes to record 0.
FileRecord& CReception::TargetOf(size_t i) { return m_Files[m_firstIndex[i]]; }

// Subtracts what the reply really carried, while MarkRequested added the listed size. A file
// listed with 100 bytes that arrives with 120 leaves the window 20 lower than before its request.
void CReception::Received(uint32_t nDataSize) {
  ++m_nFilesReceived;
  m_nReceivedBytes += nDataSize;
  m_nBytesInFlight -= nDataSize;
}

ReceptionEffect CReception::Advanced() {
  // The install finishes from staged files: each must be there first.
  if (Complete() && m_pStaging != nullptr && !m_pStaging->WaitWritten()) return StagingFailure();
  return {ReceptionEffect::Kind::kAdvance, {}, 0.0};
}

// Picks the cheapest way to keep the bytes: the decoder's own buffer is moved, data lying in the
// message block takes the block along, and the rest is copied. When pBuffer is given and the
// decoder owns nothing, decoded.pData must point into that block.
bool CReception::StoreContent(FileRecord& target, DecodedContent& decoded, ByteBuffer* pBuffer) {
  target.strStaged.clear();
  try {
    if (decoded.pOwned) {
      target.content = FileContent(std::move(decoded.pOwned), 0, decoded.nSize);
    } else if (pBuffer != nullptr && decoded.nSize > 0) {
      // Computed before Release gives the block away.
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
  if (Over()) return {};
  if (m_outstanding.count(nFrameId) != 0) Heard(nNow);
  // Before a list has brought files there is no percentage to show, but the frame has already
  // counted for the stall clock.
  if (m_Files.empty()) return {};
  if (Complete()) return ReceptionEffect::Fail("请求文件序列出现错误");
  double percent = 0.0;
  // Every listed size 0: nothing to measure until the last file arrives.
  if (m_nTotalBytes > 0) {
    // nIndex counts from 0: frame 2 of 4 for a 1000-byte file gives 750. With 1000 bytes already
    // received of 4000 in total, the bar shows 1750 / 4000, or 43.75 percent.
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

void CReception::TakePresent(size_t nFirst) {
  try {
    // Sized even without a staging store, so that the flags run parallel to m_Files.
    m_present.resize(m_Files.size(), false);
  } catch (const std::bad_alloc&) {
    return;  // everything is requested
  }
  if (m_pStaging == nullptr) return;
  for (size_t i = nFirst; i < m_Files.size(); ++i) {
    FileRecord& target = TargetOf(i);
    const size_t t = static_cast<size_t>(&target - m_Files.data());
    bool bPresent = t < i && m_present[t];  // a later record of a key already there
    // Only the first record of a key is looked up in the store; later ones take over its answer
    // through the line above.
    if (t == i && target.bHasSha256) {
      std::string strName;
      uint64_t nSize = 0;
      const IStagingStore::Presence p = m_pStaging->FindPresent(target, strName, nSize);
      // contentLength has 32 bits, so a larger staged copy counts as absent and the file is
      // requested.
      if (p == IStagingStore::Presence::kStaged && nSize <= UINT32_MAX) {
        target.strStaged = std::move(strName);
        target.contentLength = static_cast<uint32_t>(nSize);
        bPresent = true;
      }
      // An installed copy leaves strStaged empty: there is nothing in the store to take it from.
      bPresent = bPresent || p == IStagingStore::Presence::kInstalled;
    }
    if (!bPresent) continue;
    m_present[i] = true;
    // Present files count as received, so the bar starts above zero and Complete can hold without
    // a single request.
    ++m_nFilesReceived;
    m_nReceivedBytes += m_Files[i].transferSize;
    m_nPresentBytes += m_Files[i].transferSize;
  }
  SkipPresent();
}

// Keeps m_nNextRequest on a record that still has to be fetched, or at the end of the list. The
// second bound matters when m_present could not grow for lack of memory and is shorter than
// m_Files.
void CReception::SkipPresent() {
  while (m_nNextRequest < m_Files.size() && m_nNextRequest < m_present.size() && m_present[m_nNextRequest])
    ++m_nNextRequest;
}

// The window is compared before the next file's size is added, so a file larger than the whole
// window can still go out. With 2097151 bytes in flight one more request is allowed; at 2097152 it
// waits.
const FileRecord* CReception::NextDue() const {
  if (Over() || m_nNextRequest >= m_Files.size() || m_nBytesInFlight >= kRequestWindow) return nullptr;
  return &m_Files[m_nNextRequest];
}

// Assumes the request was for the record NextDue just returned; call it once per request sent, or
// ids and records drift apart.
void CReception::MarkRequested(uint32_t nMsgId, uint32_t nNow) {
  if (m_nNextRequest >= m_Files.size()) return;
  m_nBytesInFlight += m_Files[m_nNextRequest].transferSize;
  try {
    m_requestIndex[nMsgId] = m_nNextRequest;
  } catch (const std::bad_alloc&) {
    // Without its index the reply comes whole instead.
  }
  ++m_nNextRequest;
  SkipPresent();
  AwaitReply(nMsgId, nNow);
}

void CReception::AwaitReply(uint32_t nMsgId, uint32_t nNow) {
  // The clock starts with the first request outstanding, not at the last reply.
  if (m_outstanding.empty() && !m_bAwaitingServer) Heard(nNow);
  m_outstanding.insert(nMsgId);
  m_bAwaitingServer = false;
  m_bWatching = true;
}

void CReception::AwaitServer(uint32_t nNow) {
  m_bAwaitingServer = true;
  m_bWatching = true;
  Heard(nNow);
}

void CReception::StopWaiting() {
  m_bWatching = false;
  m_bAwaitingServer = false;
  m_outstanding.clear();
}

uint32_t CReception::QuietMs(uint32_t nNow) const {
  const bool bWindowHeld =
      m_bWatching && !Complete() && !Over() && NextDue() == nullptr && m_streams.empty() && m_finishing.empty();
  if (!m_bAwaitingServer && m_outstanding.empty() && !bWindowHeld) return 0;
  return static_cast<uint32_t>(nNow - m_nLastHeard);
}

bool CReception::Stalled(uint32_t nNow) const {
  return (m_bAwaitingServer || !m_outstanding.empty() || QuietMs(nNow) != 0) && QuietMs(nNow) >= m_settings.nStallMs;
}

void CReception::ReleaseContents() {
  m_streams.clear();
  m_finishing.clear();
  for (FileRecord& f : m_Files) {
    f.content.reset();
    f.contentLength = 0;
    f.strStaged.clear();
  }
}

// ---- streamed file replies ------------------------------------------------

namespace {

// A body that is not a file's (an ErrorReply in its place) is collected
// whole up to this size.
constexpr size_t kMaxOtherBody = 16u << 20;
constexpr size_t kFileHeadSize = 25;

std::string TooLargeText(uint32_t nDataSize, uint32_t nContentSize) {
  char szText[256];
  std::snprintf(szText, sizeof szText,
                "接收文件失败：LZO1X 压缩的文件最大 %u MiB（解压后 %u MiB），此文件 %u 字节（解压后 %u "
                "字节）。请联系软件提供方。",
                CContentStream::kMaxLzoData >> 20, CContentStream::kMaxLzoContent >> 20, nDataSize, nContentSize);
  return szText;
}

// LZO data is held until it is whole: beyond its bounds it is refused.
bool LzoTooLarge(uint8_t nMethod, uint64_t nDataSize, uint32_t nContentSize) {
  return nMethod == wire::kMethodLzo &&
         (nDataSize > CContentStream::kMaxLzoData || nContentSize > CContentStream::kMaxLzoContent);
}

}  // namespace

// Only MarkRequested fills m_requestIndex, so the list reply is never streamed.
bool CReception::WantsStream(uint32_t nMsgId) const {
  return !Over() && m_pStaging != nullptr && m_requestIndex.count(nMsgId) != 0;
}

ReceptionEffect CReception::OnReplyBegin(uint32_t nMsgId, uint32_t nBodyLength, uint32_t /*nNow*/) {
  if (Over()) return {};
  auto it = m_requestIndex.find(nMsgId);
  if (it == m_requestIndex.end()) return {};
  try {
    Stream& s = m_streams[nMsgId];
    // A second begin for the same id starts over, dropping the staged file of the earlier attempt.
    s = Stream{};
    s.nIndex = it->second;
    s.nBodyLength = nBodyLength;
  } catch (const std::bad_alloc&) {
    return ReceptionEffect::Fail("数据格式不正确");
  }
  return {};
}

ReceptionEffect CReception::StartFile(Stream& s) {
  const uint8_t* h = s.head.data();
  const uint8_t nMethod = h[wire::kFileReplyMethodOff];
  const uint32_t nContentSize = wire::GetU32(h + wire::kFileReplyContentSizeOff);
  s.nDataSize = wire::GetU32(h + wire::kFileReplyDataSizeOff);
  if (uint64_t{kFileHeadSize} + s.nDataSize != s.nBodyLength) return ReceptionEffect::Fail("数据格式不正确");
  if (m_nFilesReceived + m_finishing.size() >= m_Files.size()) return ReceptionEffect::Fail("请求文件序列出现错误");
  // An earlier file that the store could not write stops the flow here.
  if (m_pStaging->WriteFailed()) return StagingFailure();
  if (nMethod == wire::kMethodLzo) {
    // What every open LZO stream may come to hold, together: one file at
    // its bound beside the request window's worth of others (the bounds of
    // one file alone are the content stream's).
    uint64_t nHeld = s.nDataSize;
    for (const auto& [id, other] : m_streams) nHeld += other.nLzoData;
    if (nHeld > uint64_t{CContentStream::kMaxLzoData} + kRequestWindow)
      return ReceptionEffect::Stop(TooLargeText(s.nDataSize, nContentSize));
    s.nLzoData = s.nDataSize;
  }
  std::unique_ptr<CContentStream> pContent;
  try {
    pContent = std::make_unique<CContentStream>(nMethod, nContentSize, s.nDataSize);
  } catch (const std::bad_alloc&) {
    return ReceptionEffect::Stop(TooLargeText(s.nDataSize, nContentSize));
  }
  switch (pContent->Start()) {
    case CContentStream::Result::kOk:
      break;
    case CContentStream::Result::kTooLarge:
      return ReceptionEffect::Stop(TooLargeText(s.nDataSize, nContentSize));
    default:
      return ReceptionEffect::Stop("解压缩文件失败");
  }
  // Again with what this file decodes to (the list gave its data size only).
  std::string strBox;
  if (!m_pStaging->HasRoom(nContentSize, strBox))
    return ReceptionEffect::StagingStop(strBox).Because(EFailureKind::kDiskSpace, ENOSPC);
  std::unique_ptr<IStagedFile> pFile = m_pStaging->Create(TargetOf(s.nIndex), s.strStaged, nContentSize);
  if (!pFile) return StagingFailure();
  try {
    // The worker checks the digest and keeps the file under its staged
    // name as soon as it is whole: a run killed later still has it.
    CContentPipe::Ending ending;
    const FileRecord& expected = m_Files[s.nIndex];
    if (expected.bHasSha256) ending.expected = expected.sha256;
    ending.bFinishFile = true;
    s.pPipe = std::make_unique<CContentPipe>(std::move(pContent), std::move(pFile),
                                             std::max<uint64_t>(s.nDataSize, nContentSize), std::move(ending),
                                             m_settings.pThreads);
  } catch (const std::bad_alloc&) {
    return ReceptionEffect::Stop(TooLargeText(s.nDataSize, nContentSize));
  }
  s.bFile = true;
  return {};
}

ReceptionEffect CReception::StagingFailure() const {
  const int nErrno = m_pStaging->FailureErrno();
  return ReceptionEffect::StagingStop(m_pStaging->FailureText()).Because(FailureKindOfErrno(nErrno), nErrno);
}

ReceptionEffect CReception::FailureOf(CContentStream::Result r, const Stream& s) {
  const uint32_t nContentSize = wire::GetU32(s.head.data() + wire::kFileReplyContentSizeOff);
  if (r == CContentStream::Result::kRefused) return StagingFailure();
  std::string text =
      r == CContentStream::Result::kTooLarge ? TooLargeText(s.nDataSize, nContentSize) : std::string("解压缩文件失败");
  return ReceptionEffect::Stop(std::move(text));
}

ReceptionEffect CReception::StreamFailure(uint32_t nMsgId, CContentStream::Result r, Stream& s) {
  ReceptionEffect e = FailureOf(r, s);
  m_streams.erase(nMsgId);  // its staged file goes with it
  return e;
}

ReceptionEffect CReception::OnReplyData(uint32_t nMsgId, const uint8_t* p, size_t n, bool& bTake, uint32_t nNow) {
  bTake = false;
  if (Over()) return {};
  return Halting(TakeReplyData(nMsgId, p, n, bTake, nNow));
}

ReceptionEffect CReception::TakeReplyData(uint32_t nMsgId, const uint8_t* p, size_t n, bool& bTake, uint32_t /*nNow*/) {
  auto it = m_streams.find(nMsgId);
  if (it == m_streams.end()) return {};
  Stream& s = it->second;
  while (n > 0 && !s.bFile) {
    const bool bOther = s.head.size() >= 4 && wire::GetU32(s.head.data()) != wire::kReplyFile;
    const size_t nWant = bOther ? n : std::min(n, kFileHeadSize - s.head.size());
    if (s.head.size() + nWant > kMaxOtherBody) {
      m_streams.erase(it);
      return ReceptionEffect::Fail("数据格式不正确");
    }
    try {
      s.head.insert(s.head.end(), p, p + nWant);
    } catch (const std::bad_alloc&) {
      m_streams.erase(it);
      return ReceptionEffect::Fail("数据格式不正确");
    }
    p += nWant;
    n -= nWant;
    if (s.head.size() == kFileHeadSize && wire::GetU32(s.head.data()) == wire::kReplyFile) {
      ReceptionEffect e = StartFile(s);
      if (e.kind != ReceptionEffect::Kind::kNone) {
        m_streams.erase(it);
        return e;
      }
    }
  }
  if (n > 0) {
    const CContentStream::Result r = s.pPipe->Feed(p, n);
    if (r != CContentStream::Result::kOk) return StreamFailure(nMsgId, r, s);
  }
  bTake = true;
  return {};
}

ReceptionEffect CReception::OnReplyEnd(uint32_t nMsgId, bool bComplete, uint32_t nNow) {
  if (Over()) return {};
  return Halting(TakeReplyEnd(nMsgId, bComplete, nNow));
}

ReceptionEffect CReception::TakeReplyEnd(uint32_t nMsgId, bool bComplete, uint32_t nNow) {
  auto it = m_streams.find(nMsgId);
  if (it == m_streams.end()) return {};
  if (!bComplete) {
    m_streams.erase(it);  // lost with its connection or withdrawn: its staged file goes
    return {};
  }
  m_requestIndex.erase(nMsgId);
  if (!it->second.bFile) {
    // Not a file's reply, or too short for one: taken as a whole reply.
    std::vector<uint8_t> body = std::move(it->second.head);
    m_streams.erase(it);
    if (body.empty()) return {};
    return TakeReply(body.data(), body.size(), nullptr, nMsgId, nNow);
  }
  if (m_outstanding.erase(nMsgId) != 0) Heard(nNow);
  Stream& s = it->second;
  // The worker finishes the file while the next replies arrive; its data is
  // here, so the next requests may go.
  if (const CContentStream::Result r = s.pPipe->Close(); r != CContentStream::Result::kOk)
    return StreamFailure(nMsgId, r, s);
  m_nBytesInFlight -= s.nDataSize;
  try {
    m_finishing.push_back(std::move(s));
  } catch (const std::bad_alloc&) {
    m_streams.erase(it);
    return ReceptionEffect::Fail("数据格式不正确");
  }
  m_streams.erase(it);
  // With nothing else on its way, there is nothing to overlap with: the
  // reception is never left idle with files unfinished.
  const bool bIdle = m_streams.empty() && m_outstanding.empty();
  if (ReceptionEffect e = SettleFinishing(bIdle); e.kind != ReceptionEffect::Kind::kNone) return e;
  return Advanced();
}

ReceptionEffect CReception::SettleFinishing(bool bAll) {
  while (!m_finishing.empty()) {
    Stream& s = m_finishing.front();
    if (!bAll && m_finishing.size() <= kMaxFinishing && !s.pPipe->Done()) break;
    ReceptionEffect e = FinishStaged(s);
    m_finishing.pop_front();  // a failed file's staged copy goes with it
    if (e.kind != ReceptionEffect::Kind::kNone) return e;
  }
  return {};
}

ReceptionEffect CReception::FinishStaged(Stream& s) {
  const CContentStream::Result r = s.pPipe->Finish();
  // A signed release refuses a file that is not the one it lists.
  if (s.pPipe->Decoded()) {
    if (auto refusal = m_trust.CheckDigest(m_Files[s.nIndex], s.pPipe->Sha256()))
      return ReceptionEffect::Refuse(std::move(*refusal));
  }
  if (r != CContentStream::Result::kOk) return FailureOf(r, s);
  FileRecord& target = TargetOf(s.nIndex);
  target.content.reset();
  target.contentLength = wire::GetU32(s.head.data() + wire::kFileReplyContentSizeOff);
  target.strStaged = std::move(s.strStaged);
  ++m_nFilesReceived;
  m_nReceivedBytes += s.nDataSize;
  return {};
}

}  // namespace veltroy
