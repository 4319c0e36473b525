// The record channel and the decode thread of a streaming decode.
//
// The channel is a deque under one mutex with two condition variables: the
// sender waits while the queue holds `capacity` records and the receiver is
// alive, the receiver waits while the queue is empty and the sender is alive.
// With exactly one thread on each side a wake-up is needed only on the two
// edges (a push into an empty queue, a pop from a full one) and on a release.
// Records are moved through it, never copied.
//
// The decode thread owns its `RecordDecodeJob`. Its body runs the driver of
// decode.h and returns the outcome; the sender and the source are released
// before the outcome is stored, and the join reads the outcome only after
// the thread has ended, so no lock guards the outcome slot.
#include "core/stream/record_stream.h"

#include <cxxabi.h>
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <new>
#include <system_error>
#include <vector>

#include "core/pipeline/decode.h"

namespace zelk {

namespace detail {

struct RecordChannelState {
    explicit RecordChannelState(size_t cap) : capacity(cap == 0 ? 1 : cap) {}

    std::mutex lock;
    std::condition_variable can_send;     // room in the queue, or receiver gone
    std::condition_variable can_receive;  // a record queued, or sender gone
    std::deque<FastqRecord> queue;
    const size_t capacity;
    bool sender_alive = true;
    bool receiver_alive = true;
};

}  // namespace detail

// ------------------------------------------------------------ channel

std::pair<RecordSender, RecordReceiver> make_record_channel(size_t capacity) {
    auto state = std::make_shared<detail::RecordChannelState>(capacity);
    return {RecordSender(state), RecordReceiver(state)};
}

RecordSender& RecordSender::operator=(RecordSender&& o) noexcept {
    if (this != &o) {
        release();
        state_ = std::move(o.state_);
    }
    return *this;
}

Result<Unit, FastqRecord> RecordSender::send(FastqRecord record) {
    if (!state_) return make_err(std::move(record));
    detail::RecordChannelState& s = *state_;
    bool was_empty = false;
    {
        std::unique_lock<std::mutex> lk(s.lock);
        s.can_send.wait(lk, [&] { return !s.receiver_alive || s.queue.size() < s.capacity; });
        if (!s.receiver_alive) return make_err(std::move(record));
        was_empty = s.queue.empty();
        s.queue.push_back(std::move(record));
    }
    if (was_empty) s.can_receive.notify_one();
    return Unit{};
}

void RecordSender::release() {
    if (!state_) return;
    {
        std::lock_guard<std::mutex> lk(state_->lock);
        state_->sender_alive = false;
    }
    state_->can_receive.notify_all();
    state_.reset();
}

RecordReceiver& RecordReceiver::operator=(RecordReceiver&& o) noexcept {
    if (this != &o) {
        release();
        state_ = std::move(o.state_);
    }
    return *this;
}

std::optional<FastqRecord> RecordReceiver::receive() {
    if (!state_) return std::nullopt;
    detail::RecordChannelState& s = *state_;
    std::optional<FastqRecord> out;
    bool was_full = false;
    {
        std::unique_lock<std::mutex> lk(s.lock);
        s.can_receive.wait(lk, [&] { return !s.queue.empty() || !s.sender_alive; });
        if (s.queue.empty()) return std::nullopt;
        was_full = s.queue.size() >= s.capacity;
        out.emplace(std::move(s.queue.front()));
        s.queue.pop_front();
    }
    if (was_full) s.can_send.notify_one();
    return out;
}

void RecordReceiver::release() {
    if (!state_) return;
    std::deque<FastqRecord> dropped;  // freed outside the lock
    {
        std::lock_guard<std::mutex> lk(state_->lock);
        state_->receiver_alive = false;
        dropped.swap(state_->queue);
    }
    state_->can_send.notify_all();
    state_.reset();
}

// ------------------------------------------------------------ sinks

Result<Unit, IoError> ChannelRecordSink::consume(FastqRecord record) {
    auto sent = sender_.send(std::move(record));
    if (!sent.ok()) return make_err(IoError::other(kRecordReceiverDropped));
    return Unit{};
}

Result<Unit, IoError> RecordLineWriter::end_line() {
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    switch (line_index_) {
        case 0:
            if (!line_.empty() && line_.front() == '@') line_.erase(0, 1);
            name_ = std::move(line_);
            break;
        case 1:
            sequence_ = std::move(line_);
            break;
        case 2:
            break;  // the separator carries nothing
        default: {
            FastqRecord rec{std::move(name_), std::move(sequence_), std::move(line_)};
            name_.clear();
            sequence_.clear();
            line_.clear();
            line_index_ = 0;
            auto sent = sender_.send(std::move(rec));
            if (!sent.ok()) return make_err(IoError::other(kRecordReceiverDropped));
            return Unit{};
        }
    }
    line_.clear();
    ++line_index_;
    return Unit{};
}

ArchiveResult<Unit> RecordLineWriter::write(const uint8_t* src, size_t n) {
    const char* p = reinterpret_cast<const char*>(src);
    const char* const end = p + n;
    while (p != end) {
        const void* lf = std::memchr(p, '\n', static_cast<size_t>(end - p));
        if (!lf) {
            line_.append(p, static_cast<size_t>(end - p));
            break;
        }
        const char* at = static_cast<const char*>(lf);
        line_.append(p, static_cast<size_t>(at - p));
        auto done = end_line();
        if (!done.ok()) return make_err(ArchiveError(std::move(done).error()));
        p = at + 1;
    }
    return Unit{};
}

// ------------------------------------------------------------ thread bodies

namespace {

ThreadOutcome outcome_of(const ArchiveResult<DecodeSummary>& r) {
    ThreadOutcome o;
    if (!r.ok()) {
        o.kind = ThreadOutcome::Kind::Failed;
        o.error.emplace(r.error());
    }
    return o;
}

ThreadOutcome panicked() {
    ThreadOutcome o;
    o.kind = ThreadOutcome::Kind::Panicked;
    return o;
}

// Runs `decode` over the job's input, then releases the source and the
// sender (in that order: the sender's release is what the consumer waits
// for, and by then nothing of the job is left). Any exception is a panic.
// A forced unwind carries no exception object, so its handler binds a null
// reference by design of the ABI; the sanitizer's null-reference check is
// switched off for the functions that catch one.
template <typename F>
__attribute__((no_sanitize("null"))) ThreadOutcome run_body(RecordDecodeJob& job, F&& decode) {
    ThreadOutcome out;
    try {
        if (!job.source) {
            out = panicked();
        } else {
            DecodeOptions opts;
            opts.threads = job.threads;
            opts.passphrase = std::move(job.passphrase);
            out = outcome_of(decode(*job.source, opts));
        }
    } catch (abi::__forced_unwind&) {
        // The thread is being cancelled (the interpreter ends a thread that
        // asks for its lock during finalization): the unwind must go on, and
        // the job's destructors release the sender and the source.
        throw;
    } catch (...) {
        out = panicked();
    }
    job.passphrase.reset();
    job.source.reset();
    job.sender.release();
    return out;
}

}  // namespace

ThreadOutcome stream_all_records(RecordDecodeJob job) {
    return run_body(job, [&](InputStream& in, const DecodeOptions& opts) {
        // The driver writes through its own 8 KiB buffer into the writer, and
        // drains that buffer on failure too, so every complete record before
        // a failure is sent.
        RecordLineWriter writer(job.sender);
        return decode_archive(in, opts, writer);
    });
}

ThreadOutcome stream_selected_records(RecordDecodeJob job) {
    return run_body(job, [&](InputStream& in, const DecodeOptions& opts) {
        ChannelRecordSink sink(job.sender);
        return decode_archive_records(in, opts, job.select.value_or(StreamSelect::all()), sink);
    });
}

namespace {

// The decode thread's whole life. The thread may be cancelled (a forced
// unwind) while it reads its source; that unwind must go on, see `run_body`.
__attribute__((no_sanitize("null"))) void run_record_thread(RecordDecodeJob job, ThreadOutcome& slot, bool all) {
    try {
        slot = all ? stream_all_records(std::move(job)) : stream_selected_records(std::move(job));
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        slot = panicked();
    }
}

}  // namespace

// ------------------------------------------------------------ fork

namespace {

std::atomic<uint64_t> g_forks{0};

void count_fork_in_child() { g_forks.fetch_add(1, std::memory_order_relaxed); }

bool inherited(const RecordStream& s) { return s.process != process_generation(); }

// Moves `obj` into storage that is never destroyed, without allocating (this
// runs in a forked child, where it must not fail): what it owns is left to
// the process.
template <typename T>
void leave_to_process(T&& obj) {
    alignas(T) unsigned char storage[sizeof(T)];
    ::new (static_cast<void*>(storage)) T(std::move(obj));
}

// The teardown in a forked child: the thread handle names a thread of the
// parent (joining it is undefined) and the channel's lock may be held for
// good, so neither is touched.
void abandon(RecordStream& s) {
    if (s.receiver) leave_to_process(std::move(*s.receiver));
    if (s.thread) leave_to_process(std::move(*s.thread));
    s.receiver.reset();
    s.thread.reset();
}

}  // namespace

uint64_t process_generation() {
    // Registered by the first spawn, before any fork that could inherit a stream.
    static const bool counting = pthread_atfork(nullptr, nullptr, count_fork_in_child) == 0;
    (void)counting;
    return g_forks.load(std::memory_order_relaxed);
}

// ------------------------------------------------------------ thread handle

RecordThread::~RecordThread() {
    try {
        if (thread_.joinable()) thread_.join();
    } catch (...) {
        // join only fails when called on the thread itself, which never
        // holds its own handle.
    }
}

ThreadOutcome RecordThread::join() {
    if (thread_.joinable()) thread_.join();
    ThreadOutcome o = outcome_ ? std::move(*outcome_) : ThreadOutcome{};
    outcome_.reset();
    return o;
}

RecordStream::~RecordStream() {
    try {
        shutdown_reader(*this);
    } catch (...) {
    }
}

Result<RecordStream, IoError> spawn_record_thread(std::unique_ptr<InputStream> source, uint64_t threads,
                                                  StreamSelect select, std::optional<std::string> passphrase) {
    try {
        auto [tx, rx] = make_record_channel(RECORD_CHANNEL_CAPACITY);
        RecordDecodeJob job;
        job.sender = std::move(tx);
        job.passphrase = std::move(passphrase);
        job.threads = threads;
        job.source = std::move(source);
        const bool all = select == StreamSelect::all();
        if (!all) job.select = select;
        auto slot = std::make_shared<ThreadOutcome>();
        std::thread t([job = std::move(job), slot, all]() mutable {
            run_record_thread(std::move(job), *slot, all);
        });
        RecordStream s;
        s.receiver.emplace(std::move(rx));
        s.thread.emplace(std::move(t), std::move(slot));
        s.process = process_generation();
        return s;
    } catch (...) {
        // std::system_error from the thread library, or no memory for the
        // channel: either way no thread runs, and the job (source included)
        // has been released on this thread.
        return make_err(IoError::other("failed to spawn thread"));
    }
}

// ------------------------------------------------------------ consumer side

ArchiveResult<Unit> join_record_thread(RecordStream& s) {
    if (inherited(s)) {
        abandon(s);
        return make_err(ArchiveError(IoError::other(kRecordStreamForked)));
    }
    s.receiver.reset();
    if (!s.thread) return Unit{};
    RecordThread t = std::move(*s.thread);
    s.thread.reset();
    ThreadOutcome o = t.join();
    switch (o.kind) {
        case ThreadOutcome::Kind::Success:
            return Unit{};
        case ThreadOutcome::Kind::Failed:
            if (o.error) return make_err(std::move(*o.error));
            return Unit{};
        case ThreadOutcome::Kind::Panicked:
            break;
    }
    return make_err(ArchiveError::malformed("record decode thread panicked"));
}

ArchiveResult<std::optional<FastqRecord>> receive_record(RecordStream& s) {
    if (!s.receiver) return std::optional<FastqRecord>();
    if (inherited(s)) return make_err(ArchiveError(IoError::other(kRecordStreamForked)));
    std::optional<FastqRecord> rec = s.receiver->receive();
    if (rec) return std::move(rec);
    ZELK_CHECK(join_record_thread(s));
    return std::optional<FastqRecord>();
}

void shutdown_reader(RecordStream& s) {
    if (inherited(s)) {
        abandon(s);
        return;
    }
    s.receiver.reset();
    if (!s.thread) return;
    RecordThread t = std::move(*s.thread);
    s.thread.reset();
    (void)t.join();
}

}  // namespace zelk
