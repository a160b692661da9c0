// The kernel format rule, /proc/diskstats parsing and the disk I/O history
// and collector.
#include "collect/disk_io.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "cgroup/cgroup.h"
#include "collect/gauges.h"
#include "collect/sys/kernel_version.h"
#include "common/clock.h"
#include "common/env.h"
#include "common/file.h"
#include "support/log_capture.h"

namespace agent::collect {
namespace {

using namespace std::chrono_literals;
using testing::CountSince;
using testing::Fixture;
using testing::LogText;
using TimePoint = std::chrono::system_clock::time_point;

// A whole second, so the offsets in later tests decide where second boundaries fall.
const TimePoint kT0{std::chrono::seconds(1700000000)};

// A diskstats line with `fields` fields: major minor name, then counters.
std::string line(const std::string& dev, int fields, uint64_t reads = 5) {
  std::string s = "   8 0 " + dev + " " + std::to_string(reads);
  for (int i = 4; i < fields; ++i) s += " " + std::to_string(i);
  return s + "\n";
}

// Kernels before 4.18 accept 14 fields, 4.18 up to 5.4 accept 18, and 5.5 and later accept 20. A
// release whose major or minor part cannot be read accepts none.
TEST(CheckKernelRelease, FieldCountPerKernel) {
  struct Case {
    std::string release;
    int accepted;  // the one field count accepted, 0 for none
  } cases[] = {
      {"3.10.0-1160.el7.x86_64", 14},
      {"4.17.9", 14},
      {"4.18.0-305", 18},
      {"5.4.0-42-generic", 18},
      {"5.5.0", 20},
      {"5.10.0-8-arm64", 20},
      {"6.1.0", 20},
      {"4.x.0", 0},
      {"5", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.release);
    for (int n : {14, 18, 20})
      EXPECT_EQ(sys::CheckKernelRelease(n, c.release), n == c.accepted) << n;
  }
}

TEST(CheckKernelRelease, RejectionsAreLogged) {
  size_t mark = LogText().size();
  // 18 fields on a 5.10 kernel is rejected, and the log shows only major.minor.
  EXPECT_FALSE(sys::CheckKernelRelease(18, "5.10.0-8-arm64"));
  EXPECT_EQ(CountSince(mark,
                       "[ERROR][util][KernelVersion][Compare] compare kernel version got false, "
                       "version: 5.10, size: 18\n"),
            1u);
  // Not yet recorded: the split error.
  EXPECT_FALSE(sys::CheckKernelRelease(20, ""));
  EXPECT_EQ(CountSince(mark,
                       "[ERROR][sys][CheckKernelRelease] InValid kernel version: , Parse failed "
                       "when split\n"),
            1u);
  // A part that is not a number is rejected without a line.
  size_t quiet = LogText().size();
  EXPECT_FALSE(sys::CheckKernelRelease(20, "x.10"));
  EXPECT_EQ(LogText().size(), quiet);
}

// sdb has zero reads and is dropped. sdc has 18 fields on a 5.10 kernel and is dropped, and the
// two-field line is skipped, leaving sda and sdd in file order.
TEST(ParseDiskStats, SkipsUnreadDevicesAndForeignFormats) {
  std::string text =
      line("sda", 20) + line("sdb", 20, 0) + line("sdc", 18) + "8 0\n" + line("sdd", 20);
  auto stats = sys::ParseDiskStats(text, kT0, "5.10.0");
  ASSERT_TRUE(stats.ok());
  ASSERT_EQ(stats->size(), 2u);
  const sys::DiskStats& a = (*stats)[0];
  EXPECT_EQ(a.Device, "sda");
  EXPECT_EQ(a.Major, 8);
  EXPECT_EQ(a.ReadRequests, 5u);
  EXPECT_EQ(a.ReadMerged, 4u);
  EXPECT_EQ(a.MsecWeightedTotal, 13u);  // column 14; the later ones are not kept
  EXPECT_EQ(a.TS, kT0);
  EXPECT_EQ((*stats)[1].Device, "sdd");

  // The same 14-field lines on an old kernel.
  auto old = sys::ParseDiskStats(line("sda", 14) + line("sdb", 18), kT0, "4.14.0");
  ASSERT_TRUE(old.ok());
  ASSERT_EQ(old->size(), 1u);
  EXPECT_EQ((*old)[0].MsecWeightedTotal, 13u);
}

TEST(ParseDiskStats, AnUnparsableNumberFailsTheWholeRead) {
  // A non-number in a counter, or in the major number, fails the whole read rather than skipping
  // one line.
  std::string bad = line("sda", 20) + "8 0 sdb 5 x 6 7 8 9 10 11 12 13 14 0 0 0 0 0 0\n";
  EXPECT_FALSE(sys::ParseDiskStats(bad, kT0, "5.10.0").ok());
  EXPECT_FALSE(sys::ParseDiskStats("x 0 sda 5 1 2 3 4 5 6 7 8 9 10\n", kT0, "4.1").ok());
}

TEST(ListDiskStats, FixtureOnThisKernelAndMissingFile) {
  cgroup::SetCGroupSwitch();  // records this host's release, as start-up does
  auto v = sys::GeneKernelVersion(cgroup::ReleaseVersion());
  ASSERT_TRUE(v.ok());
  // The fixture's 20-field lines only parse on kernels that accept 20 fields.
  if (!v->Compare(20)) GTEST_SKIP() << "the fixture holds a 5.5-or-later format";

  // The clock's time is stamped on every parsed line.
  auto clock = std::make_shared<FakeClock>(kT0 + 250ms);
  auto stats = sys::ListDiskStats(Env(clock, Fixture("disks")));
  auto missing = sys::ListDiskStats(Env(clock, Fixture("does_not_exist")));

  ASSERT_TRUE(stats.ok());
  std::vector<std::string> devices;
  for (const auto& d : *stats) {
    devices.push_back(d.Device);
    EXPECT_EQ(d.TS, kT0 + 250ms);
  }
  EXPECT_EQ(devices, (std::vector<std::string>{"sda", "sda1", "dm-0"}));
  // A missing file is reported by its root-prefixed path.
  EXPECT_EQ(missing.status().message(), Fixture("does_not_exist") + "/proc/diskstats not exists");
}

sys::DiskStats disk(const std::string& dev, TimePoint ts, uint64_t readSectors = 0,
                    uint64_t msecTotal = 0) {
  // Only the device, two counters and the times are set; Mono stays at the same offset as TS, so
  // both clocks give the same interval.
  sys::DiskStats d;
  d.Device = dev;
  d.ReadSectors = readSectors;
  d.MsecTotal = msecTotal;
  d.TS = ts;
  // The monotonic reading at the same offset: elapsed times come from it.
  d.Mono = std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(ts.time_since_epoch()));
  return d;
}

std::map<std::string, std::pair<bool, bool>> shape(const DiskStatsMap& m) {
  // For each device, whether its newest [0] and previous [1] readings exist.
  std::map<std::string, std::pair<bool, bool>> out;
  for (const auto& [dev, pair] : m) out[dev] = {pair[0] != nullptr, pair[1] != nullptr};
  return out;
}

TEST(DiskStatsHistory, ShiftsSameSecondAndRebuilds) {
  DiskStatsHistory h;
  h.Push({disk("sda", kT0, 100)});
  EXPECT_EQ(shape(h.Snapshot()),
            (std::map<std::string, std::pair<bool, bool>>{{"sda", {true, false}}}));

  // Within the same second: the pair stays.
  h.Push({disk("sda", kT0 + 900ms, 150)});
  EXPECT_EQ(h.Snapshot()["sda"][0]->ReadSectors, 100u);

  // 1.2 s is in the next second, so this shifts. The 100 reading becomes the previous one, giving
  // 100 sectors over 1200 ms; the 150 reading was never kept.
  h.Push({disk("sda", kT0 + 1200ms, 200)});
  EXPECT_EQ(h.IODelta("sda", IOReadSectors), 100u);
  EXPECT_EQ(h.IODelta("sda", TS), 1200u);
  // A device with no history gives 0.
  EXPECT_EQ(h.IODelta("nvme0n1", IOReadSectors), 0u);

  // A new device changes the count: rebuilt, the new one has no previous read.
  h.Push({disk("sda", kT0 + 2s, 300), disk("sdb", kT0 + 2s)});
  EXPECT_EQ(shape(h.Snapshot()), (std::map<std::string, std::pair<bool, bool>>{
                                     {"sda", {true, true}}, {"sdb", {true, false}}}));

  // One appears while another vanishes: the vanished one drops out.
  h.Push({disk("sda", kT0 + 3s, 400), disk("sdc", kT0 + 3s)});
  EXPECT_EQ(shape(h.Snapshot()), (std::map<std::string, std::pair<bool, bool>>{
                                     {"sda", {true, true}}, {"sdc", {true, false}}}));

  // Fewer lines than devices: rebuilt, the ones not read are gone.
  h.Push({disk("sda", kT0 + 4s, 500)});
  EXPECT_EQ(shape(h.Snapshot()),
            (std::map<std::string, std::pair<bool, bool>>{{"sda", {true, true}}}));
  // sda still shifted normally: 500 - 400.
  EXPECT_EQ(h.IODelta("sda", IOReadSectors), 100u);
}

TEST(DiskStatsHistory, UnreadableFileKeepsTheHistory) {
  DiskStatsHistory h;
  h.Push({disk("sda", kT0, 100)});
  size_t mark = LogText().size();
  // A failed Update logs and keeps the one device already held.
  EXPECT_FALSE(h.Update(Env(Fixture("does_not_exist"))).ok());
  EXPECT_EQ(CountSince(mark, "[ERROR][func][UpdateDiskStats] collect disk stats failed: "), 1u);
  EXPECT_EQ(h.Snapshot().size(), 1u);
}

// collector.diskstats.deviceName
const sys::BlackWhite kDevices{{"^sd", "^nvme"}, {"sdz"}};

std::map<std::string, double> values(const MetricList& list) {
  // Keyed as metric|tags, so tags are always part of the key.
  std::map<std::string, double> out;
  for (const auto& v : list) out[v.metric() + "|" + v.tags()] = v.value();
  return out;
}

// 1.2 s counts as one whole second. At 512 bytes a sector, 2048 sectors give 1048576 bytes and 3
// give 1536. await is 50 ms over 7 requests, 7.14, shown as 7.1, and util is capped at 100.
TEST(IOStats, RatesOverWholeSecondsInIntegerArithmetic) {
  sys::DiskStats a = disk("sda", kT0, 1000, 0);
  a.ReadRequests = 10;
  a.WriteRequests = 10;
  a.MsecRead = 100;
  a.MsecWrite = 100;
  a.ReadMerged = 1;
  a.WriteSectors = 0;
  sys::DiskStats b = a;
  b.TS = kT0 + 1200ms;  // s = 1
  b.Mono = a.Mono + 1200ms;
  b.ReadSectors += 2048;
  b.WriteSectors += 3;
  b.ReadRequests += 7;
  b.WriteRequests += 0;
  b.MsecRead += 50;  // await (50 + 0) / 7 = 7.14 ms per request
  b.ReadMerged += 5;
  b.MsecTotal += 1500;  // more than t = 1200: util 100

  sys::DiskStats z = a, z2 = b;  // black-listed
  z.Device = z2.Device = "sdz";
  sys::DiskStats m = a, m2 = b;  // not white-listed
  m.Device = m2.Device = "dm-0";

  DiskStatsHistory h;
  h.Push({a, z, m});
  EXPECT_TRUE(h.Metrics(kDevices)->empty());  // one read only
  h.Push({b, z2, m2});
  auto list = *h.Metrics(kDevices);
  // Eight values for sda alone: sdz is on the black list and dm-0 matches no white pattern.
  ASSERT_EQ(list.size(), 8u);
  const std::pair<const char*, double> want[] = {
      {"sys.host.disk.io.read.bytes", 1048576}, {"sys.host.disk.io.write.bytes", 1536},
      {"sys.host.disk.io.read.requests", 7},    {"sys.host.disk.io.write.requests", 0},
      {"sys.host.disk.io.await", 7.1},          {"sys.host.disk.io.rrqm.requests", 5},
      {"sys.host.disk.io.wrqm.requests", 0},    {"sys.host.disk.io.util", 100},
  };
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].metric(), want[i].first);
    EXPECT_EQ(list[i].value(), want[i].second) << want[i].first;
    EXPECT_EQ(list[i].tags(), "device=sda");
  }
  // Only devices that pass the lists reach the gauges.
  EXPECT_EQ(ProIoReadRequests.Get({"sda"}), 7);
  EXPECT_EQ(ProIoReadBytes.Get({"sda"}), 1048576);
  EXPECT_EQ(ProIoUtil.Get({"sda"}), 100);
  EXPECT_FALSE(ProIoUtil.Get({"sdz"}));
}

