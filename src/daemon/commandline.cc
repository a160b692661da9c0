/*
 * Turns argv into a CommandLine: DefaultConfigPath derives the -c default from where the binary
 * was invoked, ParseCommandLine walks the arguments left to right until the first non-option or
 * "--", and ProcessOptions ties the two together under std::call_once, keeping the result in a
 * function-local static. A parse failure never returns to a caller of ProcessOptions: the message
 * and the Usage text go to standard error and the process exits with 2.
 */
#include "daemon/commandline.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>

namespace agent {

namespace {

// The directory part of a slash-separated path, cleaned: "bin/agent" -> "bin",
// "agent" -> ".", "/agent" -> "/".
std::string dirOf(std::string_view p) {
  // The trailing slash is kept in the substring so "/agent" yields "/" rather than an empty
  // string; "bin/agent" gives "bin/", which normalises and trims to "bin".
  auto slash = p.rfind('/');
  std::string d =
      slash == std::string_view::npos ? std::string() : std::string(p.substr(0, slash + 1));
  if (d.empty()) return ".";
  std::string n = std::filesystem::path(d).lexically_normal().string();
  while (n.size() > 1 && n.back() == '/') n.pop_back();
  return n.empty() ? "." : n;
}

std::optional<bool> parseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False")
    return false;
  return std::nullopt;
}

}  // namespace

std::string DefaultConfigPath(std::string_view argv0, std::string_view cwd) {
  // Two levels up from the executable: "/usr/local/bin/agent" gives "/usr/local/bin", then
  // "/usr/local", so the result is "/usr/local/etc/cfg.json"; "bin/agent" gives "." and, with cwd
  // "/opt/agent", "/opt/agent/etc/cfg.json".
  std::string base = dirOf(dirOf(argv0));
  std::filesystem::path p(base);
  if (p.is_relative()) {
    // A relative base with no known working directory falls back to "etc/cfg.json", whatever the
    // base was.
    if (cwd.empty()) return "etc/cfg.json";
    p = std::filesystem::path(cwd) / p;
  }
  std::string abs = p.lexically_normal().string();
  while (abs.size() > 1 && abs.back() == '/') abs.pop_back();
  // Avoids the doubled slash of "//etc/cfg.json" when the base is the root.
  if (abs == "/") return "/etc/cfg.json";
  return abs + "/etc/cfg.json";
}

Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args,
                                     const std::string& defaultConfig) {
  CommandLine cl;
  cl.config = defaultConfig;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // A lone "-" or any argument without a leading dash stops parsing, and the rest of args is
    // left unread.
    if (a.size() < 2 || a[0] != '-') break;  // first non-option ends the options
    // One or two dashes are accepted alike, so "-once" and "--once" mean the same.
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--"
    std::string_view body = a.substr(dashes);
    // Rejects forms such as "---x", "-=x" and "--=x".
    if (body.empty() || body[0] == '-' || body[0] == '=')
      return Status::Error("bad flag syntax: " + std::string(a));
    std::string_view name = body;
    std::optional<std::string_view> value;
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    // Switches take a value only through "=", never from the next argument: "-v false" sets
    // version and parsing stops at "false".
    if (name == "v" || name == "u" || name == "t" || name == "once") {
      bool b = true;
      if (value) {
        auto pb = parseBool(*value);
        if (!pb)
          return Status::Error("invalid boolean value \"" + std::string(*value) + "\" for -" +
                               std::string(name) + ": parse error");
        b = *pb;
      }
      bool* flag = name == "v"   ? &cl.version
                   : name == "u" ? &cl.upload
                   : name == "t" ? &cl.check
                                 : &cl.once;
      *flag = b;
    } else if (name == "c" || name == "d") {
      std::string v;
      if (value) {
        v = std::string(*value);
      } else if (i + 1 < args.size()) {
        v = args[++i];
      } else {
        return Status::Error("flag needs an argument: -" + std::string(name));
      }
      (name == "c" ? cl.config : cl.data) = v;
    } else if (name == "h" || name == "help") {
      // The empty message marks a help request; ProcessOptions then prints only the usage.
      return Status::Error("");
    } else {
      return Status::Error("flag provided but not defined: -" + std::string(name));
    }
  }
  return cl;
}

std::string Usage(std::string_view program, const std::string& defaultConfig) {
  std::string u = "Usage of " + std::string(program) + ":\n";
  u += "  -c string\n    \tconfiguration file, json format (default \"" + defaultConfig + "\")\n";
  u += "  -d string\n    \tpost data\n";
  u += "  -once\n    \tcollect once: print the values one round would send, send nothing\n";
  u += "  -t\tcheck the configuration file as a start or reload would, then exit\n";
  u += "  -u\tupload data\n";
  u += "  -v\tshow version\n";
  return u;
}

const CommandLine& ProcessOptions(int argc, char** argv) {
  static std::once_flag once;
  static CommandLine parsed;
  std::call_once(once, [&] {
    std::string argv0 = argc > 0 ? argv[0] : "agent";
    std::error_code ec;
    std::string cwd = std::filesystem::current_path(ec).string();
    std::string def = DefaultConfigPath(argv0, ec ? std::string() : cwd);
    // Skips argv[0] when present.
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto r = ParseCommandLine(args, def);
    if (!r.ok()) {
      std::string out;
      if (!r.status().message().empty()) out = r.status().message() + "\n";
      out += Usage(argv0, def);
      std::fputs(out.c_str(), stderr);
      std::exit(2);
    }
    parsed = *r;
  });
  return parsed;
}

}  // namespace agent
