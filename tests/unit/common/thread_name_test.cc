// Threads started inside a ScopedThreadName carry its name; the caller gets
// its own name back.
#include "common/thread_name.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <thread>

namespace agent {
namespace {

std::string ownName() {
  char buf[16] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

TEST(ScopedThreadName, ThreadsStartedInsideTakeTheNameAndTheCallerKeepsItsOwn) {
  std::string inner;
  std::thread caller([&] {
    SetThreadName("the-caller");
    {
      ScopedThreadName scoped("library-thread-name-cut");
      std::thread([&] { inner = ownName(); }).join();
    }
    EXPECT_EQ(ownName(), "the-caller");
  });
  caller.join();
  EXPECT_EQ(inner, "library-thread-");  // the kernel keeps 15 bytes
}

}  // namespace
}  // namespace agent
