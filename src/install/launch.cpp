/*
 * Turns a command line into an argument list and starts a program detached with it, giving it
 * execute permission first.
 */
#include "install/launch.h"

#include "platform/process.h"

namespace veltroy {

std::vector<std::string> SplitCommandLine(const std::string& strCommandLine) {
  std::vector<std::string> args;
  std::string cur;
  bool inArg = false, quoted = false;
  for (char c : strCommandLine) {
    if (c == '"') {
      quoted = !quoted;
      // The quote itself opens an argument, so a "" "b c" gives three: a, an empty one, and b c.
      inArg = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (inArg) args.push_back(cur);
      cur.clear();
      inArg = false;
    } else {
      cur += c;
      inArg = true;
    }
  }
  if (inArg) args.push_back(cur);
  return args;
}

int LaunchDetached(const std::string& strProgram, const std::string& strCommandLine) {
  MakeExecutable(strProgram);
  return static_cast<int>(SpawnDetached(strProgram, SplitCommandLine(strCommandLine)));
}

}  // namespace veltroy
