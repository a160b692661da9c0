// The one-shot commands of the agent binary: they read what a start would
// read, print, and exit, leaving nothing behind (no log file, no listener, no
// control group, nothing sent).
#pragma once

#include "daemon/commandline.h"

namespace agent {

// -t: reads and checks the configuration file as a start and a reload do.
// Prints "configuration ok" and returns 0, or prints the loader's message on
// standard error and returns 1.
int CheckConfigCommand(const CommandLine& cl);

// -once: loads the configuration, runs every built-in collector once (twice,
// a second apart, for the rates), prints each value one a line on standard
// output and returns 0; a configuration failure returns 1.
int OnceCommand(const CommandLine& cl);

}  // namespace agent
