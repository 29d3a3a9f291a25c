/*
 * Turns the bytes of a page into a title and readable text. ExtractPageText has PageCharset find
 * the declared encoding and DecodePage convert the bytes to UTF-16, then returns plain text nearly
 * as it stands or passes markup to FromHtml. FromHtml collects raw title and body text in one scan
 * over the tags, and Tidy decodes entities and folds blanks afterwards. Charset and tag names are
 * compared in lower case, so they have to be lowered first.
 */
#include "frontend/win32/page_text.h"

#include <algorithm>
#include <cwctype>

#include "frontend/win32/win32_api.h"

namespace veltroy::win32 {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Changes ASCII letters only and keeps the length, so an offset found in the lowered copy is valid
// in the original text too.
std::wstring LowerW(std::wstring_view s) {
  std::wstring out(s);
  for (wchar_t& c : out)
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  return out;
}

// The value after "charset=" in text, up to a quote, blank, ';' or '>'.
std::string CharsetAfter(const std::string& strLower, size_t nFrom) {
  // Steps over the seven letters of the word, then over equals signs, blanks and quotes, so
  // charset="gbk" and charset = gbk both give gbk.
  size_t n = strLower.find("charset", nFrom);
  if (n == std::string::npos) return {};
  n += 7;
  while (n < strLower.size() && (strLower[n] == ' ' || strLower[n] == '=' || strLower[n] == '"' || strLower[n] == '\''))
    ++n;
  size_t nEnd = n;
  while (nEnd < strLower.size() && std::string_view("\"' ;>/\r\n\t").find(strLower[nEnd]) == std::string_view::npos)
    ++nEnd;
  return strLower.substr(n, nEnd - n);
}

// The first call measures and the second converts. MB_ERR_INVALID_CHARS makes malformed input
// fail, which is what lets DecodePage go on to another code page.
bool Convert(UINT nCodePage, std::string_view in, std::wstring& out) {
  out.clear();
  if (in.empty()) return true;
  const int n =
      MultiByteToWideChar(nCodePage, MB_ERR_INVALID_CHARS, in.data(), static_cast<int>(in.size()), nullptr, 0);
  if (n <= 0) return false;
  out.resize(static_cast<size_t>(n));
  return MultiByteToWideChar(nCodePage, MB_ERR_INVALID_CHARS, in.data(), static_cast<int>(in.size()), out.data(), n) ==
         n;
}

UINT CodePageOf(const std::string& strCharset) {
  if (strCharset == "utf-8" || strCharset == "utf8") return CP_UTF8;
  if (strCharset == "gbk" || strCharset == "gb2312" || strCharset == "gb18030" || strCharset == "cp936") return 936;
  if (strCharset == "big5") return 950;
  if (strCharset == "iso-8859-1" || strCharset == "latin1" || strCharset == "windows-1252") return 1252;
  // Zero means an unknown name, and DecodePage then skips the declared charset.
  return 0;
}

// Entity at text[n] ('&'): appends its character and returns the length
// used, or 0 when it is none we know.
size_t DecodeEntity(std::wstring_view text, size_t n, std::wstring& out) {
  const size_t nSemi = text.find(L';', n);
  // A semicolon far away does not belong to this ampersand. With 0 returned, Tidy keeps the '&' as
  // ordinary text.
  if (nSemi == std::wstring_view::npos || nSemi - n > 10) return 0;
  const std::wstring name = LowerW(text.substr(n + 1, nSemi - n - 1));
  static const std::pair<const wchar_t*, wchar_t> kNamed[] = {{L"amp", L'&'},  {L"lt", L'<'},    {L"gt", L'>'},
                                                              {L"quot", L'"'}, {L"apos", L'\''}, {L"nbsp", L' '},
                                                              {L"copy", 0xA9}};
  for (const auto& [pszName, ch] : kNamed) {
    if (name == pszName) {
      out += ch;
      return nSemi - n + 1;
    }
  }
  if (name.size() >= 2 && name[0] == L'#') {
    const bool bHex = name[1] == L'x';
    const std::wstring digits = name.substr(bHex ? 2 : 1);
    if (digits.empty()) return 0;
    unsigned long nCode = 0;
    for (wchar_t c : digits) {
      const int nDigit = std::iswdigit(c) ? c - L'0' : (bHex && c >= L'a' && c <= L'f') ? c - L'a' + 10 : -1;
      if (nDigit < 0) return 0;
      nCode = nCode * (bHex ? 16 : 10) + static_cast<unsigned long>(nDigit);
      // Checked after each digit, so a long run of digits is refused before nCode can overflow.
      if (nCode > 0x10FFFF) return 0;
    }
    // Zero would put a terminator into the text, and the surrogate range holds no characters of
    // its own.
    if (nCode == 0 || (nCode >= 0xD800 && nCode <= 0xDFFF)) return 0;
    // Beyond 16 bits a surrogate pair is needed: 0x1F600 less 0x10000 is 0xF600, which gives
    // 0xD83D and 0xDE00.
    if (nCode >= 0x10000) {
      nCode -= 0x10000;
      out += static_cast<wchar_t>(0xD800 + (nCode >> 10));
      out += static_cast<wchar_t>(0xDC00 + (nCode & 0x3FF));
    } else {
      out += static_cast<wchar_t>(nCode);
    }
    return nSemi - n + 1;
  }
  return 0;
}

// Text with entities decoded and runs of blanks made one blank; line breaks
// (from block elements) kept, one at a time, none at the ends.
std::wstring Tidy(std::wstring_view raw) {
  std::wstring decoded;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == L'&') {
      const size_t nUsed = DecodeEntity(raw, i, decoded);
      if (nUsed) {
        // One less than the length used, because the loop adds the last step itself.
        i += nUsed - 1;
        continue;
      }
    }
    decoded += raw[i];
  }
  // A blank is only remembered, and written once a visible character follows on the same line. So
  // "a", two blanks, two breaks, a blank and "b" come out as "a", one break and "b".
  std::wstring out;
  int nBreaks = 0;
  bool bBlank = false;
  for (wchar_t c : decoded) {
    if (c == L'\n') {
      while (!out.empty() && out.back() == L' ') out.pop_back();
      if (!out.empty() && nBreaks == 0) out += L'\n';
      ++nBreaks;
      bBlank = false;
      continue;
    }
    if (c == L' ' || c == L'\t' || c == L'\r' || c == 0xA0) {
      bBlank = true;
      continue;
    }
    if (bBlank && !out.empty() && out.back() != L'\n') out += L' ';
    bBlank = false;
    nBreaks = 0;
    out += c;
  }
  while (!out.empty() && (out.back() == L'\n' || out.back() == L' ')) out.pop_back();
  return out;
}

