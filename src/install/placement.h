// Whether every received file of a release can be written where it
// belongs, decided before anything of the installation is replaced: one
// that cannot (its path leaves the install directory, or a link, a file or
// a name the system reads otherwise stands on its way) refuses the whole
// release, and the earlier installation stays as it is.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "install/records.h"
#include "install/staged_commit.h"

namespace veltroy {

struct RecordRefusal {
  size_t nFile = 0;      // index in the file list
  std::string strEntry;  // the entry as listed (directory text and name, UTF-8 where they convert)
  RefusalReason reason = RefusalReason::kLinkOnTheWay;
};

// The first file with content (received or staged) that cannot be written
// where it belongs below strInstallDir (ending with '/'); nothing is
// created on the way.
std::optional<RecordRefusal> FindRefusedRecord(const std::vector<FileRecord>& files, const std::string& strInstallDir,
                                               IDirOps& ops = SystemDirOps());

// The entry as listed, for a box.
std::string ListedEntry(const FileRecord& rec);

// The refusal box's text: the entry and why.
std::string RefusalBoxText(const std::string& strEntry, RefusalReason reason);

}  // namespace veltroy
