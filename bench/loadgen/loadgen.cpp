// veltroy-loadgen: many simulated installs (the installer's own client
// socket) against one veltroy-server, and what they achieved.
//
//   veltroy-loadgen --make-release DIR [--mib 20] [--files 20]
//       writes a product tree (mostly incompressible, a quarter text)
//   veltroy-loadgen --server BIN (--release-dir DIR | --pack FILE) [--installs 500]
//       [--concurrency 500] [--threads 8] [--server-arg ARG]...
//       starts BIN on a loopback port for DIR (or the pack), runs the
//       installs, stops the server (SIGTERM, exit 0 expected) and reports
//       installs/s, MB/s, failures, the server's peak RSS (VmHWM), its peak
//       anonymous memory (RssAnon, sampled), its CPU time during the
//       installs and how long it took to listen
//
// The last line is machine-readable:
//   loadgen-result installs=N failures=F seconds=S mbps=M product_mbps=P rss_mib=R encoded_mib=E
//       server_cpu_s=C start_s=T rssanon_mib=A rss_per_conn_kib=K
// (mbps: reply data on the wire; product_mbps: decoded file bytes delivered;
// rss_per_conn_kib: growth of the server's RSS over its idle RSS, per
// install running at once)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "platform/event_loop.h"
#include "probe/sim_install.h"

namespace fs = std::filesystem;

namespace {

// Writes the files under bin and data, with contents that are the same for the same arguments
// because the seed is fixed. nFiles must not be zero, which the option check in main ensures.
int MakeRelease(const std::string& strDir, unsigned nMib, unsigned nFiles) {
  std::mt19937_64 rng(42);
  const size_t nTotal = static_cast<size_t>(nMib) << 20;
  for (unsigned i = 0; i < nFiles; ++i) {
    // The first file takes the remainder, so the sizes add up exactly: 20 MiB in 3 files gives
    // 6990508 bytes and twice 6990506.
    const size_t nSize = nTotal / nFiles + (i == 0 ? nTotal % nFiles : 0);
    const fs::path p = fs::path(strDir) / (i % 3 == 0 ? "bin" : "data") / ("file" + std::to_string(i) + ".bin");
    fs::create_directories(p.parent_path());
    std::string s(nSize, '\0');
    // Files 3, 7, 11 and so on get the repeated 26-byte line, the others random data.
    if (i % 4 == 3) {
      for (size_t k = 0; k < nSize; ++k) s[k] = "veltroy release text line\n"[k % 26];
    } else {
      // Fills whole groups of eight; up to seven bytes at the end keep the zeros they were created
      // with.
      for (size_t k = 0; k + 8 <= nSize; k += 8) {
        const uint64_t v = rng();
        std::memcpy(&s[k], &v, 8);
      }
    }
    std::ofstream(p, std::ios::binary) << s;
  }
  return 0;
}

// A pid of -1 means there is no process to stop, and port 0 that no listening address has been
// read.
struct Server {
  pid_t pid = -1;
  uint16_t nPort = 0;
  fs::path log;
};

// Starts the server with its standard output on a pipe and its standard error in the log, then
// waits for the line that names the port. A false result can leave a process behind, so the caller
// still has to call StopServer.
bool StartServer(const std::string& strBin, const std::vector<std::string>& extra, const std::string& strDir,
                 const std::string& strPack, const fs::path& log, Server& srv) {
  int out[2];
  // Both ends close on exec, so the server does not inherit them. The copy that dup2 puts on
  // descriptor 1 lacks this flag and stays open.
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  std::vector<std::string> args = {strBin,      "--listen", "127.0.0.1:0", "--group", "13",
                                   "--product", "5356",     "--files",     strDir};
  if (!strPack.empty()) args = {strBin, "--listen", "127.0.0.1:0", "--pack", strPack};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  // These pointers refer into the strings of args, so args must not change from here until the
  // exec. execv needs the null pointer that follows as the end mark.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  srv.log = log;
  srv.pid = fork();
  if (srv.pid == 0) {
    dup2(out[1], 1);
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) dup2(fd, 2);
    execv(strBin.c_str(), argv.data());
    // Reached only if execv failed. _exit leaves without flushing the stdio buffers copied from
    // the parent, and the closing pipe tells the parent that nothing will come.
    _exit(127);
  }
  // The parent must give up its write end, or the read below would never see the end of the stream
  // if the server dies.
  close(out[1]);
  std::string buf;
  for (;;) {
    pollfd pfd{out[0], POLLIN, 0};
    // The two minutes apply to each wait for output, not to the whole start.
    if (poll(&pfd, 1, 120000) <= 0) break;
    char tmp[256];
    const ssize_t n = read(out[0], tmp, sizeof tmp);
    if (n <= 0) break;
    buf.append(tmp, static_cast<size_t>(n));
    const size_t nl = buf.find('\n');
    // Waits for the newline because a read can end inside the port number, and 40123 might
    // otherwise be taken as 401. rfind at position 0 tests only the beginning of the text.
    if (buf.rfind("listening on ", 0) == 0 && nl != std::string::npos) {
      srv.nPort = static_cast<uint16_t>(std::atoi(buf.c_str() + buf.rfind(':', nl) + 1));
      break;
    }
  }
  close(out[0]);
  return srv.nPort != 0;
}

