// The pool size rule: how many workers a decode call may use. Reads the CPU
// affinity mask and the cgroup (v2 or v1) CPU quota of the process.
#include "core/pipeline/pool.h"

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace zelk {

namespace {

// Reads a whole small text file; empty when it cannot be read.
std::string slurp(const std::string& path) {
    std::ifstream f(path);
    if (!f) return {};
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// CPU count allowed by a quota/period pair; 0 when unlimited or unreadable.
uint64_t quota_cpus(long long quota, long long period) {
    if (quota <= 0 || period <= 0) return 0;
    return std::max<long long>(1, quota / period);
}

// cgroup v2: "max 100000" or "<quota> <period>" in cpu.max, checked from
// the process's own cgroup up to the root; the tightest quota wins.
uint64_t cgroup_v2_cpus(const std::string& root, const std::string& rel) {
    uint64_t best = 0;
    std::string dir = rel;
    for (;;) {
        std::string text = slurp(root + dir + "/cpu.max");
        if (!text.empty()) {
            long long quota = 0, period = 0;
            char first[32] = {0};
            if (std::sscanf(text.c_str(), "%31s %lld", first, &period) == 2 && std::string(first) != "max") {
                quota = std::atoll(first);
                uint64_t c = quota_cpus(quota, period);
                if (c != 0 && (best == 0 || c < best)) best = c;
            }
        }
        if (dir.empty() || dir == "/") break;
        size_t slash = dir.find_last_of('/');
        dir = slash == std::string::npos || slash == 0 ? std::string() : dir.substr(0, slash);
    }
    return best;
}

// cgroup v1: cpu.cfs_quota_us (-1 = unlimited) and cpu.cfs_period_us.
uint64_t cgroup_v1_cpus(const std::string& mount, const std::string& controllers, const std::string& rel) {
    std::string hierarchies[] = {mount + "/" + controllers, mount + "/cpu", mount + "/cpu,cpuacct"};
    for (const std::string& h : hierarchies) {
        for (const std::string& dir : {h + rel, h}) {
            std::string q = slurp(dir + "/cpu.cfs_quota_us");
            std::string p = slurp(dir + "/cpu.cfs_period_us");
            if (q.empty() || p.empty()) continue;
            return quota_cpus(std::atoll(q.c_str()), std::atoll(p.c_str()));
        }
    }
    return 0;
}

}  // namespace

uint64_t cgroup_cpu_limit(const std::string& proc_self_cgroup, const std::string& root) {
    std::stringstream f(proc_self_cgroup);
    std::string line;
    while (std::getline(f, line)) {
        // "hierarchy-id:controller-list:path"
        size_t a = line.find(':');
        size_t b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        std::string controllers = line.substr(a + 1, b - a - 1);
        std::string path = line.substr(b + 1);
        if (line.compare(0, a, "0") == 0 && controllers.empty()) {
            uint64_t c = cgroup_v2_cpus(root, path);
            if (c == 0 && path != "/") c = cgroup_v2_cpus(root, "/");  // namespaced view
            if (c != 0) return c;
        } else {
            std::stringstream ss(controllers);
            std::string item;
            while (std::getline(ss, item, ',')) {
                if (item == "cpu") {
                    uint64_t c = cgroup_v1_cpus(root, controllers, path);
                    if (c != 0) return c;
                }
            }
        }
    }
    return 0;
}

uint32_t available_processors() {
    uint64_t n = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<uint64_t>(CPU_COUNT(&set));
    if (n == 0) n = std::thread::hardware_concurrency();
    if (n == 0) n = 1;
    uint64_t quota = cgroup_cpu_limit(slurp("/proc/self/cgroup"), "/sys/fs/cgroup");
    if (quota != 0) n = std::min(n, quota);
    return static_cast<uint32_t>(std::min<uint64_t>(n, 65535));
}

uint32_t pool_size_for(uint64_t threads) {
    uint64_t avail = available_processors();
    uint64_t n = threads == 0 ? avail : std::min(threads, avail);
    n = std::max<uint64_t>(n, 1);
    return static_cast<uint32_t>(std::min<uint64_t>(n, 65535));
}

}  // namespace zelk
