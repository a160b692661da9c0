#include "collect/catalogue.h"

#include "common/json.h"

namespace agent::collect::define {

const Overview& MetricOverview() {
  static const Overview overview = [] {
    Overview m;
    m[CPU] = {&CpuUsage,
              &CpuIoWait,
              &CpuIrq,
              &CpuSoftIrq,
              &CpuIdle,
              &CpuUser,
              &CpuNice,
              &CpuSystem,
              &CpuSteal,
              &CpuGuest,
              &CpuSoftIrqHigher50,
              &CpuSoftIrqHigher70,
              &CpuSoftIrqHigher85,
              &CpuSoftIrqHigher90};
    m[DISK] = {&DiskUsed,
               &DiskFree,
               &DiskUsedPercent,
               &DiskFreePercent,
               &DiskFsReadOnly,
               &DiskInodesFree,
               &DiskInodesUsed,
               &DiskInodesFreePercent,
               &DiskInodesUsedPercent};
    m[IO] = {&DiskIoRead, &DiskIoReadReq, &DiskIoRrqm,     &DiskIoUtil,
             &DiskIoWait, &DiskIoWrite,   &DiskIoWriteReq, &DiskIoWrqm};
    m[LOAD] = {&LoadAvg1Min, &LoadAvg5Min, &LoadAvg15Min};
    for (MetricType t : {NET, MEM, SOCKET, KLOG, SELF, PROC}) m[t] = {};
    m[PROC] = {&ProcETime, &ProcOpenFile, &ProcMemRss, &ProcAlive, &ProcMemUsage, &ProcCpuUsage};
    return m;
  }();
  return overview;
}

std::string MetricOverviewJson() {
  json::Writer w;
  w.BeginObject();
  for (const auto& [type, list] : MetricOverview()) {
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
