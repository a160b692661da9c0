#include "collect/sys/tree_size.h"

#include <ftw.h>
#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <utility>

#include "common/file.h"

namespace agent::collect::sys {
namespace {

// nftw's callback takes no argument of ours: the walk's state is per thread.
struct Walk {
  uint64_t bytes = 0;
  std::set<std::pair<dev_t, ino_t>> linked;  // files with several links, counted once
};
thread_local Walk* current = nullptr;

int visit(const char*, const struct stat* st, int type, struct FTW*) {
  if (type == FTW_NS) return 0;  // vanished or unreadable: nothing to count
  if (type != FTW_D && type != FTW_DP && type != FTW_DNR && st->st_nlink > 1 &&
      !current->linked.emplace(st->st_dev, st->st_ino).second)
    return 0;
  current->bytes += static_cast<uint64_t>(st->st_size);
  return 0;
}

}  // namespace

Result<uint64_t> TreeBytes(const std::string& dir) {
  struct stat root {};
  if (::lstat(dir.c_str(), &root) != 0)
    return Status::Error("lstat " + dir + ": " + ErrnoText(errno));
  Walk walk;
  current = &walk;
  // Few descriptors: the spool is a shallow tree.
  int rc = ::nftw(dir.c_str(), visit, 8, FTW_PHYS | FTW_MOUNT);
  current = nullptr;
  if (rc != 0) return Status::Error("walk " + dir + ": " + ErrnoText(errno));
  return walk.bytes;
}

}  // namespace agent::collect::sys
