#include "install/uninstall.h"

#include <algorithm>
#include <cerrno>
#include <set>

#include "install/filelist.h"
#include "install/record_path.h"
#include "platform/codepage.h"
#include "platform/file_system.h"
#include "platform/install_fs.h"
#include "platform/registry.h"
#include "platform/remove_below.h"
#include "platform/shell_link.h"
#include "platform/shown_path.h"
#include "platform/ui_texts.h"

namespace veltroy {
namespace {

// The largest program we copy as the uninstaller.
constexpr size_t kMaxProgramSize = size_t{256} << 20;
// The largest file list we read (a release of a million files).
constexpr size_t kMaxFileListSize = size_t{600} << 20;

std::string WithSlash(std::string s) {
  if (!s.empty() && s.back() != '/') s += '/';
  return s;
}

bool IsPlainSegment(const std::string& s) {
  return !s.empty() && s != "." && s != ".." && s.find('\\') == std::string::npos && s.find('\0') == std::string::npos;
}

std::string Trimmed(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r"), e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

RegValue TextValue(const std::string& s) {
  RegValue v;
  v.nType = kRegSz;
  v.data.assign(s.begin(), s.end());
  v.data.push_back(0);
  return v;
}

// The names of the file list (UTF-8, lower-cased), or nullopt with the
// reason.
std::optional<std::set<std::string>> FileListNames(const std::string& strDir, std::string& strWhy) {
  std::vector<uint8_t> raw;
  const bool bRead = ReadFileBelow(strDir, {"Plugins", "filelist.dat"}, [&raw](const uint8_t* p, size_t n) {
    if (raw.size() + n > kMaxFileListSize) return false;
    raw.insert(raw.end(), p, p + n);
    return true;
  });
  if (!bRead) {
    strWhy = FormatText(UiText::kUninstallNoFileList, strDir.c_str());
    return std::nullopt;
  }
  const std::string strFile = strDir + "Plugins/filelist.dat";
  std::optional<std::vector<uint8_t>> plain = DecodeFileListBytes(raw.data(), raw.size());
  std::optional<ParsedFileList> parsed = plain ? ParseFileListPlain(*plain) : std::nullopt;
  if (!parsed || !parsed->bDigestMatches || !parsed->bLengthMatches) {
    strWhy = FormatText(UiText::kUninstallBadFileList, strFile.c_str());
    return std::nullopt;
  }
  std::set<std::string> names;
  for (const FileListEntry& e : parsed->entries) {
    std::string strName;
    if (!GbkToUtf8(e.strName, strName)) continue;
    // A name as the record gave it; its last segment is what lies on disk.
    std::replace(strName.begin(), strName.end(), '\\', '/');
    names.insert(FoldCase(strName.substr(strName.find_last_of('/') + 1)));
  }
  return names;
}

bool SamePathNoCase(std::string a, std::string b) {
  std::replace(a.begin(), a.end(), '\\', '/');
  std::replace(b.begin(), b.end(), '\\', '/');
  return SameNameNoCase(a, b);
}

}  // namespace

const char* UninstallerName() {
#ifdef _WIN32
  return "veltroy-uninstall.exe";
#else
  return "veltroy-uninstall";
#endif
}

std::string BuildUninstallList(const std::vector<RelPath>& files) {
  std::string out = std::string(kUninstallListHeader) + "\n";
  for (const RelPath& p : files) out += JoinRelPath(p) + "\n";
  return out;
}

std::optional<std::vector<RelPath>> ParseUninstallList(const std::string& strText) {
  size_t pos = strText.find('\n');
  if (pos == std::string::npos || Trimmed(strText.substr(0, pos)) != kUninstallListHeader) return std::nullopt;
  std::vector<RelPath> files;
  while (++pos < strText.size()) {
    const size_t end = std::min(strText.find('\n', pos), strText.size());
    std::string line = strText.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    pos = end;
    if (line.empty()) continue;
    RelPath path;
    size_t s = 0;
    for (;;) {
      const size_t slash = line.find('/', s);
      std::string seg = line.substr(s, slash == std::string::npos ? std::string::npos : slash - s);
      if (!IsPlainSegment(seg)) return std::nullopt;
      path.push_back(std::move(seg));
      if (slash == std::string::npos) break;
      s = slash + 1;
    }
    files.push_back(std::move(path));
  }
  return files;
}

bool WriteUninstallFiles(const std::string& strDir, const std::vector<RelPath>& files, const std::string& strProgram) {
  const std::string strList = BuildUninstallList(files);
  bool bOk = WriteFileBelow(strDir, {"Plugins", kUninstallListName}, reinterpret_cast<const uint8_t*>(strList.data()),
                            strList.size()) == WriteResult::kOk;
  std::string strBytes;
  if (strProgram.empty() || ReadFileNoFollow(strProgram, strBytes, kMaxProgramSize) != ReadResult::kOk) return false;
  // Already the uninstaller that runs (an install started from it): kept.
  if (SamePathNoCase(strProgram, WithSlash(strDir) + "Plugins/" + UninstallerName())) return bOk;
  bOk = WriteFileBelow(strDir, {"Plugins", UninstallerName()}, reinterpret_cast<const uint8_t*>(strBytes.data()),
                       strBytes.size()) == WriteResult::kOk &&
        MarkExecutable(OnDiskPath(strDir, {"Plugins", UninstallerName()})) && bOk;
  return bOk;
}

std::string UninstallKeyPath(const std::string& strKeyName) {
  std::string name = Trimmed(strKeyName);
  if (name.empty()) return {};
  std::replace(name.begin(), name.end(), '\\', '_');
  std::replace(name.begin(), name.end(), '/', '_');
  if (name == "." || name == "..") name = "_";
  return std::string(kUninstallKeyBase) + "\\" + name;
}

std::string QuoteCommandArgument(const std::string& strArg) {
  // The C runtime's splitting: backslashes are literal unless they come
  // before a quote; a trailing run is doubled before the closing quote.
  std::string out = "\"";
  size_t nSlashes = 0;
  for (char c : strArg) {
    if (c == '\\') {
      ++nSlashes;
      continue;
    }
    out.append(c == '"' ? 2 * nSlashes + 1 : nSlashes, '\\');
    nSlashes = 0;
    out += c;
  }
  out.append(2 * nSlashes, '\\');
  return out + "\"";
}

bool WriteUninstallEntry(const UninstallEntry& entry) {
  const std::string strKey = UninstallKeyPath(entry.strKeyName);
  if (strKey.empty()) return false;
  std::optional<CRegKey> key = CRegKey::Create(RegRoot::CurrentUser, strKey);
  if (!key) return false;
  const std::string strDir = WithSlash(entry.strDir);
  const std::string strUninstaller = ShownPath(strDir + "Plugins/" + UninstallerName());
  // The directory without its last separator: "C:\Hollin\Tremark", which the
  // quoting keeps whole.
  std::string strShownDir = ShownPath(strDir);
  if (strShownDir.size() > 1 && (strShownDir.back() == '\\' || strShownDir.back() == '/')) strShownDir.pop_back();
  const std::string strCommand =
      QuoteCommandArgument(strUninstaller) + " --uninstall --dir " + QuoteCommandArgument(strShownDir);
  const uint64_t nKiB = (entry.nBytes + 1023) / 1024;
  bool bOk = true;
  bOk = key->SetValue("DisplayName", TextValue(entry.strDisplayName)) && bOk;
  bOk = key->SetValue("DisplayVersion", TextValue(entry.strVersion)) && bOk;
  bOk = key->SetValue("Publisher", TextValue(entry.strPublisher)) && bOk;
  bOk = key->SetValue("InstallLocation", TextValue(strShownDir)) && bOk;
  bOk = key->SetValue("DisplayIcon", TextValue(ShownPath(entry.strMainExe))) && bOk;
  bOk = key->SetDword("EstimatedSize", static_cast<uint32_t>(std::min<uint64_t>(nKiB, 0xFFFFFFFFu))) && bOk;
  bOk = key->SetValue("UninstallString", TextValue(strCommand)) && bOk;
  bOk = key->SetValue("QuietUninstallString", TextValue(strCommand + " --silent")) && bOk;
  bOk = key->SetDword("NoModify", 1) && bOk;
  bOk = key->SetDword("NoRepair", 1) && bOk;
  return bOk;
}

std::optional<std::string> RegisteredInstallDir(const std::string& strKeyName) {
  const std::string strKey = UninstallKeyPath(strKeyName);
  if (strKey.empty() || !RegKeyExists(RegRoot::CurrentUser, strKey)) return std::nullopt;
  std::optional<CRegKey> key = CRegKey::Create(RegRoot::CurrentUser, strKey);
  if (!key) return std::nullopt;
  uint8_t buf[4096];
  uint32_t nType = 0, nSize = 0;
  if (!key->QueryValue("InstallLocation", buf, sizeof buf, &nType, &nSize) || nType != kRegSz) return std::nullopt;
  std::string strDir(reinterpret_cast<const char*>(buf), nSize);
  while (!strDir.empty() && strDir.back() == '\0') strDir.pop_back();
  if (strDir.empty()) return std::nullopt;
  return WithSlash(PathFromUser(strDir));
}

std::optional<UninstallPlan> PlanUninstall(const std::string& strDirIn, std::string& strWhy) {
  const std::string strDir = WithSlash(strDirIn);
  std::optional<std::set<std::string>> names = FileListNames(strDir, strWhy);
  if (!names) return std::nullopt;
  std::vector<uint8_t> raw;
  const bool bRead = ReadFileBelow(strDir, {"Plugins", kUninstallListName}, [&raw](const uint8_t* p, size_t n) {
    if (raw.size() + n > kMaxUninstallList) return false;
    raw.insert(raw.end(), p, p + n);
    return true;
  });
  std::optional<std::vector<RelPath>> paths =
      bRead ? ParseUninstallList(std::string(raw.begin(), raw.end())) : std::nullopt;
  if (!paths) {
    strWhy = FormatText(UiText::kUninstallNoPathList, strDir.c_str());
    return std::nullopt;
  }
  UninstallPlan plan;
  std::set<std::string> seen;
  for (RelPath& p : *paths) {
    // Our own records are removed as such, after the files.
    if (p.size() == 2 && SameNameNoCase(p[0], "Plugins") &&
        (SameNameNoCase(p[1], "filelist.dat") || SameNameNoCase(p[1], kUninstallListName)))
      continue;
    if (!names->count(FoldCase(p.back())) || !seen.insert(FoldCase(JoinRelPath(p))).second) continue;
    plan.files.push_back(std::move(p));
  }
  return plan;
}

UninstallReport RunUninstall(const UninstallTarget& target, const UninstallPlan& plan) {
  UninstallReport report;
  const std::string strDir = WithSlash(target.strDir);
  std::set<RelPath> dirs = {{"Plugins"}};
  for (const RelPath& p : plan.files) {
    for (size_t n = 1; n < p.size(); ++n) dirs.insert(RelPath(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(n)));
    errno = 0;
    switch (RemoveFileBelow(strDir, p)) {
      case RemoveResult::kRemoved:
        ++report.nRemoved;
        break;
      case RemoveResult::kMissing:
        break;
      case RemoveResult::kFailed:
        report.failed.push_back(
            FormatText(UiText::kUninstallInUse, (strDir + JoinRelPath(p)).c_str(), SystemErrorText(errno).c_str()));
        break;
    }
  }
  // A file still there: the records stay, so that the same command finishes.
  if (!report.Complete()) return report;

  // The shortcut only while it starts our main program there.
  if (!target.strShortcutPath.empty()) {
    const std::optional<std::string> linked = ReadShellLinkTarget(target.strShortcutPath);
    if (linked && SamePathNoCase(*linked, strDir + target.strMainExe)) {
      report.bShortcutRemoved = RemoveShellLink(target.strShortcutPath);
    }
  }
  if (const size_t nSep = target.strPublicModeKey.find('\\'); nSep != std::string::npos) {
    const std::optional<RegRoot> root = RegRootFromName(target.strPublicModeKey.substr(0, nSep));
    const std::string strSub = target.strPublicModeKey.substr(nSep + 1);
    if (root && RegKeyExists(*root, strSub)) {
      if (std::optional<CRegKey> key = CRegKey::Create(*root, strSub)) key->DeleteValue("PublicMode");
    }
  }
  const std::string strKey = UninstallKeyPath(target.strKeyName);
  if (!strKey.empty()) DeleteRegKey(RegRoot::CurrentUser, strKey);

  RemoveFileBelow(strDir, {"setupinfo.ini"});
  RemoveFileBelow(strDir, {"Plugins", "filelist.dat"});
  RemoveFileBelow(strDir, {"Plugins", kUninstallListName});
  // The running uninstaller cannot be removed on Windows: it is moved to the
  // temporary folder (on another volume it stays, and so its folder).
  if (RemoveFileBelow(strDir, {"Plugins", UninstallerName()}) == RemoveResult::kFailed)
    MoveAsideRunningFile(strDir, {"Plugins", UninstallerName()});

  // Deepest first: a parent can only go once its children have.
  std::vector<RelPath> order(dirs.begin(), dirs.end());
  std::stable_sort(order.begin(), order.end(), [](const RelPath& a, const RelPath& b) { return a.size() > b.size(); });
  for (const RelPath& d : order)
    if (RemoveEmptyDirBelow(strDir, d) == RemoveResult::kRemoved) ++report.nDirsRemoved;
  if (RemoveEmptyInstallDir(strDir) == RemoveResult::kRemoved) ++report.nDirsRemoved;
  return report;
}

}  // namespace veltroy
