/*
 * Loads a dialog template from the program's resources and swaps its font face for one the system
 * can show. LoadDialogTemplate locks the resource, asks DialogFaceName for a face and hands both
 * to WithFontFace, which walks the variable-length header with bounds-checked readers. Those
 * readers advance one shared offset, so the fields must be skipped in the order they are stored.
 * When patching yields nothing, the template is returned with its own face.
 */
#include "frontend/win32/dialog_template.h"

#include <cstring>

namespace veltroy::win32 {
namespace {

int CALLBACK CountFace(const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM lParam) {
  ++*reinterpret_cast<int*>(lParam);
  return 0;  // one is enough
}

// Returning 1 goes on with the enumeration and 0 ends it, so the string holds the first upright
// face, or stays empty when there is none.
int CALLBACK FirstChineseFace(const LOGFONTW* pFont, const TEXTMETRICW*, DWORD, LPARAM lParam) {
  // Vertical variants ("@name") lay text out sideways.
  if (pFont->lfFaceName[0] == L'@') return 1;
  *reinterpret_cast<std::wstring*>(lParam) = pFont->lfFaceName;
  return 0;
}

// Reads a WORD at nOff; false past the end.
bool ReadWord(std::span<const BYTE> tpl, size_t nOff, WORD& w) {
  if (nOff + 2 > tpl.size()) return false;
  // Copied with memcpy because a byte span promises no WORD alignment.
  std::memcpy(&w, tpl.data() + nOff, 2);
  return true;
}

// Skips a zero-terminated UTF-16 string at nOff.
bool SkipString(std::span<const BYTE> tpl, size_t& nOff) {
  WORD w = 0;
  do {
    if (!ReadWord(tpl, nOff, w)) return false;
    nOff += 2;
  } while (w != 0);
  return true;
}

// Skips a "string or ordinal" field (menu, class).
bool SkipSzOrOrd(std::span<const BYTE> tpl, size_t& nOff) {
  WORD w = 0;
  if (!ReadWord(tpl, nOff, w)) return false;
  if (w == 0x0000) {
    nOff += 2;
    return true;
  }
  // 0xFFFF announces an ordinal in the next WORD, so four bytes go. Any value other than this and
  // 0 is already the first character of a string, which SkipString reads again from the same
  // offset.
  if (w == 0xFFFF) {
    nOff += 4;
    return nOff <= tpl.size();
  }
  return SkipString(tpl, nOff);
}

}  // namespace

bool FontFaceInstalled(const std::wstring& strFace) {
  // LF_FACESIZE counts the terminator, so a name of that length would be cut and could match
  // another face.
  if (strFace.empty() || strFace.size() >= LF_FACESIZE) return false;
  LOGFONTW lf{};
  lf.lfCharSet = DEFAULT_CHARSET;
  wcsncpy(lf.lfFaceName, strFace.c_str(), LF_FACESIZE - 1);
  int nFound = 0;
  HDC hdc = GetDC(nullptr);
  EnumFontFamiliesExW(hdc, &lf, &CountFace, reinterpret_cast<LPARAM>(&nFound), 0);
  ReleaseDC(nullptr, hdc);
  return nFound > 0;
}

std::wstring DialogFaceName() {
  static const wchar_t* const kFaces[] = {L"宋体",
                                          L"SimSun",
                                          L"NSimSun",
                                          L"微软雅黑",
                                          L"Microsoft YaHei",
                                          L"SimHei",
                                          L"WenQuanYi Micro Hei",
                                          L"Noto Sans CJK SC",
                                          L"Droid Sans Fallback"};
  for (const wchar_t* pszFace : kFaces) {
    if (FontFaceInstalled(pszFace)) return pszFace;
  }
  LOGFONTW lf{};
  lf.lfCharSet = GB2312_CHARSET;
  std::wstring strFace;
  HDC hdc = GetDC(nullptr);
  EnumFontFamiliesExW(hdc, &lf, &FirstChineseFace, reinterpret_cast<LPARAM>(&strFace), 0);
  ReleaseDC(nullptr, hdc);
  return strFace.empty() ? std::wstring(L"宋体") : strFace;
}

std::vector<BYTE> WithFontFace(std::span<const BYTE> tpl, const std::wstring& strFace) {
  // DLGTEMPLATEEX: dlgVer, signature, helpID, exStyle, style, cDlgItems,
  // x, y, cx, cy; then menu, class, title; with DS_SETFONT point size,
  // weight, italic, charset and the face; the items start DWORD-aligned.
  constexpr size_t kFixed = 26;
  WORD wVer = 0, wSignature = 0;
  if (!ReadWord(tpl, 0, wVer) || !ReadWord(tpl, 2, wSignature) || wVer != 1 || wSignature != 0xFFFF) return {};
  if (tpl.size() < kFixed) return {};
  DWORD dwStyle = 0;
  // The style follows two WORDs and two DWORDs: 2 + 2 + 4 + 4 = 12.
  std::memcpy(&dwStyle, tpl.data() + 12, 4);
  if (!(dwStyle & DS_SETFONT)) return {};
  size_t nOff = kFixed;
  if (!SkipSzOrOrd(tpl, nOff) || !SkipSzOrOrd(tpl, nOff) || !SkipString(tpl, nOff)) return {};
  nOff += 6;  // point size, weight, italic, charset
  const size_t nFaceStart = nOff;
  if (!SkipString(tpl, nOff)) return {};
  const size_t nItems = (nOff + 3) & ~size_t{3};

  std::vector<BYTE> out(tpl.begin(), tpl.begin() + static_cast<std::ptrdiff_t>(nFaceStart));
  const auto* pFace = reinterpret_cast<const BYTE*>(strFace.c_str());
  out.insert(out.end(), pFace, pFace + (strFace.size() + 1) * sizeof(wchar_t));
  // The new face may differ in length, so the padding is worked out afresh. With empty menu, class
  // and title the face starts at 38: "NSimSun" takes 16 bytes, ends at 54 and is padded to 56.
  out.resize((out.size() + 3) & ~size_t{3}, 0);
  // A template without controls may end before the aligned offset, and then there is nothing to
  // copy.
  if (nItems < tpl.size()) out.insert(out.end(), tpl.begin() + static_cast<std::ptrdiff_t>(nItems), tpl.end());
  return out;
}

std::vector<BYTE> LoadDialogTemplate(int nId) {
  HMODULE hModule = GetModuleHandleW(nullptr);
  HRSRC hInfo = FindResourceW(hModule, MAKEINTRESOURCEW(nId), MAKEINTRESOURCEW(5));  // RT_DIALOG
  if (!hInfo) return {};
  HGLOBAL hData = LoadResource(hModule, hInfo);
  const DWORD nSize = SizeofResource(hModule, hInfo);
  const void* pData = hData ? LockResource(hData) : nullptr;
  if (!pData || nSize == 0) return {};
  std::span<const BYTE> tpl(static_cast<const BYTE*>(pData), nSize);
  std::vector<BYTE> patched = WithFontFace(tpl, DialogFaceName());
  if (patched.empty()) return std::vector<BYTE>(tpl.begin(), tpl.end());
  return patched;
}

}  // namespace veltroy::win32
