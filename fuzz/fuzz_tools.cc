// The readers of tool output: the socket summary and top. Top's output comes
// from the input; the descriptor count and name lookups it runs per process
// answer with fixed text instead of a shell.
#include <string>

#include "collect/sys/ss.h"
#include "collect/sys/top.h"
#include "fuzz_support.h"

using namespace agent;
using namespace agent::collect::sys;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Quiet();
  const std::string text(fuzz::Text(data, size));
#if defined(FUZZ_SS)
  (void)ParseSocketSummary(text);
  (void)SocketStatSummary([&](const std::string&, std::chrono::seconds) {
    return ShellResult{text, Status::OK(), false};
  });
#elif defined(FUZZ_TOP)
  auto fake = [&](const std::string& line, std::chrono::seconds) {
    if (line == kTopCmd) return ShellResult{text, Status::OK(), false};
    if (line.starts_with("ls ")) return ShellResult{"12\n", Status::OK(), false};
    return ShellResult{"longname\n", Status::OK(), false};
  };
  (void)Top(fake);
#else
#error "one FUZZ_<tool> must be defined"
#endif
  return 0;
}
