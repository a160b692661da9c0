/*
 * Tests config decoding, encoding and loading. DecodeConfig turns JSON text into a GlobalConfig
 * whose records report present() and read as zero when absent. Keys match in any case, the last
 * duplicate wins, and type errors name the field by its dotted path. EncodeConfig writes the
 * record back with fixed key spelling and order, null for absent records and the transfer token
 * masked. TryLoadConfig reads a path, publishes a whole new record through Config() and remembers
 * the path for ConfigFile(), while LoadConfig exits the process on the same failures.
 */
#include "config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>

#include "support/test_util.h"
#include "support/paths.h"

namespace agent::config {
namespace {

using agent::testing::TempDir;
using agent::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;

// A failing case must leave check null, because the loop dereferences the result whenever check is
// set.
struct DecodeCase {
  const char* name;
  const char* json;
  bool ok;
  std::function<void(const GlobalConfig&)> check;
};

void PluginDirIs(const GlobalConfig& c) {
  ASSERT_TRUE(c.Plugin.present());
  EXPECT_EQ(c.Plugin->Dir, "/p");
}

TEST(DecodeConfig, Cases) {
  // Each row decodes on its own. A type error anywhere fails the whole decode, even when a later
  // duplicate of the same key would have been valid, as "bad first duplicate" shows.
  const DecodeCase cases[] = {
      // Key matching.
      {"Plugin exact", R"({"Plugin":{"dir":"/p"}})", true, PluginDirIs},
      {"plugin lower", R"({"plugin":{"dir":"/p"}})", true, PluginDirIs},
      {"PLUGIN upper", R"({"PLUGIN":{"DIR":"/p"}})", true, PluginDirIs},
      {"key any case", R"({"IP":"10.0.0.1","Transfer":{"NS":"/n"}})", true,
       [](const GlobalConfig& c) {
         EXPECT_EQ(c.Ip.load(), "10.0.0.1");
         EXPECT_EQ(c.Transfer->Ns.load(), "/n");
       }},
      {"camel keys", R"({"collector":{"diskstats":{"devicename":{"whitelist":["sda"]}},
                         "filesys":{"mountPoint":{"blacklist":["/boot"]}}}})",
       true,
       [](const GlobalConfig& c) {
         EXPECT_EQ(*c.Collector->DiskStats->DeviceName->WhiteList, std::vector<std::string>{"sda"});
         EXPECT_EQ(*c.Collector->FileSys->MountPoint->Blacklist, std::vector<std::string>{"/boot"});
         // A sibling record not named in the input reads as not present.
         EXPECT_FALSE(c.Collector->FileSys->FileSystem.present());
       }},
      {"unknown keys ignored", R"({"nope":[1,{"x":null}],"http":{"extra":"x","listen_port":1988}})",
       true, [](const GlobalConfig& c) { EXPECT_EQ(c.Http->ListenPort, 1988); }},
      // Null and absence.
      {"null leaves zero", R"({"ip":null,"heartbeat":null,"log":{"logsize":null},
                              "collector":{"ifaceprefix":null}})",
       true,
       [](const GlobalConfig& c) {
         // A null scalar reads as its zero value, and a null record or list is not present, the
         // same as an absent key.
         EXPECT_EQ(c.Ip.load(), "");
         EXPECT_FALSE(c.Heartbeat.present());
         EXPECT_EQ(c.Log->Logsize, 0);
         EXPECT_FALSE(c.Collector->IfacePrefix.present());
       }},
      {"empty list is present", R"({"collector":{"ifaceprefix":[]}})", true,
       [](const GlobalConfig& c) {
         // An empty list is present yet empty, unlike null, so the two stay distinguishable.
         EXPECT_TRUE(c.Collector->IfacePrefix.present());
         EXPECT_TRUE(c.Collector->IfacePrefix->empty());
       }},
      {"absent records read as zero", "{}", true,
       [](const GlobalConfig& c) {
         EXPECT_FALSE(c.Limit.present());
         EXPECT_FALSE(c.Interval.present());
         // Reading through an absent record still yields zeros and empty lists at any depth, so a
         // caller may read a field without first checking present().
         EXPECT_EQ(c.Interval->Cpu, 0);
         EXPECT_EQ(c.Transfer->Interval, 0);
         EXPECT_EQ(c.Log->Logdir, "");
         EXPECT_TRUE(c.Collector->DiskStats->DeviceName->WhiteList->empty());
       }},
      // Duplicates: the last counts, a whole record is replaced.
      {"duplicate scalar", R"({"ip":"a","IP":"b"})", true,
       [](const GlobalConfig& c) { EXPECT_EQ(c.Ip.load(), "b"); }},
      {"duplicate record", R"({"log":{"logdir":"x"},"log":{"logsize":5}})", true,
       [](const GlobalConfig& c) {
         // The second "log" object replaces the first whole, so logdir from the first is lost
         // rather than merged.
         EXPECT_EQ(c.Log->Logdir, "");
         EXPECT_EQ(c.Log->Logsize, 5);
       }},
      {"duplicate then null", R"({"heartbeat":{"ns":"/h"},"heartbeat":null})", true,
       [](const GlobalConfig& c) { EXPECT_FALSE(c.Heartbeat.present()); }},
      {"bad first duplicate", R"({"ip":5,"ip":"a"})", false, nullptr},
      // Integer fields.
      {"cpu 0", R"({"interval":{"cpu":0}})", true,
       [](const GlobalConfig& c) { EXPECT_EQ(c.Interval->Cpu, 0); }},
      {"cpu fraction", R"({"interval":{"cpu":1.5}})", false, nullptr},
      {"cpu exponent", R"({"interval":{"cpu":1e2}})", false, nullptr},
      {"cpu point zero", R"({"interval":{"cpu":1.0}})", false, nullptr},
      {"cpu text", R"({"interval":{"cpu":"5"}})", false, nullptr},
      {"int64 min", R"({"package":{"size":-9223372036854775808}})", true,
       [](const GlobalConfig& c) { EXPECT_EQ(c.Package->Size, INT64_MIN); }},
      {"int64 overflow", R"({"package":{"size":9223372036854775808}})", false, nullptr},
      {"atomic int", R"({"log":{"logretention":7200}})", true,
       [](const GlobalConfig& c) { EXPECT_EQ(c.Log->Logretention, 7200); }},
      // limit: a double and a 32-bit integer.
      {"memory int32 max", R"({"limit":{"memory":2147483647,"cpu":2}})", true,
       [](const GlobalConfig& c) {
         // Memory is accepted at both int32 ends and refused one past either. Cpu takes whole
         // numbers as doubles.
         EXPECT_EQ(c.Limit->Memory, INT32_MAX);
         EXPECT_EQ(c.Limit->Cpu, 2.0);
       }},
      {"memory int32 min", R"({"limit":{"memory":-2147483648,"cpu":0.5}})", true,
       [](const GlobalConfig& c) {
         EXPECT_EQ(c.Limit->Memory, INT32_MIN);
         EXPECT_EQ(c.Limit->Cpu, 0.5);
       }},
      {"memory above int32", R"({"limit":{"memory":2147483648}})", false, nullptr},
      {"memory below int32", R"({"limit":{"memory":-2147483649}})", false, nullptr},
      {"limit cpu text", R"({"limit":{"cpu":"1"}})", false, nullptr},
      // Numbers beyond the 64-bit integers are valid JSON: refused only where
      // the field is an integer.
      {"limit cpu beyond uint64", R"({"limit":{"cpu":18446744073709551616}})", true,
       [](const GlobalConfig& c) { EXPECT_EQ(c.Limit->Cpu, 18446744073709551616.0); }},
      {"limit cpu beyond int64 negative", R"({"limit":{"cpu":-9223372036854775809}})", true,
       [](const GlobalConfig& c) { EXPECT_EQ(c.Limit->Cpu, -9223372036854775809.0); }},
      {"unknown key beyond uint64", R"({"extra":99999999999999999999999,"ip":"10.0.0.1"})", true,
       [](const GlobalConfig& c) { EXPECT_EQ(c.Ip.load(), "10.0.0.1"); }},
      {"unknown nested key beyond int64", R"({"log":{"future":-99999999999999999999,"logsize":5}})",
       true, [](const GlobalConfig& c) { EXPECT_EQ(c.Log->Logsize, 5); }},
      {"integer field beyond uint64", R"({"package":{"size":18446744073709551616}})", false,
       nullptr},
      // Other kinds.
      {"bool from text", R"({"transfer":{"enabled":"true"}})", false, nullptr},
      {"text from number", R"({"zk":1})", false, nullptr},
      {"record from text", R"({"log":"x"})", false, nullptr},
      {"record from array", R"({"http":[]})", false, nullptr},
      {"list from text", R"({"collector":{"ifaceprefix":"eth"}})", false, nullptr},
      {"list item number", R"({"collector":{"ifaceprefix":["eth",1]}})", false, nullptr},
      // The top level.
      {"top array", "[]", false, nullptr},
      {"top text", R"("x")", false, nullptr},
      {"top null", "null", false, nullptr},
      {"top number", "5", false, nullptr},
      {"empty text", "", false, nullptr},
      {"truncated", R"({"ip":)", false, nullptr},
  };
  // SCOPED_TRACE tags every failure with the case name, and a mismatch in ok prints the status
  // text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeConfig(c.json);
    ASSERT_EQ(r.ok(), c.ok) << r.status().ToString();
    if (c.check) c.check(*r);
  }
}

