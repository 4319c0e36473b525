// Internals of the decode driver exposed for tests.
#pragma once

#include <cstdint>
#include <string>

namespace zelk {

// Processors allowed by the cgroup CPU quota, 0 when there is none.
// `proc_self_cgroup` is the text of /proc/self/cgroup; `root` the cgroup
// mount point (/sys/fs/cgroup). cgroup v2: cpu.max ("max <period>" or
// "<quota> <period>") of the process's cgroup and each ancestor, tightest
// wins; v1: cpu.cfs_quota_us (-1: none) over cpu.cfs_period_us. A quota
// allows floor(quota / period) processors, at least 1.
uint64_t cgroup_cpu_limit(const std::string& proc_self_cgroup, const std::string& root);

}  // namespace zelk
