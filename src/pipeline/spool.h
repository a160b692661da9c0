// The disk spool: batches that could not be delivered are appended to files
// named by their creation second in a spool directory, one JSON MetricValue per
// line; a refill loop per directory re-sends files once they are closed for
// writing (older than resend.splittime), in batches of up to 1000 values, and
// deletes them when everything in them was sent. Files older than
// resend.retentiontime are deleted unsent. Each refill loop is told which
// servers its directory belongs to.
//
// Bounds and mends, so that nothing is lost or held back for good:
//  - files are only ever opened to append; a torn last line (a crash in the
//    middle of a write) is ended before the next append;
//  - a file named in the future (a clock set back) takes no new batches, is
//    due for refill at once and expires by its age on disk (modification time);
//  - a line longer than kMaxLine bytes is skipped and counted like an
//    undecodable one, without being held in memory; the log shows its length
//    and an escaped prefix;
//  - a batch refused permanently (IsPermanentRefusal) is split in halves, each
//    sent on its own; a single value refused that way on kQuarantineAfter
//    attempts in a row is appended to <dir>/rejected/<file name>, logged once,
//    and the refill goes on; the agent never deletes anything there;
//  - files are aged for the retention by the later of their name and their
//    last write, and every file deleted unsent is named in a WARN line;
//  - files are opened read-only for refill; a file that was delivered but
//    cannot be deleted (read-only file system, immutable directory) is
//    remembered by name and size and not sent again;
//  - entries that are not regular files named by a number written the way
//    the spool writes it are reported once and skipped;
//  - each directory keeps its own refill state.
//
// Spool is an ordinary class (tests make their own, with a fake upstream and
// settings); the process-wide one is created at start-up (pipeline.h).
// Settings are read through the reader it was given on every use, so a reload
// takes effect at the next one; times and pauses come from the clock of the
// Env it is handed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/env.h"
#include "common/status.h"
#include "pipeline/attempts.h"
#include "pipeline/batch.h"
#include "pipeline/file_state.h"
#include "rpc/upstream.h"
#include "timer/timer_pool.h"

namespace agent::pipeline {

// True when the path can be examined.
bool PathExists(const std::string& path);
// Creates path as an empty file unless it exists (an existing file is left as
// it is, never truncated) and closes it.
Status CreateFile(const std::string& path);

// What a spool reads at every use.
struct SpoolSettings {
  int64_t splittime = 0;      // `resend.splittime`: seconds a file takes new batches
  int64_t retentiontime = 0;  // `resend.retentiontime`: age in seconds past which a file
                              // is deleted unsent
};
using SpoolSettingsFn = std::function<SpoolSettings()>;

class Spool {
 public:
  // Refill jobs run on `timers` (the shared pool when null), which should run
  // on the same Env. Refilled batches go to `upstream`. File names, ages and
  // pauses are on the clock of `env` (kept by reference). Upstream and env
  // must outlive the spool.
  Spool(SpoolSettingsFn settings, rpc::Upstream& upstream, timer::TimerPool* timers = nullptr,
        const Env& env = Env::Default());
  ~Spool();  // stops its refill jobs and waits for a pass in progress
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // ---- writing ----
  // startToStore: appends batch to the current file of dir (creating dir when
  // missing). Writers are serialised.
  void StartToStore(const std::string& dir, const Batch& batch);
  void StartToStore(const std::string& dir, const Values& batch);
  // The same when claim(), called under the writer lock, returns true: a
  // writer and the stop path settle under that lock which of them stores a
  // batch both hold.
  void StartToStoreIf(const std::string& dir, const Values& batch,
                      const std::function<bool()>& claim);
  // For the stop path: appends each batch to its directory under one hold of
  // the writer lock, giving up (false, nothing written) when another write
  // still holds it at `deadline`. With seal, the lock is kept for good, so no
  // later write can be cut short by the exit and leave a partial line.
  struct DirBatch {
    std::string dir;
    const Batch* batch;
  };
  bool StoreAllUntil(const std::vector<DirBatch>& batches,
                     std::chrono::steady_clock::time_point deadline, bool seal);
  // The file to write into: the newest of dir while it is within the split
  // time, else a new empty file named by the current second. Empty on failure.
  std::string getDataFileName(const std::string& dir);
  // Appends batch to the file at path, one line per value, marking the file as
  // being written meanwhile. A value that cannot be encoded is skipped. A
  // last line without its line feed is ended first.
  void StoreThroughBuff(const std::string& path, const Batch& batch);
  void StoreThroughBuff(const std::string& path, const Values& batch);
  // Writing marks, keyed by bare file name.
  void ModifyFileState(const std::string& name, bool writing);
  bool GetFileState(const std::string& name);

