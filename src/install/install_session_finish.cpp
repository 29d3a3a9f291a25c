// The finishing sequence: the received files are saved, stale files of the
// managed directories removed, Plugins/filelist.dat and setupinfo.ini
// written; then the shortcut, the main program check, PublicMode and the
// start (the desktop's parts through InstallSettings). The parts that wait for the disk (the
// staged files' commit with its flush, the clean-up and the files written
// after it, the flag) run on the dialog's worker, one after the other, and
// each step goes on on the loop once the one before has returned: the
// window keeps painting and answering meanwhile, questions are asked on the
// loop only. The uninstall's records (install/uninstall.h) are written with
// the file list.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>
#include <set>

#include "app/build_config.h"
#include "install/cleanup.h"
#include "install/filelist.h"
#include "install/ini_file.h"
#include "install/install_session.h"
#include "install/launch.h"
#include "install/paths.h"
#include "install/placement.h"
#include "install/reception.h"
#include "install/record_path.h"
#include "install/staging_store.h"
#include "install/uninstall.h"
#include "platform/file_users.h"
#include "platform/install_fs.h"
#include "platform/program_name.h"
#include "platform/run_log.h"
#include "platform/staging.h"
#include "platform/ui_texts.h"

namespace veltroy {

namespace {

std::string WithSlash(std::string dir) {
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

// The main program's path as it is spelled on disk (the server may have sent
// its name in another case than the configuration gives it).
std::string MainProgramPath(const std::string& strDir, const std::string& strMainExe) {
  RelPath rel;
  size_t pos = 0;
  while (pos <= strMainExe.size()) {
    size_t next = strMainExe.find('/', pos);
    if (next == std::string::npos) next = strMainExe.size();
    if (next > pos) rel.push_back(strMainExe.substr(pos, next - pos));
    pos = next + 1;
  }
  return rel.empty() ? strDir + strMainExe : OnDiskPath(strDir, rel);
}

}  // namespace

void CInstallSession::FinishInstall() {
  // Once: a late report of the reception must not save everything twice.
  if (m_bFinishing) return;
  const std::string strDir = WithSlash(m_strInstallDir);
  SetState(State::kCommitting);
  ShowProgress(100.0);

  // Stale files are removed only where this product owns the directory: it
  // was empty (or made by this install) or holds an earlier installation.
  // Decided before anything is written.
  m_bCleanupOwned = DirectoryHoldsOnlyStaging(strDir) || EntryExists(OnDiskPath(strDir, {"Plugins", "filelist.dat"})) ||
                    EntryExists(MainProgramPath(strDir, m_settings.strMainExe));
  m_nSaveIndex = 0;
  m_bFinishing = true;
  // A file that cannot be written where it belongs refuses the release
  // before anything is replaced.
  if (auto refusal = FindRefusedRecord(m_pReception->Files(), strDir)) {
    RefuseRelease(refusal->strEntry, refusal->reason);
    return;
  }
  SaveReceivedFiles();
}

// The files being saved: written under temporary names slice by slice,
// renamed into place together once the last one is written.
struct CInstallSession::SaveState {
  explicit SaveState(const std::string& strDir) : batch(strDir) {}
  CInstallBatch batch;
  std::vector<std::pair<size_t, RelPath>> staged;  // file index, path
  std::vector<size_t> ignored;                     // their contents stay in memory
  std::vector<StagedEntry> stagedEntries;          // streamed files, put in place together
  std::vector<size_t> stagedIndex;                 // their file indexes
};

void CInstallSession::CommitStaged() {
  std::shared_ptr<SaveState> save = m_pSave;
  if (save->stagedEntries.empty()) {
    EndSave();
    return;
  }
  // Every staged file is flushed before any of them goes into place: that
  // takes a while, so it runs off the loop and the window stays alive. The
  // entries and the staging area stay untouched until it has returned (the
  // dialog's end waits for it).
  auto pResult = std::make_shared<StagedCommit>();
  auto commit = m_hooks.fnCommitStaged;
  if (!commit)
    commit = [pThreads = m_settings.pThreads](const std::string& strDir, const CDirHandle& area,
                                              const std::vector<StagedEntry>& entries) {
      return CommitStagedFiles(strDir, area, entries, pThreads);
    };
  m_worker.Start(
      [commit, pResult, save, strDir = WithSlash(m_strInstallDir), pArea = &m_pStaging->Area().Handle()] {
        try {
          *pResult = commit(strDir, *pArea, save->stagedEntries);
        } catch (const std::bad_alloc&) {
          // Nothing was put in place: the box offers another try.
          *pResult = StagedCommit{false, 0, ENOMEM, {}};
        }
      },
      [this, pResult] { StagedCommitted(*pResult); });
}

void CInstallSession::StagedCommitted(const StagedCommit& c) {
  std::shared_ptr<SaveState> save = m_pSave;  // a box's nested loop may end the dialog's run
  if (c.bOk) {
    EndSave();
    return;
  }
  if (c.refusal) {
    const size_t i = save->stagedIndex[c.refusal->nEntry];
    RefuseRelease(ListedEntry(m_pReception->Files()[i]), c.refusal->reason);
    return;
  }
  // All of them or none: the failure left the installation as it was.
  const std::string strDir = WithSlash(m_strInstallDir);
  const int nAnswer = SaveFailedBox(strDir + JoinRelPath(save->stagedEntries[c.nFailed].path), c.nError);
  if (nAnswer == kIdRetry) {
    CommitStaged();
    return;
  }
  if (nAnswer == kIdIgnore) {
    save->ignored.push_back(save->stagedIndex[c.nFailed]);
    save->stagedEntries.erase(save->stagedEntries.begin() + static_cast<std::ptrdiff_t>(c.nFailed));
    save->stagedIndex.erase(save->stagedIndex.begin() + static_cast<std::ptrdiff_t>(c.nFailed));
    CommitStaged();
    return;
  }
  AbortSave(strDir + JoinRelPath(save->stagedEntries[c.nFailed].path), c.nError);
}

void CInstallSession::AbortSave(const std::string& strPath, int nErrno) {
  m_pSave.reset();
  // What arrived stays staged: the next run goes on from it.
  std::optional<InstallOutcome> failure;
  NoteWriteFailure(failure, strPath, nErrno);
  // The user's Abort ends it: a full disk and a missing right are told apart.
  m_events.OnFailureReport(nErrno, FailureKindOfErrno(nErrno));
  End(EndReason::kWriteFailed, *failure);
}

void CInstallSession::EndSave() {
  std::vector<FileRecord>& files = m_pReception->Files();
  for (size_t i = 0; i < files.size(); ++i) {
    if (std::find(m_pSave->ignored.begin(), m_pSave->ignored.end(), i) != m_pSave->ignored.end()) continue;
    files[i].content.reset();
    files[i].contentLength = 0;
    files[i].strStaged.clear();
  }
  m_pSave.reset();
  CompleteInstall();
}

void CInstallSession::SaveReceivedFiles() {
  const std::string strDir = WithSlash(m_strInstallDir);
  if (!m_pSave) m_pSave = std::make_shared<SaveState>(strDir);
  std::shared_ptr<SaveState> save = m_pSave;  // a box's nested loop may end the dialog's run
  SaveOutcome outcome = SaveOutcome::kSaved;
  auto retry = [&](size_t i, const RelPath& rel) {
    outcome = SaveFileWithRetry(m_pReception->Files()[i], rel);
    if (outcome == SaveOutcome::kIgnored) save->ignored.push_back(i);
  };
  size_t nSliceBytes = 0;
  std::vector<FileRecord>& files = m_pReception->Files();
  for (; m_nSaveIndex < files.size() && outcome != SaveOutcome::kAborted; ++m_nSaveIndex) {
    if (nSliceBytes >= kSaveSliceBytes) {
      // The rest after the loop has served whatever is waiting.
      std::weak_ptr<int> life = m_pLife;
      m_loop.Post([this, life] {
        if (!life.expired()) SaveReceivedFiles();
      });
      return;
    }
    FileRecord& rec = files[m_nSaveIndex];
    const bool bStaged = !rec.strStaged.empty();
    if ((!bStaged && rec.content.empty()) || rec.contentLength == 0) continue;
    // A path that would leave the install directory is never written.
    std::optional<RelPath> rel = ResolveRecordPath(rec.dir, rec.name, strDir);
    if (!rel) continue;
    nSliceBytes += rec.content.size();
    // Staged files go into place together, below.
    if (bStaged) {
      save->stagedEntries.push_back(StagedEntry{*rel, rec.strStaged});
      save->stagedIndex.push_back(m_nSaveIndex);
      continue;
    }
    // Refused (a link or a file on the way) means skipped; a failure gets
    // the box at once.
    WriteResult r = save->batch.Add(*rel, rec.content.data(), rec.content.size());
    if (r == WriteResult::kOk)
      save->staged.emplace_back(m_nSaveIndex, std::move(*rel));
    else if (r == WriteResult::kFailed)
      retry(m_nSaveIndex, *rel);
  }
  if (outcome == SaveOutcome::kAborted) return;  // the batch's temporary files go with it
  // Every file is written and flushed: now they replace the old ones.
  std::vector<WriteResult> results = save->batch.Commit();
  for (size_t k = 0; k < save->staged.size() && outcome != SaveOutcome::kAborted; ++k) {
    if (results[k] == WriteResult::kFailed) retry(save->staged[k].first, save->staged[k].second);
  }
  if (outcome == SaveOutcome::kAborted) return;
  // The rest follows the staged files' commit.
  CommitStaged();
}

void CInstallSession::RefuseRelease(const std::string& strEntry, RefusalReason reason) {
  const std::string strText = RefusalBoxText(strEntry, reason);
  RunLog(strText);
  ErrorBox(strText);
  // Nothing was replaced: the earlier installation stays as it was.
  End(EndReason::kFailed, std::nullopt);
}

int CInstallSession::SaveFailedBox(const std::string& strPath, int nErrno) {
  char szText[1024];
  std::snprintf(szText, sizeof szText, "保存文件(%s)失败，请关闭使用该文件的程序，再试。", strPath.c_str());
  // The box's advice fits a file held open; the system's own reason on a
  // line of its own tells a full disk or a missing right apart.
  std::string strReason = nErrno != 0 ? SystemErrorText(nErrno) : Text(UiText::kWriteIncomplete);
  // Which program to close, where the system can say (Windows).
  std::string strUsers;
  for (const std::string& strName : ProgramsUsingFile(strPath)) strUsers += (strUsers.empty() ? "" : ", ") + strName;
  if (!strUsers.empty()) strReason += "\n" + FormatText(UiText::kFileUsedBy, strUsers.c_str());
  RunLog("saving " + strPath + " failed: " + strReason);
  return ErrorBox(std::string(szText) + "\n" + strReason, MsgButtons::AbortRetryIgnore, kIdRetry);
}

CInstallSession::SaveOutcome CInstallSession::SaveFileWithRetry(const FileRecord& rec,
                                                                const std::vector<std::string>& rel) {
  const std::string strDir = WithSlash(m_strInstallDir);
  for (;;) {
    // Written, or refused because a link or a file stands on the way.
    errno = 0;
    if (WriteFileBelow(strDir, rel, rec.content.data(), rec.content.size()) != WriteResult::kFailed)
      return SaveOutcome::kSaved;
    const int nErrno = errno;
    const int nAnswer = SaveFailedBox(strDir + JoinRelPath(rel), nErrno);
    if (nAnswer == kIdRetry) continue;
    if (nAnswer == kIdIgnore) return SaveOutcome::kIgnored;
    AbortSave(strDir + JoinRelPath(rel), nErrno);
    return SaveOutcome::kAborted;
  }
}

// What the finishing writes after the commit: the clean-up, the file list
// and the settings file. Taken from the dialog on the loop and written on
// the worker, which so reads nothing that the loop may change meanwhile.
struct CInstallSession::FinishingFiles {
  explicit FinishingFiles(const CReleaseTrust& t) : trust(t) {}
  std::string strDir;
  std::set<std::string> kept;          // lower-cased paths that the clean-up keeps
  std::vector<RelPath> managed;        // the managed directories it cleans (none: not ours)
  std::vector<FileListEntry> entries;  // Plugins/filelist.dat
  std::string strChannel;              // setupinfo.ini
  CReleaseTrust trust;                 // the serial it records
  std::vector<RelPath> installed;      // Plugins/uninstall.lst
  UninstallEntry uninstall;            // the uninstall entry
  // What became of them.
  bool bPluginsFailed = false;  // the Plugins directory could not be made
  std::optional<InstallOutcome> failure;
};

void CInstallSession::CompleteInstall() {
  m_writeFailure.reset();
  // Every file is in place: what is left staged (an ignored file's) goes.
  m_pStaging->Remove();
  auto job = std::make_shared<FinishingFiles>(m_pReception->Trust());
  job->strDir = WithSlash(m_strInstallDir);
  if (m_bCleanupOwned) {
    // Case-blind like the file systems the product was made for; records
    // whose path leaves the install directory keep nothing.
    for (const FileRecord& rec : m_pReception->Files()) {
      if (auto rel = ResolveRecordPath(rec.dir, rec.name, job->strDir)) job->kept.insert(FoldCase(JoinRelPath(*rel)));
    }
    job->kept.insert(CInstallLock::kFileName);  // this run's, held until its end
    for (const DirRecord& d : m_pReception->Dirs()) {
      if (auto rel = ResolveManagedDir(d.dir, job->strDir)) job->managed.push_back(std::move(*rel));
    }
  }
  job->entries.reserve(m_pReception->Files().size());
  for (const FileRecord& rec : m_pReception->Files()) {
    FileListEntry e;
    e.strName = rec.name;  // the name bytes as sent
    e.listBytes = rec.listBytes;
    e.nListValue = rec.listValue;
    job->entries.push_back(std::move(e));
  }
  job->strChannel = std::to_string(m_settings.nChannelId);
  for (const FileRecord& rec : m_pReception->Files()) {
    if (auto rel = ResolveRecordPath(rec.dir, rec.name, job->strDir)) job->installed.push_back(std::move(*rel));
    job->uninstall.nBytes += rec.transferSize;
  }
  const BuildConstants& k = GetBuildConstants();
  job->uninstall.strKeyName = m_settings.strProductName;
  job->uninstall.strDisplayName = m_settings.strProductName;
  job->uninstall.strVersion = k.pszVersion;
  job->uninstall.strPublisher = k.pszVersionCompany;
  job->uninstall.strDir = job->strDir;
  job->uninstall.strMainExe = MainProgramPath(job->strDir, m_settings.strMainExe);
  m_worker.Start([job] { WriteFinishingFiles(*job); }, [this, job] { FinishingFilesWritten(*job); });
}

void CInstallSession::WriteFinishingFiles(FinishingFiles& job) {
  for (const RelPath& rel : job.managed) PruneManagedDir(job.strDir, rel, job.kept);
  if (!job.entries.empty()) {
    std::vector<uint8_t> encoded = BuildFileListEncoded(job.entries);
    job.entries = {};
    if (!OpenBelow(job.strDir, {"Plugins"}, true).Valid()) job.bPluginsFailed = true;
    errno = 0;
    if (WriteFileBelow(job.strDir, {"Plugins", "filelist.dat"}, encoded.data(), encoded.size()) != WriteResult::kOk)
      NoteWriteFailure(job.failure, job.strDir + "Plugins/filelist.dat");
  }
  const std::string strIni = job.strDir + "setupinfo.ini";
  errno = 0;
  if (!WriteIniValue(strIni, "setup", "ChannelId", job.strChannel)) NoteWriteFailure(job.failure, strIni);
  // A signed release's serial, so that an older one is refused next time.
  errno = 0;
  if (!job.trust.RecordInstalledSerial(job.strDir)) NoteWriteFailure(job.failure, strIni);
  // What an uninstall needs; without it the installation itself is whole,
  // so a failure is only logged.
  if (!job.installed.empty()) {
    if (!WriteUninstallFiles(job.strDir, job.installed, RunningProgramPath()))
      RunLog("the uninstall records in " + job.strDir + "Plugins could not be written");
    if (!WriteUninstallEntry(job.uninstall)) RunLog("the uninstall entry could not be written");
  }
}

void CInstallSession::FinishingFilesWritten(const FinishingFiles& job) {
  if (job.bPluginsFailed) AppBox("创建临时目录失败(" + job.strDir + "Plugins/)");
  m_writeFailure = job.failure;
  SetState(State::kFinishing);

  const std::string strMainExe = MainProgramPath(job.strDir, m_settings.strMainExe);
  if (m_settings.fnCreateShortcut && !m_settings.fnCreateShortcut(strMainExe, m_strInstallDir)) {
    Ask("创建桌面快捷方式失败，请稍后再试，或联系软件提供商。", "错误", MsgButtons::Ok, MsgIcon::None, kIdOk);
    End(EndReason::kWriteFailed, InstallOutcome{InstallOutcome::Kind::kStopped, 0, {}, {}});
    return;
  }
  if (!FileExists(strMainExe)) {
    char szText[1024];
    std::snprintf(szText, sizeof szText, "找不到主程序(%s)，请稍后再试，或联系软件提供商。", strMainExe.c_str());
    Ask(szText, "错误", MsgButtons::Ok, MsgIcon::None, kIdOk);
    End(EndReason::kWriteFailed, InstallOutcome{InstallOutcome::Kind::kStopped, 0, {}, {}});
    return;
  }
  // The flag is written to disk too: off the loop as well.
  struct Flag {
    bool bOk = true;
    int nErrno = 0;
    std::string strWhere;
  };
  auto flag = std::make_shared<Flag>();
  m_worker.Start(
      [fn = m_settings.fnSetPublicMode, flag] {
        if (!fn) return;
        errno = 0;
        flag->bOk = fn(&flag->strWhere);
        flag->nErrno = errno;
      },
      [this, flag, strMainExe] {
        if (!flag->bOk) NoteWriteFailure(m_writeFailure, flag->strWhere, flag->nErrno);
        // A failed start is not reported: the step is reported and we end as usual.
        LaunchDetached(strMainExe, m_settings.strLaunchArgs);
        // A file list, settings file or flag that could not be written is no
        // success, though the rest went on as the window face shows it.
        m_endReason = m_writeFailure ? EndReason::kWriteFailed : EndReason::kComplete;
        SetState(State::kEnded);
        m_events.OnOutcome(m_writeFailure.value_or(InstallOutcome{}));
        if (m_writeFailure) m_events.OnFailureReport(m_writeFailure->nCode, FailureKindOfErrno(m_writeFailure->nCode));
        m_events.OnStep(2);
      });
}

void CInstallSession::NoteWriteFailure(std::optional<InstallOutcome>& failure, const std::string& strFile) {
  // Taken before anything else can touch errno.
  NoteWriteFailure(failure, strFile, errno);
}

void CInstallSession::NoteWriteFailure(std::optional<InstallOutcome>& failure, const std::string& strFile, int nErr) {
  if (failure) return;
  // The code is the system's error number: the failure report's.
  failure = InstallOutcome{InstallOutcome::Kind::kWriteFailed, nErr, strFile,
                           nErr != 0 ? SystemErrorText(nErr) : Text(UiText::kWriteIncomplete)};
}

}  // namespace veltroy