// Unknown keys are ignored whatever number they hold, also one no double
// holds; a known field refuses such a number, and every type error quotes the
// number as the file writes it.
TEST(DecodeConfig, NumbersAsTheFileWritesThem) {
  struct Case {
    const char* name;
    const char* json;
    const char* error;  // empty: accepted
  };
  // Error text quotes each number exactly as written, so 1.0, 1E2 and 2.50 are not normalised, and
  // it names the target type as float64, int64, int32 or string. Unknown keys accept numbers no
  // double can hold, so such a number fails only on reaching a known field.
  const Case cases[] = {
      {"unknown key 1e400", R"({"extra":1e400,"ip":"10.0.0.1"})", ""},
      {"unknown nested -1e400", R"({"log":{"future":-1e400,"logsize":5}})", ""},
      {"unknown list of huge numbers", R"({"x":[1e400,{"y":2e999}],"zk":"a:1"})", ""},
      {"unknown key tiny", R"({"extra":1e-400})", ""},
      {"known float 1e400", R"({"limit":{"cpu":1e400}})",
       "json: cannot decode number 1e400 into field limit.cpu of type float64"},
      {"known int 1e400", R"({"interval":{"cpu":1e400}})",
       "json: cannot decode number 1e400 into field interval.cpu of type int64"},
      {"point zero", R"({"interval":{"cpu":1.0}})",
       "json: cannot decode number 1.0 into field interval.cpu of type int64"},
      {"capital exponent", R"({"interval":{"cpu":1E2}})",
       "json: cannot decode number 1E2 into field interval.cpu of type int64"},
      {"after unknown numbers", R"({"a":[1,2.5],"b":{"c":3},"interval":{"net":1,"cpu":2.50}})",
       "json: cannot decode number 2.50 into field interval.cpu of type int64"},
      {"beyond uint64", R"({"package":{"size":18446744073709551616}})",
       "json: cannot decode number 18446744073709551616 into field package.size of type int64"},
      {"int32 range", R"({"limit":{"memory":2147483648}})",
       "json: cannot decode number 2147483648 into field limit.memory of type int32"},
      {"text from number", R"({"zk":1.50})",
       "json: cannot decode number 1.50 into field zk of type string"},
      {"list item", R"({"collector":{"ifaceprefix":["eth",0.5e1]}})",
       "json: cannot decode number 0.5e1 into field collector.ifaceprefix of type string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeConfig(c.json);
    if (*c.error == 0) {
      EXPECT_TRUE(r.ok()) << r.status().ToString();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(r.status().message(), HasSubstr(c.error));
    }
  }
}

// A credential written as something else than text is refused by name,
// never quoted.
TEST(DecodeConfig, SecretErrorsNameTheFieldOnly) {
  // The tokens span every JSON kind and number form a credential might be written as. Their
  // distinct digit runs let the checks below spot any fragment that leaks into the message.
  for (const char* token : {"9876543210", "98765.43210", "1e400", "98765432109876543210",
                            "[\"9876543210\"]", "{\"a\":9876543210}", "true"}) {
    SCOPED_TRACE(token);
    auto r = DecodeConfig(std::string(R"({"transfer":{"token":)") + token + "}}");
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.status().message(), HasSubstr("field transfer.token"));
    // Searching for fragments rather than whole tokens also catches a partly quoted value.
    EXPECT_THAT(r.status().message(), Not(HasSubstr("98765")));
    EXPECT_THAT(r.status().message(), Not(HasSubstr("4321")));
    EXPECT_THAT(r.status().message(), Not(HasSubstr("1e400")));
  }
}