  // ---- refilling ----
  // Adds the refill job of dir, whose files go to `cluster`, and returns:
  // wait 1 s, one pass, repeat (the pause counts from the end of a pass).
  void FillPointTimmer(const std::string& dir, Cluster cluster);
  // One pass: the readable files of dir, newest first, until one is not
  // fully sent.
  void RefillOnce(const std::string& dir, Cluster cluster, std::stop_token stop = {});
  // The readable files of dir (old enough or named in the future, not being
  // written), oldest first; deletes files older than the retention time on
  // the way.
  std::vector<int64_t> getFileNameArr(int64_t now, const std::string& dir);
  // Re-sends one file to `cluster` and deletes it; true when everything in it
  // was sent (or set aside as refused).
  bool ReadThroughBuff(const std::string& path, Cluster cluster, std::stop_token stop = {});
  // Up to three attempts.
  bool sendData(const Batch& batch, Cluster cluster, std::stop_token stop = {});
  // True when dir's newest readable file differs from the one its latest
  // refill pass started with.
  bool checkLatestFileChange(const std::string& dir);

  int64_t storeTimeStamp() const { return store_time_stamp_.load(); }
  // The newest readable file the latest refill pass of dir started with.
  int64_t LatestFileName(const std::string& dir);

  // Refill batches are capped at this many values.
  static constexpr size_t kRefillBatch = 1000;
  // Pauses after a refilled batch and after a finished file are drawn below this.
  static constexpr int64_t kPauseBound = 33;
  // Longer spool lines are skipped unread.
  static constexpr size_t kMaxLine = size_t{1} << 20;
  // Permanent refusals in a row that set a single refill value aside.
  static constexpr int kQuarantineAfter = 3;
  // The quarantine directory inside a spool directory.
  static constexpr const char* kRejectedDir = "rejected";

 private:
  enum class Outcome { kSent, kRefused, kKept };
  struct SpoolEntry {
    int64_t number;
    std::string name;
  };
  // The spool files of dir in name order; every other entry (but rejected/)
  // is reported once, as seen by `where`, and skipped. Nothing when dir cannot
  // be read.
  std::optional<std::vector<SpoolEntry>> listSpool(const std::string& dir, const char* where);
  // True the first time key is seen (bounded memory).
  bool firstReport(const std::string& key);
  void removeExpired(const std::string& dir, const std::string& name, int64_t age, int64_t size,
                     bool delivered);
  // Files delivered whole that could not be deleted, by directory and name.
  void markDelivered(const std::string& dir, const std::string& name, int64_t size);
  bool hasDelivered(const std::string& dir, const std::string& name);
  // True when the file was delivered at this size; forgets it when the size
  // differs.
  bool isDelivered(const std::string& dir, const std::string& name, int64_t size);
  void forgetDeliveredExcept(const std::string& dir, const std::vector<SpoolEntry>& present);
  // Delivers one refill batch, splitting it when refused for good; false when
  // the file has to stay (not delivered, or a refused value could not be set
  // aside).
  bool handOver(Request& batch, Cluster cluster, const std::string& dir, const std::string& name,
                bool pauseAfter, std::stop_token stop);
  template <typename Vs>
  void storeLocked(const std::string& dir, const Vs& batch);
  template <typename Vs>
  void storeThroughBuff(const std::string& path, const Vs& batch);
  bool removeSentFile(const std::string& path, int64_t consumed);
  // Up to three attempts, fewer once `refusals` permanent refusals in a row
  // came back.
  AttemptsResult attempts(Request& req, Cluster cluster, std::stop_token stop, int refusals);
  // kRefused sets *refusal to the collector's answer.
  Outcome deliver(Request& req, Cluster cluster, const std::string& dir, bool pauseAfter,
                  Status* refusal, std::stop_token stop);
  bool quarantine(const std::string& dir, const std::string& name, const Request& req,
                  const Status& why);
  std::atomic<int64_t>& latestOf(const std::string& dir);

  const Env* const env_;
  rpc::Upstream& upstream_;
  const SpoolSettingsFn settings_;
  std::mutex write_mu_;                       // one writer at a time
  std::atomic<int64_t> store_time_stamp_{0};  // written under write_mu_
  std::mutex latest_mu_;                      // guards the map, not the values
  std::map<std::string, std::unique_ptr<std::atomic<int64_t>>> latest_;  // per directory
  FileStateMap file_state_;
  static constexpr size_t kReportedMax = 4096;
  std::mutex reported_mu_;
  std::set<std::string> reported_;  // entries and failures already reported
  std::mutex delivered_mu_;
  std::map<std::pair<std::string, std::string>, int64_t> delivered_;  // size by (dir, name)
  std::stop_source stop_;  // ends the refill passes at destruction
  std::mutex jobs_mu_;
  timer::TimerPool* timers_;
  std::vector<timer::TimerPool::JobId> jobs_;  // guarded by jobs_mu_
};

}  // namespace agent::pipeline
