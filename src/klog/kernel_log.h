// The kernel-log watcher and its metric function.
//
// The watcher (CollectKernelLog) waits until keyword rules have been loaded,
// then follows the system log, matches every kernel message against the
// rules and leaves one alarm entry per matching line. KernelLog, run by the
// scheduler, reports per rule "sys.host.kernel.log" = 1 for each alarm since
// its previous run, or one 0 when there was none, and clears the alarms.
// The time of the last processed kernel line is kept in "<dir>/kernel.record"
// so a restart does not report old lines again.
//
// Rules are Perl-syntax patterns (lookaround allowed), searched anywhere in
// the message; the first rule in list order that matches wins. A rule that
// does not compile is logged once and never matches.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "collect/metric_value.h"
#include "common/env.h"
#include "config/klog.h"
#include "klog/follower.h"

struct pcre2_real_match_context_8;

namespace agent::klog {

// The pending alarms: the rule name of every matching line, in match order.
class kernelLogAlarm {
 public:
  void appendData(std::string name);
  // A copy of the pending entries.
  std::vector<std::string> Items() const;
  // Takes all pending entries, leaving none.
  std::vector<std::string> takeItems();

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::string> items_;
};

// The process-wide alarm holder.
extern kernelLogAlarm KernelLogCollector;
// Empties the process-wide holder and returns it (start-up).
kernelLogAlarm& InitKernelLogCollector();

// Lines that some rule could not decide within the match limit, since start.
extern std::atomic<int64_t> KlogMatchLimitHits;

// Matches messages against a rule list, keeping each pattern compiled for as
// long as it stays in the list. Each match attempt is bounded: a rule that
// hits the bound counts as no match for that line, is logged once by name,
// and is counted.
class KeywordMatcher {
 public:
  static constexpr uint32_t kMatchLimit = 100000;

  KeywordMatcher();
  ~KeywordMatcher();
  KeywordMatcher(const KeywordMatcher&) = delete;
  KeywordMatcher& operator=(const KeywordMatcher&) = delete;

  // (true, the rule's Name) for the first rule whose pattern is found in
  // message; (false, "") when none is, or when the list is empty (logged).
  std::pair<bool, std::string> Match(const config::KlogConfList& rules, std::string_view message);
  // Match attempts of this matcher that hit the limit.
  int64_t LimitHits() const { return limitHits_.load(std::memory_order_relaxed); }

 private:
  struct Pattern;
  struct ContextDeleter {
    void operator()(pcre2_real_match_context_8* c) const;
  };
  std::unique_ptr<pcre2_real_match_context_8, ContextDeleter> context_;
  std::atomic<int64_t> limitHits_{0};
  void compileFor(const config::KlogConfList& rules);

  std::mutex mu_;
  config::KlogConfList compiledFor_;
  // Pattern text -> compiled code; null for a pattern that does not compile.
  std::unordered_map<std::string, std::shared_ptr<Pattern>> patterns_;
};

// Match against the process-wide rules (KlogConfPointer).
std::pair<bool, std::string> errorKeywordMatch(std::string_view message);

// The alarm values for `rules` from the pending entries of `alarms`, which
// are cleared; entries of rules no longer listed are dropped.
collect::MetricList KernelLogFrom(const std::vector<config::KlogConf>& rules,
                                  kernelLogAlarm& alarms);
// The collector function: KernelLogFrom the process-wide rules and holder.
std::optional<collect::MetricList> KernelLog();

// Where one watcher reads, records and reports; the defaults are the
// process-wide ones.
struct WatchOptions {
  std::string messagesPath;  // empty: env->HostPath("/var/log/messages")
  std::string recordDir;     // the record file is recordDir + "/kernel.record"
  const config::KlogConfCache* rules = &config::KlogConfPointer;
  kernelLogAlarm* alarms = &KernelLogCollector;
  const std::atomic<bool>* inited = &config::KlogConfInited;
  std::chrono::nanoseconds initPoll = std::chrono::seconds(3);
  // Pause before a follower that failed is started again.
  std::chrono::nanoseconds restartPause = std::chrono::seconds(10);
  // How often the messages file is looked at once all of it is read: its
  // alarms are reported by a row that runs every few seconds at most.
  std::chrono::milliseconds followPoll = std::chrono::seconds(1);
  const Env* env = &Env::Default();
};

// The watcher, one step at a time: each Step waits for nothing and says how
// long to pause before the next, so a timer can drive it instead of a thread
// of its own. Steps wait for the rules to be loaded, then follow the messages
// file; a follow that fails is started afresh after restartPause.
class KernelLogWatcher {
 public:
  explicit KernelLogWatcher(WatchOptions opts);
  ~KernelLogWatcher();
  KernelLogWatcher(const KernelLogWatcher&) = delete;
  KernelLogWatcher& operator=(const KernelLogWatcher&) = delete;

  std::chrono::nanoseconds Step(std::stop_token stop = {});

 private:
  void onLine(std::string_view line);

  WatchOptions opts_;
  bool started_ = false;
  int64_t lastLogTime_ = 0;
  std::string recordPath_;
  std::string messages_;
  std::unique_ptr<KeywordMatcher> matcher_;
  std::unique_ptr<FileFollower> follower_;
};

// The watcher task; runs until stop is requested.
void WatchKernelLog(const WatchOptions& opts, std::stop_token stop);
// The watcher over the process-wide state, recording into recordDir.
void CollectKernelLog(const std::string& recordDir, std::stop_token stop = {});
WatchOptions ProcessWatchOptions(const std::string& recordDir);

}  // namespace agent::klog
