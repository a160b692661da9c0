/*
 * Turns kernel messages into alarm metrics. A watcher steps through the system messages file with
 * a FileFollower, parses each line into a timed kernel message, skips lines older than the
 * recorded last time and matches the rest against PCRE2 keyword rules; each match appends the
 * rule's name to a shared alarm holder. The metric function later drains that holder into one
 * gauge per pending entry for each rule, or a single 0. The matcher recompiles under its mutex
 * whenever it is handed a different rule list, and it reuses the compiled patterns whose text is
 * still listed. After each processed line the last time is written to the record file, so a
 * restart skips what was already seen.
 */
#include "klog/kernel_log.h"

// This must be defined before pcre2.h is included, so the generic names such as pcre2_compile map
// to the 8-bit functions, the same width as the pcre2_real_match_context_8 the header declares.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>

#include "common/clock.h"
#include "common/file.h"
#include "klog/analysis.h"
#include "klog/follower.h"
#include "klog/record.h"
#include "log/log.h"
#include "log/outside.h"

namespace agent::klog {

namespace {
constexpr char kKernelLogMetric[] = "sys.host.kernel.log";
}  // namespace

// ---- alarms ----

kernelLogAlarm KernelLogCollector;

// Duplicates are kept: each matching line adds one entry, so a rule that matches three lines
// appears three times.
void kernelLogAlarm::appendData(std::string name) {
  std::unique_lock g(mu_);
  items_.push_back(std::move(name));
}

std::vector<std::string> kernelLogAlarm::Items() const {
  std::shared_lock g(mu_);
  return items_;
}

// The swap drains under the exclusive lock, so an entry appended after it lands in the fresh
// vector and is taken by the next call; none is lost or counted twice.
std::vector<std::string> kernelLogAlarm::takeItems() {
  std::unique_lock g(mu_);
  std::vector<std::string> out;
  out.swap(items_);
  return out;
}

kernelLogAlarm& InitKernelLogCollector() {
  (void)KernelLogCollector.takeItems();
  return KernelLogCollector;
}

// ---- matching ----

std::atomic<int64_t> KlogMatchLimitHits{0};

// Owns the compiled code and its match data. It is held by shared_ptr so that compileFor can carry
// it into the next map. Because limitReported lives here, a rule that is dropped and listed again
// is compiled afresh and can be reported once more.
struct KeywordMatcher::Pattern {
  pcre2_code* code = nullptr;
  pcre2_match_data* data = nullptr;
  bool limitReported = false;
  ~Pattern() {
    if (data) pcre2_match_data_free(data);
    if (code) pcre2_code_free(code);
  }
};

void KeywordMatcher::ContextDeleter::operator()(pcre2_real_match_context_8* c) const {
  pcre2_match_context_free(c);
}

// If the context cannot be created, pcre2_match is given a null context and falls back to the
// library's default limits.
KeywordMatcher::KeywordMatcher() : context_(pcre2_match_context_create(nullptr)) {
  // The library's own limit lets one catastrophic rule spend about a tenth of
  // a second on every line; this one stops it within a millisecond or so.
  if (context_) {
    pcre2_set_match_limit(context_.get(), kMatchLimit);
    pcre2_set_depth_limit(context_.get(), kMatchLimit);
  }
}
KeywordMatcher::~KeywordMatcher() = default;

// Runs with mu_ held. It returns at once when rules compares equal to the list last compiled for;
// otherwise it builds a fresh map keyed by pattern text.
void KeywordMatcher::compileFor(const config::KlogConfList& rules) {
  if (rules == compiledFor_) return;
  std::unordered_map<std::string, std::shared_ptr<Pattern>> next;
  for (const config::KlogConf& rule : *rules) {
    // A name listed twice is compiled once; Match still tries it at each place it is listed.
    if (next.count(rule.Name)) continue;
    // A pattern kept from the previous list is neither compiled nor reported again.
    if (auto old = patterns_.find(rule.Name); old != patterns_.end()) {
      next.emplace(rule.Name, old->second);
      continue;
    }
    int err = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(rule.Name.data()), rule.Name.size(),
                      PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &err, &offset, nullptr);
    if (!code) {
      PCRE2_UCHAR text[256];
      pcre2_get_error_message(err, text, sizeof text);
      logger::ERRORF(
          "[sys][errorKeywordMatch] rule {} (id {}) does not compile: {} at offset {}; it never "
          "matches",
          logger::Outside(rule.Name), rule.Id, reinterpret_cast<const char*>(text), offset);
      // A null entry keeps a broken rule from being compiled and logged again for as long as it
      // stays listed.
      next.emplace(rule.Name, nullptr);
      continue;
    }
    auto p = std::make_shared<Pattern>();
    p->code = code;
    p->data = pcre2_match_data_create_from_pattern(code, nullptr);
    // If match data cannot be made, the rule is stored as null and never matches, without a log
    // line.
    next.emplace(rule.Name, p->data ? std::move(p) : nullptr);
  }
  // After the swap, next holds the old map and frees on return every pattern that the new list did
  // not carry over.
  patterns_.swap(next);
  compiledFor_ = rules;
}

