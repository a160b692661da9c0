#include "collect/sys/net_tcp.h"

#include "collect/sys/fields.h"
#include "common/file.h"
#include "log/log.h"

namespace agent::collect::sys {

void ParseNetTcp(std::string_view text, SocketSummary& s) {
  static const std::pair<std::string_view, const char*> kStates[] = {
      {"01", "ESTAB"}, {"06", "TIME-WAIT"}, {"08", "CLOSE-WAIT"}};
  for (std::string_view line : Lines(text)) {
    auto w = Fields(line);
    // "<sl>:" local remote st ...
    if (w.size() < 4 || w[0].empty() || w[0].back() != ':') continue;
    for (const auto& [code, name] : kStates) {
      if (w[3] == code) {
        s[name] += 1;
        break;
      }
    }
  }
}

Result<SocketSummary> SocketStatSummary() {
  SocketSummary s{{"ESTAB", 0}, {"TIME-WAIT", 0}, {"CLOSE-WAIT", 0}};
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    const std::string path = HostPath(table);
    auto text = ToString(path);
    if (!text.ok()) {
      const bool optional = std::string_view(table).ends_with("6") && !IsExist(path);
      if (optional) continue;
      logger::ERRORF("[sys][SocketStatSummary] read {} failed, error:{}", path,
                     text.status().message());
      return text.status();
    }
    ParseNetTcp(*text, s);
  }
  return s;
}

}  // namespace agent::collect::sys
