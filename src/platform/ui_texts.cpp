/*
 * Finds the installer's wording by UiText id, network code or errno, in the language held in
 * g_language. Text and NetworkErrorWords choose through Pick, which asks CurrentUiLanguage; that
 * reads the environment the first time, unless SetUiLanguage came before. FormatText hands the
 * chosen text to vsnprintf as its format, so both languages of an entry must take the same
 * arguments in the same order. SystemErrorText has a Chinese table of its own and otherwise uses
 * SystemErrorMessage.
 */
#include "platform/ui_texts.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/system_error.h"

namespace veltroy {

namespace {

// Empty until the language is first asked for or set. Texts are picked at each call, so a later
// SetUiLanguage changes the ones fetched after it, not those already handed out.
std::optional<UiLanguage> g_language;

// One message in both languages. The pointers lead to string literals, so what Pick returns stays
// valid even when the Entry itself was a temporary, as in NetworkErrorWords.
struct Entry {
  const char* pszEnglish;
  const char* pszChinese;
};

// In the order of UiText.
const Entry kTexts[] = {
    {"(y/n) ", "（y 是 / n 否）"},
    {"(a)bort, (r)etry, (i)gnore? ", "（a 中止 / r 重试 / i 忽略）"},
    {"(r)etry, (c)ancel? ", "（r 重试 / c 取消）"},
    {"install directory: %s", "安装目录：%s"},
    {"the install stopped before it was complete", "安装尚未完成就停止了"},
    {"interrupted, ending the install", "已中断，正在结束安装"},
    {"interrupted again, ending now", "再次中断，立即结束"},
    {"nothing was changed; to install into another directory, run again with --dir DIR (a relative DIR is taken "
     "from the working directory)",
     "未做任何改动；要安装到其他目录，请用 --dir 目录 重新运行（相对路径以当前工作目录为准）"},
    {"network error %d with the server %s: %s", "网络错误 %d，服务器 %s：%s"},
    {"the server %s closed the connection before the install was complete", "服务器 %s 在安装完成前关闭了连接"},
    {"cannot write the log %s: %s", "无法写入日志 %s：%s"},
    {"could not write %s: %s; free space or fix the permissions there and install again",
     "无法写入 %s：%s；请释放磁盘空间或修正该处的权限，然后重新安装"},
    {"the write did not complete", "写入未完成"},
    {"The statistics page cannot be reached", "暂时无法打开统计页面"},
    {"The installation goes on without it.", "这不影响安装，安装将继续进行。"},
    {"Remove %s from %s? Files that the installer did not put there stay.",
     "确定要卸载 %s（%s）吗？不是安装程序安装的文件将保留。"},
    {"%s holds no installation to remove (no Plugins/filelist.dat); nothing was removed. Give the install directory "
     "with --dir.",
     "%s 中没有可卸载的安装（没有 Plugins/filelist.dat），未删除任何文件。请用 --dir 指定安装目录。"},
    {"the file list %s is damaged; nothing was removed. Install again into the same directory, then uninstall.",
     "文件列表 %s 已损坏，未删除任何文件。请重新安装到同一目录，然后再卸载。"},
    {"%s was installed by an older installer that kept no list of the installed paths; nothing was removed. Install "
     "again into the same directory, then uninstall.",
     "%s 由旧版安装程序安装，没有记录已安装文件的路径，未删除任何文件。请重新安装到同一目录，然后再卸载。"},
    {"removed %s from %s", "已卸载 %s（%s）"},
    {"could not remove %s: %s; close the program that uses it and uninstall again",
     "无法删除 %s：%s；请关闭正在使用它的程序，然后重新卸载"},
    {"no installation of %s is registered; give its directory with --dir",
     "没有登记 %s 的安装，请用 --dir 指定安装目录"},
    {"nobody to ask: add --silent to uninstall without a question", "无法询问：不经询问卸载请加 --silent"},
    {"the uninstall was cancelled; nothing was removed", "已取消卸载，未删除任何文件"},
    {"in use by: %s", "正在使用该文件的程序：%s"},
    {"waiting for the server %s: nothing received for %u s", "正在等待服务器 %s：已 %u 秒没有收到数据"},
    {"The release was refused: %s cannot be written where it belongs (%s). Nothing was changed; the earlier "
     "installation is kept. Remove what stands in its way, or contact the software's supplier.",
     "已拒绝本次安装：%s "
     "无法写入它应在的位置（%s）。未做任何改动，原有安装保持不变。请移除挡在该处的内容，或联系软件提供商。"},
    {"its path leaves the install directory", "其路径会离开安装目录"},
    {"a symbolic link stands on its way", "路径上有符号链接"},
    {"a file stands where one of its directories belongs", "路径上的目录位置已有同名文件"},
    {"the system reads its name as something else", "系统会把它的名字理解为别的东西"},
    {"Another installer is working on %s. Wait until it has ended and install again, or pick another directory.",
     "另一个安装程序正在安装到 %s。请等它结束后再安装，或选择其他安装目录。"},
    {"The proxy %s refused the connection: %s.\nCheck the proxy's address, user and password (--proxy, or the "
     "system's proxy settings) and install again.",
     "代理服务器 %s 拒绝了连接：%s。\n请检查代理服务器的地址、用户名和密码（--proxy "
     "或系统的代理设置），然后重新安装。"},
    {"the proxy %s refused the tunnel to the server %s: %s (%d)", "代理服务器 %s 拒绝了到服务器 %s 的通道：%s（%d）"},
    {"%s through the proxy %s", "%s（经代理服务器 %s）"},
    {"bandwidth limit: %s/s", "带宽限制：%s/秒"},
};
// A text added to the table without its id, or the reverse, stops the build. This holds while
// kLimitRate is the last enumerator, so an id added after it must take its place here. Only the
// counts are compared; the order has to be kept by hand.
static_assert(sizeof kTexts / sizeof kTexts[0] == static_cast<size_t>(UiText::kLimitRate) + 1);

const char* Pick(const Entry& e) { return CurrentUiLanguage() == UiLanguage::kChinese ? e.pszChinese : e.pszEnglish; }

struct CodeEntry {
  int nCode;
  Entry words;
};

// Searched from the top by number, so the order of the rows carries no meaning as long as no
// number appears twice.
const CodeEntry kNetworkWords[] = {
    {0, {"the connection could not be started", "无法发起连接"}},
    {10013, {"permission denied", "没有权限"}},
    {10024, {"too many open files", "打开的文件过多"}},
    {10050, {"the network is down", "网络已断开"}},
    {10051, {"the network is unreachable", "网络不可达"}},
    {10053, {"the connection was aborted", "连接已中止"}},
    {10054, {"the connection was reset by the server", "连接被服务器重置"}},
    {10055, {"out of buffer space", "缓冲区不足"}},
    {10060, {"the connection timed out", "连接超时"}},
    {10061, {"connection refused: no server listens there", "连接被拒绝：该地址没有服务器在监听"}},
    {10064, {"the host is down", "主机已关闭"}},
    {10065, {"the host is unreachable", "主机不可达"}},
    {11001, {"host not found", "找不到主机"}},
    {11002, {"the host name cannot be looked up right now", "暂时无法解析主机名"}},
    {11003, {"the host name lookup failed", "主机名解析失败"}},
    {11004, {"the host name has no address", "主机名没有地址"}},
    {4401, {"the server refused a request", "服务器拒绝了请求"}},
    {4402, {"the server refused a reply", "服务器拒绝了应答"}},
    {4407, {"the server refused the connection", "服务器拒绝了连接"}},
    {4410,
     {"the server refused the connection (busy, or not serving this product)",
      "服务器拒绝了连接（繁忙，或不提供此产品）"}},
    {4420, {"the proxy refused the user and password, or asks for them", "代理服务器拒绝了用户名和密码，或要求提供"}},
    {4421, {"the proxy would not open a tunnel to the server", "代理服务器不肯打开到服务器的通道"}},
    {4422, {"the proxy's answer was not understood, or it hung up", "无法理解代理服务器的应答，或它断开了连接"}},
};

// There is no English column because SystemErrorText looks at these rows only when the run is in
// Chinese.
struct ErrnoEntry {
  int nErrno;
  const char* pszChinese;
};

// The reasons a user meets while an installation is written.
const ErrnoEntry kErrnoChinese[] = {
    {ENOSPC, "磁盘空间不足"},
#ifdef EDQUOT  // not among the C library's numbers on Windows
    {EDQUOT, "超出磁盘配额"},
#endif
    {EACCES, "没有访问权限"},     {EPERM, "操作不被允许"},      {EROFS, "文件系统是只读的"}, {EIO, "输入/输出错误"},
    {ENOENT, "文件或目录不存在"}, {EISDIR, "是一个目录"},       {ENOTDIR, "不是目录"},       {EBUSY, "设备或资源忙"},
    {ETXTBSY, "文件正在被使用"},  {ENAMETOOLONG, "文件名太长"}, {EMFILE, "打开的文件过多"},  {ENOMEM, "内存不足"},
    {EEXIST, "文件已存在"},       {ELOOP, "符号链接层次过多"},  {EFBIG, "文件太大"},
};

// Compares just the first two bytes, so "zh", "zh_CN.UTF-8" and "zh_TW" all match.
bool StartsWithZh(const char* psz) { return psz != nullptr && std::strncmp(psz, "zh", 2) == 0; }

}  // namespace

UiLanguage UiLanguageFromLocale(const char* pszLcAll, const char* pszLcMessages, const char* pszLang) {
  // The first variable that is set and not empty decides alone, even when it isn't Chinese:
  // LC_ALL=C with LANG=zh_CN.UTF-8 gives English. With LC_ALL empty and LC_MESSAGES unset, the
  // same LANG gives Chinese.
  for (const char* psz : {pszLcAll, pszLcMessages, pszLang}) {
    if (psz != nullptr && *psz != '\0') return StartsWithZh(psz) ? UiLanguage::kChinese : UiLanguage::kEnglish;
  }
  return UiLanguage::kEnglish;
}

UiLanguage CurrentUiLanguage() {
  // getenv returns null for an unset variable, which UiLanguageFromLocale passes over.
  if (!g_language)
    g_language = UiLanguageFromLocale(std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"), std::getenv("LANG"));
  return *g_language;
}

void SetUiLanguage(UiLanguage language) { g_language = language; }

// The id itself is the index into kTexts, so it must be one of the enumerators.
const char* Text(UiText id) { return Pick(kTexts[static_cast<size_t>(id)]); }

// The arguments must match the entry's %s, %d and %u in type and order, and a std::string has to
// be passed as its c_str(): the format is looked up at run time, so the compiler can't check it at
// the call.
std::string FormatText(UiText id, ...) {
  char buf[2048];
  va_list args;
  va_start(args, id);
  // Writes at most 2047 bytes and the terminator, so a message with a very long path is cut short
  // instead of running past buf.
  std::vsnprintf(buf, sizeof buf, Text(id), args);
  va_end(args);
  return buf;
}

std::string NetworkErrorWords(int nCode) {
  for (const auto& e : kNetworkWords)
    if (e.nCode == nCode) return Pick(e.words);
  // The table was searched first, so 4407 has already returned its own words; a number without a
  // row, such as 4405, gets this shared text.
  if (nCode >= 4403 && nCode <= 4409)
    return Pick({"the server's opening frame is malformed (is it an installation server?)",
                 "服务器的开场帧格式不正确（它是安装服务器吗？）"});
  // Reached by a number that has no row and lies outside that range, such as 10052.
  return Pick({"a network error", "网络错误"});
}

std::string SystemErrorText(int nErrno) {
  if (CurrentUiLanguage() == UiLanguage::kChinese) {
    for (const auto& e : kErrnoChinese)
      if (e.nErrno == nErrno) return e.pszChinese;
  }
  // Serves every errno in an English run, and in a Chinese one those without a row, such as
  // EINVAL.
  return SystemErrorMessage(nErrno);
}

}  // namespace veltroy
