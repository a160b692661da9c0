/*
 * Tests three parts of command-line handling: the default config path built from argv[0] and the
 * working directory, which flags are accepted or refused with their exact messages, and the usage
 * text. One or two dashes mean the same, and a value comes as the next argument or after =.
 * Boolean flags need no value but accept one after =. Parsing stops at the first non-flag argument
 * or after --.
 */
#include "daemon/commandline.h"

#include <gtest/gtest.h>

namespace agent {
namespace {

// A bare name gives cwd/etc/cfg.json instead of going up from cwd. A program at the root gives
// /etc/cfg.json. An empty cwd leaves the result relative.
TEST(DefaultConfigPath, TwoLevelsAboveTheExecutable) {
  struct Case {
    const char* argv0;
    const char* cwd;
    const char* want;
  } cases[] = {
      {"/opt/agent/bin/agent", "/somewhere", "/opt/agent/etc/cfg.json"},
      {"bin/agent", "/opt/agent", "/opt/agent/etc/cfg.json"},
      {"./bin/agent", "/opt/agent", "/opt/agent/etc/cfg.json"},
      {"agent", "/opt/agent/bin", "/opt/agent/bin/etc/cfg.json"},
      {"../x/bin/agent", "/opt/y", "/opt/x/etc/cfg.json"},
      {"/agent", "/tmp", "/etc/cfg.json"},
      {"bin/agent", "", "etc/cfg.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(DefaultConfigPath(c.argv0, c.cwd), c.want) << c.argv0;
}

// The fields run config, version, upload, data, then check and once. -d= gives empty data, and
// -u=1 is read as true. With no -c the default passed in, "def", is kept.
TEST(ParseCommandLine, Accepted) {
  struct Case {
    std::vector<std::string> args;
    CommandLine want;
  } cases[] = {
      {{}, {"def", false, false, ""}},
      {{"-c", "x.json"}, {"x.json", false, false, ""}},
      {{"-c=x.json"}, {"x.json", false, false, ""}},
      {{"--c", "x.json"}, {"x.json", false, false, ""}},
      {{"-v", "-u"}, {"def", true, true, ""}},
      {{"-v=false", "-u=1"}, {"def", false, true, ""}},
      {{"-u", "-d", "{\"a\":1}"}, {"def", false, true, "{\"a\":1}"}},
      {{"-d="}, {"def", false, false, ""}},
      // Options end at the first other argument.
      {{"-v", "rest", "-u"}, {"def", true, false, ""}},
      {{"--", "-u"}, {"def", false, false, ""}},
      {{"-t", "-c", "x.json"}, {"x.json", false, false, "", true, false}},
      {{"-once"}, {"def", false, false, "", false, true}},
      {{"--once=true", "-t=false"}, {"def", false, false, "", false, true}},
  };
  for (const auto& c : cases) {
    auto r = ParseCommandLine(c.args, "def");
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(r->config, c.want.config);
    EXPECT_EQ(r->version, c.want.version);
    EXPECT_EQ(r->upload, c.want.upload);
    EXPECT_EQ(r->data, c.want.data);
    EXPECT_EQ(r->check, c.want.check);
    EXPECT_EQ(r->once, c.want.once);
  }
}

// Every message must match exactly. -h and -help fail with an empty message, unlike the real
// errors.
TEST(ParseCommandLine, Refused) {
  struct Case {
    std::vector<std::string> args;
    std::string msg;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"-c"}, "flag needs an argument: -c"},
      {{"-v=maybe"}, "invalid boolean value \"maybe\" for -v: parse error"},
      {{"---c"}, "bad flag syntax: ---c"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-h"}, ""},
      {{"-help"}, ""},
  };
  for (const auto& c : cases) {
    auto r = ParseCommandLine(c.args, "def");
    ASSERT_FALSE(r.ok()) << c.args[0];
    EXPECT_EQ(r.status().message(), c.msg);
  }
}

// A string flag shows its type after the name, and the config default is shown quoted. Help sits
// after a tab on the flag's line for -t, but on the next, indented line for -once.
TEST(Usage, ListsEveryOptionWithHelpAndDefault) {
  std::string u = Usage("agent", "/opt/agent/etc/cfg.json");
  for (const char* want : {"configuration file, json format (default \"/opt/agent/etc/cfg.json\")",
                           "show version", "upload data", "post data", "-c string", "-d string",
                           "-t\tcheck the configuration", "-once\n    \tcollect once"}) {
    EXPECT_NE(u.find(want), std::string::npos) << want;
  }
}

}  // namespace
}  // namespace agent
