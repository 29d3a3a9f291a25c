#include "install/placement.h"

#include "install/record_path.h"
#include "platform/codepage.h"
#include "platform/ui_texts.h"

namespace veltroy {

std::string ListedEntry(const FileRecord& rec) {
  std::string dir, name;
  if (!GbkToUtf8(rec.dir, dir)) dir = rec.dir;
  if (!GbkToUtf8(rec.name, name)) name = rec.name;
  return dir + name;
}

std::optional<RecordRefusal> FindRefusedRecord(const std::vector<FileRecord>& files, const std::string& strInstallDir,
                                               IDirOps& ops) {
  for (size_t i = 0; i < files.size(); ++i) {
    const FileRecord& rec = files[i];
    // What is never written (no content) refuses nothing.
    if ((rec.strStaged.empty() && rec.content.empty()) || rec.contentLength == 0) continue;
    std::optional<RelPath> rel = ResolveRecordPath(rec.dir, rec.name, strInstallDir);
    std::optional<RefusalReason> reason =
        rel ? CheckPlacement(ops, strInstallDir, *rel) : std::optional(RefusalReason::kLeavesInstallDir);
    if (reason) return RecordRefusal{i, ListedEntry(rec), *reason};
  }
  return std::nullopt;
}

std::string RefusalBoxText(const std::string& strEntry, RefusalReason reason) {
  return FormatText(UiText::kRefusedEntry, strEntry.c_str(), RefusalText(reason));
}

}  // namespace veltroy
