// GBK is the system's code page 936; the conversions go through UTF-16.
#include "platform/codepage.h"

#include "platform/win32_text.h"

namespace veltroy {
namespace {

constexpr UINT kGbk = 936;

}  // namespace

bool Utf8ToGbk(std::string_view in, std::string& out) {
  out.clear();
  std::wstring wide;
  if (!WidenChecked(in, wide)) return false;
  // An empty text must succeed here: the sizing call returns 0 for zero length, which the test
  // after it takes as failure.
  if (wide.empty()) return true;
  BOOL bDefaultUsed = FALSE;
  // This call only measures. WC_NO_BEST_FIT_CHARS rules out look-alike replacements, so a
  // character GBK lacks sets bDefaultUsed and the conversion is refused.
  const int n = WideCharToMultiByte(kGbk, WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                    nullptr, &bDefaultUsed);
  if (n <= 0 || bDefaultUsed) return false;
  out.resize(static_cast<size_t>(n));
  return WideCharToMultiByte(kGbk, WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                             nullptr, &bDefaultUsed) == n &&
         !bDefaultUsed;
}

bool GbkToUtf8(std::string_view in, std::string& out) {
  out.clear();
  if (in.empty()) return true;
  // With MB_ERR_INVALID_CHARS a malformed sequence makes the result 0 instead of being replaced; n
  // counts UTF-16 units, not bytes.
  const int n = MultiByteToWideChar(kGbk, MB_ERR_INVALID_CHARS, in.data(), static_cast<int>(in.size()), nullptr, 0);
  if (n <= 0) return false;
  std::wstring wide(static_cast<size_t>(n), L'\0');
  if (MultiByteToWideChar(kGbk, MB_ERR_INVALID_CHARS, in.data(), static_cast<int>(in.size()), wide.data(), n) != n)
    return false;
  return NarrowChecked(wide, out);
}

}  // namespace veltroy
