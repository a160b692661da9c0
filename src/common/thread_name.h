// Names the calling thread, so "/debug/pprof/threads", top -H and gdb show
// what each thread of the agent is for.
#pragma once

#include <string_view>

namespace agent {

// The kernel keeps 15 bytes of a name; longer names are cut.
void SetThreadName(std::string_view name);

// A thread takes the name of the thread that starts it. Threads a library
// starts on its own are named by naming the calling thread while it starts
// them; the caller's name comes back at the end of the scope.
class ScopedThreadName {
 public:
  explicit ScopedThreadName(std::string_view name);
  ~ScopedThreadName();
  ScopedThreadName(const ScopedThreadName&) = delete;
  ScopedThreadName& operator=(const ScopedThreadName&) = delete;

 private:
  char previous_[16] = {};
};

}  // namespace agent
