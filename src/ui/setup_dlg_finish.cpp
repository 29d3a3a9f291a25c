// The finishing sequence: the received files are saved, stale files of the
// managed directories removed, Plugins/filelist.dat and setupinfo.ini
// written; then the shortcut, the main program check and its start
// (setup_dlg_launch.cpp).
#include <cerrno>
#include <cstdio>
#include <set>

#include "install/filelist.h"
#include "install/ini_file.h"
#include "install/install_fs.h"
#include "install/launch.h"
#include "install/paths.h"
#include "install/record_path.h"
#include "platform/run_log.h"
#include "platform/ui_texts.h"
#include "ui/setup_dlg.h"

namespace veltroy {

namespace {

std::string WithSlash(std::string dir) {
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

// Whether relative path `dir` names strPath's directory below strInstallDir.
std::optional<RelPath> BelowInstallDir(const std::string& strPath, const std::string& strInstallDir) {
  if (strPath.compare(0, strInstallDir.size(), strInstallDir) != 0) return std::nullopt;
  RelPath segs;
  size_t pos = strInstallDir.size();
  while (pos < strPath.size()) {
    size_t next = strPath.find('/', pos);
    if (next == std::string::npos) next = strPath.size();
    std::string seg = strPath.substr(pos, next - pos);
    if (seg == "..") return std::nullopt;
    if (!seg.empty() && seg != ".") segs.push_back(seg);
    pos = next + 1;
  }
  return segs;
}

}  // namespace

void CSetupDlg::FinishInstall() {
  const std::string strDir = WithSlash(m_strInstallDir);
  m_ctlProgress.SetPos(100);
  m_ctlFileSize.SetWindowText("100%");

  // Stale files are removed only where this product owns the directory: it
  // was empty (or made by this install) or holds an earlier installation.
  // Decided before anything is written.
  m_bCleanupOwned = DirectoryIsEmpty(strDir) || EntryExists(strDir + "Plugins/filelist.dat") ||
                    EntryExists(strDir + m_app.m_strMainExe);
  m_nSaveIndex = 0;
  m_bFinishing = true;
  SaveReceivedFiles();
}

void CSetupDlg::SaveReceivedFiles() {
  const std::string strDir = WithSlash(m_strInstallDir);
  size_t nSliceBytes = 0;
  for (; m_nSaveIndex < m_Files.size(); ++m_nSaveIndex) {
    if (nSliceBytes >= kSaveSliceBytes) {
      // The rest after the loop has served whatever is waiting.
      std::weak_ptr<int> life = m_pLife;
      m_wnd.Loop().Post([this, life] {
        if (!life.expired()) SaveReceivedFiles();
      });
      return;
    }
    FileRecord& rec = m_Files[m_nSaveIndex];
    if (rec.content.empty() || rec.contentLength == 0) continue;
    std::optional<RelPath> rel = ResolveRecordPath(rec.dir, rec.name, strDir);
    if (!rel) {
      // A path that would leave the install directory is never written.
      rec.content.reset();
      rec.contentLength = 0;
      continue;
    }
    for (;;) {
      WriteResult r = WriteFileBelow(strDir, *rel, rec.content.data(), rec.content.size());
      const int nErrno = errno;
      if (r != WriteResult::kFailed) {
        // Written, or refused because a link or a file stands on the way.
        nSliceBytes += rec.content.size();
        rec.content.reset();
        rec.contentLength = 0;
        break;
      }
      char szText[1024];
      std::snprintf(szText, sizeof szText, "保存文件(%s)失败，请关闭使用该文件的程序，再试。",
                    (strDir + JoinRelPath(*rel)).c_str());
      // The box's advice fits a file held open; the system's own reason on
      // a line of its own tells a full disk or a missing right apart.
      const std::string strReason = SystemErrorText(nErrno);
      RunLog("saving " + strDir + JoinRelPath(*rel) + " failed: " + strReason);
      int nAnswer = ErrorBox(std::string(szText) + "\n" + strReason, MsgButtons::AbortRetryIgnore, kIdRetry);
      if (nAnswer == kIdRetry) continue;
      if (nAnswer == kIdIgnore) break;
      m_bInstalling = false;
      PostQuit(0);
      return;
    }
  }
  CompleteInstall();
}

void CSetupDlg::CompleteInstall() {
  const std::string strDir = WithSlash(m_strInstallDir);
  if (m_bCleanupOwned) RemoveStaleFiles();
  WriteFileList();
  WriteSetupInfo();

  const std::string strMainExe = strDir + m_app.m_strMainExe;
  if (!CreateDesktopShortcut(strMainExe)) {
    m_wnd.MessageBox("创建桌面快捷方式失败，请稍后再试，或联系软件提供商。", "错误", MsgButtons::Ok, MsgIcon::None,
                     kIdOk);
    m_bInstalling = false;
    PostQuit(0);
    return;
  }
  if (!FileExists(strMainExe)) {
    char szText[1024];
    std::snprintf(szText, sizeof szText, "找不到主程序(%s)，请稍后再试，或联系软件提供商。", strMainExe.c_str());
    m_wnd.MessageBox(szText, "错误", MsgButtons::Ok, MsgIcon::None, kIdOk);
    m_bInstalling = false;
    PostQuit(0);
    return;
  }
  bool bFound = false;
  uint32_t nUserId = 0;
  GetUserIdTag(bFound, nUserId);
  SetPublicMode(bFound);
  std::string strCommandLine;
  if (bFound && nUserId > 0) {
    char szLine[64];
    std::snprintf(szLine, sizeof szLine, "/LoginType=%d /User=%u /Pwd=", 0, nUserId);
    strCommandLine = szLine;
  }
  // A failed start is not reported: the step is reported and we end as usual.
  LaunchDetached(strMainExe, strCommandLine);
  m_bInstallComplete = true;
  ReportStep(2);
}

std::string CSetupDlg::ExpandRoot(const std::string& strDir) const {
  return ExpandRootText(strDir, WithSlash(m_strInstallDir)).value_or(std::string());
}

void CSetupDlg::RemoveStaleFiles() {
  const std::string strDir = WithSlash(m_strInstallDir);
  // Case-blind like the file systems the product was made for; records whose
  // path leaves the install directory keep nothing.
  std::set<std::string> kept;
  for (const FileRecord& rec : m_Files) {
    if (auto rel = ResolveRecordPath(rec.dir, rec.name, strDir)) kept.insert(LowerAscii(JoinRelPath(*rel)));
  }
  for (const DirRecord& d : m_Dirs) {
    if (auto rel = ResolveManagedDir(d.dir, strDir)) PruneManagedDir(strDir, *rel, kept);
  }
}

void CSetupDlg::PruneDirectory(const std::string& strDir, const std::set<std::string>& kept) {
  const std::string strRoot = WithSlash(m_strInstallDir);
  if (auto rel = BelowInstallDir(strDir, strRoot)) PruneManagedDir(strRoot, *rel, kept);
}

void CSetupDlg::DeleteTree(const std::string& strDir) {
  const std::string strRoot = WithSlash(m_strInstallDir);
  if (auto rel = BelowInstallDir(strDir, strRoot)) DeleteTreeBelow(strRoot, *rel);
}

void CSetupDlg::WriteFileList() {
  if (m_Files.empty()) return;
  std::vector<FileListEntry> entries;
  entries.reserve(m_Files.size());
  for (const FileRecord& rec : m_Files) {
    FileListEntry e;
    e.strName = rec.name;  // the name bytes as sent
    e.listBytes = rec.listBytes;
    e.nListValue = rec.listValue;
    entries.push_back(std::move(e));
  }
  std::vector<uint8_t> encoded = EncodeFileList(BuildFileListPlain(entries));
  const std::string strDir = WithSlash(m_strInstallDir);
  if (!OpenBelow(strDir, {"Plugins"}, true).Valid()) AppMessageBox("创建临时目录失败(" + strDir + "Plugins/)");
  WriteFileBelow(strDir, {"Plugins", "filelist.dat"}, encoded.data(), encoded.size());
}

void CSetupDlg::WriteSetupInfo() {
  char szValue[16];
  std::snprintf(szValue, sizeof szValue, "%u", static_cast<uint32_t>(m_app.m_nChannelId));
  WriteIniValue(WithSlash(m_strInstallDir) + "setupinfo.ini", "setup", "ChannelId", szValue);
}

}  // namespace veltroy
