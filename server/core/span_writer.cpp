/*
 * Pushes spans into the socket until all are written, the socket is full or a call fails. Each
 * turn sends one file span or one run of memory spans, then moves nSpan and nOffset by what the
 * kernel took. The caller keeps those two between calls, so that writing resumes at the exact byte
 * after kBlocked.
 */
#include "span_writer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

namespace veltroy::server {

EWrite WriteSpans(int nSocket, const std::vector<CServerSession::Span>& spans, size_t& nSpan, size_t& nOffset,
                  size_t& nWritten, int& nErrno, bool bFromFile) {
  constexpr size_t kMaxIov = 512;
  iovec iov[kMaxIov];
  // Whether a span goes in sendmsg's memory run (else by sendfile).
  auto inMemory = [bFromFile](const CServerSession::Span& s) { return s.p && !(bFromFile && s.fd >= 0); };
  while (nSpan < spans.size()) {
    const CServerSession::Span& s = spans[nSpan];
    ssize_t k = 0;
    if (!inMemory(s)) {
      // Given an offset pointer, sendfile leaves the descriptor's own position alone.
      off_t off = static_cast<off_t>(s.nFileOffset + nOffset);
      k = ::sendfile(nSocket, s.fd, &off, s.n - nOffset);
      // The file ended early: it was cut while served. Never wait on it.
      if (k == 0) {
        nErrno = EIO;
        return EWrite::kFailed;
      }
    } else {
      size_t nIov = 0;
      size_t i = nSpan;
      for (; i < spans.size() && inMemory(spans[i]) && nIov < kMaxIov; ++i, ++nIov) {
        const size_t nSkip = i == nSpan ? nOffset : 0;
        iov[nIov].iov_base = const_cast<uint8_t*>(spans[i].p + nSkip);
        iov[nIov].iov_len = spans[i].n - nSkip;
      }
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = nIov;
      // A frame header before file bytes waits for them in the same segment.
      k = ::sendmsg(nSocket, &msg, MSG_NOSIGNAL | (i < spans.size() ? MSG_MORE : 0));
    }
    if (k < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return EWrite::kBlocked;
      nErrno = errno;
      return EWrite::kFailed;
    }
    size_t nLeft = static_cast<size_t>(k);
    nWritten += nLeft;
    // With spans of 10 and 1000 bytes and 300 taken, the first is used up and nOffset becomes 290
    // in the second. The other half of the condition steps over empty spans.
    while (nLeft > 0 || (nSpan < spans.size() && spans[nSpan].n == nOffset)) {
      const size_t nRoom = spans[nSpan].n - nOffset;
      if (nLeft < nRoom) {
        nOffset += nLeft;
        break;
      }
      nLeft -= nRoom;
      ++nSpan;
      nOffset = 0;
      if (nSpan >= spans.size()) break;
    }
  }
  return EWrite::kDone;
}

bool SetCork(int nSocket, bool bOn) {
  const int n = bOn ? 1 : 0;
  // Turning the cork off also sends a partial segment that was held back.
  return ::setsockopt(nSocket, IPPROTO_TCP, TCP_CORK, &n, sizeof n) == 0;
}

}  // namespace veltroy::server
