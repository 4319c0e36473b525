// Process exit while threads start and use task arenas: exit() must not
// destroy the thread-pool library under a thread that is inside it, and no
// decode may start on it afterwards. A fork either ends the library's
// workers first, or leaves its child off the library. The races run in child
// processes (this program again, with ZELK_POOL_EXIT_CHILD naming the
// scenario), so that the exit is a real one and every fork scenario starts
// from a process of its own.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/pool/lifetime.h"
#include "core/pipeline/decode.h"
#include "core/pipeline/pool.h"
#include "support/archive_builder.h"
#include "support/fastq.h"
#include "support/memory_streams.h"

extern char** environ;

// Calls from this program into the library's entry points of arenas,
// parallel loops and scheduler handles are counted on their way through: a
// child that must leave the library alone makes none. Finalizes that may
// wait for the workers (any but a handle's plain release) are counted apart,
// and, where a scenario asks for it, the one on the last handle is held back
// a while (`g_hold_finalize_ms`) before it goes into the library.
namespace {
std::atomic<uint64_t> g_library_calls{0};
std::atomic<uint64_t> g_finalize_calls{0};
std::atomic<int> g_finalizes_running{0};
std::atomic<int> g_hold_finalize_ms{0};
std::atomic<int> g_finalizes_held{0};

// Where a scenario asks for it, a thread that finalizes the last handle (the
// end of the workers) is slow to exit: its thread-local state ends
// `g_slow_exit_ms` after the thread has left its work, counted in
// `g_threads_exiting` and, once done, in `g_slow_exits_done`.
std::atomic<bool> g_slow_exit_of_enders{false};
std::atomic<int> g_slow_exit_ms{300};
std::atomic<int> g_threads_exiting{0};
std::atomic<int> g_slow_exits_done{0};
struct SlowExit {
    bool armed = false;
    ~SlowExit() {
        if (!armed) return;
        g_threads_exiting.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(g_slow_exit_ms.load()));
        g_threads_exiting.fetch_sub(1);
        g_slow_exits_done.fetch_add(1);
    }
};
thread_local SlowExit t_slow_exit;

template <typename Fn>
Fn real_entry(const char* mangled) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, mangled));
}

// The library's list of scheduler handles, as counted on the way through
// `get` and `finalize`: a handle counts from before it goes in until before
// it may leave. Making a handle into an empty list, or dropping the last
// one, takes the list's lock and then the scheduler's; starting the
// scheduler takes them the other way round, so the two must never overlap.
// A plain release drops its handle that way; a finalize drops it so only
// where there is no scheduler (else the library takes it out beforehand,
// under the list's lock alone), through the destructor of the handle's
// control, seen on its way through `destroy`. Where a scenario asks for it,
// such a handle operation is held back a while (`g_hold_empty_list_ms`) to
// widen that window, and any start of an arena or a loop by another thread
// meanwhile (a thread's first loop starts the scheduler in `allocate`) is
// counted as the overlap.
std::atomic<int64_t> g_handles_listed{0};
std::atomic<int> g_hold_empty_list_ms{0};
std::atomic<int> g_empty_list_ops_running{0};
std::atomic<uint64_t> g_empty_list_ops{0};
std::atomic<uint64_t> g_starts_beside_empty_list{0};
thread_local bool t_in_empty_list_op = false;

// The control of the handle this thread's finalize drops, and whether that
// finalize may wait for the workers.
thread_local const void* t_dropping = nullptr;
thread_local bool t_dropping_may_end = false;

const void* control_of(const tbb::detail::d1::task_scheduler_handle& h) {
    const void* ctl = nullptr;
    static_assert(sizeof(h) == sizeof(ctl));
    std::memcpy(&ctl, &h, sizeof(ctl));
    return ctl;
}

void empty_list_op_begins() {
    g_empty_list_ops.fetch_add(1);
    const int hold = g_hold_empty_list_ms.load();
    if (hold == 0) return;
    t_in_empty_list_op = true;
    g_empty_list_ops_running.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(hold));
}

void empty_list_op_ends() {
    if (!t_in_empty_list_op) return;
    g_empty_list_ops_running.fetch_sub(1);
    t_in_empty_list_op = false;
}

void library_start() {
    g_library_calls.fetch_add(1);
    if (g_empty_list_ops_running.load() > 0 && !t_in_empty_list_op) g_starts_beside_empty_list.fetch_add(1);
}
}  // namespace

