/*
 * Keeps a writing mark per spool file name under one map mutex, each entry with an expiry time
 * taken from the Env's wall clock. Modify sets or refreshes a mark, Get reads it, and
 * UnlessWriting runs a callback while still holding the map mutex, so Modify cannot change any
 * mark until it returns. Expired entries count as absent and are erased in bulk by purgeIfDue, at
 * most once per purge period.
 */
#include "pipeline/file_state.h"

namespace agent::pipeline {

FileStateMap::FileStateMap(const Env& env, int64_t ttl_s, int64_t purge_s)
    : env_(&env), ttl_s_(ttl_s), purge_s_(purge_s) {}

void FileStateMap::purgeIfDue(int64_t now) {
  // The first use only schedules the purge: with purge_s 36000 and a first use at 1000, nothing is
  // erased before 37000.
  if (next_purge_ == 0) next_purge_ = now + purge_s_;
  if (now < next_purge_) return;
  for (auto it = entries_.begin(); it != entries_.end();) {
    it = it->second.expires <= now ? entries_.erase(it) : std::next(it);
  }
  next_purge_ = now + purge_s_;
}

// With ttl 3600, Modify at 100 sets expires to 3700; Get at 3700 already returns false.
void FileStateMap::Modify(const std::string& name, bool writing) {
  int64_t now = env_->NowUnix();
  std::lock_guard g(mu_);
  purgeIfDue(now);
  auto it = entries_.find(name);
  // An expired entry is not reused; it is replaced below by a new state object.
  if (it != entries_.end() && it->second.expires > now) {
    // Lock order is the map mutex first, then the entry's own mutex.
    std::lock_guard eg(it->second.state->mu);
    it->second.state->IsWriting = writing;
    it->second.expires = now + ttl_s_;
    return;
  }
  auto st = std::make_shared<FileStateLock>();
  st->IsWriting = writing;
  st->FileName = name;
  entries_[name] = Entry{std::move(st), now + ttl_s_};
}

bool FileStateMap::writingLocked(const std::string& name, int64_t now) {
  auto it = entries_.find(name);
  if (it == entries_.end() || it->second.expires <= now) return false;
  std::lock_guard eg(it->second.state->mu);
  return it->second.state->IsWriting;
}

bool FileStateMap::Get(const std::string& name) {
  int64_t now = env_->NowUnix();
  std::lock_guard g(mu_);
  purgeIfDue(now);
  return writingLocked(name, now);
}

// Unlike Modify and Get, this path never runs the purge.
bool FileStateMap::UnlessWriting(const std::string& name, const std::function<void()>& fn) {
  int64_t now = env_->NowUnix();
  std::lock_guard g(mu_);
  if (writingLocked(name, now)) return false;
  fn();
  return true;
}

size_t FileStateMap::SizeForTest() {
  std::lock_guard g(mu_);
  return entries_.size();
}

}  // namespace agent::pipeline