TEST(DecodeConfig, ErrorNamesTheField) {
  auto r = DecodeConfig(R"({"interval":{"cpu":1.5}})");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.status().message(), HasSubstr("interval.cpu"));
}

// Keys are spelled the way EncodeConfig writes them and in its order, with "Plugin" capitalised,
// so decoding then encoding must give back the same bytes. The nulls and the empty list inside
// collector must also survive the round trip.
const char kFull[] =
    R"({"ip":"10.1.2.3","zk":"127.0.0.1:2181,127.0.0.1:2182",)"
    R"("Plugin":{"dir":"./plugin","wget":"http://127.0.0.1/p/"},)"
    R"("heartbeat":{"addr":"","ns":"/hbs","enabled":true,"interval":60,"timeout":5,"alive_interval":30},)"
    R"("transfer":{"addr":"","ns":"/transfer","gray":"","enabled":true,"interval":60,"timeout":10,"token":""},)"
    R"("interval":{"cpu":60,"net":60,"mem":60,"load":60,"diskio":60,"agent":10},)"
    R"("log":{"logdir":"./log","logprefix":"agent_","logsuffix":".log","logsize":50,)"
    R"("logtotalsize":500,"loglevel":"info","logretention":86400},)"
    R"("limit":{"cpu":0.5,"memory":512},)"
    R"("collector":{"ifaceprefix":["eth","bond"],"diskstats":{"deviceName":{"whitelist":null,"blacklist":["loop"]}},)"
    R"("filesys":{"fileSystem":null,"mountDevice":{"whitelist":[],"blacklist":null},"mountPoint":null}},)"
    R"("http":{"enabled":true,"listen_port":1988},)"
    R"("package":{"size":500,"frequency":5,"queuelen":100000},)"
    R"("resend":{"enabled":true,"splittime":3600,"retentiontime":86400,"datadir":"./data","datadirgray":"./gray"}})";

