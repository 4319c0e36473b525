// The pool size rule: how many workers one decode call gets. Every call
// builds its own oneTBB task arena of this size.
#pragma once

#include <cstdint>
#include <string>

namespace zelk {

// The pool size rule: the processors available to this process (CPU affinity
// mask and cgroup CPU quota honoured; 1 when unknown) when `threads` is 0,
// else min(threads, available); never below 1 nor above 65535.
uint32_t pool_size_for(uint64_t threads);

// Processors available to this process, as used by `pool_size_for`.
uint32_t available_processors();

// Processors allowed by the cgroup CPU quota, 0 when there is none.
// `proc_self_cgroup` is the text of /proc/self/cgroup; `root` the cgroup
// mount point (/sys/fs/cgroup). cgroup v2: cpu.max ("max <period>" or
// "<quota> <period>") of the process's cgroup and each ancestor, tightest
// wins; v1: cpu.cfs_quota_us (-1: none) over cpu.cfs_period_us. A quota
// allows floor(quota / period) processors, at least 1.
uint64_t cgroup_cpu_limit(const std::string& proc_self_cgroup, const std::string& root);

}  // namespace zelk
