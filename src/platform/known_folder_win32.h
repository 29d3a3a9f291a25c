// A shell known folder (desktop, profile) as UTF-8, created when missing.
#pragma once

#include <shlobj.h>

#include <string>

#include "platform/win32_text.h"

namespace veltroy {

inline std::string KnownFolder(REFKNOWNFOLDERID id) {
  PWSTR p = nullptr;
  std::string out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_CREATE, nullptr, &p)) && p) out = Narrow(p);
  CoTaskMemFree(p);
  return out;
}

}  // namespace veltroy
