#include "daemon/commands.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "config/config.h"
#include "log/console.h"
#include "log/log.h"
#include "sched/scheduler.h"
#include "wire/text_form.h"

namespace agent {

namespace {

void printLine(const std::string& s) {
  std::fputs(s.c_str(), stdout);
  std::fputc('\n', stdout);
}

// The configuration as a start reads it, or null after printing the loader's
// message. Whatever might log goes to standard error: no log file is created.
std::shared_ptr<config::GlobalConfig> readConfig(const CommandLine& cl) {
  logger::UseStandardError("WARN");
  auto cfg = config::ReadConfigFile(cl.config);
  if (!cfg.ok()) {
    console::Print(cfg.status().message());
    return nullptr;
  }
  return *cfg;
}

}  // namespace

int CheckConfigCommand(const CommandLine& cl) {
  if (!readConfig(cl)) return 1;
  printLine("configuration ok");
  std::fflush(stdout);
  return 0;
}

int OnceCommand(const CommandLine& cl) {
  auto cfg = readConfig(cl);
  if (!cfg) return 1;
  // The collectors and the scheduler read this record; nothing is published.
  const sched::ConfigSource live = [cfg] { return cfg; };
  auto values = sched::CollectOnce(
      sched::BuildMappersFrom(*cfg, live), std::chrono::seconds(1),
      [cfg] { return sched::SchedSettingsOf(*cfg); }, live);
  for (const auto& v : values) printLine(wire::ValueLine(v));
  std::fflush(stdout);
  logger::Flush(std::chrono::milliseconds(1000));
  return 0;
}

}  // namespace agent
