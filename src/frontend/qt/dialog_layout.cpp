/*
 * Holds the two dialog templates as constant tables and supplies what is needed to lay them out in
 * pixels. A dialog takes DialogFont, measures it with MeasureDialogUnits and passes each control's
 * rectangle through ToPixels. The measured font must be the one the dialog shows, or texts and
 * controls no longer fit each other.
 */
#include "frontend/qt/dialog_layout.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QStringList>
#include <array>
#include <cmath>

namespace veltroy::qt {
namespace {

using K = ControlKind;

// The status text, progress bar, file size and cancel button start hidden because they share the
// bottom strip with the directory row: the bar spans x 103 to 289, across the edit field at 48 to
// 270. The array size must match the rows, as a larger one would add zeroed entries with a null
// text.
constexpr std::array<ControlTemplate, 14> kSetupControls{{
    {kIdWebPanel, K::WebPanel, "", 0, 0, 420, 198, true},
    {kIdCancelButton, K::PushButton, "退出", 362, 227, 58, 14, false},
    {kIdStatus, K::Static, "正在下载安装，请稍侯...", 5, 223, 99, 8, false},
    {kIdDirLabel, K::Static, "安装目录:", 7, 223, 36, 8, true},
    {kIdProgress, K::SmoothProgress, "", 103, 222, 186, 10, false},
    {kIdFileSize, K::StaticRight, "File Size", 291, 223, 26, 8, false},
    {kIdCarrierLabel, K::Static, "运营商选择：", 6, 203, 58, 8, true},
    {kIdOkButton, K::DefaultPushButton, "安装", 339, 219, 68, 16, true},
    {kIdInstallDir, K::HScrollEdit, "", 48, 221, 222, 13, true},
    {kIdBrowse, K::PushButton, "...", 270, 220, 16, 13, true},
    {1018, K::RadioGroupStart, "自动", 65, 203, 31, 10, true},
    {1019, K::Radio, "联通", 100, 203, 31, 10, true},
    {1020, K::Radio, "电信", 140, 203, 31, 10, true},
    {1021, K::Radio, "其他", 178, 203, 31, 10, true},
}};

// Ids of the About box's own statics are those a dialog gives unnamed ones.
constexpr std::array<ControlTemplate, 5> kAboutControls{{
    {-1, K::Icon, "", 11, 17, 21, 20, true},
    {-1, K::Static, "Veltroy 1.0 版", 40, 10, 119, 8, true},
    {-1, K::Static, "版权所有 (C) 2026", 40, 25, 119, 8, true},
    {kIdOk, K::DefaultPushButton, "确定", 211, 7, 50, 14, true},
    {kIdAboutInfo, K::Static, "", 39, 38, 222, 8, true},
}};

// The templates only point at the tables above, which live as long as the program.
const DialogTemplate kSetup{420, 242, "安装", kSetupControls};
const DialogTemplate kAbout{268, 53, "关于 Veltroy", kAboutControls};

// a * b / c rounded half away from zero, as dialog-unit mapping rounds.
int MulDiv(int a, int b, int c) {
  if (c == 0) return 0;
  // Widened before multiplying so that the product cannot overflow an int.
  const long long n = static_cast<long long>(a) * b;
  // Adds half the divisor in whole numbers: 5 * 2 / 4 gives (20 + 4) / 8 = 3 for 2.5, and -5 gives
  // -3.
  const long long q = (2 * std::llabs(n) + std::llabs(c)) / (2 * std::llabs(c));
  return static_cast<int>(((n < 0) != (c < 0)) ? -q : q);
}

}  // namespace

const DialogTemplate& SetupDialogTemplate() { return kSetup; }
const DialogTemplate& AboutDialogTemplate() { return kAbout; }

QFont DialogFont() {
  // The template's face under its Chinese and its Latin name, then the CJK
  // faces a Linux desktop usually has.
  static const char* const kFaces[] = {
      "宋体", "SimSun", "NSimSun", "WenQuanYi Micro Hei", "Noto Sans CJK SC", "Noto Sans SC", "Droid Sans Fallback"};
  const QStringList families = QFontDatabase::families();
  QString family;
  for (const char* pszFace : kFaces) {
    // The first face in the list that is installed wins, whatever its case.
    if (families.contains(QString::fromUtf8(pszFace), Qt::CaseInsensitive)) {
      family = QString::fromUtf8(pszFace);
      break;
    }
  }
  if (family.isEmpty()) {
    const QStringList cjk = QFontDatabase::families(QFontDatabase::SimplifiedChinese);
    if (!cjk.isEmpty()) family = cjk.front();
  }
  // With no Chinese family at all, the application's default font is used.
  QFont font = family.isEmpty() ? QFont() : QFont(family);
  font.setPointSize(9);
  font.setStyleHint(QFont::AnyStyle, QFont::PreferMatch);
  return font;
}

// With an average width of 7, 58 units are 101.5 pixels and become 102.
int DialogUnits::X(int dlu) const { return MulDiv(dlu, nAvgCharWidth, 4); }
int DialogUnits::Y(int dlu) const { return MulDiv(dlu, nCharHeight, 8); }

// At an average width of 7, the directory field's right edge and the browse button's left edge are
// both X(270) = 473, so they meet exactly.
Rect DialogUnits::ToPixels(int x, int y, int cx, int cy) const { return Rect{X(x), Y(y), X(x + cx), Y(y + cy)}; }

DialogUnits MeasureDialogUnits(const QFont& font) {
  const QFontMetrics fm(font);
  const int cx = fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  DialogUnits units;
  // The text has 52 letters, so cx / 26 is twice the average width, and adding 1 before halving
  // rounds it: 338 gives 13, then 7.
  units.nAvgCharWidth = (cx / 26 + 1) / 2;
  units.nCharHeight = fm.height();
  return units;
}

}  // namespace veltroy::qt
