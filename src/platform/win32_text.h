// UTF-8 (our texts and paths) <-> UTF-16 (every Windows system call). Only
// the *_win32.cpp files include this.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace veltroy {

// false for input that is not valid in its encoding; no substitution.
inline bool WidenChecked(std::string_view in, std::wstring& out) {
  out.clear();
  if (in.empty()) return true;
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, in.data(), static_cast<int>(in.size()), nullptr, 0);
  if (n <= 0) return false;
  out.resize(static_cast<size_t>(n));
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, in.data(), static_cast<int>(in.size()), out.data(), n) == n;
}

inline bool NarrowChecked(std::wstring_view in, std::string& out) {
  out.clear();
  if (in.empty()) return true;
  const int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, in.data(), static_cast<int>(in.size()), nullptr, 0,
                                    nullptr, nullptr);
  if (n <= 0) return false;
  out.resize(static_cast<size_t>(n));
  return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, in.data(), static_cast<int>(in.size()), out.data(), n,
                             nullptr, nullptr) == n;
}

// Empty for invalid input: a path that cannot be converted names nothing.
inline std::wstring Widen(std::string_view in) {
  std::wstring out;
  return WidenChecked(in, out) ? out : std::wstring();
}

inline std::string Narrow(std::wstring_view in) {
  std::string out;
  return NarrowChecked(in, out) ? out : std::string();
}

}  // namespace veltroy
