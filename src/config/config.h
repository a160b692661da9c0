// The configuration record and its loading.
//
// The agent reads one JSON file into a GlobalConfig and publishes it whole;
// every task reads the live record through Config() without a lock. A reload
// builds a new record and swaps it in; holders of the old one keep it. Fields
// that tasks overwrite later (Ip, Zk, Transfer.Ns, Transfer.Interval,
// Interval.Net, Interval.Agent, Log.Logretention) are atomic themselves.
//
// Defaults are not filled in here: each reader applies its own. Sub-records
// the file leaves out read as zero values (see Nullable).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "config/fields.h"

namespace agent::config {

using StringList = Nullable<std::vector<std::string>>;

struct PluginConfig {
  std::string Dir;
  std::string Wget;
};

struct HeartbeatConfig {
  std::string Addr;
  std::string Ns;
  bool Enabled = false;
  int64_t Interval = 0;
  int64_t Timeout = 0;
  int64_t AliveInterval = 0;
};

struct TransferConfig {
  std::string Addr;
  AtomicString Ns;
  std::string Gray;
  bool Enabled = false;
  AtomicInt64 Interval;
  int64_t Timeout = 0;
  // The agent's upload token, sent with every batch of its own. A credential:
  // EncodeConfig shows it masked, and it is never logged.
  std::string Token;
};

struct IntervalConfig {
  int64_t Cpu = 0;
  AtomicInt64 Net;
  int64_t Mem = 0;
  int64_t Load = 0;
  int64_t DiskIo = 0;
  AtomicInt64 Agent;
};

struct LogConfig {
  std::string Logdir;
  std::string Logprefix;
  std::string Logsuffix;
  int64_t Logsize = 0;
  int64_t Logtotalsize = 0;
  std::string Loglevel;
  AtomicInt64 Logretention;
};

struct LimitConfig {
  double Cpu = 0;
  int32_t Memory = 0;
};

struct BlackWhiteList {
  StringList WhiteList;
  StringList Blacklist;
};

struct DiskStatsConfig {
  Nullable<BlackWhiteList> DeviceName;
};

struct FileSysConfig {
  Nullable<BlackWhiteList> FileSystem;
  Nullable<BlackWhiteList> MountDevice;
  Nullable<BlackWhiteList> MountPoint;
};

struct CollectorConfig {
  StringList IfacePrefix;
  Nullable<DiskStatsConfig> DiskStats;
  Nullable<FileSysConfig> FileSys;
};

struct HttpConfig {
  bool Enabled = false;
  int64_t ListenPort = 0;
};

struct PackageConfig {
  int64_t Size = 0;
  int64_t Frequency = 0;
  int64_t Queuelen = 0;
};

// The least time a spool file stays readable before the retention may delete
// it unsent: resend.retentiontime is raised to resend.splittime plus this.
inline constexpr int64_t kRefillRoom = 600;

struct ResenderConfig {
  bool Enabled = false;
  int64_t Splittime = 0;
  int64_t Retentiontime = 0;
  std::string Datadir;
  std::string Datadirgray;
};

struct GlobalConfig {
  AtomicString Ip;
  AtomicString Zk;
  Nullable<PluginConfig> Plugin;
  Nullable<HeartbeatConfig> Heartbeat;
  Nullable<TransferConfig> Transfer;
  Nullable<IntervalConfig> Interval;
  Nullable<LogConfig> Log;
  Nullable<LimitConfig> Limit;
  Nullable<CollectorConfig> Collector;
  Nullable<HttpConfig> Http;
  Nullable<PackageConfig> Package;
  Nullable<ResenderConfig> Resender;
  // Not in the file's form: set when the file itself held the address (see
  // IpConfigured). Such an address is never replaced by a discovered one.
  bool IpFromFile = false;
};

// Decodes the file's text. Keys match exactly or else without regard to
// letter case, unknown keys are ignored, null or absent leaves a zero value,
// the last of duplicate keys counts; a wrong kind, a fraction or exponent for
// an integer, or a number out of the field's range fails the whole text.
Result<GlobalConfig> DecodeConfig(std::string_view text);

// What a credential shows instead of its value wherever it is written out.
inline constexpr char kMaskedSecret[] = "******";

// The record as JSON: same keys and order as the file ("Plugin" capitalised),
// absent records and lists as null, every scalar present; a set token shows as
// kMaskedSecret.
Result<std::string> EncodeConfig(const GlobalConfig& cfg);

// The live record, never null: an all-zero record before the first load.
// Components take the few settings they need from it when they are built.
std::shared_ptr<GlobalConfig> Config();
// Makes cfg the live record in one atomic replacement.
void PublishConfig(std::shared_ptr<GlobalConfig> cfg);
// The path given to the most recent load.
std::string ConfigFile();

// Reads and decodes the file without publishing it. Records the path as
// ConfigFile once it is known to exist. The error text is the complete
// console line of the failure. A file whose ip is not configured (see
// IpConfigured) gets the address discovered earlier in this process, so a
// reload keeps the host's address.
Result<std::shared_ptr<GlobalConfig>> ReadConfigFile(const std::string& path);
// True when ip holds a dotted quad, so it is used as it is; otherwise the
// address is discovered.
bool IpConfigured(std::string_view ip);
// Remembers a discovered address for later loads of the file and stores it
// in the live record, unless the record's address came from the file.
void SetDiscoveredIp(const std::string& ip);
// Forgets the discovered address (tests that load files one after another).
void ForgetDiscoveredIpForTest();

// ReadConfigFile, then publish; on success and when verbose, reports the load
// on the console. Never ends the process.
Status TryLoadConfig(const std::string& path, bool verbose);
// The loader's console line for a file read and published (start, reload).
void ReportLoaded(const std::string& path);
// TryLoadConfig, ending the process with status 1 after the console line on
// failure.
void LoadConfig(const std::string& path, bool verbose);

}  // namespace agent::config
