// Hands back the pages of code and constants that start-up touched once.
//
// Start-up runs the initialisers of every library linked in, and the kernel
// maps a block of pages around each page it faults in, so a freshly started
// agent keeps megabytes of code mapped that it never runs again. Dropping the
// mappings of read-only file pages is safe: nothing of the process is in
// them, the page cache keeps the contents, and the next use maps them back.
#pragma once

#include <cstddef>

namespace agent {

struct ReleasedPages {
  size_t mappings = 0;  // read-only file mappings released
  size_t kb = 0;        // their resident size before the release
};

// Drops every resident page of the process's mappings that are file-backed,
// not writable and hold no private copy of a page. Writable and anonymous
// memory is never touched. The pages of file `own` (the program itself) also
// leave the page cache, and later faults on them read no further ahead than
// the kernel insists on (it may still read ahead for code).
ReleasedPages ReleaseReadOnlyFilePages(const char* own = "/proc/self/exe");

}  // namespace agent