// Asks the server to end, waits, and returns its exit status. The result is -1 if there was no
// process or if a signal ended it.
int StopServer(Server& srv) {
  if (srv.pid <= 0) return -1;
  kill(srv.pid, SIGTERM);
  // A pidfd becomes readable when the process ends, which allows a wait with a time limit; waitpid
  // has none. If it cannot be opened, the waitpid below waits as long as it takes.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, srv.pid, 0));
  if (pidfd >= 0) {
    pollfd pfd{pidfd, POLLIN, 0};
    if (poll(&pfd, 1, 60000) <= 0) kill(srv.pid, SIGKILL);
    close(pidfd);
  }
  int status = 0;
  waitpid(srv.pid, &status, 0);
  // A second call then returns at once and cannot signal an unrelated process that was given the
  // same pid.
  srv.pid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A field of /proc/PID/status in KiB (VmHWM, VmRSS, RssAnon), 0 when unknown.
long StatusKiB(pid_t pid, const char* pszField) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(pszField, 0) == 0) return std::atol(line.c_str() + std::strlen(pszField));
  return 0;
}
// The kernel keeps this high-water mark itself, so one reading at the end is enough, but it must
// be taken while the process still exists.
long PeakRssKiB(pid_t pid) { return StatusKiB(pid, "VmHWM:"); }

