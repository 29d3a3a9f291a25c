// What the light web panel draws of a page: title and text, in the page's
// charset.
#include <gtest/gtest.h>

#include "frontend/win32/page_text.h"

namespace veltroy::win32 {
namespace {

struct PageCase {
  const char* pszName;
  std::string body;
  const char* pszContentType;
  PageText expected;
};

TEST(PageText, TitleAndTextOfPages) {
  const std::string gbkBody =
      "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=gb2312\">"
      "<title>\xbb\xb6\xd3\xad</title></head><body>\xb0\xb2\xd7\xb0</body></html>";  // 欢迎 / 安装
  const PageCase cases[] = {
      {"tags, blanks and line breaks",
       "<html><head><title> Veltroy\n Setup </title></head><body><h1>Hello</h1><p>one   two</p>three<br>four</body>",
       "text/html; charset=utf-8", PageText{L"Veltroy Setup", L"Hello\none two\nthree\nfour"}},
      {"scripts, styles and comments are not text",
       "<title>t</title><script>var a = '<p>no</p>';</script><style>p{}</style><!-- <p>no</p> --><p>yes</p>",
       "text/html", PageText{L"t", L"yes"}},
      {"entities", "<p>a &amp; b &lt;c&gt; &quot;d&quot; &#x5b89;&#35013; &bogus; &#0;</p>", "text/html",
       PageText{L"", L"a & b <c> \"d\" \u5b89\u88c5 &bogus; &#0;"}},
      {"charset of the page's meta", gbkBody, "text/html", PageText{L"\u6b22\u8fce", L"\u5b89\u88c5"}},
      {"GBK without any charset named", "<p>\xb0\xb2\xd7\xb0</p>", "", PageText{L"", L"\u5b89\u88c5"}},
      {"UTF-8 by default", "<p>\xe5\xae\x89\xe8\xa3\x85</p>", "text/html", PageText{L"", L"\u5b89\u88c5"}},
      {"plain text as it is", "a <b>\r\nc", "text/plain; charset=utf-8", PageText{L"", L"a <b>\nc"}},
      {"other types show nothing", std::string("\x89PNG\r\n", 6), "image/png", PageText{}},
      {"unterminated tag", "<p>text<a href=", "text/html", PageText{L"", L"text"}},
  };
  for (const PageCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    const PageText page = ExtractPageText(c.body, c.pszContentType);
    EXPECT_EQ(page.strTitle, c.expected.strTitle);
    EXPECT_EQ(page.strText, c.expected.strText);
  }
}

TEST(PageText, CharsetFromHeaderBeforeMeta) {
  EXPECT_EQ(PageCharset("<meta charset=gbk>", "text/html; charset=UTF-8"), "utf-8");
  EXPECT_EQ(PageCharset("<head><meta charset=\"GBK\"></head>", "text/html"), "gbk");
  EXPECT_EQ(PageCharset("<p>no charset</p>", ""), "");
}

}  // namespace
}  // namespace veltroy::win32
