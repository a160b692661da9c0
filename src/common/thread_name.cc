/*
 * Names the calling thread through pthreads, keeping at most 15 bytes plus the terminator;
 * ScopedThreadName saves the current name in a 16-byte buffer and restores it on destruction.
 */
#include "common/thread_name.h"

#include <pthread.h>

#include <string>

namespace agent {

void SetThreadName(std::string_view name) {
  std::string n(name.substr(0, 15));
  pthread_setname_np(pthread_self(), n.c_str());
}

ScopedThreadName::ScopedThreadName(std::string_view name) {
  pthread_getname_np(pthread_self(), previous_, sizeof previous_);
  SetThreadName(name);
}

ScopedThreadName::~ScopedThreadName() { pthread_setname_np(pthread_self(), previous_); }

}  // namespace agent
