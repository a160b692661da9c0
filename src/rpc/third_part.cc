/*
 * Writes an upload record as one JSON object in the map's key order, with each value as a number
 * or a string according to the alternative it holds.
 */
#include "rpc/third_part.h"

#include "common/json.h"

namespace agent::rpc {

std::string UploadRecordJson(const UploadRecord& r) {
  json::Writer w;
  w.BeginObject();
  for (const auto& [k, v] : r) {
    w.Key(k);
    if (const auto* i = std::get_if<int64_t>(&v)) {
      w.Int(*i);
    } else {
      w.String(std::get<std::string>(v));
    }
  }
  w.EndObject();
  return w.Take();
}

}  // namespace agent::rpc
