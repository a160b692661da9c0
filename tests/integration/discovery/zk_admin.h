// Direct use of the ZooKeeper client, for tests to set up registrations and to
// disturb sessions independently of the code under test.
#pragma once

#include <gtest/gtest.h>
#include <zookeeper/zookeeper.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "discovery/name_container.h"
#include "discovery/zk_conn.h"
#include "name_node.pb.h"
#include "support/test_util.h"

namespace agent::discovery {

// The registered "ip:port" addresses of a short name, as a set.
inline std::set<std::string> Ips(NameContainer& c, const std::string& shortName) {
  std::set<std::string> out;
  auto all = c.GetNameBatch(shortName);
  if (all.ok())
    for (const auto& n : *all) out.insert(n.ip() + ":" + std::to_string(n.port()));
  return out;
}

inline std::string Registration(const std::string& ip, uint32_t port) {
  NameNodeContent c;
  c.set_ip(ip);
  c.set_port(port);
  return c.SerializeAsString();
}

class ZkAdmin {
 public:
  explicit ZkAdmin(const std::string& connStr) : zh_(open(connStr, nullptr)) {}
  ~ZkAdmin() { zookeeper_close(zh_); }
  ZkAdmin(const ZkAdmin&) = delete;
  ZkAdmin& operator=(const ZkAdmin&) = delete;

  // Creates path (and missing parents, all persistent) or overwrites its data.
  void Put(const std::string& path, const std::string& data) {
    for (size_t p = path.find('/', 1); p != std::string::npos; p = path.find('/', p + 1)) {
      std::string parent = path.substr(0, p);
      int rc = retry([&] {
        return zoo_create(zh_, parent.c_str(), "", 0, &ZOO_OPEN_ACL_UNSAFE, ZOO_PERSISTENT, nullptr,
                          0);
      });
      ASSERT_TRUE(rc == ZOK || rc == ZNODEEXISTS) << parent << ": " << zerror(rc);
    }
    int rc = retry([&] {
      return zoo_create(zh_, path.c_str(), data.data(), static_cast<int>(data.size()),
                        &ZOO_OPEN_ACL_UNSAFE, ZOO_PERSISTENT, nullptr, 0);
    });
    if (rc == ZNODEEXISTS)
      rc = retry([&] {
        return zoo_set(zh_, path.c_str(), data.data(), static_cast<int>(data.size()), -1);
      });
    ASSERT_EQ(rc, ZOK) << path << ": " << zerror(rc);
  }

  // Removes path with everything below it; an absent path is fine.
  void Remove(const std::string& path) {
    String_vector v{};
    int rc = retry([&] { return zoo_get_children(zh_, path.c_str(), 0, &v); });
    if (rc == ZNONODE) return;
    ASSERT_EQ(rc, ZOK) << path << ": " << zerror(rc);
    for (int i = 0; i < v.count; i++) Remove(path + "/" + v.data[i]);
    deallocate_String_vector(&v);
    rc = retry([&] { return zoo_delete(zh_, path.c_str(), -1); });
    ASSERT_TRUE(rc == ZOK || rc == ZNONODE) << path << ": " << zerror(rc);
  }

  // Ends another client's session the way the server does on expiry: a second
  // handle joins the session and closes it.
  static void ExpireSession(const std::string& connStr, const ZkConn::ClientId& id) {
    clientid_t cid{};
    cid.client_id = id.id;
    std::memcpy(cid.passwd, id.passwd.data(), std::min(id.passwd.size(), sizeof cid.passwd));
    // The agent closes a session whose connection the server moved to us, and
    // that close may win the race: then our handle finds it expired, which
    // ends the session just the same.
    zhandle_t* zh = open(connStr, &cid, ZOO_EXPIRED_SESSION_STATE);
    zookeeper_close(zh);
  }

 private:
  static void noWatch(zhandle_t*, int, int, const char*, void*) {}

  // Waits until the handle is connected (or in `alsoDone`, when given).
  static zhandle_t* open(const std::string& connStr, const clientid_t* id, int alsoDone = 0) {
    zoo_set_debug_level(ZOO_LOG_LEVEL_ERROR);
    zhandle_t* zh = zookeeper_init(connStr.c_str(), noWatch, 10000, id, nullptr, 0);
    EXPECT_NE(zh, nullptr);
    EXPECT_TRUE(agent::testing::WaitFor(
        [&] {
          int st = zoo_state(zh);
          return st == ZOO_CONNECTED_STATE || (alsoDone != 0 && st == alsoDone);
        },
        std::chrono::seconds(30)));
    return zh;
  }

  // Rides out a reconnect (e.g. right after a server restart).
  template <typename F>
  int retry(F op) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int rc;
    while (((rc = op()) == ZCONNECTIONLOSS || rc == ZOPERATIONTIMEOUT) &&
           std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return rc;
  }

  zhandle_t* zh_;
};

}  // namespace agent::discovery
