// Process exit while threads start and use task arenas: exit() must not
// destroy the thread-pool library under a thread that is inside it, and no
// decode may start on it afterwards. The races run in child processes (this
// program again, with ZELK_POOL_EXIT_CHILD naming the scenario), so that the
// exit is a real one.
#include <gtest/gtest.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/container/pool_exit.h"

extern char** environ;

namespace zelk {
namespace {

// Work a decode might do in its arena: enough tasks to wake workers.
void some_work(CallArena& arena) {
    std::atomic<uint64_t> sum{0};
    (void)arena.execute([&] {
        tbb::parallel_for(tbb::blocked_range<int>(0, 64, 1), [&](const tbb::blocked_range<int>& r) {
            for (int i = r.begin(); i != r.end(); ++i) sum.fetch_add(static_cast<uint64_t>(i));
        });
    });
}

// Threads create, use and end arenas as decodes starting and ending do,
// while the main thread exits after `delay_us`.
[[noreturn]] void exit_while_arenas_start(int delay_us) {
    guard_pool_at_exit();
    for (int t = 0; t < 4; ++t) {
        std::thread([] {
            for (;;) {
                auto arena = CallArena::create(2);
                if (!arena.ok()) {
                    // Refused once exit has begun; nothing more may start.
                    if (arena.error().to_string() != pool_exiting_error().to_string()) std::_Exit(3);
                    continue;
                }
                some_work(*arena);
            }
        }).detach();
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
    std::exit(0);
}

// The gate waits for a thread inside it, then refuses everyone.
[[noreturn]] void closing_waits_for_the_threads_inside() {
    std::atomic<bool> inside{false}, done{false};
    std::thread t([&] {
        const PoolUse use;
        if (!use.ok()) std::_Exit(4);
        inside = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        done = true;
    });
    while (!inside) std::this_thread::yield();
    close_pool_gate_for_exit();
    if (!done) std::_Exit(5);
    if (!pool_exiting()) std::_Exit(6);
    if (CallArena::create(1).ok()) std::_Exit(7);
    if (with_pool([] {}).ok()) std::_Exit(8);
    t.join();
    std::_Exit(0);
}

TEST(PoolExitChild, scenario) {
    const char* which = std::getenv("ZELK_POOL_EXIT_CHILD");
    if (!which) GTEST_SKIP() << "runs as a child of the tests below";
    const std::string s(which);
    if (s == "closing") closing_waits_for_the_threads_inside();
    exit_while_arenas_start(std::atoi(which));
}

// Runs this program's child scenario; its wait status.
int run_child(const std::string& scenario) {
    std::vector<std::string> env_strings{"ZELK_POOL_EXIT_CHILD=" + scenario};
    for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe", filter = "--gtest_filter=PoolExitChild.scenario";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return status;
}

std::string describe(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

TEST(PoolExit, exit_while_threads_start_and_use_arenas) {
    // Exits land before, during and after the first arenas start.
    for (int run = 0; run < 200; ++run) {
        const int delay_us = (run % 8) * 250;
        const int status = run_child(std::to_string(delay_us));
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "delay " << delay_us << " us: " << describe(status);
    }
}

TEST(PoolExit, closing_waits_for_threads_inside_then_refuses) {
    const int status = run_child("closing");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status);
}

// A fork waits until the thread inside the pool has left, and the child
// runs pool work of its own.
TEST(PoolExit, fork_waits_for_the_compute_in_hand) {
    std::atomic<bool> inside{false}, left{false};
    std::thread holder([&] {
        (void)with_pool([&] {
            inside = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            left = true;
        });
    });
    while (!inside) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::atomic<int> sum{0};
        auto arena = CallArena::create(2);
        const bool ran = arena.ok() && arena->execute([&] {
            tbb::parallel_for(tbb::blocked_range<int>(0, 1000), [&](const auto& r) {
                for (int i = r.begin(); i < r.end(); ++i) sum += i;
            });
        }).ok();
        _exit(ran && sum == 999 * 1000 / 2 ? 0 : 1);
    }
    EXPECT_TRUE(left.load());  // the fork happened only after the holder left
    holder.join();
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status);
}

}  // namespace
}  // namespace zelk
