// Writes a session's spans to a non-blocking socket: runs of memory spans in
// one sendmsg, spans of the pack file by sendfile, so that reply payloads go
// from the page cache to the socket without passing through this process.
#pragma once

#include <cstddef>
#include <vector>

#include "session.h"

namespace veltroy::server {

enum class EWrite { kDone, kBlocked, kFailed };

// Continues at spans[nSpan], nOffset bytes into it, as far as the socket
// takes; advances both and adds to nWritten. kBlocked: wait until the socket
// is writable and call again. kFailed: nErrno says why.
// bFromFile: spans that are in a file as well as in memory (the mapped pack)
// go by sendfile, not copied by sendmsg.
EWrite WriteSpans(int nSocket, const std::vector<CServerSession::Span>& spans, size_t& nSpan, size_t& nOffset,
                  size_t& nWritten, int& nErrno, bool bFromFile = false);

// TCP_CORK on or off; false when the socket refused.
bool SetCork(int nSocket, bool bOn);

}  // namespace veltroy::server
