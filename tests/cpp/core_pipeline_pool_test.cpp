// The pool size rule's cgroup CPU quota, on fake cgroup trees.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/pipeline/decode.h"
#include "core/pipeline/pool.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh fake mount point, named with the process id and removed before and after
// the test.
class FakeCgroup : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("zelk_cgroup_" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }
    // Writes `text` to a file under the fake root, creating its directories first.
    void put(const std::string& rel, const std::string& text) {
        fs::path p = root_ / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }
    // `proc` is text in the form of a process's cgroup listing, resolved against the fake root as
    // the mount point.
    uint64_t limit(const std::string& proc) { return cgroup_cpu_limit(proc, root_.string()); }
    fs::path root_;
};

// The quota is the cgroup's quota over its period, and the tightest one on the path from the
// cgroup up binds. For example, 300000/100000 gives 3, and 150000/100000 rounds down to 1. "max"
// means no quota, reported as 0.
TEST_F(FakeCgroup, v2_quota_of_the_cgroup_and_its_ancestors) {
    EXPECT_EQ(limit("0::/a/b\n"), 0u);  // no files: no quota
    put("a/b/cpu.max", "max 100000\n");
    EXPECT_EQ(limit("0::/a/b\n"), 0u);
    put("a/cpu.max", "300000 100000\n");
    EXPECT_EQ(limit("0::/a/b\n"), 3u);  // the parent's quota binds
    put("a/b/cpu.max", "150000 100000\n");
    EXPECT_EQ(limit("0::/a/b\n"), 1u);  // 1.5 processors: 1
    put("a/b/cpu.max", "50000 100000\n");
    EXPECT_EQ(limit("0::/a/b\n"), 1u);  // never below 1
    // A namespaced view ("/") reads the mount point itself.
    put("cpu.max", "400000 100000\n");
    EXPECT_EQ(limit("0::/\n"), 4u);
}

// Version 1 uses the line whose controllers are "cpu,cpuacct" and looks in that named directory. A
// quota of -1 gives 0; 200000 over a period of 100000 gives 2.
TEST_F(FakeCgroup, v1_cfs_quota) {
    put("cpu,cpuacct/docker/x/cpu.cfs_quota_us", "-1\n");
    put("cpu,cpuacct/docker/x/cpu.cfs_period_us", "100000\n");
    const std::string proc = "12:memory:/docker/x\n4:cpu,cpuacct:/docker/x\n";
    EXPECT_EQ(limit(proc), 0u);
    put("cpu,cpuacct/docker/x/cpu.cfs_quota_us", "200000\n");
    EXPECT_EQ(limit(proc), 2u);
}

// Requests of 0, small and huge thread counts must each map into the range from 1 to the
// processors available.
TEST(PoolRule, never_zero_and_never_above_the_machine) {
    const uint32_t avail = available_processors();
    EXPECT_GE(avail, 1u);
    EXPECT_LE(avail, 65535u);
    for (uint64_t t : {0ull, 1ull, 3ull, 1000000ull}) {
        const uint32_t n = pool_size_for(t);
        EXPECT_GE(n, 1u);
        EXPECT_LE(n, avail);
    }
}

}  // namespace
}  // namespace zelk
