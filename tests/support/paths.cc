/*
 * Hands out build-time paths from macros only this file is compiled with.
 */
#include "support/paths.h"

namespace agent::testing {

const char* SourceDir() { return AGENT_SOURCE_DIR; }
const char* AgentBinary() { return AGENT_BINARY; }
const char* DemoCollector() { return DEMO_COLLECTOR; }

}  // namespace agent::testing
