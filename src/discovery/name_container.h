// The name service: short service names mapped to the servers registered in
// ZooKeeper.
//
// A service registers each running server as one child node under its path;
// the child's data is a NameNodeContent record (IP and port). NameContainer
// keeps, per short name, the full paths of the currently registered children
// (in the order ZooKeeper listed them) and the decoded record of every path it
// has seen. FetchZkName reads a list and keeps it fresh through a chain of
// one-shot child watches run by a background task; FetchZkListName reads it
// once. Lookups pick one registered server at random or return all of them.
//
// GNameContainer() is the process-wide container; the free functions work on
// it. Tests build their own container over their own session pool; destroying
// a container stops its watch tasks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/service_notify.h"
#include "common/status.h"
#include "discovery/zk_conn.h"
#include "name_node.pb.h"

namespace agent::discovery {

// Short name -> ZooKeeper path of the service.
using NameTable = std::map<std::string, std::string>;

struct Instance {
  std::string ip;
  int64_t port = 0;
};

// Decodes the data of a registration node; fails when it does not decode or
// lacks the IP or the port.
Result<NameNodeContent> ParseNameNode(std::string_view data);

// Where the connect string comes from: read again before every attempt, so a
// corrected one is used at once.
using ConnStrSource = std::function<std::string()>;

// Waits for a session for as long as it takes (until stop is requested). The
// pool paces the attempts; a connect string it refuses outright is asked for
// again after pauses of its own (on the pool's clock). Every attempt reads the
// connect string from `conn`, so a corrected one is used at once.
Result<std::shared_ptr<ZkConn>> Reconnect(ZkConnPool& pool, const ConnStrSource& conn,
                                          std::stop_token stop = {});
Result<std::shared_ptr<ZkConn>> Reconnect(ZkConnPool& pool, const std::string& connStr,
                                          std::stop_token stop = {});

class NameContainer {
 public:
  // Each watch task reports its turns to live, so that a task stuck in its
  // work stops the watchdog pings.
  explicit NameContainer(ZkConnPool& pool = GZkConnPool(),
                         service::Liveness& live = service::ProcessLiveness());
  // Stops the watch tasks and waits for them.
  ~NameContainer();
  NameContainer(const NameContainer&) = delete;
  NameContainer& operator=(const NameContainer&) = delete;

  // The container's readers/writer lock, for callers that read the maps.
  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }
  void RLock() { mu_.lock_shared(); }
  void RUnlock() { mu_.unlock_shared(); }
  // A lockable whose lock()/unlock() take and release the read lock.
  struct ReadLocker {
    NameContainer* c;
    void lock() { c->RLock(); }
    void unlock() { c->RUnlock(); }
  };
  ReadLocker RLocker() { return ReadLocker{this}; }

  // Guarded by the lock above. MapNNC entries are never removed: only the
  // lists of MapNameValues say which servers are current.
  std::map<std::string, NameNodeContent> MapNNC;                  // full path -> record
  std::map<std::string, std::vector<std::string>> MapNameValues;  // short name -> full paths

  // One registered server of the short name, chosen at random.
  Result<Instance> GetName(const std::string& shortName);
  // A copy of every registered record, in list order.
  Result<std::vector<NameNodeContent>> GetNameBatch(const std::string& shortName);
  // Replaces the short name's list (an empty one included).
  void SetNameBatch(const std::string& shortName, const std::vector<std::string>& fullNames,
                    const std::vector<NameNodeContent>& contents);
  void SetName(const std::string& shortName, const std::string& fullName,
               const NameNodeContent& content);
  void ClearNameValues(const std::string& shortName);

  // Reads the children of path into the short name's list and starts a watch
  // task that re-reads it whenever the children change (and re-establishes the
  // session first when it was lost). An error leaves the list unchanged and
  // starts no task. stop ends the wait for a session of this call.
  Status FetchZkName(const std::string& connStr, const std::string& shortName,
                     const std::string& path, std::stop_token stop = {});
  // Reads the list once, without a watch and without reconnecting.
  Status FetchZkListName(const std::string& connStr, const std::string& shortName,
                         const std::string& path, std::stop_token stop = {});

  // Makes every fetch and reconnect read the connect string from source
  // instead of the one it was given (the live configuration, which the
  // operator may correct). Call before the first fetch.
  void SetConnStrSource(ConnStrSource source);

  // The contents in one line, for the log.
  std::string DebugString();
  // Number of running watch tasks.
  size_t WatchTasks();

 private:
  struct Armed {
    std::shared_ptr<WatchQueue> watch;
    std::shared_ptr<ZkConn> conn;
  };
  // FetchZkName without starting a task; returns the armed watch.
  Result<Armed> fetchWatched(const std::string& connStr, const std::string& shortName,
                             const std::string& path, std::stop_token stop);
  void watchLoop(std::string connStr, std::string shortName, std::string path, Armed armed,
                 std::stop_token stop);
  void startWatchTask(const std::string& connStr, const std::string& shortName,
                      const std::string& path, Armed armed);
  // The connect string to use now: the source's when one is set.
  std::string connStr(const std::string& given);
  ConnStrSource source(const std::string& given);

  ZkConnPool& pool_;
  service::Liveness& live_;
  std::shared_mutex mu_;
  std::mutex sourceMu_;
  ConnStrSource source_;

  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex tasksMu_;
  bool stopping_ = false;
  std::vector<Task> tasks_;
};

// The process-wide container (never destroyed) and the operations on it.
NameContainer& GNameContainer();

// Fetches every entry with a watch (FetchZkName); errors are logged.
void InitNameService(NameContainer& c, const std::string& connStr, const NameTable& table,
                     std::stop_token stop = {});
// Fetches every entry once (FetchZkListName); errors are logged.
void InitListNameService(NameContainer& c, const std::string& connStr, const NameTable& table,
                         std::stop_token stop = {});

// One registered server for the short name; nullopt (after logging why) when
// there is none.
std::optional<Instance> GetInstance(const std::string& shortName);
std::optional<Instance> GetInstance(NameContainer& c, const std::string& shortName);
// Every registered record for the short name.
Result<std::vector<NameNodeContent>> GetAllInstance(const std::string& shortName);

}  // namespace agent::discovery
