// CPU share limiting: at start-up the agent moves itself, all its threads,
// into its own group of the cgroup (version 1) CPU controller with a low
// weight, so that under contention it yields to the host's workload. Where
// only the unified (v2) hierarchy is mounted it says so once; there the
// service unit's CPUWeight= gives the same weight. The same step records the
// kernel release, which the disk readers consult.
#pragma once

#include <string>

#include "common/env.h"
#include "common/status.h"

namespace agent::cgroup {

// Records the running kernel's release (see ReleaseVersion).
void SetCGroupSwitch();
// Finds the group, sets its weight and moves this process into it, under
// env's root after a pause on env's clock. Failures are logged; the agent
// then runs without the weight.
void StartCGroup(const Env& env);
// Sets CGroupDirArmCpu and CGroupDirArmCpuShare from the first cgroup (v1)
// mount of env.HostPath("/proc/self/mounts"), or fails with "cgroup arm is
// not mount".
Status findCGroupsMountPoint(const Env& env);
// Writes the process id (decimal text) into the group's "cgroup.procs" file
// under env's root, which moves every thread of the process.
void AddTaskArm(const Env& env, const std::string& pid);

// The kernel release such as "5.10.0-8-arm64"; empty until recorded. Safe to
// call from any thread.
std::string ReleaseVersion();
// "<cgroup root>/cpu/quorvane3_agent" and its "cpu.shares" file; empty until found.
std::string CGroupDirArmCpu();
std::string CGroupDirArmCpuShare();

}  // namespace agent::cgroup
