// The collectors' Prometheus gauges (namespace "sys", subsystem "host"). The
// collectors set them to the unrounded values they report; the HTTP interface
// registers them at its start-up, the memory collector its own four on its
// first run.
#pragma once

#include <vector>

#include "collect/prom.h"
#include "common/status.h"

namespace agent::collect {

// cpu, label "cpu"
extern prom::GaugeVec ProCpuUsage;
extern prom::GaugeVec ProCpuIowait;
extern prom::GaugeVec ProCpuIrq;
extern prom::GaugeVec ProCpuSoftIrq;
extern prom::GaugeVec ProcCpuIdle;
extern prom::GaugeVec ProcCpuUser;
extern prom::GaugeVec ProcCpuNice;
extern prom::GaugeVec ProcCpuSystem;
extern prom::GaugeVec ProcCpuSteal;
extern prom::GaugeVec ProcCpuGuest;
// disk io, label "device"
extern prom::GaugeVec ProIoReadRequests;
extern prom::GaugeVec ProIoWriteRequests;
extern prom::GaugeVec ProIoUtil;
extern prom::GaugeVec ProIoReadBytes;
extern prom::GaugeVec ProIoWriteBytes;
// disk space, labels "device", "mount"
extern prom::GaugeVec ProDfFree;
extern prom::GaugeVec ProDfUsed;
extern prom::GaugeVec ProDfFreePercent;
extern prom::GaugeVec ProDfUsedPercent;
extern prom::GaugeVec ProInodesFree;
extern prom::GaugeVec ProInodesUsed;
extern prom::GaugeVec ProInodesFreePercent;
extern prom::GaugeVec ProInodesUsedPercent;
// network, label "iface"
extern prom::GaugeVec ProNetInBytes;
extern prom::GaugeVec ProNetOutBytes;
extern prom::GaugeVec ProNetInPercent;
extern prom::GaugeVec ProNetOutPercent;
// load, no labels
extern prom::GaugeVec ProLoadAvg1Min;
extern prom::GaugeVec ProLoadAvg5Min;
extern prom::GaugeVec ProLoadAvg15Min;
// memory, no labels (registered by the memory collector)
extern prom::GaugeVec ProMemUsed;
extern prom::GaugeVec ProMemFree;
extern prom::GaugeVec ProMemUsedPercent;
extern prom::GaugeVec ProMemFreePercent;
// plugins, label "plugin" (registered, never set)
extern prom::GaugeVec ProPluginCurrentLatency;
extern prom::GaugeVec ProPluginMaxLatency;
extern prom::GaugeVec ProPluginFailNum;

// Registers `gauges` singly, stopping at the first failure. Those above go
// first, in the order the HTTP interface's start-up has always used (cpu,
// disk io requests and util, disk space, disk io bytes, network, load,
// plugins), so the families keep their place in the exposition; any others
// follow in the order given. The scheduler's collector records say which
// gauges there are; the connection-count gauges of the pools follow
// separately.
Status RegisterCollectorGauges(const std::vector<prom::GaugeVec*>& gauges,
                               prom::Registry& r = prom::DefaultRegistry());

// Registers the four memory gauges once per process (later calls return the
// first outcome).
Status RegisterMemGaugesOnce(prom::Registry& r = prom::DefaultRegistry());

}  // namespace agent::collect
