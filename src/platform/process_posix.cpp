/*
 * Gives a program file its execute bits and starts it through posix_spawn, whose file actions and
 * attributes set up the child's streams, session and signals before the program runs.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

namespace veltroy {

bool MakeExecutable(const std::string& strProgram) {
  struct stat st {};
  if (::lstat(strProgram.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Each read bit brings its execute bit: mode 0640 gives exec 0110, so the file ends up 0750.
  mode_t exec = (st.st_mode & S_IRUSR ? S_IXUSR : 0) | (st.st_mode & S_IRGRP ? S_IXGRP : 0) |
                (st.st_mode & S_IROTH ? S_IXOTH : 0);
  if ((st.st_mode & exec) == exec) return true;
  return ::chmod(strProgram.c_str(), (st.st_mode & 07777) | exec) == 0;
}

long SpawnDetached(const std::string& strProgram, const std::vector<std::string>& args) {
  // argv needs writable char pointers, so the arguments are copied; copies must stay unchanged
  // until posix_spawn returns.
  std::vector<std::string> copies = args;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(strProgram.c_str()));
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  for (int fd = 0; fd <= 2; ++fd)
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none, all;
  // Blocked and ignored signals survive exec, so the empty mask unblocks them and the full set
  // restores their default actions.
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, strProgram.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number directly, so pid counts only when rc is 0.
  return rc == 0 ? static_cast<long>(pid) : -1;
}

}  // namespace veltroy
