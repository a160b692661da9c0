// The agent's command line, single-dash style: "-c path" or "-c=path", switches
// as "-v" or "-v=false". Parsed once per process.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace agent {

struct CommandLine {
  std::string config;    // -c
  bool version = false;  // -v
  bool upload = false;   // -u
  std::string data;      // -d
  bool check = false;    // -t: check the configuration and exit
  bool once = false;     // -once: print one round of values and exit
};

// The default of -c: two directory levels above the executable as given in
// argv0, made absolute against cwd, plus "/etc/cfg.json".
std::string DefaultConfigPath(std::string_view argv0, std::string_view cwd);

// Parses args (without the program name). A help request or an error returns
// an error whose text is what to print before the usage (empty for help).
Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args,
                                     const std::string& defaultConfig);

// The usage summary: every option with its help text and default.
std::string Usage(std::string_view program, const std::string& defaultConfig);

// Parses the process's command line once; later calls return the first result.
// Errors and help requests print the usage on standard error and exit with 2.
const CommandLine& ProcessOptions(int argc, char** argv);

}  // namespace agent
