// The command line: arguments are the input's NUL-separated parts; the
// default path is computed from the first two as argv0 and cwd.
#include "daemon/commandline.h"
#include "fuzz_support.h"

using namespace agent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Quiet();
  auto parts = fuzz::Parts(fuzz::Text(data, size));
  (void)ParseCommandLine(parts, "/opt/agent/etc/cfg.json");
  if (parts.size() >= 2) (void)DefaultConfigPath(parts[0], parts[1]);
  return 0;
}
