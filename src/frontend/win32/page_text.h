// What the light web panel shows of a page: its title and its text. No
// scripts, no images, no sub-resources.
#pragma once

#include <string>
#include <string_view>

namespace veltroy::win32 {

struct PageText {
  std::wstring strTitle;
  std::wstring strText;  // paragraphs separated by line breaks
  bool operator==(const PageText&) const = default;
};

// The charset of a Content-Type value or of a <meta> in the page's head;
// empty when neither names one.
std::string PageCharset(std::string_view body, std::string_view contentType);

// Decodes bytes in a charset (UTF-8, GBK/GB2312/GB18030 and a few others by
// their code page; unknown or invalid: UTF-8, then code page 936).
std::wstring DecodePage(std::string_view body, const std::string& strCharset);

// Title and text of a body of the given Content-Type: text/plain as it is,
// HTML without its tags, scripts and styles, entities decoded and blanks
// collapsed; anything else shows nothing.
PageText ExtractPageText(std::string_view body, std::string_view contentType);

}  // namespace veltroy::win32