TEST(EncodeConfig, FullRecordRoundTrips) {
  auto cfg = DecodeConfig(kFull);
  ASSERT_TRUE(cfg.ok()) << cfg.status().ToString();
  auto out = EncodeConfig(*cfg);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, kFull);
}

TEST(EncodeConfig, AbsentRecordsAndKeySpelling) {
  auto cfg = DecodeConfig(R"({"plugin":{"DIR":"/p"},"collector":{}})");
  ASSERT_TRUE(cfg.ok());
  auto out = EncodeConfig(*cfg);
  ASSERT_TRUE(out.ok());
  // Absent records encode as null. The present plugin gets the canonical "Plugin" key with every
  // field filled, wget as "". Unset ip and zk appear as empty text.
  EXPECT_EQ(*out,
            R"({"ip":"","zk":"","Plugin":{"dir":"/p","wget":""},"heartbeat":null,"transfer":null,)"
            R"("interval":null,"log":null,"limit":null,)"
            R"("collector":{"ifaceprefix":null,"diskstats":null,"filesys":null},)"
            R"("http":null,"package":null,"resend":null})");
}

TEST(EncodeConfig, TokenIsReadButNeverShownInClear) {
  auto cfg = DecodeConfig(R"({"transfer":{"TOKEN":"0123456789"}})");
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->Transfer->Token, "0123456789");
  auto out = EncodeConfig(*cfg);
  ASSERT_TRUE(out.ok());
  // The token field is still written with its value replaced by asterisks; the preceding
  // "timeout":0 shows the neighbours encode normally.
  EXPECT_THAT(*out, HasSubstr(R"("timeout":0,"token":"******"})"));
  EXPECT_THAT(*out, Not(HasSubstr("0123456789")));
}