std::pair<bool, std::string> KeywordMatcher::Match(const config::KlogConfList& rules,
                                                   std::string_view message) {
  // This is checked before the lock is taken, so an empty list never touches the compiled state.
  if (!rules || rules->empty()) {
    logger::ERROR("[sys][errorKeywordMatch]klog conf pointer.items = nil!");
    return {false, ""};
  }
  // The lock is needed because patterns_ may be rebuilt and each pattern's match data is reused
  // across calls.
  std::lock_guard g(mu_);
  compileFor(rules);
  for (const config::KlogConf& rule : *rules) {
    const auto& p = patterns_[rule.Name];
    if (!p) continue;
    // A match error (such as the backtracking limit) counts as no match.
    int rc = pcre2_match(p->code, reinterpret_cast<PCRE2_SPTR>(message.data()), message.size(), 0,
                         0, p->data, context_.get());
    // List order decides: with rules [A, B] and a message that both find, the result is (true, A).
    // Any non-negative code counts as found.
    if (rc >= 0) return {true, rule.Name};
    // Other negative codes, such as no match, are passed over without counting.
    if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT ||
        rc == PCRE2_ERROR_HEAPLIMIT) {
      limitHits_.fetch_add(1, std::memory_order_relaxed);
      KlogMatchLimitHits.fetch_add(1, std::memory_order_relaxed);
      if (!p->limitReported) {
        p->limitReported = true;
        logger::WARNF(
            "[sys][errorKeywordMatch] rule {} (id {}) hit the match limit; lines it cannot decide "
            "count as no match",
            logger::Outside(rule.Name), rule.Id);
      }
    }
  }
  return {false, ""};
}

// One static matcher serves every caller; its mutex serialises them.
std::pair<bool, std::string> errorKeywordMatch(std::string_view message) {
  static KeywordMatcher matcher;
  return matcher.Match(config::KlogConfPointer.GetItems(), message);
}

// ---- metric function ----

collect::MetricList KernelLogFrom(const std::vector<config::KlogConf>& rules,
                                  kernelLogAlarm& alarms) {
  // Draining first means entries of rules that are no longer listed are discarded. For example,
  // pending [A, A, C] with rules A (ShortName a) and B gives two 1s tagged type=a and one 0 tagged
  // type=b, and C is dropped.
  std::vector<std::string> items = alarms.takeItems();
  collect::MetricList out;
  for (const config::KlogConf& rule : rules) {
    const std::string tagText = "type=" + rule.ShortName;
    // tag views tagText, which lives until the end of this iteration.
    const std::string_view tag = tagText;
    auto n = std::count(items.begin(), items.end(), rule.Name);
    if (n == 0) out.push_back(collect::GaugeValue(kKernelLogMetric, 0, {tag}));
    for (decltype(n) i = 0; i < n; ++i)
      out.push_back(collect::GaugeValue(kKernelLogMetric, 1, {tag}));
  }
  return out;
}

std::optional<collect::MetricList> KernelLog() {
  return KernelLogFrom(*config::KlogConfPointer.GetItems(), KernelLogCollector);
}

