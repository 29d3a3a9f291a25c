#include "support_http.h"

#include <QPointer>
#include <QTcpSocket>
#include <memory>

namespace veltroy::qt::test {

CPageServer::CPageServer() {
  m_server.listen(QHostAddress::LocalHost, 0);
  QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
    while (QTcpSocket* pSocket = m_server.nextPendingConnection()) {
      auto pBuffer = std::make_shared<QByteArray>();
      QObject::connect(pSocket, &QTcpSocket::disconnected, pSocket, &QObject::deleteLater);
      QObject::connect(pSocket, &QTcpSocket::readyRead, pSocket, [this, pSocket, pBuffer] {
        pBuffer->append(pSocket->readAll());
        const qsizetype nEnd = pBuffer->indexOf("\r\n\r\n");
        if (nEnd < 0) return;
        const QByteArray line = pBuffer->left(pBuffer->indexOf("\r\n"));
        m_requests.push_back(line.toStdString());
        const bool bMissing = line.contains(" /missing");
        const QByteArray body =
            bMissing ? "<html><body>not here</body></html>" : "<html><body><h1>欢迎</h1></body></html>";
        QByteArray reply = bMissing ? "HTTP/1.1 404 Not Found\r\n" : "HTTP/1.1 200 OK\r\n";
        reply += "Content-Type: text/html; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
                 QByteArray::number(body.size()) + "\r\n\r\n" + body;
        auto answer = [pSocket = QPointer<QTcpSocket>(pSocket), reply] {
          if (!pSocket) return;
          pSocket->write(reply);
          pSocket->disconnectFromHost();
        };
        if (line.contains(" /hold"))
          m_held.push_back(answer);
        else
          answer();
      });
    }
  });
}

void CPageServer::ReleaseHeld() {
  std::vector<std::function<void()>> held;
  held.swap(m_held);
  for (const auto& answer : held) answer();
}

int CPageServer::CountWith(const std::string& strPart) const {
  int n = 0;
  // Adds 1 per matching request line, even if strPart occurs in it twice.
  for (const std::string& s : m_requests) n += s.find(strPart) != std::string::npos;
  return n;
}

}  // namespace veltroy::qt::test