TEST(EncodeConfig, ShowsValuesWrittenAfterLoading) {
  auto cfg = DecodeConfig(R"({"transfer":{},"interval":{"net":0}})");
  ASSERT_TRUE(cfg.ok());
  // Encoding reads the fields as they are now, so values set after decoding, by assignment or by
  // store, are what appears. Transfer was present as {}, so its enabled field shows false.
  cfg->Ip = "10.9.9.9";
  cfg->Transfer->Interval = 60;
  cfg->Interval->Net.store(60);
  auto out = EncodeConfig(*cfg);
  ASSERT_TRUE(out.ok());
  EXPECT_THAT(*out, HasSubstr(R"("ip":"10.9.9.9")"));
  EXPECT_THAT(*out, HasSubstr(R"("enabled":false,"interval":60)"));
  EXPECT_THAT(*out, HasSubstr(R"("net":60)"));
}

// The shipped example decodes, and its plugin directory ends with "/": the
// plugin runner puts a script's name right after it.
TEST(ExampleConfig, DecodesWithPluginDirEndingInSlash) {
  auto cfg = DecodeConfig(
      agent::testing::ReadFile(std::string(agent::testing::SourceDir()) + "/etc/cfg.example.json"));
  ASSERT_TRUE(cfg.ok()) << cfg.status().ToString();
  ASSERT_TRUE(cfg->Plugin.present());
  EXPECT_TRUE(cfg->Plugin->Dir.ends_with("/")) << cfg->Plugin->Dir;
  EXPECT_EQ(cfg->Ip.load(), "");  // discovered, and kept over reloads
}

class LoadConfigTest : public ::testing::Test {
 protected:
  // Clears the remembered discovered address so one test's load cannot carry into the next.
  void SetUp() override { ForgetDiscoveredIpForTest(); }
  std::string Write(const std::string& name, const std::string& text) {
    std::string p = dir_.Join(name);
    WriteFile(p, text);
    return p;
  }
  TempDir dir_;
};

TEST_F(LoadConfigTest, PublishesWholeRecordAndRemembersPath) {
  std::string a = Write("a.json", R"({"ip":"10.0.0.1","interval":{"cpu":30}})");
  std::string b = Write("b.json", R"({"zk":"127.0.0.1:2181"})");

  ::testing::internal::CaptureStderr();
  // With true a successful load logs an INFO line to stderr; with false, as at the second load, it
  // stays silent.
  ASSERT_TRUE(TryLoadConfig(a, true).ok());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("[INFO][config][LoadConfig] read config file: " + a + " success"));
  EXPECT_EQ(ConfigFile(), a);
  auto first = Config();
  // This write stands for address discovery on the published record; the reload below must not
  // carry it into the new record.
  first->Ip = "10.0.0.99";  // as address discovery would

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(TryLoadConfig(b, false).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(ConfigFile(), b);
  // A reload takes every field from the file again; holders of the old record keep it.
  EXPECT_EQ(Config()->Ip.load(), "");
  EXPECT_EQ(Config()->Interval->Cpu, 0);
  // The older shared pointer still sees its own values, so a reload swaps in a new record instead
  // of editing the live one.
  EXPECT_EQ(first->Ip.load(), "10.0.0.99");
  EXPECT_EQ(first->Interval->Cpu, 30);
}

