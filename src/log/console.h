// The console log: lines on standard error prefixed with the local date
// (YYYY/MM/DD), the time (HH:MM:SS) and the short source file name and line.
// Only start-up, configuration, listener and signal messages go here.
#pragma once

#include <source_location>
#include <string_view>

namespace agent::console {

void Print(std::string_view msg, std::source_location loc = std::source_location::current());
// Prints the line and ends the process with status 1.
[[noreturn]] void Fatal(std::string_view msg,
                        std::source_location loc = std::source_location::current());

}  // namespace agent::console
