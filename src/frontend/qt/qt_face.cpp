#include "frontend/qt/qt_face.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QTranslator>

#include "frontend/qt/dialog_layout.h"
#include "frontend/qt/message_box.h"
#include "frontend/qt/qt_window.h"
#include "platform/ui_texts.h"

namespace veltroy::qt {

CQtFace::CQtFace() = default;

void CQtFace::ShowAppMessage(const std::string& strText, const std::string& strCaption) {
  RunMessageBox(m_loop, nullptr, strText, strCaption, MsgButtons::Ok, MsgIcon::Warning, kIdOk);
}

std::unique_ptr<IWindow> CQtFace::CreateDialogWindow() { return std::make_unique<CQtWindow>(m_loop); }

void SetUpApplication() {
  static bool bDone = false;
  if (bDone) return;
  bDone = true;
  // The toolkit's own texts (box buttons, the folder browser) follow the
  // run's language, as the console's do; the product's texts are Chinese
  // whatever it is. Parented to the application, so it lives as long as the
  // texts it gives.
  if (CurrentUiLanguage() == UiLanguage::kChinese) {
    auto* pTranslator = new QTranslator(qApp);
    if (pTranslator->load(QStringLiteral("qtbase_zh_CN"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
      QCoreApplication::installTranslator(pTranslator);
  }
  QApplication::setFont(DialogFont());
  // The dialog hides itself while it keeps running (tray, closing): a box
  // closing then must not end the application.
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setWindowIcon(CQtWindow::AppIcon());
}

}  // namespace veltroy::qt
