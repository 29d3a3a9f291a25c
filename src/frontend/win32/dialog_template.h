// The dialog templates of the resource script, with the font face the
// system can show: "宋体" where installed, else a CJK face of the system.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "frontend/win32/win32_api.h"

namespace veltroy::win32 {

// Whether a font family of that name is installed.
bool FontFaceInstalled(const std::wstring& strFace);

// "宋体" (or its Latin name) where installed, else the first installed face
// of a list of CJK faces, else any face with the simplified Chinese
// character set, else "宋体" (the font mapper's choice).
std::wstring DialogFaceName();

// A copy of an extended dialog template (DLGTEMPLATEEX with DS_SETFONT) whose
// font face is strFace; the controls are copied unchanged. Empty when the
// data is not such a template.
std::vector<BYTE> WithFontFace(std::span<const BYTE> tpl, const std::wstring& strFace);

// Template nId of this program's resources with DialogFaceName(); empty when
// missing.
std::vector<BYTE> LoadDialogTemplate(int nId);

}  // namespace veltroy::win32
