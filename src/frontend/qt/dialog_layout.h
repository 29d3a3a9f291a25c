// The installer's dialog templates as data: every control with its id, kind,
// text, position in dialog units and initial visibility, and the conversion
// of dialog units to pixels with the dialog font's metrics.
#pragma once

#include <QFont>
#include <span>

#include "platform/window.h"
#include "ui/dialog_ids.h"

namespace veltroy::qt {

enum class ControlKind {
  WebPanel,
  PushButton,
  DefaultPushButton,
  Static,
  StaticRight,
  SmoothProgress,
  HScrollEdit,
  RadioGroupStart,  // auto radio button that starts a group
  Radio,
  Icon,
};

struct ControlTemplate {
  int nId;
  ControlKind kind;
  const char* pszText;  // UTF-8
  int x, y, cx, cy;     // dialog units
  bool bVisible;
};

struct DialogTemplate {
  int cx, cy;  // client size in dialog units
  const char* pszCaption;
  std::span<const ControlTemplate> controls;  // in tab (window) order
};

// Template 102: the installer dialog.
const DialogTemplate& SetupDialogTemplate();
// Template 100: the About box.
const DialogTemplate& AboutDialogTemplate();

// The 9-point dialog font: the template's face where installed, else an
// installed CJK face, so that every Chinese text renders.
QFont DialogFont();

// Dialog base units of a font, as a dialog computes them: the horizontal
// unit is a quarter of the average character width, the vertical one an
// eighth of the character height.
struct DialogUnits {
  int nAvgCharWidth = 0;
  int nCharHeight = 0;

  int X(int dlu) const;
  int Y(int dlu) const;
  // A template rectangle in pixels (each edge converted on its own, so that
  // adjacent controls stay adjacent).
  Rect ToPixels(int x, int y, int cx, int cy) const;
};

DialogUnits MeasureDialogUnits(const QFont& font);

}  // namespace veltroy::qt
