#pragma once

// Where the checkout and the built programs are. Kept out of the compile
// flags of every test so that the compiler cache can share test objects
// between clones in different folders; only paths.cc carries them.
namespace agent::testing {

const char* SourceDir();
const char* AgentBinary();
const char* DemoCollector();

}  // namespace agent::testing
