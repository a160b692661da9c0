#include "discovery/name_container.h"

#include <pthread.h>

#include <algorithm>

#include "common/rand.h"
#include "common/service_notify.h"
#include "common/watched_loop.h"
#include "log/log.h"

namespace agent::discovery {

namespace logger = agent::logger;

Result<NameNodeContent> ParseNameNode(std::string_view data) {
  NameNodeContent c;
  // The partial parse keeps the library from logging on its own about
  // missing fields; the check follows.
  if (!c.ParsePartialFromArray(data.data(), static_cast<int>(data.size())))
    return Status::Error("cannot decode name node content");
  if (!c.IsInitialized())
    return Status::Error("missing required fields: " + c.InitializationErrorString());
  return c;
}

Result<std::shared_ptr<ZkConn>> Reconnect(ZkConnPool& pool, const ConnStrSource& connStr,
                                          std::stop_token stop) {
  SleepController refused(pool.env());
  while (true) {
    auto conn = pool.GetZkInstance(connStr(), stop);
    if (conn.ok() || IsStopped(conn.status())) return conn;
    // The pool has already paused before a failed connection attempt; a
    // string it refused without one needs a pause here.
    if (!IsErrConnect(conn.status()) && !refused.Pause(stop))
      return Status::Error("stopped", kErrStopped);
    // Each attempt ends (the pool paces them): waiting for ZooKeeper to come
    // back is no hang.
    service::StillTurning();
  }
}

Result<std::shared_ptr<ZkConn>> Reconnect(ZkConnPool& pool, const std::string& connStr,
                                          std::stop_token stop) {
  return Reconnect(
      pool, [connStr] { return connStr; }, stop);
}

void NameContainer::SetConnStrSource(ConnStrSource source) {
  std::lock_guard g(sourceMu_);
  source_ = std::move(source);
}

std::string NameContainer::connStr(const std::string& given) {
  std::lock_guard g(sourceMu_);
  return source_ ? source_() : given;
}

ConnStrSource NameContainer::source(const std::string& given) {
  return [this, given] { return connStr(given); };
}

NameContainer::NameContainer(ZkConnPool& pool, service::Liveness& live)
    : pool_(pool), live_(live) {}

NameContainer::~NameContainer() {
  std::vector<Task> tasks;
  {
    std::lock_guard g(tasksMu_);
    stopping_ = true;
    tasks.swap(tasks_);
  }
  // jthread's destructor asks the task to stop and joins it.
  tasks.clear();
}

Result<Instance> NameContainer::GetName(const std::string& shortName) {
  std::shared_lock l(mu_);
  auto it = MapNameValues.find(shortName);
  if (it == MapNameValues.end()) return Status::Error("shortname to zk node empty");
  const auto& names = it->second;
  if (names.empty()) return Status::Error("shortname length to zk node empty");
  const std::string& full = names[RandN(static_cast<int64_t>(names.size()))];
  if (full.empty()) {
    logger::ERRORF("[name_container]no full name for short name {}", shortName);
    return Status::Error("no full name");
  }
  auto nnc = MapNNC.find(full);
  if (nnc == MapNNC.end()) {
    logger::ERRORF("[name_container]no name node content for full name {}", full);
    return Status::Error("no name node");
  }
  return Instance{nnc->second.ip(), nnc->second.port()};
}

Result<std::vector<NameNodeContent>> NameContainer::GetNameBatch(const std::string& shortName) {
  std::shared_lock l(mu_);
  auto it = MapNameValues.find(shortName);
  if (it == MapNameValues.end()) return Status::Error("shortname to zk node empty");
  if (it->second.empty()) return Status::Error("shortname length to zk node empty");
  std::vector<NameNodeContent> out;
  out.reserve(it->second.size());
  for (const auto& full : it->second) {
    auto nnc = MapNNC.find(full);
    out.push_back(nnc == MapNNC.end() ? NameNodeContent() : nnc->second);
  }
  return out;
}

void NameContainer::SetNameBatch(const std::string& shortName,
                                 const std::vector<std::string>& fullNames,
                                 const std::vector<NameNodeContent>& contents) {
  std::unique_lock l(mu_);
  auto& list = MapNameValues[shortName];
  list.clear();
  // Pairs only: a path without its record is never listed.
  size_t n = std::min(fullNames.size(), contents.size());
  for (size_t i = 0; i < n; i++) {
    MapNNC[fullNames[i]] = contents[i];
    list.push_back(fullNames[i]);
  }
}

void NameContainer::SetName(const std::string& shortName, const std::string& fullName,
                            const NameNodeContent& content) {
  std::unique_lock l(mu_);
  MapNNC[fullName] = content;
  MapNameValues[shortName].push_back(fullName);
}

void NameContainer::ClearNameValues(const std::string& shortName) {
  std::unique_lock l(mu_);
  MapNameValues[shortName].clear();
}

std::string NameContainer::DebugString() {
  std::shared_lock l(mu_);
  std::string out = "MapNNC:{";
  bool first = true;
  for (const auto& [full, c] : MapNNC) {
    fmt::format_to(std::back_inserter(out), "{}{}:{{{}}}", first ? "" : " ", full,
                   c.ShortDebugString());
    first = false;
  }
  out += "} MapNameValues:{";
  first = true;
  for (const auto& [name, list] : MapNameValues) {
    fmt::format_to(std::back_inserter(out), "{}{}:[{}]", first ? "" : " ", name,
                   fmt::join(list, " "));
    first = false;
  }
  out += "}";
  return out;
}

size_t NameContainer::WatchTasks() {
  std::lock_guard g(tasksMu_);
  return std::count_if(tasks_.begin(), tasks_.end(), [](const Task& t) { return !*t.done; });
}

Result<NameContainer::Armed> NameContainer::fetchWatched(const std::string& given,
                                                         const std::string& shortName,
                                                         const std::string& path,
                                                         std::stop_token stop) {
  auto conn = pool_.GetZkInstance(connStr(given), stop);
  if (!conn.ok()) {
    logger::ERRORF("get zk instance fail:{}", conn.status());
    if (!IsErrConnect(conn.status())) return conn.status();
    conn = Reconnect(pool_, source(given), stop);
    if (!conn.ok()) return conn.status();
  }
  auto children = (*conn)->GetChildrenWatcher(path);
  if (!children.ok()) {
    logger::ERRORF("get children {} instance fail:{}", path, children.status());
    if (!IsConnectionClosed(children.status())) return children.status();
    conn = Reconnect(pool_, source(given), stop);
    if (!conn.ok()) return conn.status();
    children = (*conn)->GetChildrenWatcher(path);
    if (!children.ok()) return children.status();
  }
  std::vector<std::string> fullNames;
  std::vector<NameNodeContent> contents;
  for (const auto& child : children->children) {
    service::StillTurning();  // each read ends by the session's time-out
    std::string full = path + "/" + child;
    auto data = (*conn)->GetNode(full);
    if (!data.ok()) {
      logger::ERRORF("get child data fail:{}", data.status());
      continue;
    }
    auto nnc = ParseNameNode(*data);
    if (!nnc.ok()) {
      logger::ERRORF("parse name node[{}]'s content fail:{}", full, nnc.status());
      continue;
    }
    fullNames.push_back(std::move(full));
    contents.push_back(std::move(*nnc));
  }
  SetNameBatch(shortName, fullNames, contents);
  return Armed{children->watch, *conn};
}

Status NameContainer::FetchZkName(const std::string& connStr, const std::string& shortName,
                                  const std::string& path, std::stop_token stop) {
  auto watch = fetchWatched(connStr, shortName, path, stop);
  if (!watch.ok()) return watch.status();
  startWatchTask(connStr, shortName, path, *watch);
  return Status::OK();
}

void NameContainer::startWatchTask(const std::string& connStr, const std::string& shortName,
                                   const std::string& path, Armed watch) {
  std::lock_guard g(tasksMu_);
  if (stopping_) return;
  std::erase_if(tasks_, [](const Task& t) { return t.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(
      Task{done, std::jthread([this, connStr, shortName, path, watch, done](std::stop_token st) {
             pthread_setname_np(pthread_self(), "zk-watch");
             watchLoop(connStr, shortName, path, watch, st);
             *done = true;
           })});
}

// One task per short name follows the chain of one-shot watches: each event
// re-reads the list and arms the next watch. An error ends the chain; the
// periodic poll still refreshes the list. While it waits, the task checks that
// its session can still come back and that the connect string is still the
// current one; if not, it closes the session (which stops the client's own
// retries) and starts over on the current string. It checks once a second
// while the session is down, and every few seconds while it is up: an idle
// agent is not woken each second for it, and a session lost between two looks
// is still seen before it can be given up.
//
// Waiting for an event is idle time for the watchdog; the look and the work
// after an event are turns, each step of which ends on its own (a ZooKeeper
// call by the session's time-out, a connection attempt by the pool's pacing).
namespace {
// Longer than a session's time-out would let a lost session be given up late.
constexpr std::chrono::milliseconds kLookWhileUp =
    std::min<std::chrono::milliseconds>(std::chrono::seconds(5), ZkConn::kSessionTimeout);
// A turn silent for this long is stuck.
constexpr std::chrono::minutes kHungAfter{5};
}  // namespace

void NameContainer::watchLoop(std::string given, std::string shortName, std::string path,
                              Armed armed, std::stop_token stop) {
  const service::WatchedLoop watched(live_, "zk watch " + shortName, kHungAfter);
  const std::string& loop = watched.name();
  while (true) {
    std::optional<Event> ev;
    while (!ev) {
      ev = armed.watch->WaitFor(armed.conn->HasSession()
                                    ? kLookWhileUp
                                    : std::chrono::milliseconds(std::chrono::seconds(1)),
                                stop);
      service::Turn look(live_, loop);
      if (stop.stop_requested()) return;
      if (!ev && (armed.conn->Dead() || armed.conn->cstr() != connStr(given))) {
        armed.conn->Close();  // delivers kNotWatching to this watch
        ev = armed.watch->WaitFor(std::chrono::seconds(1), stop);
        if (!ev) ev = Event{EventType::kNotWatching, SessionState::kDisconnected, path};
      }
    }
    service::Turn work(live_, loop);
    logger::INFO("cat watcher", *ev);
    if (ev->type == EventType::kNotWatching && ev->state == SessionState::kDisconnected)
      (void)Reconnect(pool_, source(given), stop);
    if (stop.stop_requested()) return;
    auto next = fetchWatched(given, shortName, path, stop);
    if (!next.ok()) return;
    armed = *next;
  }
}

Status NameContainer::FetchZkListName(const std::string& given, const std::string& shortName,
                                      const std::string& path, std::stop_token stop) {
  const std::string connStr = this->connStr(given);
  auto conn = pool_.GetZkInstance(connStr, stop);
  if (!conn.ok()) {
    logger::ERROR("[name_container][FetchZkName] get zk instance error, connStr=" + connStr);
    return conn.status();
  }
  auto children = (*conn)->ListChildren(path);
  if (!children.ok()) {
    logger::ERRORF("[name_container][FetchZkName] get children {} instance error={}", path,
                   children.status());
    return children.status();
  }
  std::vector<std::string> fullNames;
  std::vector<NameNodeContent> contents;
  for (const auto& child : *children) {
    std::string full = path + "/" + child;
    auto data = (*conn)->GetNode(full);
    if (!data.ok()) {
      logger::ERRORF("[name_container][FetchZkName] get child data error, fullNode={}, err={}",
                     full, data.status());
      continue;
    }
    auto nnc = ParseNameNode(*data);
    if (!nnc.ok()) {
      logger::ERRORF(
          "[name_container][FetchZkName] parse name node content error, fullNode={}, err={}", full,
          nnc.status());
      continue;
    }
    fullNames.push_back(std::move(full));
    contents.push_back(std::move(*nnc));
  }
  SetNameBatch(shortName, fullNames, contents);
  return Status::OK();
}

NameContainer& GNameContainer() {
  static auto* c = new NameContainer(GZkConnPool(), service::ProcessLiveness());
  return *c;
}

void InitNameService(NameContainer& c, const std::string& connStr, const NameTable& table,
                     std::stop_token stop) {
  for (const auto& [shortName, path] : table) {
    Status st = c.FetchZkName(connStr, shortName, path, stop);
    if (!st.ok()) logger::ERROR("[update_names]fetch node name error:", st);
  }
  logger::DEBUG("[update_names]name container info:", c.DebugString());
}

void InitListNameService(NameContainer& c, const std::string& connStr, const NameTable& table,
                         std::stop_token stop) {
  for (const auto& [shortName, path] : table) {
    Status st = c.FetchZkListName(connStr, shortName, path, stop);
    if (!st.ok())
      logger::ERRORF(
          "[nameservice][updateNames]fetch node name error: {}, zk server: {}, short name: {}", st,
          connStr, shortName);
  }
  logger::DEBUG("[nameservice][updateNames] name container info:", c.DebugString());
}

std::optional<Instance> GetInstance(NameContainer& c, const std::string& shortName) {
  auto r = c.GetName(shortName);
  if (!r.ok()) {
    logger::ERROR(r.status().message());
    return std::nullopt;
  }
  return *r;
}

std::optional<Instance> GetInstance(const std::string& shortName) {
  return GetInstance(GNameContainer(), shortName);
}

Result<std::vector<NameNodeContent>> GetAllInstance(const std::string& shortName) {
  return GNameContainer().GetNameBatch(shortName);
}

}  // namespace agent::discovery
