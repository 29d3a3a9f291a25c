// What ended a failed install, for the failure report (step 6) that our own
// dispatcher counts by kind. The names are the report's "kind" field.
#pragma once

namespace veltroy {

enum class EFailureKind {
  kNetwork,     // no server, a lost connection, a refusing proxy or server: the code is the box's number
  kDiskSpace,   // the volume is full (or the quota): the code is the system's error number
  kPermission,  // a file or directory may not be written: the system's error number
  kSaveAbort,   // a file could not be saved and the user chose Abort: the system's error number
  kDecode,      // the server's data was malformed or did not decode: 0
  kTrust,       // the release's signature or digests were refused: 0
  kStopped,     // the user stopped the install (a confirmed exit, a signal): 0
};

const char* FailureKindName(EFailureKind kind);

// A file that could not be written: disk space, permission, else a save error.
EFailureKind FailureKindOfErrno(int nErrno);

}  // namespace veltroy
