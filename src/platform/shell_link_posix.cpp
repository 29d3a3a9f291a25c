// Desktop Entry files as shell links. A value is written with the string
// escapes of the format (\\ \n \t \r \s); the Exec value additionally quotes
// its program ("...", with \" \` \$ \\ inside and %% for a literal %).
#include "platform/shell_link.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/atomic_file.h"

namespace veltroy {

const char kShellLinkSuffix[] = ".desktop";

namespace {

// ReadSmallTextFile refuses a file above this size before it reserves memory for it; one of
// exactly 65536 bytes still passes.
constexpr off_t kMaxLinkFile = 64 * 1024;

// The size test comes first because the unsigned subtraction would wrap when s is shorter than
// suffix.
bool EndsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Keeps a value on one line, since a raw line break would end the key early. A space is escaped
// only in first place, where a reader skips blanks after the '=': " a b" becomes "\sa b".
std::string EscapeValue(const std::string& strValue) {
  std::string strOut;
  for (size_t i = 0; i < strValue.size(); ++i) {
    char ch = strValue[i];
    switch (ch) {
      case '\\':
        strOut += "\\\\";
        break;
      case '\n':
        strOut += "\\n";
        break;
      case '\t':
        strOut += "\\t";
        break;
      case '\r':
        strOut += "\\r";
        break;
      case ' ':
        strOut += i == 0 ? "\\s" : " ";
        break;
      default:
        strOut += ch;
    }
  }
  return strOut;
}

// Undoes EscapeValue in one pass, so "\\n" yields a backslash and an n, not a line break. An
// unknown escape keeps both characters, and a lone backslash at the end stays as it is;
// ExecProgram can then still see a \" that was written without doubling.
std::string UnescapeValue(const std::string& strValue) {
  std::string strOut;
  for (size_t i = 0; i < strValue.size(); ++i) {
    if (strValue[i] != '\\' || i + 1 == strValue.size()) {
      strOut += strValue[i];
      continue;
    }
    char ch = strValue[++i];
    switch (ch) {
      case 's':
        strOut += ' ';
        break;
      case 'n':
        strOut += '\n';
        break;
      case 't':
        strOut += '\t';
        break;
      case 'r':
        strOut += '\r';
        break;
      case '\\':
        strOut += '\\';
        break;
      default:
        strOut += '\\';
        strOut += ch;
    }
  }
  return strOut;
}

// The whole file, or nothing when it is not a small regular text file.
bool ReadSmallTextFile(const std::string& strPath, std::string& strOut) {
  // Non-blocking, so that a FIFO named *.desktop cannot hang the scan; only
  // regular files are read.
  int fd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  bool bOk = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxLinkFile;
  if (bOk) {
    strOut.resize(static_cast<size_t>(st.st_size));
    size_t nGot = 0;
    // One read may return less than was asked for, so the loop goes on until the size from fstat
    // is reached. A file that shrank meanwhile ends it early, and the resize below drops the
    // unfilled tail.
    while (nGot < strOut.size()) {
      ssize_t n = read(fd, strOut.data() + nGot, strOut.size() - nGot);
      if (n <= 0) break;
      nGot += static_cast<size_t>(n);
    }
    strOut.resize(nGot);
    bOk = strOut.find('\0') == std::string::npos;
  }
  close(fd);
  return bOk;
}

}  // namespace

std::vector<std::string> ListShellLinks(const std::string& strFolder) {
  std::vector<std::string> links;
  DIR* pDir = opendir(strFolder.c_str());
  if (!pDir) return links;
  std::string strBase = strFolder;
  if (strBase.empty() || strBase.back() != '/') strBase += '/';
  while (dirent* pEntry = readdir(pDir)) {
    std::string strName = pEntry->d_name;
    // ".desktop" is itself 8 characters long, so the length test leaves out a file that has the
    // suffix and no name before it.
    if (strName.size() > 8 && EndsWith(strName, ".desktop")) links.push_back(strBase + strName);
  }
  closedir(pDir);
  // readdir gives no particular order; sorting makes the result repeatable.
  std::sort(links.begin(), links.end());
  return links;
}

// Gives the program as one quoted argument, before the string escapes of the file: /opt/a$b 5%
// becomes "/opt/a\$b 5%%". WriteShellLink then passes it through EscapeValue, which doubles that
// backslash.
std::string QuoteExecProgram(const std::string& strProgram) {
  std::string strOut = "\"";
  for (char ch : strProgram) {
    if (ch == '"' || ch == '`' || ch == '$' || ch == '\\') strOut += '\\';
    if (ch == '%') strOut += '%';
    strOut += ch;
  }
  strOut += '"';
  return strOut;
}

// Takes an Exec value whose string escapes are already undone and returns its first argument only;
// what follows the program is ignored. A blank value, a quote that is never closed and an empty
// program all give nullopt.
std::optional<std::string> ExecProgram(const std::string& strExecValue) {
  size_t i = strExecValue.find_first_not_of(" \t");
  if (i == std::string::npos) return std::nullopt;
  std::string strArg;
  if (strExecValue[i] == '"') {
    bool bClosed = false;
    for (++i; i < strExecValue.size(); ++i) {
      char ch = strExecValue[i];
      if (ch == '"') {
        bClosed = true;
        break;
      }
      // A backslash escapes just these four characters; before another one it is an ordinary
      // character and is kept.
      if (ch == '\\' && i + 1 < strExecValue.size()) {
        char next = strExecValue[i + 1];
        if (next == '"' || next == '`' || next == '$' || next == '\\') {
          ch = next;
          ++i;
        }
      }
      strArg += ch;
    }
    if (!bClosed) return std::nullopt;
  } else {
    // Without quotes the program ends at the first blank, and backslashes are taken literally.
    size_t nEnd = strExecValue.find_first_of(" \t", i);
    strArg = strExecValue.substr(i, nEnd == std::string::npos ? std::string::npos : nEnd - i);
  }
  std::string strProgram;
  // Field codes are handled after the quotes, on the bare argument: "5%%" becomes "5%", while a
  // single % stays with the letter behind it.
  for (size_t k = 0; k < strArg.size(); ++k) {
    strProgram += strArg[k];
    if (strArg[k] == '%' && k + 1 < strArg.size() && strArg[k + 1] == '%') ++k;
  }
  if (strProgram.empty()) return std::nullopt;
  return strProgram;
}

// The first Exec key inside [Desktop Entry] decides, even when its value turns out unusable; later
// ones are not tried. Keys of other groups are skipped, because such a group may carry an Exec of
// its own.
std::optional<std::string> ReadShellLinkTarget(const std::string& strLinkPath) {
  std::string strText;
  if (!ReadSmallTextFile(strLinkPath, strText)) return std::nullopt;
  bool bInEntry = false;
  size_t nPos = 0;
  while (nPos < strText.size()) {
    size_t nEnd = strText.find('\n', nPos);
    std::string strLine = strText.substr(nPos, nEnd == std::string::npos ? std::string::npos : nEnd - nPos);
    nPos = nEnd == std::string::npos ? strText.size() : nEnd + 1;
    // Files with CRLF line ends would otherwise fail the group comparison and leave a '\r' in the
    // program.
    if (!strLine.empty() && strLine.back() == '\r') strLine.pop_back();
    if (strLine.empty() || strLine[0] == '#') continue;
    if (strLine[0] == '[') {
      bInEntry = strLine == "[Desktop Entry]";
      continue;
    }
    if (!bInEntry) continue;
    size_t nEq = strLine.find('=');
    if (nEq == std::string::npos) continue;
    std::string strKey = strLine.substr(0, nEq);
    while (!strKey.empty() && (strKey.back() == ' ' || strKey.back() == '\t')) strKey.pop_back();
    if (strKey != "Exec") continue;
    size_t nValue = strLine.find_first_not_of(" \t", nEq + 1);
    if (nValue == std::string::npos) return std::nullopt;
    // The two layers come off in the reverse order of writing: "/opt/a\\$b" is first unescaped to
    // "/opt/a\$b", then unquoted to /opt/a$b.
    return ExecProgram(UnescapeValue(strLine.substr(nValue)));
  }
  return std::nullopt;
}

bool RemoveShellLink(const std::string& strLinkPath) { return unlink(strLinkPath.c_str()) == 0 || errno == ENOENT; }

bool WriteShellLink(const std::string& strLinkPath, const ShellLink& link) {
  std::string strText = "[Desktop Entry]\nType=Application\n";
  strText += "Name=" + EscapeValue(link.strName) + "\n";
  // Quoting must come before escaping, so that the backslashes it adds are doubled too;
  // ReadShellLinkTarget depends on this order.
  strText += "Exec=" + EscapeValue(QuoteExecProgram(link.strTarget)) + "\n";
  // Empty optional values leave their key out instead of writing it without a value.
  if (!link.strWorkingDir.empty()) strText += "Path=" + EscapeValue(link.strWorkingDir) + "\n";
  if (!link.strIconPath.empty()) strText += "Icon=" + EscapeValue(link.strIconPath) + "\n";
  strText += "Terminal=false\n";
  // Desktops start only launchers that are executable.
  return WriteFileAtomically(strLinkPath, strText.data(), strText.size(), FileAccess::kExecutable);
}

}  // namespace veltroy
