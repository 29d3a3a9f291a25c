// The GUI tests' main: one QApplication for the whole program, offscreen
// unless the environment says otherwise.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "frontend/qt/qt_face.h"
#include "frontend/qt/web_panel.h"
#include "platform/ui_texts.h"

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  setenv("VELTROY_QT_WEB", "light", 0);
  setenv("VELTROY_QT_NO_NATIVE_DIALOGS", "1", 0);
  setenv("VELTROY_BUILD_DIR", VELTROY_TEST_BUILD_DIR, 0);
  setenv("VELTROY_SOURCE_DIR", VELTROY_TEST_SOURCE_DIR, 0);
  ::testing::InitGoogleTest(&argc, argv);
  veltroy::qt::PrepareWebEngineEnvironment();
  QApplication app(argc, argv);
  // A Chinese run, whatever the machine's locale: the boxes' buttons are the
  // toolkit's Chinese ones (the English run is the console tests' business).
  veltroy::SetUiLanguage(veltroy::UiLanguage::kChinese);
  veltroy::qt::SetUpApplication();
  return RUN_ALL_TESTS();
}