namespace tbb::detail::r1 {
void __TBB_EXPORTED_FUNC initialize(d1::task_arena_base& a) {
    library_start();
    static auto real = real_entry<void (*)(d1::task_arena_base&)>("_ZN3tbb6detail2r110initializeERNS0_2d115task_arena_baseE");
    real(a);
}
void __TBB_EXPORTED_FUNC terminate(d1::task_arena_base& a) {
    g_library_calls.fetch_add(1);
    static auto real = real_entry<void (*)(d1::task_arena_base&)>("_ZN3tbb6detail2r19terminateERNS0_2d115task_arena_baseE");
    real(a);
}
void __TBB_EXPORTED_FUNC execute(d1::task_arena_base& a, d1::delegate_base& d) {
    library_start();
    static auto real = real_entry<void (*)(d1::task_arena_base&, d1::delegate_base&)>(
        "_ZN3tbb6detail2r17executeERNS0_2d115task_arena_baseERNS2_13delegate_baseE");
    real(a, d);
}
void __TBB_EXPORTED_FUNC execute_and_wait(d1::task& t, d1::task_group_context& t_ctx, d1::wait_context& w,
                                          d1::task_group_context& w_ctx) {
    library_start();
    static auto real =
        real_entry<void (*)(d1::task&, d1::task_group_context&, d1::wait_context&, d1::task_group_context&)>(
            "_ZN3tbb6detail2r116execute_and_waitERNS0_2d14taskERNS2_18task_group_contextERNS2_12wait_contextES6_");
    real(t, t_ctx, w, w_ctx);
}
void* __TBB_EXPORTED_FUNC allocate(d1::small_object_pool*& pool, std::size_t bytes) {
    library_start();
    static auto real = real_entry<void* (*)(d1::small_object_pool*&, std::size_t)>(
        "_ZN3tbb6detail2r18allocateERPNS0_2d117small_object_poolEm");
    return real(pool, bytes);
}
void __TBB_EXPORTED_FUNC get(d1::task_scheduler_handle& h) {
    g_library_calls.fetch_add(1);
    static auto real = real_entry<void (*)(d1::task_scheduler_handle&)>("_ZN3tbb6detail2r13getERNS0_2d121task_scheduler_handleE");
    if (g_handles_listed.fetch_add(1) == 0) empty_list_op_begins();
    real(h);
    empty_list_op_ends();
}
bool __TBB_EXPORTED_FUNC finalize(d1::task_scheduler_handle& h, std::intptr_t mode) {
    g_library_calls.fetch_add(1);
    const bool may_end = mode != d1::release_nothrowing;
    if (may_end) g_finalize_calls.fetch_add(1);
    static auto real = real_entry<bool (*)(d1::task_scheduler_handle&, std::intptr_t)>(
        "_ZN3tbb6detail2r18finalizeERNS0_2d121task_scheduler_handleEl");
    // The handle leaves the list within the call.
    const bool last = h && g_handles_listed.fetch_sub(1) == 1;
    t_dropping = control_of(h);
    t_dropping_may_end = may_end;
    if (may_end) g_finalizes_running.fetch_add(1);
    if (may_end && last) {
        if (g_slow_exit_of_enders.load()) t_slow_exit.armed = true;
        if (const int hold = g_hold_finalize_ms.load(); hold > 0) {
            g_finalizes_held.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(hold));
            g_finalizes_held.fetch_sub(1);
        }
    }
    const bool ended = real(h, mode);
    if (may_end) g_finalizes_running.fetch_sub(1);
    t_dropping = nullptr;
    return ended;
}
// Visible, so that the library's own call reaches it (tests/CMakeLists.txt).
__attribute__((visibility("default"))) void __TBB_EXPORTED_FUNC destroy(d1::global_control& c) {
    static auto real = real_entry<void (*)(d1::global_control&)>("_ZN3tbb6detail2r17destroyERNS0_2d114global_controlE");
    // The handle a finalize drops: in the list still (always for a plain
    // release; for a finalize, where there was no scheduler) and the last
    // one, its removal takes the locks in the order above. No other handle is
    // counted, so a list found not empty holds only this one; a handle that
    // goes in meanwhile is held back as going into an empty list.
    const bool mine = &c == t_dropping;
    if (mine && g_handles_listed.load() == 0 &&
        (!t_dropping_may_end || global_control_active_value(d1::global_control::scheduler_handle) != 0)) {
        empty_list_op_begins();
    }
    real(c);
    empty_list_op_ends();
}
}  // namespace tbb::detail::r1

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

// ---------------------------------------------------------------- fork

