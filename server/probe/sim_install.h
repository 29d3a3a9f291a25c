// A simulated install: the installer's own client socket doing what the
// install flow does on the wire (opening frame, list request, file requests
// within a 2 MiB window, decoding of every file), without writing anything.
// The end-to-end tests and the load generator drive veltroy-server with it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/client_socket.h"
#include "platform/event_loop.h"

namespace veltroy::probe {

struct SimInstallOptions {
  std::string strHost = "127.0.0.1";
  uint16_t nPort = 0;
  std::vector<uint32_t> productIds = {5356};
  uint32_t nGroupId = 13;
  bool bTestBuild = false;
  bool bKeepContent = false;  // keep each decoded file (tests)
  // The payload cipher; without tables, the key and tables of the build
  // configuration linked into the program.
  CipherKey cipher;
};

struct SimFile {
  std::string strDir, strName;   // GBK, as sent
  std::vector<uint8_t> content;  // when bKeepContent
};

class CSimInstall : public CClientSink {
 public:
  // onDone runs on the loop once the install succeeded or failed; the
  // object may be destroyed from it.
  CSimInstall(IEventLoop& loop, SimInstallOptions opts, std::function<void(CSimInstall&)> onDone);
  ~CSimInstall() override;

  bool Start();
  bool Succeeded() const { return m_bDone && m_strError.empty(); }
  bool Finished() const { return m_bDone; }
  const std::string& Error() const { return m_strError; }
  uint64_t DataBytes() const { return m_nDataBytes; }        // reply data received
  uint64_t ContentBytes() const { return m_nContentBytes; }  // decoded
  const std::vector<SimFile>& Files() const { return m_files; }

  // CClientSink
  void OnSocketClose(CClientSocket* pSocket, int nCode) override;
  void OnSocketConnect(CClientSocket* pSocket, int nCode) override;
  void OnSocketReady(CClientSocket* pSocket) override;
  bool OnSocketMessage(const uint8_t* pData, int nLength, uint32_t nMsgId) override;
  void OnSocketProgress(uint32_t, uint16_t, uint16_t, uint16_t) override {}

 private:
  struct Wanted {
    uint32_t nId1, nId2, nTransferSize;
    std::string strDir, strName;
  };
  void Advance();
  void Finish(const std::string& strError);

  IEventLoop& m_loop;
  SimInstallOptions m_opts;
  std::function<void(CSimInstall&)> m_onDone;
  ServerList m_servers;
  std::unique_ptr<CClientSocket> m_pSocket;
  std::shared_ptr<bool> m_pAlive;
  uint32_t m_nRequestSeq = 65536;
  bool m_bListed = false, m_bDone = false;
  std::string m_strError;
  std::vector<Wanted> m_wanted;
  size_t m_nNextRequest = 0, m_nReceived = 0;
  int64_t m_nInFlight = 0;
  uint64_t m_nDataBytes = 0, m_nContentBytes = 0;
  std::vector<SimFile> m_files;
};

}  // namespace veltroy::probe
