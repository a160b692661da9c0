/*
 * Serialises a category-to-descriptor map into one JSON object: a key per category in the map's
 * order, mapped to null when it has no descriptors, else to an array of objects with the three
 * descriptor fields.
 */
#include "collect/catalogue.h"

#include "common/json.h"

namespace agent::collect::define {

std::string MetricOverviewJson(const Overview& overview) {
  json::Writer w;
  w.BeginObject();
  for (const auto& [type, list] : overview) {
    w.Key(type.String());
    if (list.empty()) {
      w.Null();
      continue;
    }
    w.BeginArray();
    for (const Metric* m : list) {
      w.BeginObject();
      w.Key("Name");
      w.String(m->Name);
      w.Key("NameCHN");
      w.String(m->NameCHN);
      w.Key("Annotation");
      w.String(m->Annotation);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

}  // namespace agent::collect::define