// A small archive whose qualities decode as parallel chunks (mode 5), and
// its text.
struct ForkArchive {
    test::Bytes bytes;
    std::string text;
};
ForkArchive fork_archive() {
    const std::vector<test::FastqRead> reads = test::illumina_reads();
    const std::span<const test::FastqRead> some = std::span(reads).first(std::min<size_t>(reads.size(), 1200));
    test::ArchiveOptions o;
    o.reads_per_block = 300;
    o.quality_mode = 5;
    return {test::build_archive(some, o).bytes, test::fastq_text(some)};
}

std::string decode_text(const test::Bytes& archive, uint64_t threads) {
    test::MemoryInput in(archive);
    test::StringOutput out;
    DecodeOptions o;
    o.threads = threads;
    auto r = decode_archive(in, o, out);
    return r.ok() ? std::move(out.text) : "error: " + r.error().to_string();
}

// The sum of 0..n-1 through a loop of the decoders on `arena`; 0 when refused.
uint64_t loop_sum(CallArena& arena, uint64_t n) {
    std::atomic<uint64_t> sum{0};
    const bool ran = arena.execute([&] {
        pool_parallel_for(tbb::blocked_range<uint64_t>(0, n, 1), [&](const tbb::blocked_range<uint64_t>& r) {
            for (uint64_t i = r.begin(); i != r.end(); ++i) sum.fetch_add(i);
        });
    }).ok();
    return ran ? sum.load() : 0;
}

// The same on an arena of `workers` of its own.
uint64_t loop_sum(uint32_t workers, uint64_t n) {
    auto arena = CallArena::create(workers);
    return arena.ok() ? loop_sum(*arena, n) : 0;
}

