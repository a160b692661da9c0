// Mount selection, the space of one mount and the disk space collector over
// the "disks" fixture with an injected statfs.
#include "collect/disk_space.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "collect/gauges.h"
#include "collect/sys/regexp_list.h"
#include "common/env.h"
#include "common/file.h"
#include "support/log_capture.h"
#include "support/test_util.h"

namespace agent::collect {
namespace {

using sys::MountEntry;
using sys::MountFilters;
using testing::CountSince;
using testing::Fixture;
using testing::LogText;

// CheckRegexpList searches each pattern anywhere in the text, so "sda" matches inside "/dev/sda1"
// but "^sda" does not. The flag decides how the list is read, and a pattern that fails to compile
// counts as no match. For the "(" case that means false as a white list and true as a black list.
TEST(CheckRegexpList, SearchesUnanchoredAndTreatsBadPatternsAsNoMatch) {
  struct Case {
    std::string text;
    std::vector<std::string> patterns;
    // With wantMatch true the list is a white list: the result is whether any pattern matches, and
    // an empty list gives false. With it false the list is a black list: the result is whether no
    // pattern matches, and an empty list gives true.
    bool wantMatch, want;
  } cases[] = {
      {"/dev/sda1", {}, true, false},  // empty white list selects nothing
      {"/dev/sda1", {}, false, true},  // empty black list drops nothing
      {"/dev/sda1", {"sda"}, true, true},
      {"/dev/sda1", {"^sda"}, true, false},  // anchors still anchor
      {"/dev/sda1", {"^/dev/sd[a-z][0-9]$"}, true, true},
      {"/dev/sda1", {"nvme", "sd(a|b)"}, true, true},
      {"/dev/sda1", {"sda"}, false, false},
      {"/dev/sda1", {"("}, true, false},  // does not compile: never matches
      {"/dev/sda1", {"("}, false, true},
  };
  for (const auto& c : cases) {
    // Only the first pattern goes into the trace. Cases that differ in later patterns share a
    // trace label.
    SCOPED_TRACE(c.text + " " + (c.patterns.empty() ? "" : c.patterns[0]));
    EXPECT_EQ(sys::CheckRegexpList(c.text, c.patterns, c.wantMatch), c.want);
  }
}

// SelectMounts takes the mount table as text, not a path, so the fixture's /proc/mounts is read
// here and passed in.
std::string fixtureMounts() { return testing::ReadFile(Fixture("disks") + "/proc/mounts"); }

// The three filter pairs apply to device, mount point and type, in that order, and each entry is
// {device, mount point, flag}. A line needs some white list to match and no black list to match. A
// pair with only a black list selects nothing. Only /dev devices are collapsed to one entry: both
// tmpfs lines survive. In the mixed case, "^server:" and "^/run$" each select a line, and the nfs
// type black list then drops the server line.
TEST(SelectMounts, WhiteThenBlackListsAndOneEntryPerDevDevice) {
  struct Case {
    const char* name;
    MountFilters f;
    std::vector<MountEntry> want;
  } cases[] = {
      {"no white lists", {{{}, {"x"}}, {}, {}}, {}},
      {"devices under /dev",
       {{{"^/dev/"}, {}}, {}, {}},
       {{"/dev/sda1", "/d", "0"},  // shorter point of the second line, flag of the first
        {"/dev/sda2", "/", "1"},
        {"/dev/sdb1", "/var/lib/docker/overlay2", "0"}}},
      {"mount point black list",
       {{{"^/dev/"}, {}}, {{}, {"docker"}}, {}},
       {{"/dev/sda1", "/d", "0"}, {"/dev/sda2", "/", "1"}}},
      {"type white list keeps other devices per line",
       {{}, {}, {{"tmpfs"}, {}}},
       {{"tmpfs", "/run", "0"}, {"tmpfs", "/dev/shm", "0"}}},
      {"any white list selects, any black list drops",
       {{{"^server:"}, {}}, {{"^/run$"}, {}}, {{}, {"nfs"}}},
       {{"tmpfs", "/run", "0"}}},
      {"bad pattern", {{{"("}, {}}, {}, {}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sys::SelectMounts(fixtureMounts(), c.f), c.want);
  }
}

// The expected figures are traced from the "ordinary" case. Total is 100 blocks * 4096 = 409600.
// Used is (100 - 40) * 4096 = 245760. Free is the 30 available blocks * 4096 = 122880. The used
// percent is 60 * 100 / (60 + 30). Inodes are (1000 - 250) / 1000 = 75 % used. When used plus
// available is zero, or there are no inodes, the used percent is 100, as in "no blocks". The block
// percent is also 100 in "all reserved, none used", where the inodes are 0 % used.
TEST(BuildDeviceUsage, FiguresFromStatfs) {
  struct Case {
    const char* name;
    sys::FsFigures fs;
    uint64_t all, used, free;
    double usedPct, inodesUsedPct;
  } cases[] = {
      {"ordinary", {100, 40, 30, 4096, 1000, 250}, 409600, 245760, 122880, 60.0 * 100 / 90, 75},
      {"no blocks", {0, 0, 0, 4096, 0, 0}, 0, 0, 0, 100, 100},
      {"all reserved, none used", {100, 100, 0, 4096, 10, 10}, 409600, 0, 0, 100, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The injected statfs is called with the mount point, not the device. The "1" flag argument
    // comes back as ReadOnly 1 in every case.
    auto u = sys::BuildDeviceUsage("/dev/sda1", "/data", "1",
                                   [&](const std::string& p) -> Result<sys::FsFigures> {
                                     EXPECT_EQ(p, "/data");
                                     return c.fs;
                                   });
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(u->BlocksAll, c.all);
    EXPECT_EQ(u->BlocksUsed, c.used);
    EXPECT_EQ(u->BlocksFree, c.free);
    EXPECT_DOUBLE_EQ(u->BlocksUsedPercent, c.usedPct);
    EXPECT_DOUBLE_EQ(u->BlocksFreePercent, 100 - c.usedPct);
    EXPECT_DOUBLE_EQ(u->InodesUsedPercent, c.inodesUsedPct);
    EXPECT_DOUBLE_EQ(u->InodesFreePercent, 100 - c.inodesUsedPct);
    EXPECT_EQ(u->ReadOnly, 1);
  }
  // A failing statfs passes its status through with the message unchanged.
  auto failed = sys::BuildDeviceUsage("d", "/gone", "x", [](const std::string&) {
    return Result<sys::FsFigures>(Status::Error("stale file handle"));
  });
  EXPECT_EQ(failed.status().message(), "stale file handle");
}

// The fixture host, and filesys lists that select every /dev device.
class DfTest : public ::testing::Test {
 protected:
  const Env env_{Fixture("disks")};
  // "^server:" also selects the network mount, so /mnt/nfs is measured and must then be skipped
  // for having no blocks.
  const sys::MountFilters filters_{{{"^/dev/", "^server:"}, {}}, {}, {}};
};

// Of the four mounts, /d yields nine values and / yields five. The docker mount fails and is
// logged, and /mnt/nfs has zero blocks: 9 + 5 = 14. statfs.at throws on any other mount point, so
// measuring a mount outside the selection fails the test.
TEST_F(DfTest, FiveOrNineValuesPerMountAndGaugesOnlyWithInodes) {
  std::map<std::string, Result<sys::FsFigures>> statfs = {
      {"/d", sys::FsFigures{100, 40, 30, 4096, 1000, 250}},
      {"/", sys::FsFigures{200, 100, 100, 1024, 0, 0}},  // no inodes (e.g. btrfs)
      {"/var/lib/docker/overlay2", Status::Error("no such file or directory")},
      {"/mnt/nfs", sys::FsFigures{0, 0, 0, 4096, 0, 0}},  // no blocks: skipped
  };
  // CountSince counts only log lines written after this mark, so earlier tests' errors are not
  // counted.
  size_t mark = LogText().size();
  auto list = DfMetrics(env_, filters_, [&](const std::string& p) { return statfs.at(p); });
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 14u);

  const std::string d = "device=/dev/sda1,mount=/d";
  // The reported percentages are rounded to one decimal, 66.7 and 33.3. The gauge read at the end
  // keeps the exact 66.666...
  const std::pair<const char*, double> first[] = {
      {"sys.host.disk.df.used", 245760},
      {"sys.host.disk.df.free", 122880},
      {"sys.host.disk.df.used.percent", 66.7},
      {"sys.host.disk.df.free.percent", 33.3},
      {"sys.host.disk.fs.ro", 0},
      {"sys.host.disk.inodes.used", 750},
      {"sys.host.disk.inodes.free", 250},
      {"sys.host.disk.inodes.used.percent", 75},
      {"sys.host.disk.inodes.free.percent", 25},
  };
  for (size_t i = 0; i < std::size(first); ++i) {
    EXPECT_EQ((*list)[i].metric(), first[i].first);
    EXPECT_EQ((*list)[i].value(), first[i].second) << first[i].first;
    EXPECT_EQ((*list)[i].tags(), d);
  }
  // Entries 9 to 13 belong to / with its five block values, the last of which is fs.ro = 1.
  for (size_t i = 9; i < 14; ++i) EXPECT_EQ((*list)[i].tags(), "device=/dev/sda2,mount=/");
  EXPECT_EQ((*list)[13].metric(), "sys.host.disk.fs.ro");
  EXPECT_EQ((*list)[13].value(), 1);

  EXPECT_DOUBLE_EQ(*ProDfUsedPercent.Get({"/dev/sda1", "/d"}), 60.0 * 100 / 90);
  EXPECT_EQ(ProInodesFree.Get({"/dev/sda1", "/d"}), 250);
  // A mount without inodes sets none of its gauges, block gauges included, even though its five
  // values are reported.
  EXPECT_FALSE(ProDfUsed.Get({"/dev/sda2", "/"}));  // no inodes: no gauge at all

  EXPECT_EQ(CountSince(mark,
                       "[ERROR][funcs][DfMetrics] collect disk capacity failed: no such file or "
                       "directory /dev/sdb1 /var/lib/docker/overlay2\n"),
            1u);
}

// Under a host root (a container watching its host) the mount table is the
// host's (that of its first process: /proc/mounts is the reader's own) and
// each mount point is measured under the root; the tags name the host's path.
TEST_F(DfTest, UnderAHostRootTheHostsMountsAreMeasured) {
  // The tree's /proc/mounts lists only /dev/vdz1 and /proc/1/mounts lists only /dev/sda1. Any tag
  // other than sda1 therefore shows the wrong table was read. The d directory exists so that the
  // real statfs can measure <root>/d.
  agent::testing::TempDir tree;
  std::filesystem::create_directories(tree.Join("proc/1"));
  std::filesystem::create_directories(tree.Join("d"));
  agent::testing::WriteFile(tree.Join("proc/mounts"), "/dev/vdz1 /container ext4 rw 0 0\n");
  agent::testing::WriteFile(tree.Join("proc/1/mounts"), "/dev/sda1 /d ext4 rw 0 0\n");
  // No statfs is injected here, so the real one runs on the directory under the temporary root.
  auto list = DfMetrics(Env(tree.path()), filters_);
  ASSERT_TRUE(list);
  ASSERT_FALSE(list->empty());
  for (const auto& v : *list) EXPECT_EQ(v.tags(), "device=/dev/sda1,mount=/d") << v.metric();
}

TEST_F(DfTest, UnreadableMountTableFailsTheRun) {
  size_t mark = LogText().size();
  // The run fails before any mount is measured, so the injected statfs returning empty figures
  // never matters.
  EXPECT_FALSE(DfMetrics(Env(Fixture("does_not_exist")), filters_,
                         [](const std::string&) { return sys::FsFigures{}; }));
  EXPECT_EQ(CountSince(mark, "[ERROR][funcs][DfMetrics] get disk mount point failed: "), 1u);
}

// The real statfs answers for this host's root.
TEST(Statfs, HostRoot) {
  // The real statfs must report a nonzero block count and fragment size for /, and return an error
  // for a path that does not exist.
  auto fs = sys::Statfs("/");
  ASSERT_TRUE(fs.ok());
  EXPECT_GT(fs->Blocks, 0u);
  EXPECT_GT(fs->FragmentSize, 0u);
  EXPECT_FALSE(sys::Statfs("/no/such/mount/point").ok());
}

}  // namespace
}  // namespace agent::collect
