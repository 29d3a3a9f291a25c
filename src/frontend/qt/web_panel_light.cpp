// The light web panel: pages fetched with the network access manager and
// shown as rich text. No scripts, no sub-resources (a page cannot make the
// installer fetch anything else), bounded size and time.
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QStringDecoder>
#include <QTextBrowser>
#include <QTimer>

#include "frontend/qt/web_panel.h"

namespace veltroy::qt {
namespace {

constexpr qint64 kMaxPageBytes = 2 * 1024 * 1024;
constexpr int kTransferTimeoutMs = 20000;

class CPageView final : public QTextBrowser {
 public:
  explicit CPageView(QWidget* pParent) : QTextBrowser(pParent) {}
  // Images, style sheets and frames of a page are not fetched.
  QVariant loadResource(int, const QUrl&) override { return {}; }
};

class CLightWebPanel final : public IWebPanel {
 public:
  CLightWebPanel(QWidget* pParent, LoadFinished onFinished)
      : m_pView(new CPageView(pParent)), m_onFinished(std::move(onFinished)) {
    m_pView->setOpenLinks(false);
    m_pView->setOpenExternalLinks(false);
    m_pView->setFrameShape(QFrame::NoFrame);
    m_pView->setTextInteractionFlags(Qt::TextBrowserInteraction);
    // A right click anywhere on the dialog offers the dialog's own menu.
    m_pView->setContextMenuPolicy(Qt::NoContextMenu);
    QObject::connect(m_pView, &QTextBrowser::anchorClicked, m_pView, [this](const QUrl& url) {
      if (url.scheme() == "http" || url.scheme() == "https") Navigate(url.toString());
    });
  }

  ~CLightWebPanel() override {
    delete m_pView.data();
    for (const QPointer<QNetworkReply>& pReply : m_replies) {
      if (pReply) {
        pReply->disconnect();
        pReply->abort();
        pReply->deleteLater();
      }
    }
  }

  QWidget* Widget() override { return m_pView; }
  const char* Kind() const override { return "light"; }

  void Navigate(const QString& strUrl) override {
    const QUrl url = QUrl::fromUserInput(strUrl);
    const std::string strReported = strUrl.toStdString();
    const quint64 nSerial = ++m_nSerial;
    QNetworkRequest request(url);
    request.setTransferTimeout(kTransferTimeoutMs);
    request.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("Veltroy/1.0"));
    QNetworkReply* pReply = m_manager.get(request);
    m_replies.push_back(pReply);
    auto pBody = std::make_shared<QByteArray>();
    QObject::connect(pReply, &QNetworkReply::readyRead, m_pView, [pReply, pBody] {
      pBody->append(pReply->readAll());
      if (pBody->size() > kMaxPageBytes) pReply->abort();
    });
    auto finish = [this, pReply, pBody, nSerial, strReported] {
      pBody->append(pReply->readAll());
      // Only the latest navigation decides what the panel shows, and only
      // its end is reported: an earlier page finishing late must not pass
      // for the load the dialog waits for (the closing report's).
      const bool bLatest = nSerial == m_nSerial;
      if (bLatest) Show(*pReply, *pBody);
      m_replies.removeAll(pReply);
      pReply->deleteLater();
      if (bLatest && m_onFinished) m_onFinished(strReported);
    };
    if (pReply->isFinished())
      QTimer::singleShot(0, m_pView, finish);
    else
      QObject::connect(pReply, &QNetworkReply::finished, m_pView, finish);
  }

 private:
  void Show(const QNetworkReply& reply, const QByteArray& body) {
    // No answer at all (refused, timed out, host not found): our own page.
    if (reply.error() != QNetworkReply::NoError &&
        !reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid() &&
        ShowsUnreachablePage(reply.url().toString())) {
      m_pView->setHtml(UnreachablePageHtml());
      return;
    }
    if (body.isEmpty() || body.size() > kMaxPageBytes) {
      m_pView->clear();
      return;
    }
    const QString type = reply.header(QNetworkRequest::ContentTypeHeader).toString().toLower();
    if (type.startsWith("text/plain")) {
      m_pView->setPlainText(QString::fromUtf8(body));
    } else if (type.isEmpty() || type.startsWith("text/html") || type.contains("xml")) {
      QStringDecoder decoder = QStringDecoder::decoderForHtml(body);
      if (!decoder.isValid()) decoder = QStringDecoder(QStringDecoder::Utf8);
      m_pView->setHtml(decoder(body));
    } else {
      m_pView->clear();
    }
  }

  QPointer<CPageView> m_pView;  // owned by its parent widget until we go
  LoadFinished m_onFinished;
  QNetworkAccessManager m_manager;
  QList<QPointer<QNetworkReply>> m_replies;
  quint64 m_nSerial = 0;
};

}  // namespace

std::unique_ptr<IWebPanel> MakeLightWebPanel(QWidget* pParent, IWebPanel::LoadFinished onFinished) {
  return std::make_unique<CLightWebPanel>(pParent, std::move(onFinished));
}

}  // namespace veltroy::qt