bool IsBlockTag(const std::wstring& strTag) {
  static const wchar_t* const kBlocks[] = {L"p",  L"br", L"div", L"li", L"tr",    L"h1", L"h2",      L"h3",     L"h4",
                                           L"h5", L"h6", L"ul",  L"ol", L"table", L"hr", L"section", L"article"};
  return std::any_of(std::begin(kBlocks), std::end(kBlocks), [&](const wchar_t* p) { return strTag == p; });
}

PageText FromHtml(std::wstring_view html) {
  PageText page;
  std::wstring rawTitle, rawText;
  bool bInTitle = false;
  size_t i = 0;
  while (i < html.size()) {
    if (html[i] != L'<') {
      (bInTitle ? rawTitle : rawText) += html[i++];
      continue;
    }
    if (html.substr(i, 4) == L"<!--") {
      const size_t nEnd = html.find(L"-->", i + 4);
      i = nEnd == std::wstring_view::npos ? html.size() : nEnd + 3;
      continue;
    }
    const size_t nClose = html.find(L'>', i);
    // A '<' that is never closed ends the scan; the text gathered so far is kept.
    if (nClose == std::wstring_view::npos) break;
    std::wstring_view tag = html.substr(i + 1, nClose - i - 1);
    const bool bEnd = !tag.empty() && tag[0] == L'/';
    if (bEnd) tag.remove_prefix(1);
    size_t nName = 0;
    while (nName < tag.size() && (std::iswalnum(tag[nName]))) ++nName;
    // The name stops at the first character that is no letter or digit, so "br/" and "br /" both
    // give "br".
    const std::wstring name = LowerW(tag.substr(0, nName));
    i = nClose + 1;
    if (!bEnd && (name == L"script" || name == L"style")) {
      // Their content is not text.
      const std::wstring closing = L"</" + name;
      const std::wstring lowerRest = LowerW(html.substr(i));
      const size_t nEnd = lowerRest.find(closing);
      // A script or style without its closing tag swallows the rest of the page, so none of its
      // code is shown as text.
      if (nEnd == std::wstring::npos) break;
      const size_t nGt = html.find(L'>', i + nEnd);
      i = nGt == std::wstring_view::npos ? html.size() : nGt + 1;
      continue;
    }
    if (name == L"title") {
      bInTitle = !bEnd;
      continue;
    }
    // Opening and closing tags both add a break, and Tidy folds the surplus: two paragraphs "a"
    // and "b" become "a", one break and "b".
    if (IsBlockTag(name)) rawText += L'\n';
  }
  page.strTitle = Tidy(rawTitle);
  std::replace(page.strTitle.begin(), page.strTitle.end(), L'\n', L' ');
  page.strText = Tidy(rawText);
  return page;
}

}  // namespace