// Distinct threads that ran one loop on an arena of `workers`: each task
// waits, up to 10 s, for a second thread to join, so a pool that can start
// workers shows one.
size_t threads_seen(uint32_t workers) {
    std::mutex m;
    std::set<std::thread::id> ids;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto arena = CallArena::create(workers);
    if (!arena.ok()) return 0;
    (void)arena->execute([&] {
        tbb::parallel_for(tbb::blocked_range<int>(0, 64, 1), [&](const tbb::blocked_range<int>&) {
            for (;;) {
                {
                    const std::lock_guard<std::mutex> lk(m);
                    ids.insert(std::this_thread::get_id());
                    if (ids.size() >= 2) return;
                }
                if (std::chrono::steady_clock::now() > until) return;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    });
    return ids.size();
}

// A child's wait status as one exit code of the scenario: 40 + the child's
// exit code, or 80 + its signal.
[[noreturn]] void exit_with_child(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) std::_Exit(30);
    if (WIFSIGNALED(status)) std::_Exit(80 + WTERMSIG(status));
    std::_Exit(WEXITSTATUS(status) == 0 ? 0 : 40 + WEXITSTATUS(status));
}

// What a child that must leave the library alone checks, as bits of its
// exit code: it is off the library, decodes right at every thread count,
// runs loops, and makes no call into the library.
int off_pool_child_failures(const ForkArchive& a) {
    const uint64_t calls = g_library_calls.load();
    int code = 0;
    if (pool_threads_usable()) code |= 1;
    for (uint64_t threads : {1, 2, 4})
        if (decode_text(a.bytes, threads) != a.text) code |= 2;
    if (loop_sum(4, 1000) != 999 * 1000 / 2) code |= 4;
    if (g_library_calls.load() != calls) code |= 8;
    return code;
}

// Another thread is inside a parallel loop, its workers busy, for longer
// than the fork waits: the child leaves the library alone and still decodes
// every archive right, at any thread count.
[[noreturn]] void fork_while_a_loop_runs() {
    const ForkArchive a = fork_archive();
    std::atomic<int> running{0};
    std::atomic<bool> release{false};
    std::thread holder([&] {
        auto arena = CallArena::create(4);
        if (!arena.ok()) std::_Exit(10);
        (void)arena->execute([&] {
            tbb::parallel_for(tbb::blocked_range<int>(0, 8, 1), [&](const tbb::blocked_range<int>&) {
                running.fetch_add(1);
                while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            });
        });
    });
    const int busy = std::min<int>(2, static_cast<int>(available_processors()));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (running < busy && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0) std::_Exit(11);
    if (pid == 0) std::_Exit(off_pool_child_failures(a));
    const auto waited = std::chrono::steady_clock::now() - t0;
    release = true;
    holder.join();
    if (waited < std::chrono::milliseconds(1500)) std::_Exit(12);  // the fork did not give up
    if (decode_text(a.bytes, 4) != a.text) std::_Exit(13);
    exit_with_child(pid);
}

// Workers were started and have not been ended: the fork does not wait for
// them (it calls no finalize), and the child decodes on its calling thread.
[[noreturn]] void fork_right_after_a_threaded_loop() {
    set_pool_idle_end_time(std::chrono::minutes(10));
    const ForkArchive a = fork_archive();
    if (decode_text(a.bytes, 4) != a.text) std::_Exit(10);
    if (threads_seen(4) < 2 && available_processors() > 1) std::_Exit(11);
    const uint64_t finalizes = g_finalize_calls.load();
    const pid_t pid = fork();
    if (pid < 0) std::_Exit(12);
    if (pid == 0) std::_Exit(off_pool_child_failures(a) | (g_finalize_calls.load() != finalizes ? 16 : 0));
    if (g_finalize_calls.load() != finalizes) std::_Exit(13);
    if (pool_workers_ended()) std::_Exit(14);
    if (decode_text(a.bytes, 4) != a.text) std::_Exit(15);
    exit_with_child(pid);
}

// Waits, up to 20 s, until the idle process has ended its workers.
bool workers_ended_in_time() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pool_workers_ended()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Forks from a thread other than the one that decoded, from a process idle
// long enough for its workers to have been ended in the background: the
// fork finds nothing to end, and parent and child both start fresh workers.
[[noreturn]] void fork_when_quiet() {
    set_pool_idle_end_time(std::chrono::milliseconds(50));
    const ForkArchive a = fork_archive();
    if (decode_text(a.bytes, 4) != a.text) std::_Exit(10);
    if (threads_seen(4) < 2) std::_Exit(11);
    if (!workers_ended_in_time()) std::_Exit(12);
    const uint64_t finalizes = g_finalize_calls.load();
    pid_t pid = -1;
    std::thread([&] {
        pid = fork();
        if (pid == 0) {
            int code = 0;
            if (!pool_threads_usable()) code |= 1;
            if (g_finalize_calls.load() != finalizes) code |= 2;
            if (threads_seen(4) < 2) code |= 4;
            if (decode_text(a.bytes, 4) != a.text) code |= 8;
            std::_Exit(code);
        }
    }).join();
    if (pid < 0) std::_Exit(13);
    if (threads_seen(4) < 2) std::_Exit(14);
    exit_with_child(pid);
}

// Only single-thread work since the workers were last ended: none was
// started, so the fork ends the scheduler at once and the child has workers.
[[noreturn]] void fork_after_single_thread_work() {
    set_pool_idle_end_time(std::chrono::minutes(10));
    const ForkArchive a = fork_archive();
    if (decode_text(a.bytes, 1) != a.text) std::_Exit(10);
    if (loop_sum(1, 1000) != 999 * 1000 / 2) std::_Exit(11);
    if (pool_workers_ended()) std::_Exit(12);  // the decode started the scheduler
    const pid_t pid = fork();
    if (pid < 0) std::_Exit(13);
    if (pid == 0) {
        int code = 0;
        if (!pool_threads_usable()) code |= 1;
        if (threads_seen(4) < 2) code |= 2;
        if (decode_text(a.bytes, 4) != a.text) code |= 4;
        std::_Exit(code);
    }
    if (!pool_workers_ended()) std::_Exit(14);
    if (threads_seen(4) < 2) std::_Exit(15);
    exit_with_child(pid);
}

// A fork from inside a scope: in the child that scope is still open and
// closes normally, after which exit's wait for the gate returns.
[[noreturn]] void fork_inside_a_scope() {
    pid_t pid = -1;
    (void)with_pool([&] {
        (void)with_pool([&] { pid = fork(); });
    });
    if (pid < 0) std::_Exit(10);
    if (pid == 0) {
        alarm(20);  // a wait that never ends shows as SIGALRM
        close_pool_gate_for_exit();
        std::_Exit(pool_threads_usable() ? 1 : 0);
    }
    exit_with_child(pid);
}

// The forking thread holds an arena between two steps of its decode (a fork
// inside a source's read): its workers cannot be ended, so the child goes on
// with that arena on its own thread, and leaves the arena to the process.
[[noreturn]] void fork_holding_an_arena() {
    auto arena = CallArena::create(4);
    if (!arena.ok()) std::_Exit(10);
    auto step = [&] { return loop_sum(*arena, 1000) == 999 * 1000 / 2; };
    if (!step()) std::_Exit(11);
    const pid_t pid = fork();
    if (pid < 0) std::_Exit(12);
    if (pid == 0) {
        const uint64_t calls = g_library_calls.load();
        int code = 0;
        if (pool_threads_usable()) code |= 1;
        if (!step()) code |= 2;
        {
            CallArena gone = std::move(*arena);
        }
        if (g_library_calls.load() != calls) code |= 4;
        std::_Exit(code);
    }
    if (!step()) std::_Exit(13);
    exit_with_child(pid);
}

// A worker of the library that stays in an arena of no call's: the arena
// outlives its handle, and the end of the workers waits for it to leave.
std::atomic<bool> g_stuck_worker_free{false};

bool strand_a_worker() {
    std::atomic<bool> started{false};
    const bool ran = with_pool([&] {
        tbb::task_arena stray(2);
        stray.enqueue([&] {
            started = true;
            while (!g_stuck_worker_free) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!started && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        stray.terminate();
    }).ok();
    return ran && started;
}

// Waits, up to 10 s, until the background end of the workers is inside the
// library's wait for them.
bool end_under_way() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (g_finalizes_running.load() == 0) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return g_finalizes_running.load() > 0;
}

// While the end waits for a worker that does not leave, a threaded decode
// neither waits for the end nor is taken for an ended pool; once the worker
// leaves, the idle process ends its workers and a fork's child has its own.
[[noreturn]] void call_while_the_end_waits() {
    set_pool_idle_end_time(std::chrono::milliseconds(50));
    const ForkArchive a = fork_archive();
    if (!strand_a_worker()) std::_Exit(10);
    if (!end_under_way()) std::_Exit(11);
    std::atomic<bool> done{false};
    std::string text;
    std::thread call([&] {
        text = decode_text(a.bytes, 4);
        done = true;
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool through = done;
    g_stuck_worker_free = true;
    call.join();
    if (!through) std::_Exit(12);
    if (text != a.text) std::_Exit(13);
    if (!workers_ended_in_time()) std::_Exit(14);
    const pid_t pid = fork();
    if (pid < 0) std::_Exit(15);
    if (pid == 0) std::_Exit(pool_threads_usable() && threads_seen(4) >= 2 ? 0 : 1);
    exit_with_child(pid);
}

// The process exits while the end waits for a worker that does not leave:
// the exit does not wait for it.
[[noreturn]] void exit_while_the_end_waits() {
    set_pool_idle_end_time(std::chrono::milliseconds(50));
    if (!strand_a_worker()) std::_Exit(10);
    if (!end_under_way()) std::_Exit(11);
    alarm(20);  // an exit that waits for the end shows as SIGALRM
    std::exit(0);
}

// Waits, up to 20 s, until the background end of the workers is held
// before its finalize of the last handle.
bool end_held() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (g_finalizes_held.load() == 0) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// How a fork meets an end of the workers: the end held `hold_ms` just
// before the library's finalize, the fork's wait for it `wait_ms` (0: the
// module's own), a threaded call started meanwhile or not.
struct EndAtFork {
    int hold_ms;
    int wait_ms;
    bool call_meanwhile;
};

// The idle process ends its workers, held just before the library's
// finalize, and the main thread forks meanwhile. The library's allocator has
// no fork handlers, so a worker exiting at the fork can leave it locked in
// the child for good. A fork whose wait outlasts the end waits for it: no
// finalize is under way at the fork, and the pool ended, the child has
// workers of its own. A fork whose wait is shorter returns while the end is
// still held, and its child is off the library. With `call_meanwhile`, a
// threaded call starts while the fork waits: it returns while the end is
// still held (the fork holds no call back for an end), and keeps the
// workers, so the child decodes on its calling thread. A fork that does not
// outwait the end returns well within a quarter of a second: the module's
// own wait is a few tens of milliseconds.
[[noreturn]] void fork_during_an_end(EndAtFork e) {
    set_pool_idle_end_time(std::chrono::milliseconds(20));
    if (e.wait_ms > 0) set_pool_fork_end_wait(std::chrono::milliseconds(e.wait_ms));
    const bool waits = e.wait_ms > e.hold_ms;
    const ForkArchive a = fork_archive();
    g_hold_finalize_ms = e.hold_ms;
    if (loop_sum(4, 1000) != 999 * 1000 / 2) std::_Exit(10);
    if (!end_held()) std::_Exit(11);
    // No end after this one: the call's must not end the workers again
    // before the fork.
    g_hold_finalize_ms = 0;
    set_pool_idle_end_time(std::chrono::minutes(10));
    std::atomic<bool> call_right{false}, call_before_end{false};
    std::thread call;
    if (e.call_meanwhile) {
        call = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(waits ? 100 : 0));  // the fork is waiting by now
            call_right = loop_sum(4, 1000) == 999 * 1000 / 2;
            call_before_end = g_finalizes_held.load() > 0;
        });
    }
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    const auto fork_took = std::chrono::steady_clock::now() - t0;
    if (pid < 0) std::_Exit(12);
    if (pid == 0) {
        const bool off_pool = e.call_meanwhile || !waits;
        if (waits && g_finalizes_running.load() != 0) std::_Exit(1);  // the end was under way at the fork
        if (off_pool) std::_Exit(off_pool_child_failures(a) << 1);
        int code = 0;
        if (!pool_threads_usable()) code |= 2;
        if (available_processors() > 1 && threads_seen(4) < 2) code |= 4;
        if (decode_text(a.bytes, 4) != a.text) code |= 8;
        std::_Exit(code);
    }
    if (!waits && g_finalizes_held.load() == 0) std::_Exit(16);  // the fork waited for the end
    if (!waits && fork_took > std::chrono::milliseconds(250)) std::_Exit(17);
    if (e.call_meanwhile) {
        call.join();
        if (!call_right) std::_Exit(13);
        if (!call_before_end) std::_Exit(14);
    }
    if (decode_text(a.bytes, 4) != a.text) std::_Exit(15);
    exit_with_child(pid);
}

// Waits, up to 20 s, until the thread that ended the idle process's workers
// is in its slow exit (see `SlowExit`, armed here for `exit_ms`).
bool ender_exiting(int exit_ms) {
    g_slow_exit_ms = exit_ms;
    g_slow_exit_of_enders = true;
    if (loop_sum(4, 1000) != 999 * 1000 / 2) return false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (g_threads_exiting.load() == 0) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    g_slow_exit_of_enders = false;
    return true;
}

// The thread that ended the idle process's workers is exiting, slowly, as
// the main thread forks. A thread's exit goes through the library's
// allocator, which has no fork handlers, under locks that a thread starting
// in the child (a worker) or the child's exit take too. A fork whose wait
// outlasts that exit waits until the thread is gone, and the pool ended, its
// child has workers of its own. A shorter one returns while the thread still
// exits, well within a quarter of a second, and its child leaves the
// library alone.
[[noreturn]] void fork_as_the_ender_exits(int exit_ms, int wait_ms) {
    set_pool_idle_end_time(std::chrono::milliseconds(20));
    if (wait_ms > 0) set_pool_fork_end_wait(std::chrono::milliseconds(wait_ms));
    const bool waits = wait_ms > exit_ms;
    const ForkArchive a = fork_archive();
    if (!ender_exiting(exit_ms)) std::_Exit(11);
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    const auto fork_took = std::chrono::steady_clock::now() - t0;
    if (pid < 0) std::_Exit(12);
    if (pid == 0) {
        if (!waits) std::_Exit(off_pool_child_failures(a) << 1);
        if (g_threads_exiting.load() != 0) std::_Exit(1);  // the fork landed in the thread's exit
        int code = 0;
        if (!pool_threads_usable()) code |= 2;
        if (available_processors() > 1 && threads_seen(4) < 2) code |= 4;
        if (decode_text(a.bytes, 4) != a.text) code |= 8;
        std::_Exit(code);
    }
    if (!waits && g_threads_exiting.load() == 0) std::_Exit(14);  // the fork waited for the exit
    if (!waits && fork_took > std::chrono::milliseconds(250)) std::_Exit(15);
    if (decode_text(a.bytes, 4) != a.text) std::_Exit(13);
    exit_with_child(pid);
}

// The exit of the process meets the thread that ended the workers. Checked
// by an exit handler that runs right after the module's, as the libraries'
// own would.
std::chrono::steady_clock::time_point g_exit_began;
std::atomic<int> g_exit_check{0};  // 1: the ender is not exiting; 2: the exit took under a second

void check_after_the_pools_exit() {
    if (!pool_exiting()) std::_Exit(20);  // ran before the module's handler
    const auto took = std::chrono::steady_clock::now() - g_exit_began;
    if (g_exit_check == 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (g_threads_exiting.load() != 0) std::_Exit(21);
    }
    if (g_exit_check == 2 && took > std::chrono::seconds(1)) std::_Exit(22);
    std::_Exit(0);
}

// With `hold_ms`, the exit lands in an end of the workers held that long
// before the library's finalize, by a thread that would take `exit_ms` to
// exit: the exit waits for the end, and that thread must not exit while the
// libraries' own exit handlers run. Without, the exit lands in that
// thread's exit of `exit_ms` (it left before), and waits for it no more
// than a bounded while.
[[noreturn]] void exit_as_the_ender_exits(int exit_ms, int hold_ms) {
    std::atexit(check_after_the_pools_exit);  // before the module's handler: it runs after it
    set_pool_idle_end_time(std::chrono::milliseconds(20));
    g_slow_exit_ms = exit_ms;
    g_slow_exit_of_enders = true;
    g_hold_finalize_ms = hold_ms;
    if (loop_sum(4, 1000) != 999 * 1000 / 2) std::_Exit(10);
    if (hold_ms > 0) {
        if (!end_held()) std::_Exit(11);
        g_exit_check = 1;
    } else {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (g_threads_exiting.load() == 0) {
            if (std::chrono::steady_clock::now() > until) std::_Exit(12);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        g_exit_check = 2;
    }
    g_exit_began = std::chrono::steady_clock::now();
    std::exit(0);
}

// A threaded call while the thread that ended the workers is still exiting:
// the call starts a new one when it ends, and returns without waiting for
// the old one to be gone.
[[noreturn]] void call_as_the_ender_exits() {
    set_pool_idle_end_time(std::chrono::milliseconds(20));
    if (!ender_exiting(2000)) std::_Exit(11);
    if (loop_sum(4, 1000) != 999 * 1000 / 2) std::_Exit(12);
    if (g_threads_exiting.load() == 0) std::_Exit(13);  // the call waited for the exit
    std::_Exit(0);
}

// Runs `call` on a thread of its own; false when it has not returned within
// 20 s (then left running: the scenario ends with _Exit).
template <typename F>
bool returns_in_time(F call) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread([done, call] {
        call();
        *done = true;
    }).detach();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!*done && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return *done;
}

// Each round, the idle process ends its workers; as the end makes its
// handle again, the list of handles empty, a threaded call starts. The call
// must not start the scheduler before that handle is in (in the library's
// release built on, the two can hang each other for good), and must return
// right.
[[noreturn]] void call_as_the_end_makes_its_handle() {
    guard_pool_at_exit();
    set_pool_idle_end_time(std::chrono::milliseconds(20));
    g_hold_empty_list_ms = 200;
    for (int round = 0; round < 5; ++round) {
        if (loop_sum(4, 1000) != 999 * 1000 / 2) std::_Exit(10);
        const uint64_t ops = g_empty_list_ops.load();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (g_empty_list_ops_running.load() == 0 || g_empty_list_ops.load() == ops) {
            if (std::chrono::steady_clock::now() > until) std::_Exit(11);  // the end never came
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        std::atomic<uint64_t> sum{0};
        if (!returns_in_time([&sum] { sum = loop_sum(4, 1000); })) std::_Exit(12);
        if (sum != 999 * 1000 / 2) std::_Exit(13);
        if (g_starts_beside_empty_list.load() != 0) std::_Exit(14);
    }
    std::_Exit(0);
}

// Tiny threaded calls 0-3 ms apart with the workers ended after 1 ms idle,
// so that calls land at every moment of an end, and forks now and then:
// none may hang (a watchdog ends the scenario), every result is right, and
// no call starts the scheduler beside a handle made into an empty list.
[[noreturn]] void calls_across_short_idle_ends() {
    guard_pool_at_exit();
    set_pool_idle_end_time(std::chrono::milliseconds(1));
    std::atomic<uint64_t> calls{0};
    std::thread([&calls] {
        uint64_t last = ~uint64_t{0};
        auto since = std::chrono::steady_clock::now();
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (calls.load() != last) {
                last = calls.load();
                since = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - since > std::chrono::seconds(10)) {
                std::_Exit(12);
            }
        }
    }).detach();
    uint32_t seed = 12345;
    auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    while (std::chrono::steady_clock::now() < until) {
        if (loop_sum(4, 1000) != 999 * 1000 / 2) std::_Exit(10);
        calls.fetch_add(1);
        if (next() % 64 == 0) {
            const pid_t pid = fork();
            if (pid < 0) std::_Exit(13);
            if (pid == 0) {
                alarm(20);
                std::_Exit(loop_sum(4, 1000) == 999 * 1000 / 2 ? 0 : 1);
            }
            int status = 0;
            if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) std::_Exit(14);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(next() % 3000));
    }
    if (g_starts_beside_empty_list.load() != 0) std::_Exit(15);
    std::_Exit(0);
}

TEST(PoolExitChild, scenario) {
    const char* which = std::getenv("ZELK_POOL_EXIT_CHILD");
    if (!which) GTEST_SKIP() << "runs as a child of the tests below";
    const std::string s(which);
    if (s == "closing") closing_waits_for_the_threads_inside();
    if (s == "fork_busy") fork_while_a_loop_runs();
    if (s == "fork_quiet") fork_when_quiet();
    if (s == "fork_after_loop") fork_right_after_a_threaded_loop();
    if (s == "fork_single") fork_after_single_thread_work();
    if (s == "fork_in_scope") fork_inside_a_scope();
    if (s == "fork_holding") fork_holding_an_arena();
    if (s == "end_waits_call") call_while_the_end_waits();
    if (s == "end_waits_exit") exit_while_the_end_waits();
    if (s == "end_makes_handle") call_as_the_end_makes_its_handle();
    if (s == "short_idle_ends") calls_across_short_idle_ends();
    if (s == "fork_during_end") fork_during_an_end({300, 2000, false});
    if (s == "fork_during_end_call") fork_during_an_end({1000, 2000, true});
    if (s == "fork_during_long_end") fork_during_an_end({1000, 0, false});
    if (s == "fork_during_long_end_call") fork_during_an_end({1000, 0, true});
    if (s == "fork_as_ender_exits") fork_as_the_ender_exits(300, 2000);
    if (s == "fork_as_ender_exits_slowly") fork_as_the_ender_exits(1000, 0);
    if (s == "call_as_ender_exits") call_as_the_ender_exits();
    if (s == "exit_after_end") exit_as_the_ender_exits(300, 300);
    if (s == "exit_as_ender_exits_slowly") exit_as_the_ender_exits(3000, 0);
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

// A fork while another thread's loop is in flight gives up waiting for it;
// the child then decodes on its calling thread and makes no call into the
// library (counted above).
TEST(PoolFork, child_of_a_fork_that_gave_up_leaves_the_library_alone) {
    const int status = run_child("fork_busy");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status);
}

TEST(PoolFork, fork_right_after_threaded_work_waits_on_no_worker) {
    const int status = run_child("fork_after_loop");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status);
}

