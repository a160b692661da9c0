/*
 * Checks that the kernel-log rule cache swaps in a whole new list on each non-empty reply and
 * keeps the reply's order. A reader holding the old list keeps it intact. An empty reply leaves
 * the cache as it was and logs an error naming the reply's session id. Each test sends its log to
 * a file of its own, so the log check sees only its own lines.
 */
#include "config/klog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/log.h"
#include "support/test_util.h"

namespace agent::config {
namespace {

using testing::ReadFile;
using testing::TempDir;

// Routes the log into a file of the test's own.
class KlogConfTest : public ::testing::Test {
 protected:
  // The level is debug so that every line the cache writes reaches the file. A failed init stops
  // the test before any check reads the log.
  void SetUp() override {
    logger::Options o;
    o.dir = dir_.path();
    o.prefix = "klog_";
    o.suffix = ".log";
    o.level = "debug";
    ASSERT_TRUE(logger::TryInitLogger(o).ok());
  }
  std::string logText() {
    // Flushing first matters: buffered lines would otherwise be missing from the text read back.
    logger::Flush();
    return ReadFile(logger::CurrentFile());
  }

  TempDir dir_;
};

// The shape of the heartbeat server's reply, as its generated accessors name it.
struct FakeRule {
  int64_t id_;
  std::string name_, content_, modify_, short_;
  // The accessors carry the names the cache reads from a reply. modify_ has no accessor, so the
  // fourth initializer of each rule is never read through them.
  int64_t id() const { return id_; }
  const std::string& name() const { return name_; }
  const std::string& content() const { return content_; }
  const std::string& shortname() const { return short_; }
};
struct FakeResponse {
  std::vector<FakeRule> rules;
  std::string session;
  int klogconfs_size() const { return static_cast<int>(rules.size()); }
  const std::vector<FakeRule>& klogconfs() const { return rules; }
  const std::string& sessionid() const { return session; }
};

TEST_F(KlogConfTest, ReplacesWholeListAndKeepsOrder) {
  KlogConfCache cache;
  EXPECT_TRUE(cache.GetItems()->empty());

  FakeResponse first{{{1, "oom", "out of memory", "", "oom"}, {2, "I/O error", "io", "", "io"}},
                     "s1"};
  EXPECT_EQ(cache.UpdateKlogConfCache(first), 2);
  // held is a handle to the list as it is now. The check at the end of the test needs it kept
  // across the next update.
  KlogConfList held = cache.GetItems();
  ASSERT_EQ(held->size(), 2u);
  EXPECT_EQ((*held)[0].Id, 1);
  EXPECT_EQ((*held)[0].Name, "oom");
  EXPECT_EQ((*held)[0].Content, "out of memory");
  EXPECT_EQ((*held)[0].ShortName, "oom");
  EXPECT_EQ((*held)[1].Name, "I/O error");

  // One rule replaces both earlier entries instead of being merged with them, so the count is 1
  // and the front entry is panic.
  EXPECT_EQ(cache.UpdateKlogConfCache({{7, "panic", "", "p"}}, "s2"), 1);
  ASSERT_EQ(cache.GetItems()->size(), 1u);
  EXPECT_EQ(cache.GetItems()->front().Name, "panic");
  // A reader that took the list before the replacement keeps reading it whole.
  EXPECT_EQ(held->size(), 2u);
}

TEST_F(KlogConfTest, EmptyReplyChangesNothingAndIsLogged) {
  KlogConfCache cache;
  cache.UpdateKlogConfCache({{1, "oom", "", "oom"}}, "s1");
  // The empty reply returns 0 and leaves the earlier single entry in place.
  EXPECT_EQ(cache.UpdateKlogConfCache(FakeResponse{{}, "sess-42"}), 0);
  ASSERT_EQ(cache.GetItems()->size(), 1u);
  EXPECT_NE(
      logText().find("[ERROR][config][UpdateKlogConfCache]KernelLogConfResponse is none,SessionId: "
                     "sess-42"),
      std::string::npos);
}

}  // namespace
}  // namespace agent::config