// User and system CPU seconds of a process so far.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), {});
  // The command name stands in parentheses and may itself contain blanks or parentheses, so the
  // fields are counted from the last closing one. Two characters further on field 3 begins.
  const size_t n = s.rfind(')');
  if (n == std::string::npos) return 0;
  std::istringstream fields(s.substr(n + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  // The kernel counts in clock ticks: at 100 ticks per second, 250 ticks are 2.5 s.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// One thread: its own poll loop with a share of the installs, at most
// nConcurrency of them at once.
struct Worker {
  // main sets these before the thread starts and reads the results below only after joining it, so
  // no lock is needed.
  unsigned nInstalls = 0, nConcurrency = 0;
  uint16_t nPort = 0;
  unsigned nOk = 0, nFailed = 0;
  uint64_t nBytes = 0, nContent = 0;
  std::vector<std::string> errors;

  // Starts the first batch and then runs the loop. Each finished install posts a task that starts
  // the next one, and the task that finds all of them ended quits the loop.
  void Run() {
    auto pLoop = veltroy::MakePollLoop();
    std::vector<std::unique_ptr<veltroy::probe::CSimInstall>> live;
    unsigned nStarted = 0, nEnded = 0;
    // Declared ahead of onDone, whose posted task calls it, and assigned afterwards because it
    // hands onDone to each new install.
    std::function<void()> startOne;
    auto onDone = [&](veltroy::probe::CSimInstall& inst) {
      ++nEnded;
      if (inst.Succeeded()) {
        ++nOk;
        nBytes += inst.DataBytes();
        nContent += inst.ContentBytes();
      } else {
        ++nFailed;
        // Five messages per worker are kept, so that a general failure does not flood the output;
        // nFailed still counts them all.
        if (errors.size() < 5) errors.push_back(inst.Error());
      }
      veltroy::probe::CSimInstall* p = &inst;
      // The install is destroyed from a later loop task because it is still inside its own
      // callback here. p is captured by value, as it is gone when the task runs.
      pLoop->Post([&, p] {
        // The slot is emptied but stays in the vector, so live ends up with one entry per install.
        for (auto& u : live)
          if (u.get() == p) u.reset();
        if (nStarted < nInstalls) startOne();
        // nEnded includes the failed installs, so errors do not keep the loop running.
        if (nEnded == nInstalls) pLoop->Quit(0);
      });
    };
    startOne = [&] {
      veltroy::probe::SimInstallOptions opts;
      opts.nPort = nPort;
      live.push_back(std::make_unique<veltroy::probe::CSimInstall>(*pLoop, opts, onDone));
      ++nStarted;
      live.back()->Start();
    };
    // With no installs nothing would ever call Quit, and the loop would not return.
    if (nInstalls == 0) return;
    for (unsigned i = 0; i < std::min(nConcurrency, nInstalls); ++i) startOne();
    pLoop->Run();
  }
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"veltroy-loadgen: simulated installs against veltroy-server"};
  std::string strMake, strServer, strDir, strPack;
  unsigned nMib = 20, nFiles = 20, nInstalls = 500, nConcurrency = 0, nThreads = 8;
  std::vector<std::string> serverArgs;
  app.add_option("--make-release", strMake, "write a product tree into DIR and exit");
  app.add_option("--mib", nMib, "product size in MiB (with --make-release)");
  app.add_option("--files", nFiles, "number of files (with --make-release)")->check(CLI::PositiveNumber);
  app.add_option("--server", strServer, "veltroy-server binary to start");
  app.add_option("--release-dir", strDir, "product tree the server serves");
  app.add_option("--pack", strPack, "pack the server serves (instead of --release-dir)");
  // Takes one value per occurrence, so the options that follow are not swallowed as further server
  // arguments.
  app.add_option("--server-arg", serverArgs, "extra argument for the server (repeatable)")->allow_extra_args(false);
  app.add_option("--installs", nInstalls, "installs in all");
  app.add_option("--concurrency", nConcurrency, "installs at once (default: all)");
  app.add_option("--threads", nThreads, "client threads, each with its own poll loop")->check(CLI::PositiveNumber);
  CLI11_PARSE(app, argc, argv);

  if (!strMake.empty()) return MakeRelease(strMake, nMib, nFiles);
  if (strServer.empty() || (strDir.empty() && strPack.empty())) {
    std::fprintf(stderr, "veltroy-loadgen: give --make-release DIR, or --server BIN --release-dir DIR|--pack FILE\n");
    return 2;
  }
  if (nConcurrency == 0) nConcurrency = nInstalls;
  // A write to a closed connection then fails with an error instead of ending the program. An
  // ignored signal stays ignored across exec, so the server starts with this setting too.
  signal(SIGPIPE, SIG_IGN);

  // The process id in the name keeps concurrent runs from writing to the same log.
  const fs::path log = fs::temp_directory_path() / ("veltroy-loadgen-" + std::to_string(getpid()) + ".log");
  Server srv;
  const auto tSpawn = std::chrono::steady_clock::now();
  const bool bStarted = StartServer(strServer, serverArgs, strDir, strPack, log, srv);
  const double dStartSec = std::chrono::duration<double>(std::chrono::steady_clock::now() - tSpawn).count();
  if (!bStarted) {
    std::fprintf(stderr, "veltroy-loadgen: the server did not start (log %s)\n", log.c_str());
    StopServer(srv);
    return 1;
  }

  // There are no more threads than installs, but at least one, so the divisions below are valid.
  nThreads = std::min(nThreads, std::max(1u, nInstalls));
  std::vector<Worker> workers(nThreads);
  for (unsigned i = 0; i < nThreads; ++i) {
    // The first workers take the remainder: 10 installs on 4 threads become 3, 3, 2 and 2.
    workers[i].nInstalls = nInstalls / nThreads + (i < nInstalls % nThreads ? 1 : 0);
    workers[i].nConcurrency = nConcurrency / nThreads + (i < nConcurrency % nThreads ? 1 : 0);
    // A worker with a limit of zero would start nothing, and its loop would have no install whose
    // end could stop it.
    if (workers[i].nConcurrency == 0) workers[i].nConcurrency = 1;
    workers[i].nPort = srv.nPort;
  }
  // The quick form encodes after it listens: its idle state is reached
  // once the encoded size is logged.
  for (int i = 0; i < 6000; ++i) {
    // The log is opened again on each try to see what was added. After 6000 tries of 10 ms, about
    // a minute, the run goes on without the line.
    std::ifstream in(log);
    const std::string s((std::istreambuf_iterator<char>(in)), {});
    if (s.find(" bytes encoded") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The baseline for the growth per install, so it has to be read before any client connects.
  const long nIdleRssKiB = StatusKiB(srv.pid, "VmRSS:");
  const double dCpu0 = CpuSeconds(srv.pid);
  std::atomic<bool> bSampling{true};
  // The status file has no peak for this field, so a thread reads it every 20 ms and keeps the
  // largest value. A peak shorter than that can be missed.
  std::atomic<long> nPeakAnonKiB{StatusKiB(srv.pid, "RssAnon:")};
  std::thread sampler([&] {
    while (bSampling) {
      const long n = StatusKiB(srv.pid, "RssAnon:");
      if (n > nPeakAnonKiB) nPeakAnonKiB = n;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (auto& w : workers) threads.emplace_back([&w] { w.Run(); });
  for (auto& t : threads) t.join();
  const double dSec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Read while the server is still running, and reduced by the earlier reading so that start-up
  // and encoding do not count.
  const double dServerCpu = CpuSeconds(srv.pid) - dCpu0;
  bSampling = false;
  sampler.join();

  // Must come before StopServer, since the status file is gone once the process has been reaped.
  const long nRssKiB = PeakRssKiB(srv.pid);
  const int nServerExit = StopServer(srv);

  unsigned nOk = 0, nFailed = 0;
  uint64_t nBytes = 0, nContent = 0;
  for (const auto& w : workers) {
    nOk += w.nOk;
    nFailed += w.nFailed;
    nBytes += w.nBytes;
    nContent += w.nContent;
    for (const auto& e : w.errors) std::fprintf(stderr, "veltroy-loadgen: install failed: %s\n", e.c_str());
  }
  // The encoded size, from the server's start-up line.
  double dEncodedMib = 0;
  {
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
      const size_t n = line.find(" bytes encoded");
      if (n != std::string::npos) {
        // Finds the start of the number before the phrase by looking for the blank in front of it.
        // With no such blank, npos + 1 wraps to 0, the start of the line.
        const size_t nStart = line.rfind(' ', n - 1) + 1;
        dEncodedMib = std::atof(line.c_str() + nStart) / (1024.0 * 1024.0);
        break;
      }
    }
  }
  // An unexpected exit counts as one more failure, and the log is kept for reading. After an exit
  // of 0 it is removed, and an error in doing so is ignored.
  if (nServerExit != 0) {
    std::fprintf(stderr, "veltroy-loadgen: the server exited with %d (log %s)\n", nServerExit, log.c_str());
    ++nFailed;
  } else {
    std::error_code ec;
    fs::remove(log, ec);
  }
  const double dMbps = nBytes / (1024.0 * 1024.0) / dSec;
  const double dProductMbps = nContent / (1024.0 * 1024.0) / dSec;
  std::printf(
      "loadgen: %u installs (%u at once, %u threads): %u ok, %u failed in %.2f s: %.1f installs/s, %.1f MB/s on the "
      "wire, %.1f MB/s of product\n",
      nInstalls, nConcurrency, nThreads, nOk, nFailed, dSec, nOk / dSec, dMbps, dProductMbps);
  // Growth is held at zero or above, and the divisor is at least 1 even with no installs. For
  // example, 51200 KiB of growth with 500 installs at once gives 102.4 KiB each.
  const double dPerConnKiB =
      static_cast<double>(std::max(0L, nRssKiB - nIdleRssKiB)) / std::max(1u, std::min(nConcurrency, nInstalls));
  std::printf(
      "loadgen: server peak RSS %.1f MiB (idle %.1f MiB, %.1f KiB more per install at once), peak anonymous %.1f "
      "MiB, encoded release %.1f MiB; server CPU %.2f s; listening after %.2f s\n",
      nRssKiB / 1024.0, nIdleRssKiB / 1024.0, dPerConnKiB, nPeakAnonKiB / 1024.0, dEncodedMib, dServerCpu, dStartSec);
  std::printf(
      "loadgen-result installs=%u failures=%u seconds=%.3f mbps=%.1f product_mbps=%.1f rss_mib=%.1f "
      "encoded_mib=%.1f server_cpu_s=%.3f start_s=%.3f rssanon_mib=%.1f rss_per_conn_kib=%.2f\n",
      nInstalls, nFailed, dSec, dMbps, dProductMbps, nRssKiB / 1024.0, dEncodedMib, dServerCpu, dStartSec,
      nPeakAnonKiB / 1024.0, dPerConnKiB);
  return nFailed == 0 ? 0 : 1;
}
