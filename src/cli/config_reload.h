// A running program's second reading of its --config file (on SIGHUP): the
// options that may change live are parsed again, the others in the file are
// ignored. An option given on the command line keeps its value, as it won
// over the file at start.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

namespace veltroy::cli {

// Whether argv names the option ("--name VALUE" or "--name=VALUE").
inline bool GivenOnCommandLine(int argc, char** argv, const std::string& strOption) {
  for (int i = 1; i < argc; ++i) {
    const std::string strArg = argv[i];
    if (strArg == strOption || strArg.rfind(strOption + "=", 0) == 0) return true;
  }
  return false;
}

// The value of --config on the command line, or empty.
inline std::string ConfigFileOf(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string strArg = argv[i];
    if (strArg == "--config" && i + 1 < argc) return argv[i + 1];
    if (strArg.rfind("--config=", 0) == 0) return strArg.substr(9);
  }
  return {};
}

// Parses strConfigFile with app, which holds only the live options. false
// with a message when the file cannot be read or a value is wrong.
inline bool ReparseConfig(CLI::App& app, const std::string& strConfigFile, std::string& strError) {
  app.allow_config_extras(CLI::config_extras_mode::ignore);
  app.set_config("--config", "", "")->required();
  try {
    // CLI11 takes the arguments in reverse order.
    std::vector<std::string> args{strConfigFile, "--config"};
    app.parse(args);
  } catch (const CLI::ParseError& e) {
    strError = strConfigFile + ": " + e.what();
    return false;
  }
  return true;
}

}  // namespace veltroy::cli
