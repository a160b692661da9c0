// The metric catalogue: categories, one descriptor per built-in metric, and
// the JSON form of the overview that "/api/collect" serves. Collectors take
// their metric names from the descriptors.
#pragma once

#include <compare>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace agent::collect::define {

// A metric category. (Not to be confused with MetricValue's MetricType field,
// the value kind "gauge".)
struct MetricType {
  // The category's name. It is both the JSON key that MetricOverviewJson writes and the only sort
  // key, so the view must point at storage that outlives any map holding it, as the string
  // literals below do.
  std::string_view text;
  constexpr std::string_view String() const { return text; }
  // Ordering by text makes the Overview map list categories alphabetically, not in declaration
  // order. For example, "kernel_log" falls between "io" and "load", and "self_monitor" comes
  // before "socket".
  friend constexpr auto operator<=>(const MetricType& a, const MetricType& b) {
    return a.text <=> b.text;
  }
  // Declared by hand because a user-written, non-defaulted operator<=> does not supply operator==.
  // It compares the same single field, so equality and ordering agree.
  friend constexpr bool operator==(const MetricType& a, const MetricType& b) {
    return a.text == b.text;
  }
};

// Each category is a constexpr constant over a literal. Two MetricType values are equal whenever
// their text matches, whichever object they came from.
inline constexpr MetricType CPU{"cpu"};
inline constexpr MetricType DISK{"disk"};
inline constexpr MetricType IO{"io"};
inline constexpr MetricType LOAD{"load"};
inline constexpr MetricType MEM{"memory"};
inline constexpr MetricType NET{"net"};
inline constexpr MetricType PROC{"process"};
inline constexpr MetricType SOCKET{"socket"};
inline constexpr MetricType KLOG{"kernel_log"};
inline constexpr MetricType SELF{"self_monitor"};

// A metric descriptor.
struct Metric {
  // The dotted metric name that collectors put on each value they emit; the overview serves it
  // under "Name".
  std::string_view Name;
  // Served under "NameCHN" as written here.
  std::string_view NameCHN;
  // Free text served under "Annotation".
  std::string_view Annotation;
};

// cpu
inline constexpr Metric CpuUsage{"sys.host.cpu.usage", "cpu使用率", "cpu usage percent"};
// The CPU descriptors other than the four softirq counts name percentages of the last interval.
// CpuMetrics emits them with a "cpu=<name>" tag, once for the aggregate line and once for each CPU
// line.
inline constexpr Metric CpuIoWait{"sys.host.cpu.iowait", "cpu等待IO时间", "cpu io wait time"};
inline constexpr Metric CpuIrq{"sys.host.cpu.irq", "cpu硬中断时间", "cpu irq time"};
inline constexpr Metric CpuSoftIrq{"sys.host.cpu.softirq", "cpu软中断时间", "cpu soft irq time"};
inline constexpr Metric CpuIdle{"sys.host.cpu.idle", "cpu空闲时间", "cpu idle time"};
inline constexpr Metric CpuUser{"sys.host.cpu.user", "cpu用户态时间", "cpu user time"};
inline constexpr Metric CpuNice{"sys.host.cpu.nice", "cpu低优先级用户态时间", "cpu nice"};
inline constexpr Metric CpuSystem{"sys.host.cpu.system", "cpu内核态时间", "cpu system time"};
inline constexpr Metric CpuSteal{"sys.host.cpu.steal", "cpu其他虚拟机占用时间", "cpu steal time"};
inline constexpr Metric CpuGuest{"sys.host.cpu.guest", "cpu运行虚拟机时间", "cpu guest time"};
// Each higher-N descriptor carries one untagged value: a count of per-CPU lines, with the
// aggregate "cpu" line left out. On an 8-CPU host it therefore ranges from 0 to 8.
inline constexpr Metric CpuSoftIrqHigher50{"sys.host.cpu.softirq.higher50",
                                           "cpu软中断超过%50的核数", "cpu number(soft_irq > 50)"};
inline constexpr Metric CpuSoftIrqHigher70{"sys.host.cpu.softirq.higher70",
                                           "cpu软中断超过%70的核数", "cpu number(soft_irq > 70)"};
inline constexpr Metric CpuSoftIrqHigher85{"sys.host.cpu.softirq.higher85",
                                           "cpu软中断超过%85的核数", "cpu number(soft_irq > 85)"};
inline constexpr Metric CpuSoftIrqHigher90{"sys.host.cpu.softirq.higher90",
                                           "cpu软中断超过%90的核数", "cpu number(soft_irq > 90)"};

