// FileStateMap: the writing marks of spool files, an in-memory map from a bare
// file name to its FileStateLock whose entries expire a while after they were
// last set. The refill loops consult it so they never read a file that a batch
// is being appended to. Times come from the clock of the Env it is handed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/env.h"

namespace agent::pipeline {

struct FileStateLock {
  std::mutex mu;
  bool IsWriting = false;  // FileOperate: true while a batch is being appended
  std::string FileName;
};

class FileStateMap {
 public:
  // Entries expire `ttl_s` seconds after they were last set, on the wall clock
  // of `env` (kept by reference: it must outlive the map); expired entries
  // are purged every `purge_s` seconds (on the next use after that).
  explicit FileStateMap(const Env& env, int64_t ttl_s = 3600, int64_t purge_s = 36000);

  // ModifyFileState: sets the mark of name, making the entry when missing, and
  // restarts its expiry.
  void Modify(const std::string& name, bool writing);
  // GetFileState: the mark of name; false when missing or expired.
  bool Get(const std::string& name);
  // Runs fn unless name is marked as being written, with the marks locked so
  // no writer can set the mark while fn runs. Returns whether fn ran.
  bool UnlessWriting(const std::string& name, const std::function<void()>& fn);
  // Live and expired entries not purged yet.
  size_t SizeForTest();

 private:
  struct Entry {
    std::shared_ptr<FileStateLock> state;
    int64_t expires = 0;
  };
  void purgeIfDue(int64_t now);
  bool writingLocked(const std::string& name, int64_t now);

  const Env* const env_;
  const int64_t ttl_s_;
  const int64_t purge_s_;
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
  int64_t next_purge_ = 0;
};

}  // namespace agent::pipeline
