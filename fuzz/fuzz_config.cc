// The configuration file: whatever it decodes to must encode, and the encoded
// form must decode to a record that encodes the same way.
#include <cstdlib>

#include "config/config.h"
#include "fuzz_support.h"

using namespace agent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Quiet();
  auto cfg = config::DecodeConfig(fuzz::Text(data, size));
  if (!cfg.ok()) return 0;
  auto text = config::EncodeConfig(*cfg);
  if (!text.ok()) std::abort();
  auto again = config::DecodeConfig(*text);
  if (!again.ok()) std::abort();
  auto text2 = config::EncodeConfig(*again);
  if (!text2.ok() || *text2 != *text) std::abort();
  return 0;
}
