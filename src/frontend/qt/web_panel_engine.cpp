// The web panel on the web engine. Each main-frame load reports once when it
// finishes, whatever its outcome; a crashed page process counts as finished.
#include <QPointer>
#include <QWebEngineView>

#include "frontend/qt/web_panel.h"

namespace veltroy::qt {
namespace {

class CEngineWebPanel final : public IWebPanel {
 public:
  CEngineWebPanel(QWidget* pParent, LoadFinished onFinished)
      : m_pView(new QWebEngineView(pParent)), m_onFinished(std::move(onFinished)) {
    // A right click anywhere on the dialog offers the dialog's own menu.
    m_pView->setContextMenuPolicy(Qt::NoContextMenu);
    QObject::connect(m_pView, &QWebEngineView::loadFinished, m_pView, [this](bool bOk) {
      // The load of our own page is no navigation of the dialog's.
      if (m_nOwnPageLoads > 0) {
        --m_nOwnPageLoads;
        return;
      }
      Finished();
      if (!bOk && ShowsUnreachablePage(QString::fromStdString(m_strUrl))) {
        ++m_nOwnPageLoads;
        m_pView->setHtml(UnreachablePageHtml());
      }
    });
    QObject::connect(m_pView->page(), &QWebEnginePage::renderProcessTerminated, m_pView,
                     [this](QWebEnginePage::RenderProcessTerminationStatus, int) { Finished(); });
  }

  ~CEngineWebPanel() override { delete m_pView.data(); }

  QWidget* Widget() override { return m_pView; }
  const char* Kind() const override { return "engine"; }

  void Navigate(const QString& strUrl) override {
    m_strUrl = strUrl.toStdString();
    m_nOwnPageLoads = 0;
    m_pView->setUrl(QUrl::fromUserInput(strUrl));
  }

 private:
  void Finished() {
    if (m_onFinished) m_onFinished(m_strUrl);
  }

  QPointer<QWebEngineView> m_pView;  // owned by its parent widget until we go
  LoadFinished m_onFinished;
  std::string m_strUrl;
  int m_nOwnPageLoads = 0;
};

}  // namespace

std::unique_ptr<IWebPanel> MakeEngineWebPanel(QWidget* pParent, IWebPanel::LoadFinished onFinished) {
  return std::make_unique<CEngineWebPanel>(pParent, std::move(onFinished));
}

}  // namespace veltroy::qt