// Idle long enough, or no worker ever started: both sides get workers, from
// whichever thread the fork comes.
TEST(PoolFork, quiet_fork_gives_parent_and_child_fresh_workers) {
    if (available_processors() < 2) GTEST_SKIP() << "one processor: no worker to see";
    for (const char* scenario : {"fork_quiet", "fork_single"}) {
        const int status = run_child(scenario);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << scenario << ": " << describe(status);
    }
}

TEST(PoolFork, fork_inside_a_scope_keeps_the_childs_count_of_it) {
    const int status = run_child("fork_in_scope");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status);
}

TEST(PoolFork, child_goes_on_with_an_arena_the_forking_thread_held) {
    const int status = run_child("fork_holding");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status);
}

// The background end of the workers may wait for them (on a loaded machine,
// for seconds): neither a call nor the exit waits with it.
TEST(PoolIdleEnd, neither_a_call_nor_the_exit_waits_for_an_end_under_way) {
    if (available_processors() < 2) GTEST_SKIP() << "one processor: no worker to strand";
    for (const char* scenario : {"end_waits_call", "end_waits_exit"}) {
        const int status = run_child(scenario);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << scenario << ": " << describe(status);
    }
}

// A fork while the workers are being ended waits a short while for the end,
// holding no call back meanwhile, and for the exit of the thread that ended
// them: no thread of the pool's exits at a fork that waited. An end or an
// exit that lasts longer (a loaded machine) is not waited for, and the child
// then leaves the library alone.
TEST(PoolIdleEnd, a_fork_waits_briefly_for_an_end_and_its_threads_exit_and_holds_no_call_back) {
    for (const char* scenario : {"fork_during_end", "fork_during_end_call", "fork_during_long_end",
                                 "fork_during_long_end_call", "fork_as_ender_exits", "fork_as_ender_exits_slowly"}) {
        const int status = run_child(scenario);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << scenario << ": " << describe(status);
    }
}

// The thread that ended the workers exits in the background: a call never
// waits for it.
TEST(PoolIdleEnd, a_call_never_waits_for_the_exit_of_the_thread_that_ended_the_workers) {
    const int status = run_child("call_as_ender_exits");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status);
}

// The thread that ended the workers is not left exiting under the libraries'
// own exit handlers when it finishes an end during the exit; the exit waits
// for one that left before, a bounded while.
TEST(PoolIdleEnd, the_thread_that_ended_the_workers_never_exits_under_the_libraries_exit_handlers) {
    for (const char* scenario : {"exit_after_end", "exit_as_ender_exits_slowly"}) {
        const int status = run_child(scenario);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << scenario << ": " << describe(status);
    }
}

// A call that starts as the background end of the workers makes its
// scheduler handle again must not hang on the library's locks.
TEST(PoolIdleEnd, a_call_never_starts_the_scheduler_beside_an_empty_list_of_handles) {
    for (const char* scenario : {"end_makes_handle", "short_idle_ends"}) {
        const int status = run_child(scenario);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << scenario << ": " << describe(status);
    }
}

}  // namespace
}  // namespace zelk
