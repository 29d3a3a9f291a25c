// UTF-8 (our texts and paths) <-> UTF-16 (every Windows system call). Only
// the *_win32.cpp files include this.
#pragma once

#include <windows.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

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

// A path this long or longer goes to the system as \\?\C:\... (or
// \\?\UNC\server\share\...): past MAX_PATH the plain form fails, and
// CreateDirectoryW's own limit is MAX_PATH - 12. The long form skips the
// system's parsing, so its "." and ".." segments and doubled separators are
// resolved here; ".." never climbs above the drive or the share.
constexpr size_t kLongPathFrom = MAX_PATH - 12;

inline std::wstring LongPathForm(const std::wstring& path) {
  if (path.size() < kLongPathFrom || path.rfind(L"\\\\?\\", 0) == 0) return path;
  const bool bUnc = path.rfind(L"\\\\", 0) == 0;
  const bool bDrive = path.size() >= 3 && path[1] == L':' && path[2] == L'\\' &&
                      ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z'));
  if (!bUnc && !bDrive) return path;  // relative: the system's own rules
  std::vector<std::wstring> segs;
  size_t nFixed = bUnc ? 2 : 1;  // server and share, or the drive
  for (size_t pos = bUnc ? 2 : 0; pos <= path.size();) {
    const size_t end = std::min(path.find(L'\\', pos), path.size());
    std::wstring seg = path.substr(pos, end - pos);
    pos = end + 1;
    if (seg.empty() || seg == L".") continue;
    if (seg == L"..") {
      if (segs.size() > nFixed) segs.pop_back();
      continue;
    }
    segs.push_back(std::move(seg));
  }
  std::wstring out = bUnc ? L"\\\\?\\UNC" : L"\\\\?";
  for (const std::wstring& seg : segs) out += L"\\" + seg;
  if (path.back() == L'\\' || segs.size() == nFixed) out += L'\\';
  return out;
}

// Paths are '/'-separated in our code on every system (Win32 takes both);
// at the system call they get the native '\\', which every API (and the
// shell link a user reads) expects, and the long form past kLongPathFrom.
// Empty for invalid input.
inline std::wstring WidenPath(std::string_view in) {
  std::wstring out = Widen(in);
  for (wchar_t& c : out)
    if (c == L'/') c = L'\\';
  return LongPathForm(out);
}

// What the system gives back, in our form: '/' separators, without the
// long form's prefix.
inline std::string NarrowPath(std::wstring_view in) {
  if (in.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    std::wstring unc = L"\\\\" + std::wstring(in.substr(8));
    return NarrowPath(unc);
  }
  if (in.rfind(L"\\\\?\\", 0) == 0 && in.size() >= 6 && in[5] == L':') in.remove_prefix(4);
  std::string out = Narrow(in);
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

}  // namespace veltroy
