/*
 * Runs one install conversation against a server through a client socket and reports the outcome
 * by callback. Start opens the connection, the connect callback sends the opening frame, and the
 * ready callback asks for the list. The list reply fills m_wanted, and from then on Advance sends
 * file requests whenever a reply makes room. File replies are matched to m_wanted purely by order,
 * with m_nReceived as the index. Finish is the one exit for success and failure: only its first
 * call counts, and an empty error text means success.
 */
#include "sim_install.h"

#include <set>

#include "app/build_config.h"
#include "install/content.h"
#include "install/reply.h"
#include "install/request.h"
#include "msg/wire.h"

namespace veltroy::probe {

CSimInstall::CSimInstall(IEventLoop& loop, SimInstallOptions opts, std::function<void(CSimInstall&)> onDone)
    : m_loop(loop), m_opts(std::move(opts)), m_onDone(std::move(onDone)), m_pAlive(std::make_shared<bool>(true)) {
  ServerEntry e;
  e.host = m_opts.strHost;
  e.port = m_opts.nPort;
  m_servers.push_back(e);
}

CSimInstall::~CSimInstall() {
  *m_pAlive = false;
  if (m_pSocket) m_pSocket->Close();
}

bool CSimInstall::Start() {
  CipherKey cipher = m_opts.cipher;
  // Without tables in the options, both key and tables come from the build constants, so a key set
  // there alone is replaced.
  if (!cipher.pTables) {
    const BuildConstants& c = GetBuildConstants();
    cipher = {c.cipherKey, MakeCipherTables(c.cipherTables)};
  }
  m_pSocket = std::make_unique<CClientSocket>(m_loop, this, &m_servers, 0, std::move(cipher));
  m_pSocket->m_connecting = true;
  int nError = 0;
  if (!m_pSocket->StartConnect(m_opts.strHost, m_opts.nPort, &nError)) {
    // Going through Finish means onDone still runs from the loop, even though the caller also gets
    // false.
    Finish("connect could not start: " + std::to_string(nError));
    return false;
  }
  return true;
}

void CSimInstall::Finish(const std::string& strError) {
  if (m_bDone) return;
  // Set before Close, so an OnSocketClose raised from inside it cannot replace the recorded error.
  m_bDone = true;
  m_strError = strError;
  if (m_pSocket) m_pSocket->Close();
  // The socket may still be inside its own call: release it afterwards, and
  // report from the loop so that onDone may destroy this object.
  std::weak_ptr<bool> alive = m_pAlive;
  m_loop.Post([this, alive] {
    // The weak pointer expires with the object, so a task still queued after destruction returns
    // before touching a member.
    if (alive.expired()) return;
    m_pSocket.reset();
    if (m_onDone) m_onDone(*this);
  });
}

void CSimInstall::OnSocketClose(CClientSocket*, int nCode) {
  Finish(m_bDone ? m_strError : "connection closed (" + std::to_string(nCode) + ")");
}

void CSimInstall::OnSocketConnect(CClientSocket* pSocket, int nCode) {
  if (nCode != 0) return Finish("connect failed (" + std::to_string(nCode) + ")");
  if (!pSocket) return;
  pSocket->SetFrameSize(2, 4096);
  std::vector<uint8_t> open = BuildOpeningFrame(m_opts.productIds, NowLocalStamp());
  ByteBuffer frame = ByteBuffer::CopyOf(open.data(), open.size());
  if (!pSocket->SendControlFrame(frame)) Finish("opening frame refused by the socket");
}

void CSimInstall::OnSocketReady(CClientSocket* pSocket) {
  if (!pSocket) return;
  const auto body = BuildListRequest();
  // The sequence starts at 65536 and is raised first: the list request carries 65537, the first
  // file request 65538.
  if (!pSocket->SendMsg(body.data(), static_cast<uint32_t>(body.size()), wire::kInstallerKind, ++m_nRequestSeq, 2))
    Finish("list request refused by the socket");
}

bool CSimInstall::OnSocketMessage(const uint8_t* pData, int nLength, uint32_t) {
  if (!pData || nLength <= 0) return false;
  if (m_bDone || nLength < 8) return true;
  const uint32_t nKind = wire::GetU32(pData);
  if (nKind == wire::kReplyError) {
    Finish(nLength >= 1045 ? "error reply " + std::to_string(wire::GetU32(pData + 17)) : "short error reply");
  } else if (nKind == wire::kReplyList) {
    auto list = ParseListReply(pData, static_cast<size_t>(nLength));
    if (!list) {
      Finish("malformed list reply");
      return true;
    }
    std::set<uint32_t> products;
    for (const auto& p : list->products)
      if (p.groupId == m_opts.nGroupId) products.insert(p.productId);
    for (const auto& f : list->files) {
      // Bit 4 is cleared before the test, so flags of 5 are judged as 1.
      if (!IsFileTaken(f.flags & ~4u, m_opts.bTestBuild) || !products.count(f.productId)) continue;
      m_wanted.push_back({f.fileId1, f.fileId2, f.transferSize, f.dir, f.name});
    }
    m_bListed = true;
    Advance();
  } else if (nKind == wire::kReplyFile) {
    auto reply = ParseFileReply(pData, static_cast<size_t>(nLength));
    // Also catches a file reply that arrives before the list, since m_wanted is still empty then.
    if (!reply || m_nReceived >= m_wanted.size()) {
      Finish(reply ? "unrequested file reply" : "malformed file reply");
      return true;
    }
    DecodedContent content = DecodeContent(reply->nMethod, reply->pData, reply->nDataSize, reply->nContentSize);
    if (!content.bOk) {
      Finish("file " + m_wanted[m_nReceived].strName + " does not decode");
      return true;
    }
    if (m_opts.bKeepContent) {
      SimFile f{m_wanted[m_nReceived].strDir, m_wanted[m_nReceived].strName,
                std::vector<uint8_t>(content.pData, content.pData + content.nSize)};
      m_files.push_back(std::move(f));
    }
    ++m_nReceived;
    m_nDataBytes += reply->nDataSize;
    m_nContentBytes += content.nSize;
    m_nInFlight -= reply->nDataSize;
    Advance();
  } else {
    Finish("unknown reply kind " + std::to_string(nKind));
  }
  return true;
}

void CSimInstall::Advance() {
  if (m_bDone || !m_pSocket) return;
  // The window is tested before a file's size is added, so one request may overshoot it: with
  // 2,000,000 bytes in flight, a 500,000-byte file is still requested, and the loop then waits
  // until replies bring the sum below 2,097,152.
  while (m_nNextRequest < m_wanted.size() && m_nInFlight < 2097152) {
    const Wanted& w = m_wanted[m_nNextRequest];
    const auto body = BuildFileRequest(w.nId1, w.nId2);
    if (!m_pSocket->SendMsg(body.data(), static_cast<uint32_t>(body.size()), wire::kInstallerKind, ++m_nRequestSeq, 2))
      return Finish("file request refused by the socket");
    ++m_nNextRequest;
    m_nInFlight += w.nTransferSize;
  }
  // A list with no matching file ends here at once, as a success.
  if (m_bListed && m_nReceived >= m_wanted.size()) Finish("");
}

}  // namespace veltroy::probe
