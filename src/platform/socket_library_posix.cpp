/*
 * Ignores SIGPIPE process-wide, so writing to a closed connection returns EPIPE.
 */
#include "platform/socket_library.h"

#include <csignal>

namespace veltroy {

bool StartSocketLibrary() { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }

}  // namespace veltroy