std::string PageCharset(std::string_view body, std::string_view contentType) {
  // The content type of the answer wins over a meta tag in the page.
  std::string strCharset = CharsetAfter(Lower(contentType), 0);
  if (!strCharset.empty()) return strCharset;
  const std::string head = Lower(body.substr(0, std::min<size_t>(body.size(), 2048)));
  for (size_t n = head.find("<meta"); n != std::string::npos; n = head.find("<meta", n + 5)) {
    const size_t nEnd = head.find('>', n);
    // The text is cut at the end of this tag, so a "charset" further on is not taken for its
    // attribute. Cutting only the tail keeps n valid as the start.
    strCharset = CharsetAfter(head.substr(0, nEnd == std::string::npos ? head.size() : nEnd), n);
    if (!strCharset.empty()) return strCharset;
  }
  return {};
}

std::wstring DecodePage(std::string_view body, const std::string& strCharset) {
  std::wstring out;
  const UINT nCodePage = CodePageOf(strCharset);
  if (nCodePage && Convert(nCodePage, body, out)) return out;
  // UTF-8 is tried before 936 because its strict check rejects most other text, while 936 would
  // accept many UTF-8 byte sequences as wrong characters.
  if (Convert(CP_UTF8, body, out)) return out;
  if (Convert(936, body, out)) return out;
  // Neither: replacement characters rather than nothing.
  const int n = MultiByteToWideChar(CP_UTF8, 0, body.data(), static_cast<int>(body.size()), nullptr, 0);
  out.resize(static_cast<size_t>(std::max(n, 0)));
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, body.data(), static_cast<int>(body.size()), out.data(), n);
  return out;
}

PageText ExtractPageText(std::string_view body, std::string_view contentType) {
  // Parameters are dropped, so "text/html; charset=gbk" is compared as "text/html"; without a
  // semicolon the whole value is used.
  const std::string type = Lower(contentType.substr(0, contentType.find(';')));
  const std::wstring text = DecodePage(body, PageCharset(body, contentType));
  if (type.starts_with("text/plain")) {
    std::wstring plain = text;
    plain.erase(std::remove(plain.begin(), plain.end(), L'\r'), plain.end());
    return PageText{L"", plain};
  }
  // A missing type is treated as HTML. Types that are neither text nor markup, such as images,
  // give an empty page.
  if (type.empty() || type.starts_with("text/html") || type.find("xml") != std::string::npos) return FromHtml(text);
  return {};
}

}  // namespace veltroy::win32
