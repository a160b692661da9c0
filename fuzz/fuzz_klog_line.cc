// One line of the system log as the kernel-log watcher reads it.
#include "fuzz_support.h"
#include "klog/analysis.h"

using namespace agent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Quiet();
  (void)klog::analysisKlogString(Env::Default(), fuzz::Text(data, size));
  // The time words alone, split where the line would put them.
  auto parts = fuzz::Parts(fuzz::Text(data, size));
  if (parts.size() == 3) (void)klog::formatTime(Env::Default(), parts[0], parts[1], parts[2]);
  return 0;
}
