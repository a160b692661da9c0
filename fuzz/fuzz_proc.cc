// The pure readers of /proc text: stat, meminfo, loadavg, diskstats,
// net/dev, net/tcp, <pid>/stat, mounts and the kernel release. Each must take any text
// without failing in a way other than its error value.
#include <chrono>
#include <string>
#include <vector>

#include "collect/sys/mounts.h"
#include "collect/sys/fields.h"
#include "collect/sys/net_dev.h"
#include "collect/sys/diskstats.h"
#include "collect/sys/kernel_version.h"
#include "collect/sys/loadavg.h"
#include "collect/sys/meminfo.h"
#include "collect/sys/net_tcp.h"
#include "collect/sys/proc_info.h"
#include "collect/sys/proc_stat.h"
#include "fuzz_support.h"

using namespace agent;
using namespace agent::collect::sys;

namespace {

void run(std::string_view text) {
#if defined(FUZZ_PROC_STAT)
  ProcStat s = ParseProcStat(text);
  for (const auto& [name, u] : s.Cpus) (void)ToString(u);
  (void)ToString(s);
#elif defined(FUZZ_MEMINFO)
  Mem m = ParseMemInfo(text);
  if (m.SwapUsed > m.SwapTotal) __builtin_trap();
#elif defined(FUZZ_LOADAVG)
  (void)ParseLoadAvg(text);
#elif defined(FUZZ_DISKSTATS)
  const auto ts = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  for (std::string_view release : {"3.10.0", "5.4.0", "6.1.0"}) (void)ParseDiskStats(text, ts, release);
#elif defined(FUZZ_NET_DEV)
  (void)ParseNetDev(Env::Default(), text, {});
  (void)ParseNetDev(Env::Default(), text, {"eth", "en"});
#elif defined(FUZZ_NET_TCP)
  SocketSummary s{{"ESTAB", 0}, {"TIME-WAIT", 0}, {"CLOSE-WAIT", 0}};
  ParseNetTcp(text, s);
  if (s.size() != 3) __builtin_trap();
#elif defined(FUZZ_PID_STAT)
  (void)ParsePidStat(text);
#elif defined(FUZZ_MOUNTS)
  MountFilters none;
  (void)SelectMounts(text, none);
  MountFilters some;
  some.Device.White = {"^/dev/"};
  some.FileSystem.Black = {"tmpfs", "("};  // "(" does not compile: must simply never match
  some.MountPoint.White = {"^/"};
  (void)SelectMounts(text, some);
#elif defined(FUZZ_KERNEL_VERSION)
  auto v = GeneKernelVersion(text);
  if (v.ok()) (void)v->String();
  (void)CheckKernelRelease(14, text);
#else
#error "one FUZZ_<parser> must be defined"
#endif
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Quiet();
  run(fuzz::Text(data, size));
  return 0;
}