// Intervals are counted in whole seconds: 0.9996 s and 0.9 s count as one, 0.5 s as none (no
// values at all), 2.5 s as two and 2.6 s as three. Rates divide in integers: 2049 sectors over 2 s
// gives 1024 sectors, 524288 bytes. util uses the real elapsed milliseconds: 600 of 1200 and 450
// of 900 both read 50.
TEST(IOStats, IntervalsAndUtilisation) {
  struct Case {
    const char* name;
    std::chrono::microseconds apart;
    uint64_t sectors, msecTotal;
    size_t wantValues;
    double wantReadBytes, wantUtil;
  } cases[] = {
      {"1.2 s", 1200ms, 2048, 600, 8, 1048576, 50},
      // A second's reads a little early: one second, not none.
      {"0.9996 s across a second boundary", 999600us, 2048, 0, 8, 1048576, 0},
      {"0.9 s", 900ms, 2048, 450, 8, 1048576, 50},
      {"0.5 s across a second boundary", 500ms, 2048, 0, 0, 0, 0},
      {"2.5 s: two whole seconds", 2500ms, 2049, 2500, 8, 524288, 100},
      {"2.6 s: three", 2600ms, 3072, 0, 8, 524288, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiskStatsHistory h;
    h.Push({disk("nvme0n1", kT0 + 500ms, 0, 0)});
    h.Push({disk("nvme0n1", kT0 + 500ms + c.apart, c.sectors, c.msecTotal)});
    auto v = values(*h.Metrics(kDevices));
    ASSERT_EQ(v.size(), c.wantValues);
    if (c.wantValues == 0) continue;
    EXPECT_EQ(v["sys.host.disk.io.read.bytes|device=nvme0n1"], c.wantReadBytes);
    EXPECT_EQ(v["sys.host.disk.io.util|device=nvme0n1"], c.wantUtil);
  }
}

TEST(DiskStatsJson, DeviceToNewestAndPrevious) {
  DiskStatsHistory h;
  h.Push({disk("sda", kT0)});
  h.Push({disk("sda", kT0 + 1500ms, 7)});
  // TZ is set so that times print in UTC; each device maps to its newest reading, then the
  // previous one.
  setenv("TZ", "UTC", 1);
  tzset();
  std::string json = DiskStatsJson(h.Snapshot());
  EXPECT_NE(json.find("{\"sda\":[{\"Major\":0,\"Minor\":0,\"Device\":\"sda\",\"ReadRequests\":0,"
                      "\"ReadMerged\":0,\"ReadSectors\":7,"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"TS\":\"2023-11-14T22:13:21.5Z\"},{"), std::string::npos) << json;
  EXPECT_NE(json.find("\"TS\":\"2023-11-14T22:13:20Z\"}]}"), std::string::npos) << json;

  DiskStatsHistory fresh;
  fresh.Push({disk("sdb", kT0)});
  // With a single reading, the previous slot is null.
  EXPECT_NE(DiskStatsJson(fresh.Snapshot()).find("Z\"},null]}"), std::string::npos);
}

}  // namespace
}  // namespace agent::collect
