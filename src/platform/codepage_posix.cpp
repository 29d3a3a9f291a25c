#include "platform/codepage.h"

#ifndef VELTROY_STATIC_GLIBC
#include <iconv.h>
#endif

#include <cerrno>

#include "platform/gbk_table.h"

namespace veltroy {

#ifndef VELTROY_STATIC_GLIBC

namespace {

// One iconv descriptor per call keeps the functions thread-safe; opening one
// is cheap next to the file-system work around every conversion.
bool Convert(const char* pszTo, const char* pszFrom, std::string_view in, std::string& out) {
  out.clear();
  iconv_t cd = iconv_open(pszTo, pszFrom);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  // Every GBK character is at most 3 UTF-8 bytes, every UTF-8 character at
  // most 2 GBK bytes: twice the input (plus slack) always suffices, but grow
  // on E2BIG anyway rather than rely on it.
  out.resize(in.size() * 2 + 16);
  char* pIn = const_cast<char*>(in.data());
  size_t nInLeft = in.size();
  size_t nDone = 0;
  bool bOk = true;
  while (nInLeft > 0) {
    char* pOut = out.data() + nDone;
    size_t nOutLeft = out.size() - nDone;
    size_t r = iconv(cd, &pIn, &nInLeft, &pOut, &nOutLeft);
    nDone = out.size() - nOutLeft;
    if (r == static_cast<size_t>(-1)) {
      if (errno == E2BIG) {
        out.resize(out.size() * 2);
        continue;
      }
      bOk = false;  // EILSEQ (invalid or unrepresentable) or EINVAL (truncated)
      break;
    }
    if (r != 0) {
      // iconv counted irreversible conversions: a character was substituted.
      bOk = false;
      break;
    }
  }
  iconv_close(cd);
  out.resize(bOk ? nDone : 0);
  return bOk;
}

}  // namespace

bool Utf8ToGbk(std::string_view in, std::string& out) { return Convert("GBK", "UTF-8", in, out); }

bool GbkToUtf8(std::string_view in, std::string& out) { return Convert("UTF-8", "GBK", in, out); }

#else

// The static installer has no gconv modules to load: its own table.
bool Utf8ToGbk(std::string_view in, std::string& out) { return TableUtf8ToGbk(in, out); }
bool GbkToUtf8(std::string_view in, std::string& out) { return TableGbkToUtf8(in, out); }

#endif

}  // namespace veltroy
