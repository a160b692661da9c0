#include "klog/follower.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_util.h"

namespace agent::klog {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::WaitFor;
using Lines = std::vector<std::string>;

void appendTo(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << text;
}

// A follower on its own thread that collects what it hands over.
class Following {
 public:
  explicit Following(const std::string& path)
      : follower_(path, 10ms), thread_([this](std::stop_token st) {
          result_ = follower_.Follow(st, [this](std::string_view line) {
            std::lock_guard g(mu_);
            lines_.emplace_back(line);
          });
        }) {}
  ~Following() {
    thread_.request_stop();
    thread_.join();
  }
  Lines lines() {
    std::lock_guard g(mu_);
    return lines_;
  }
  // Waits until exactly `want` has been handed over.
  ::testing::AssertionResult Has(const Lines& want) {
    if (WaitFor([&] { return lines().size() >= want.size(); }, 10s) && lines() == want)
      return ::testing::AssertionSuccess();
    std::string got;
    for (const auto& l : lines()) got += "[" + l + "]";
    return ::testing::AssertionFailure() << "got " << got;
  }

 private:
  FileFollower follower_;
  std::mutex mu_;
  Lines lines_;
  Status result_;
  std::jthread thread_;
};

TEST(FileFollower, ReadsFromStartAndWaitsForNewLines) {
  TempDir dir;
  const std::string path = dir.Join("messages");
  testing::WriteFile(path, "one\r\ntwo\n\nthr");
  Following f(path);
  EXPECT_TRUE(f.Has({"one", "two", ""}));  // the unfinished line waits for its end
  appendTo(path, "ee\n" + std::string(200000, 'x') + "\n");
  EXPECT_TRUE(f.Has({"one", "two", "", "three", std::string(200000, 'x')}));
}

TEST(FileFollower, WaitsForMissingFile) {
  TempDir dir;
  const std::string path = dir.Join("messages");
  Following f(path);
  std::this_thread::sleep_for(50ms);  // let it look at least once
  testing::WriteFile(path, "late\n");
  EXPECT_TRUE(f.Has({"late"}));
}

TEST(FileFollower, FollowsAcrossRotationReplacementAndTruncation) {
  TempDir dir;
  const std::string path = dir.Join("messages");
  testing::WriteFile(path, "a1\na2\n");
  Following f(path);
  ASSERT_TRUE(f.Has({"a1", "a2"}));

  // Rotation: the old file is renamed and still written for a moment; its
  // tail (including an unfinished last line) comes before the new file.
  ASSERT_EQ(::rename(path.c_str(), dir.Join("messages.1").c_str()), 0);
  appendTo(dir.Join("messages.1"), "a3\na4");
  testing::WriteFile(path, "b1\n");
  ASSERT_TRUE(f.Has({"a1", "a2", "a3", "a4", "b1"}));

  // Replacement: another file renamed over the name.
  testing::WriteFile(dir.Join("new"), "c1\nc2\n");
  ASSERT_EQ(::rename(dir.Join("new").c_str(), path.c_str()), 0);
  ASSERT_TRUE(f.Has({"a1", "a2", "a3", "a4", "b1", "c1", "c2"}));

  // Truncation in place (shorter than what was read): read again from the top.
  ASSERT_EQ(::truncate(path.c_str(), 0), 0);
  appendTo(path, "d\n");
  EXPECT_TRUE(f.Has({"a1", "a2", "a3", "a4", "b1", "c1", "c2", "d"}));
}

TEST(FileFollower, UnreadableFileEndsTheFollow) {
  TempDir dir;
  FileFollower f(dir.path(), 10ms);  // a directory opens but cannot be read
  std::stop_source never;
  Status st = f.Follow(never.get_token(), [](std::string_view) {});
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("read "), std::string::npos) << st.ToString();
}

}  // namespace
}  // namespace agent::klog
