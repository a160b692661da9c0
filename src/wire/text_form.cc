#include "wire/text_form.h"

#include <google/protobuf/text_format.h>

namespace agent::wire {

std::string TextForm(const google::protobuf::Message& m) {
  // Printing is const and keeps no state between calls: one printer serves all threads.
  static const google::protobuf::TextFormat::Printer* const printer = [] {
    auto* p = new google::protobuf::TextFormat::Printer;
    p->SetSingleLineMode(true);
    p->SetUseUtf8StringEscaping(true);
    return p;
  }();
  std::string out;
  printer->PrintToString(m, &out);
  // Single-line mode ends every field with a blank, the last one included.
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace agent::wire
