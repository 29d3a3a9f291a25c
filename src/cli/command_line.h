// The command-line conventions every Veltroy program keeps: --version prints
// "NAME VERSION" and exits 0, --help ends with the program's exit-status
// table, and a command line that is not understood exits 2 with the reason
// on standard error.
#pragma once

#include <CLI/CLI.hpp>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#ifndef VELTROY_VERSION
#error "VELTROY_VERSION comes from the build (target veltroy_cli)"
#endif

namespace veltroy::cli {

constexpr int kExitOk = 0;
constexpr int kExitUsage = 2;

inline std::string VersionLine(const std::string& strProgram) { return strProgram + " " VELTROY_VERSION; }

// Adds --version and the exit-status table (status, meaning) as the footer
// of --help.
inline void Describe(CLI::App& app, const std::string& strProgram,
                     std::initializer_list<std::pair<int, const char*>> exitStatus) {
  app.set_version_flag("--version", VersionLine(strProgram), "print the version and exit");
  std::string strFooter = "Exit status:\n";
  for (const auto& [nStatus, pszMeaning] : exitStatus)
    strFooter += "  " + std::to_string(nStatus) + "  " + pszMeaning + "\n";
  app.footer(strFooter);
}

// Parses the command line. nullopt: go on; otherwise the program exits with
// the status returned (0 after --help or --version, kExitUsage after an error,
// whose message has been printed).
inline std::optional<int> Parse(CLI::App& app, int argc, char** argv) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int nCode = app.exit(e);
    return nCode == 0 ? kExitOk : kExitUsage;
  }
  return std::nullopt;
}

// Reports a command line that parsed but does not make sense.
inline int UsageError(const std::string& strProgram, const std::string& strMessage) {
  std::fprintf(stderr, "%s: %s\nRun with --help for more information.\n", strProgram.c_str(), strMessage.c_str());
  return kExitUsage;
}

}  // namespace veltroy::cli
