# The fuzz targets: fuzz_target(<name> <source> <library> [DEFINE]). Read by
# fuzz/CMakeLists.txt (libFuzzer executables) and by the replay test of the
# normal build (tests/unit/fuzz_replay), each with its own fuzz_target().
fuzz_target(config fuzz_config.cc agent_config)
fuzz_target(json_form fuzz_json_form.cc agent_wire)
fuzz_target(commandline fuzz_commandline.cc agent_common)
fuzz_target(klog_line fuzz_klog_line.cc agent_klog)
fuzz_target(proc_stat fuzz_proc.cc agent_collect FUZZ_PROC_STAT)
fuzz_target(meminfo fuzz_proc.cc agent_collect FUZZ_MEMINFO)
fuzz_target(loadavg fuzz_proc.cc agent_collect FUZZ_LOADAVG)
fuzz_target(diskstats fuzz_proc.cc agent_collect FUZZ_DISKSTATS)
fuzz_target(net_dev fuzz_proc.cc agent_collect FUZZ_NET_DEV)
fuzz_target(pid_stat fuzz_proc.cc agent_collect FUZZ_PID_STAT)
fuzz_target(mounts fuzz_proc.cc agent_collect FUZZ_MOUNTS)
fuzz_target(kernel_version fuzz_proc.cc agent_collect FUZZ_KERNEL_VERSION)
fuzz_target(net_tcp fuzz_proc.cc agent_collect FUZZ_NET_TCP)
fuzz_target(update fuzz_http.cc agent_http FUZZ_UPDATE)
fuzz_target(upload fuzz_http.cc agent_http FUZZ_UPLOAD)
fuzz_target(relay fuzz_http.cc agent_http FUZZ_RELAY)