// ---- watcher ----

KernelLogWatcher::KernelLogWatcher(WatchOptions opts) : opts_(std::move(opts)) {}

KernelLogWatcher::~KernelLogWatcher() = default;

// Until inited is set, each step only returns initPoll. The first step after that reads the record
// and sets up the matcher once.
std::chrono::nanoseconds KernelLogWatcher::Step(std::stop_token stop) {
  if (!started_) {
    if (!opts_.inited->load()) return opts_.initPoll;
    started_ = true;
    logger::INFO("[sys][CollectKernelLog] Klog Config init finished,start to collect!");
    recordPath_ = opts_.recordDir + "/kernel.record";
    lastLogTime_ = readOrWriteData(0, 0, recordPath_).first;  // 0 when unreadable
    // A record from the future (a clock set wrong, or a line once dated into
    // the next year) would hide every line until then.
    if (const int64_t now = opts_.env->NowUnix(); lastLogTime_ > now) {
      logger::WARNF("[sys][CollectKernelLog] saved log time {} is in the future, using now ({})\n",
                    lastLogTime_, now);
      lastLogTime_ = now;
    }
    messages_ =
        opts_.messagesPath.empty() ? opts_.env->HostPath("/var/log/messages") : opts_.messagesPath;
    matcher_ = std::make_unique<KeywordMatcher>();
  }
  // The follower is created lazily and again after a failure has reset it. A fresh follower reads
  // from the file's start, and the time check in onLine skips the lines it has already passed.
  if (!follower_) follower_ = std::make_unique<FileFollower>(messages_, opts_.followPoll);
  Status st = follower_->Poll([this](std::string_view line) { onLine(line); }, stop);
  if (st.ok()) return opts_.followPoll;
  follower_.reset();
  logger::ERRORF(
      "[sys][CollectKernelLog] follow {} failed, error: {}, restart in {} ms", messages_, st,
      std::chrono::duration_cast<std::chrono::milliseconds>(opts_.restartPause).count());
  return opts_.restartPause;
}

// Lines that do not parse as kernel messages are ignored. The test is strict: with a recorded time
// of 100, a line at 99 is skipped, while lines at 100 are matched again.
void KernelLogWatcher::onLine(std::string_view line) {
  std::optional<klogInfo> info = analysisKlogString(*opts_.env, line);
  if (!info) return;
  if (info->timeStamp < lastLogTime_) {
    logger::DEBUGF("[sys][CollectKernelLog] Ignore this log,{} < {}\n", info->timeStamp,
                   lastLogTime_);
    return;
  }
  // The rules are read on every line, so a new list takes effect at once and is compiled on first
  // use.
  auto [matched, name] = matcher_->Match(opts_.rules->GetItems(), info->message);
  if (matched) {
    logger::DEBUGF("[sys][CollectKernelLog] match success update alarm,{}\n",
                   logger::Outside(line));
    opts_.alarms->appendData(std::move(name));
  }
  // The time advances for every line that passes the time check, matched or not. A failed save is
  // only logged, and the in-memory time still moves on.
  lastLogTime_ = info->timeStamp;
  Status err = readOrWriteData(lastLogTime_, 1, recordPath_).second;
  if (!err.ok()) logger::ERRORF("[sys][CollectKernelLog] Save log time failed,error: {}\n", err);
}

void WatchKernelLog(const WatchOptions& opts, std::stop_token stop) {
  KernelLogWatcher watcher(opts);
  while (!stop.stop_requested()) {
    // Each step returns its pause, and the loop ends as soon as SleepFor returns false.
    if (!opts.env->SleepFor(watcher.Step(stop), stop)) return;
  }
}

// Every field other than recordDir keeps its process-wide default.
WatchOptions ProcessWatchOptions(const std::string& recordDir) {
  WatchOptions opts;
  opts.recordDir = recordDir;
  return opts;
}

void CollectKernelLog(const std::string& recordDir, std::stop_token stop) {
  WatchKernelLog(ProcessWatchOptions(recordDir), stop);
}

}  // namespace agent::klog
