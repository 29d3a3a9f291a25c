// Starting the socket layer of the process: on POSIX, a peer that closes
// must end in an error code, not in SIGPIPE.
#pragma once

namespace veltroy {

bool StartSocketLibrary();

}  // namespace veltroy
