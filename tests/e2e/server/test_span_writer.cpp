// The span writer: memory spans and file spans in order on the socket; a
// span that is in memory and in the file (the mapped pack) goes from memory
// by default and from the file with bFromFile. The memory and the file hold
// different bytes here, so the socket shows which one was sent.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/span_writer.h"

namespace veltroy::server {
namespace {

TEST(SpanWriter, MappedBytesGoFromMemoryOrFromTheFileAsAsked) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  const std::string file(6000, 'F');
  ASSERT_EQ(std::fwrite(file.data(), 1, file.size(), f), file.size());
  ASSERT_EQ(std::fflush(f), 0);
  const int fd = fileno(f);
  const std::string memory(6000, 'M');
  const auto* m = reinterpret_cast<const uint8_t*>(memory.data());
  const auto* h = reinterpret_cast<const uint8_t*>("HDR");

  struct Case {
    bool bFromFile;
    std::string expected;
  };
  const Case cases[] = {
      {false, "HDR" + std::string(4000, 'M') + "HDR" + std::string(1000, 'F') + "HDR" + std::string(500, 'M')},
      {true, "HDR" + std::string(4000, 'F') + "HDR" + std::string(1000, 'F') + "HDR" + std::string(500, 'M')},
  };
  for (const Case& c : cases) {
    // Mapped bytes, file-only bytes, memory-only bytes, each after a header.
    const std::vector<CServerSession::Span> spans = {
        {h, 3}, {m, 4000, fd, 0}, {h, 3}, {nullptr, 1000, fd, 4000}, {h, 3}, {m, 500},
    };
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    size_t nSpan = 0, nOffset = 0, nWritten = 0;
    int nErrno = 0;
    EXPECT_EQ(WriteSpans(sv[0], spans, nSpan, nOffset, nWritten, nErrno, c.bFromFile), EWrite::kDone) << nErrno;
    EXPECT_EQ(nSpan, spans.size());
    EXPECT_EQ(nWritten, c.expected.size());
    ::close(sv[0]);
    std::string got;
    char buf[4096];
    for (ssize_t k; (k = ::read(sv[1], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(k));
    ::close(sv[1]);
    EXPECT_EQ(got, c.expected) << "bFromFile " << c.bFromFile;
  }
  std::fclose(f);
}

}  // namespace
}  // namespace veltroy::server
