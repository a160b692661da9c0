// The disk spool: batches that could not be delivered are appended to files
// named by their creation second in a spool directory, one JSON MetricValue per
// line; a refill loop per directory re-sends files once they are closed for
// writing (older than resend.splittime), in batches of up to 1000 values, and
// deletes them when everything in them was sent. Files older than
// resend.retentiontime are deleted unsent. A path containing "gray" is re-sent
// to the gray servers.
//
// Spool is an ordinary class (tests make their own, with fake senders); the
// process-wide one is created at start-up (pipeline.h). Settings are read from
// the live configuration on every use; times come from the clock seam.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/status.h"
#include "pipeline/file_state.h"
#include "pipeline/senders.h"

namespace agent::pipeline {

// True when the path can be examined.
bool PathExists(const std::string& path);
// Creates path as an empty file (truncating an existing one) and closes it.
Status CreateFile(const std::string& path);

class Spool {
 public:
  explicit Spool(Senders senders);
  ~Spool();  // stops and joins the refill loops it started
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // ---- writing ----
  // startToStore: appends batch to the current file of dir (creating dir when
  // missing). Writers are serialised.
  void StartToStore(const std::string& dir, const Batch& batch);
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
  // being written meanwhile. A value that cannot be encoded is skipped.
  void StoreThroughBuff(const std::string& path, const Batch& batch);
  // Writing marks, keyed by bare file name.
  void ModifyFileState(const std::string& name, bool writing);
  bool GetFileState(const std::string& name);

  // ---- refilling ----
  // Starts the refill loop of dir: wait 1 s, one pass, repeat.
  void FillPointTimmer(const std::string& dir);
  // One pass: the readable files of dir, newest first, until one is not
  // fully sent.
  void RefillOnce(const std::string& dir, std::stop_token stop = {});
  // The readable files of dir (old enough, not being written), oldest first;
  // deletes files older than the retention time on the way.
  std::vector<int64_t> getFileNameArr(int64_t now, const std::string& dir);
  // Re-sends one file and deletes it; true when everything in it was sent.
  bool ReadThroughBuff(const std::string& path, std::stop_token stop = {});
  // Up to three attempts; direction "gray" goes to the gray servers.
  bool sendData(const Batch& batch, const std::string& direction, std::stop_token stop = {});
  // Retries batch with pauses below `bound` seconds until it is sent (true) or
  // a newer readable file shows up in the normal spool directory (false).
  bool persistentSend(const Batch& batch, const std::string& direction, int64_t bound,
                      std::stop_token stop = {});
  // True when the normal directory's newest readable file differs from
  // LatestFileName.
  bool checkLatestFileChange();

  int64_t storeTimeStamp() const { return store_time_stamp_.load(); }
  int64_t LatestFileName() const { return latest_file_name_.load(); }

  // Refill batches are capped at this many values.
  static constexpr size_t kRefillBatch = 1000;
  // Pauses after a refilled batch and after a finished file are drawn below this.
  static constexpr int64_t kPauseBound = 33;

 private:
  void storeLocked(const std::string& dir, const Batch& batch);
  bool removeSentFile(const std::string& path, int64_t consumed);

  Senders senders_;
  std::mutex write_mu_;                       // one writer at a time
  std::atomic<int64_t> store_time_stamp_{0};  // written under write_mu_
  std::atomic<int64_t> latest_file_name_{0};
  FileStateMap file_state_;
  std::mutex loops_mu_;
  std::vector<std::jthread> loops_;
};

}  // namespace agent::pipeline