// disk
inline constexpr Metric DiskUsed{"sys.host.disk.df.used", "磁盘使用量", "disk used"};
inline constexpr Metric DiskFree{"sys.host.disk.df.free", "磁盘空闲量", "disk free"};
inline constexpr Metric DiskUsedPercent{"sys.host.disk.df.used.percent", "磁盘使用率",
                                        "disk used percent"};
inline constexpr Metric DiskFreePercent{"sys.host.disk.df.free.percent", "磁盘空闲率",
                                        "disk free percent"};
inline constexpr Metric DiskFsReadOnly{"sys.host.disk.fs.ro", "磁盘是否只读", "disk read only"};
inline constexpr Metric DiskInodesFree{"sys.host.disk.inodes.free", "磁盘inode空闲量",
                                       "disk inode free"};
inline constexpr Metric DiskInodesUsed{"sys.host.disk.inodes.used", "磁盘inode使用量",
                                       "disk inode used"};
inline constexpr Metric DiskInodesFreePercent{"sys.host.disk.inodes.free.percent",
                                              "磁盘inode空闲率", "disk inode free percent"};
inline constexpr Metric DiskInodesUsedPercent{"sys.host.disk.inodes.used.percent",
                                              "磁盘inode使用率", "disk inode used percent"};

// io
inline constexpr Metric DiskIoRead{"sys.host.disk.io.read.bytes", "磁盘读流量",
                                   "disk io read bytes"};
// IOStatsMetrics emits the io descriptors with a "device=<name>" tag, once per selected device
// whose two newest reads are comparable.
inline constexpr Metric DiskIoReadReq{"sys.host.disk.io.read.requests", "磁盘读请求数",
                                      "disk read requests"};
// Both merge descriptors are emitted as counts per whole second of the interval, with the interval
// rounded to the nearest second and the integer remainder dropped.
inline constexpr Metric DiskIoRrqm{"sys.host.disk.io.rrqm.requests", "磁盘每秒merge的读请求数",
                                   "disk read requests merged per second"};
// Busy milliseconds as a percentage of the milliseconds between the two reads, capped at 100.
inline constexpr Metric DiskIoUtil{"sys.host.disk.io.util", "磁盘IO耗时占比(描述待准确)",
                                   "disk io util percent"};
// Milliseconds per completed read or write request in the interval, or 0 when no request
// completed.
inline constexpr Metric DiskIoWait{"sys.host.disk.io.await", "磁盘平均IO延迟",
                                   "disk average io latency"};
inline constexpr Metric DiskIoWrite{"sys.host.disk.io.write.bytes", "磁盘写流量",
                                    "disk io write bytes"};
inline constexpr Metric DiskIoWriteReq{"sys.host.disk.io.write.requests", "磁盘写请求数",
                                       "disk write requests"};
inline constexpr Metric DiskIoWrqm{"sys.host.disk.io.wrqm.requests", "磁盘每秒merge的写请求数",
                                   "disk write requests merged per second"};

// load
inline constexpr Metric LoadAvg1Min{"sys.host.loadavg1min", "CPU1分钟平均负载",
                                    "cpu load average in past 1 min"};
inline constexpr Metric LoadAvg5Min{"sys.host.loadavg5min", "CPU5分钟平均负载",
                                    "cpu load average in past 5 min"};
inline constexpr Metric LoadAvg15Min{"sys.host.loadavg15min", "CPU15分钟平均负载",
                                     "cpu load average in past 15 min"};

// process
inline constexpr Metric ProcETime{"sys.host.process.etime", "进程运行时间", "process execute time"};
inline constexpr Metric ProcOpenFile{"sys.host.process.open.file", "进程打开文件数",
                                     "process open file"};
inline constexpr Metric ProcMemRss{"sys.host.process.rss", "进程占用内存RSS", "process memory rss"};
inline constexpr Metric ProcAlive{"sys.host.process.alive", "进程是否存活", "process alive"};
inline constexpr Metric ProcMemUsage{"sys.host.process.memory.usage", "进程内存使用率",
                                     "process memory usage"};
inline constexpr Metric ProcCpuUsage{"sys.host.process.cpu.usage", "进程cpu使用率",
                                     "process cpu usage"};
// Not part of the overview.
inline constexpr Metric ProcCountUsedPercent{"sys.host.process.count.percent", "当前进程数使用率",
                                             "process count used percent"};
inline constexpr Metric ProcTotalCount{"sys.host.process.count", "当前进总程数",
                                       "process total count"};

// Category → descriptors; categories without descriptors map to an empty
// list (served as null). The scheduler's collector records build it.
using Overview = std::map<MetricType, std::vector<const Metric*>>;

// The overview as "/api/collect" serves it: categories in sorted order, each
// an array of {"Name","NameCHN","Annotation"} objects, or null.
std::string MetricOverviewJson(const Overview& overview);

}  // namespace agent::collect::define
