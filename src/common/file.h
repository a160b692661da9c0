// File helpers shared by every subsystem. Paths under /proc, /sys and /etc
// are built with Env::HostPath (common/env.h).
#pragma once

#include <istream>
#include <string>
#include <string_view>

#include "common/status.h"

namespace agent {

// Creates a directory with all its parents (mode 0777 before the umask).
Status EnsureDir(const std::string& path);
// True when the path can be examined (stat succeeds).
bool IsExist(const std::string& path);
// The whole file as text.
Result<std::string> ToString(const std::string& path);
// The whole file, refusing anything but a regular file without waiting: a
// named pipe would hold the reader until a writer came, a device could be
// endless. For files an operator names (the configuration).
Result<std::string> ReadRegularFile(const std::string& path);
// The whole file without leading and trailing white space.
Result<std::string> ToTrimString(const std::string& path);

// Reads one whole line of any length without its line end ("\n" or "\r\n").
// Returns false at the end of input when nothing was read.
bool ReadLine(std::istream& in, std::string& line);

// Strips ASCII white space from both ends.
std::string_view TrimSpace(std::string_view s);

// Text of errno as the system describes it.
std::string ErrnoText(int err);

}  // namespace agent
