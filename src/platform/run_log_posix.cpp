/*
 * Keeps one append-mode stream for the whole process and builds each line in memory, so that it
 * goes out in one write and one flush.
 */
#include "platform/run_log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/log_stamp.h"

namespace veltroy {

namespace {

struct FileCloser {
  void operator()(std::FILE* p) const { std::fclose(p); }
};
std::unique_ptr<std::FILE, FileCloser> g_log;

}  // namespace

bool OpenRunLog(const std::string& strPath, std::string& strError) {
  // The "e" closes the file on exec, so started programs do not inherit it. An earlier log stays
  // in use if this open fails.
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(strPath.c_str(), "ae"));
  if (!f) {
    strError = std::strerror(errno);
    return false;
  }
  g_log = std::move(f);
  return true;
}

void CloseRunLog() { g_log.reset(); }

bool RunLogOpen() { return g_log != nullptr; }

void RunLog(const std::string& strLine) {
  if (!g_log) return;
  std::string line = LogStamp() + " ";
  // Carriage returns are dropped, so a CRLF gives one separator.
  for (char c : strLine) {
    if (c == '\n')
      line += " | ";
    else if (c != '\r')
      line += c;
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), g_log.get());
  std::fflush(g_log.get());
}

}  // namespace veltroy