TEST_F(LoadConfigTest, FailuresKeepTheLiveRecord) {
  std::string good = Write("good.json", R"({"ip":"10.0.0.7"})");
  ASSERT_TRUE(TryLoadConfig(good, false).ok());
  std::string bad = Write("bad.json", R"({"interval":{"cpu":1.5}})");
  std::string missing = dir_.Join("missing.json");

  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {"", "[ERROR][config][LoadConfig] use -c to specify configuration file"},
      {missing, "[ERROR][config][LoadConfig] config file: " + missing +
                    " is not existent. maybe you need `mv cfg.example.json cfg.json`"},
      {bad, "[ERROR][config][LoadConfig] parse config file: " + bad + " fail: "},
  };
  // Each failure returns a status with the expected prefix and leaves the record from good.json
  // published. For the bad file the message continues with the decoder's error after "fail: ".
  for (const auto& c : cases) {
    Status st = TryLoadConfig(c.path, true);
    ASSERT_FALSE(st.ok()) << c.path;
    EXPECT_THAT(st.message(), ::testing::StartsWith(c.want));
    EXPECT_EQ(Config()->Ip.load(), "10.0.0.7");
  }
  // The path is recorded once the file is known to exist, even when it fails to parse.
  EXPECT_EQ(ConfigFile(), bad);
}

// Anything but a regular file is refused at once: a named pipe would hold the
// reader until some writer came (start-up for ever, a worker per reload), a
// device could be endless.
TEST_F(LoadConfigTest, NonRegularFilesAreRefusedWithoutWaiting) {
  std::string good = Write("good.json", R"({"ip":"10.0.0.7"})");
  ASSERT_TRUE(TryLoadConfig(good, false).ok());
  const std::string fifo = dir_.Join("fifo.json");
  agent::testing::MakeFifo(fifo);
  struct Case {
    std::string path;
    std::string kind;
  } cases[] = {
      {fifo, "a named pipe"},
      {dir_.path(), "a directory"},
      {"/dev/null", "a character device"},
  };
  for (const auto& c : cases) {
    // The load runs on its own thread so a read blocked on the fifo shows up as a timeout instead
    // of hanging the test.
    auto pending = std::async(std::launch::async, [&] { return TryLoadConfig(c.path, true); });
    if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      agent::testing::ReleaseFifo(c.path);  // lets the blocked reader go
      ADD_FAILURE() << c.path << ": the load still waits after 10 s";
      pending.wait();
      continue;
    }
    Status st = pending.get();
    ASSERT_FALSE(st.ok()) << c.path;
    // The message names the kind of file found, so each non-regular kind is refused by the same
    // check without reading it.
    EXPECT_EQ(st.message(), "[ERROR][config][LoadConfig] read config file: " + c.path +
                                " fail: not a regular file but " + c.kind);
    EXPECT_EQ(Config()->Ip.load(), "10.0.0.7");
  }
}

TEST_F(LoadConfigTest, LoadConfigEndsTheProcessOnFailure) {
  // The threadsafe style runs the child by re-executing the test binary rather than forking the
  // running process, which matters once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string bad = Write("bad.json", R"({"interval":{"cpu":1.5}})");
  // LoadConfig must exit with status 1, and its stderr is matched as a regular expression, hence
  // the escaped brackets below.
  EXPECT_EXIT(LoadConfig("", true), ::testing::ExitedWithCode(1),
              "use -c to specify configuration file");
  EXPECT_EXIT(LoadConfig(bad, false), ::testing::ExitedWithCode(1),
              "\\[ERROR\\]\\[config\\]\\[LoadConfig\\] parse config file: .*bad.json fail: ");
}

}  // namespace
}  // namespace agent::config
