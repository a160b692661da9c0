// The collectors' Prometheus gauges (namespace "sys", subsystem "host"). The
// collectors set them to the unrounded values they report; the HTTP interface
// registers them at its start-up, the memory collector its own four on its
// first run.
#pragma once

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

// Registers every gauge above except the memory ones, singly, in the order
// the HTTP interface's start-up uses (cpu, disk io requests and util, disk
// space, disk io bytes, network, load, plugins); stops at the first failure.
// The connection-count gauges of the pools follow separately.
Status RegisterCollectorGauges(prom::Registry& r = prom::DefaultRegistry());

// Registers the four memory gauges once per process (later calls return the
// first outcome).
Status RegisterMemGaugesOnce(prom::Registry& r = prom::DefaultRegistry());

}  // namespace agent::collect
