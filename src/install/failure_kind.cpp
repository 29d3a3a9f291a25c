#include "install/failure_kind.h"

#include <cerrno>

namespace veltroy {

const char* FailureKindName(EFailureKind kind) {
  switch (kind) {
    case EFailureKind::kNetwork:
      return "network";
    case EFailureKind::kDiskSpace:
      return "disk-space";
    case EFailureKind::kPermission:
      return "permission";
    case EFailureKind::kSaveAbort:
      return "save-abort";
    case EFailureKind::kDecode:
      return "decode";
    case EFailureKind::kTrust:
      return "trust";
    case EFailureKind::kStopped:
      return "stopped";
  }
  return "network";
}

EFailureKind FailureKindOfErrno(int nErrno) {
  if (nErrno == ENOSPC) return EFailureKind::kDiskSpace;
#ifdef EDQUOT
  if (nErrno == EDQUOT) return EFailureKind::kDiskSpace;
#endif
  if (nErrno == EACCES || nErrno == EPERM || nErrno == EROFS) return EFailureKind::kPermission;
  return EFailureKind::kSaveAbort;
}

}  // namespace veltroy
