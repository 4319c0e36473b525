// core/stream: records handed one at a time to a consumer thread while a
// dedicated thread runs the whole-archive decode of core/pipeline into a
// bounded channel. Uses core/pipeline and core/block.
//
// Record streaming: one archive decoded on a dedicated thread, its records
// handed one at a time to a consumer on another thread.
//
// The decode thread runs a whole-archive decode and sends every
// `FastqRecord`, in output order, into a bounded channel of
// `RECORD_CHANNEL_CAPACITY` records; the consumer takes them out. With all
// three streams selected the thread runs the text decode and turns the FASTQ
// text back into records (`RecordLineWriter`), so every check of the text
// road (digests, the reorder output digest) applies; with any other selection
// it runs the record form of the decode (`channel_record_sink`), which skips
// the unselected streams.
//
// Stopping early: releasing the receiving end makes the thread's next send
// fail with the Io error "record receiver dropped", which ends its decode;
// the thread is then joined and that outcome discarded (`shutdown_reader`).
// Until that next send the thread keeps reading and decoding, so the join
// waits for the batch in hand.
//
// A forked child inherits the consumer's side but not the decode thread, and
// the channel's lock may have been held by one of the parent's threads at the
// fork. So a stream remembers the process that started it: in any other, it
// is never received from nor joined, and its teardown leaves the thread
// handle and the channel to the process untouched.
//
// Nothing here touches Python; the binding releases the interpreter lock
// around every call that can block (receive, join, shutdown).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "bytes/error.h"
#include "bytes/result.h"
#include "core/block/records.h"
#include "core/block/stream_select.h"
#include "core/container/io.h"

namespace zelk {

// Records the decode thread may run ahead of its consumer.
inline constexpr size_t RECORD_CHANNEL_CAPACITY = 1024;

// The text of the Io error that a send after the consumer went away returns.
inline constexpr const char* kRecordReceiverDropped = "record receiver dropped";

namespace detail {
struct RecordChannelState;
}

// The sending end of a record channel. Move-only; destroying it (or
// `release`) disconnects the channel for the receiver, which can still
// receive what is queued.
class RecordSender {
public:
    RecordSender() = default;
    explicit RecordSender(std::shared_ptr<detail::RecordChannelState> s) : state_(std::move(s)) {}
    RecordSender(RecordSender&&) noexcept = default;
    RecordSender& operator=(RecordSender&& o) noexcept;
    RecordSender(const RecordSender&) = delete;
    RecordSender& operator=(const RecordSender&) = delete;
    ~RecordSender() { release(); }

    // Queues the record. Blocks while the channel is full. When the receiving
    // end is (or becomes) released, fails at once and gives the record back.
    Result<Unit, FastqRecord> send(FastqRecord record);
    void release();

private:
    std::shared_ptr<detail::RecordChannelState> state_;
};

// The receiving end. Destroying it (or `release`) disconnects the channel:
// a blocked sender wakes and fails, and every queued record is dropped.
class RecordReceiver {
public:
    RecordReceiver() = default;
    explicit RecordReceiver(std::shared_ptr<detail::RecordChannelState> s) : state_(std::move(s)) {}
    RecordReceiver(RecordReceiver&&) noexcept = default;
    RecordReceiver& operator=(RecordReceiver&& o) noexcept;
    RecordReceiver(const RecordReceiver&) = delete;
    RecordReceiver& operator=(const RecordReceiver&) = delete;
    ~RecordReceiver() { release(); }

    // The oldest queued record, waiting while the queue is empty and the
    // sending end exists; nullopt once the sending end is gone and the queue
    // is empty (and at once on every later call).
    std::optional<FastqRecord> receive();
    void release();

private:
    std::shared_ptr<detail::RecordChannelState> state_;
};

// A bounded channel with one sending and one receiving end.
std::pair<RecordSender, RecordReceiver> make_record_channel(size_t capacity = RECORD_CHANNEL_CAPACITY);

// What a decode thread ended with.
struct ThreadOutcome {
    enum class Kind { Success, Failed, Panicked };
    Kind kind = Kind::Success;
    std::optional<ArchiveError> error;  // Failed only
};

// Everything the decode thread owns; moved into the thread when it starts.
struct RecordDecodeJob {
    RecordSender sender;
    std::optional<std::string> passphrase;  // absent: none given
    uint64_t threads = 0;                   // 0: available parallelism
    std::unique_ptr<InputStream> source;    // read only on the decode thread
    std::optional<StreamSelect> select;     // present: the subset body
};

// The two thread bodies. Each releases the job's sender and source before it
// returns. An exception escaping the decode is reported as Panicked.
ThreadOutcome stream_all_records(RecordDecodeJob job);
ThreadOutcome stream_selected_records(RecordDecodeJob job);

// The `RecordSink` of the subset body: sends each record on the channel; a
// failed send is the Io error "record receiver dropped".
class ChannelRecordSink final : public RecordSink {
public:
    explicit ChannelRecordSink(RecordSender& sender) : sender_(sender) {}
    Result<Unit, IoError> consume(FastqRecord record) override;

private:
    RecordSender& sender_;
};

// The output of the all-streams body: FASTQ text, arriving in pieces split
// anywhere, cut into lines and regrouped into records. Line 0 is the name
// (its leading '@' removed), 1 the sequence, 2 the separator (ignored), 3 the
// quality, which completes and sends the record; one trailing CR is removed
// from every line. Bytes after the last LF wait for the next write; an
// incomplete record is dropped with the writer.
class RecordLineWriter final : public OutputStream {
public:
    explicit RecordLineWriter(RecordSender& sender) : sender_(sender) {}
    ArchiveResult<Unit> write(const uint8_t* src, size_t n) override;

private:
    Result<Unit, IoError> end_line();

    std::string line_;
    std::string name_;
    std::string sequence_;
    RecordSender& sender_;
    uint8_t line_index_ = 0;
};

// A running decode thread: joined at most once.
class RecordThread {
public:
    RecordThread(std::thread t, std::shared_ptr<ThreadOutcome> outcome)
        : thread_(std::move(t)), outcome_(std::move(outcome)) {}
    RecordThread(RecordThread&&) noexcept = default;
    RecordThread& operator=(RecordThread&&) = delete;
    // A thread never joined is joined here: destroying a handle must not
    // terminate the process.
    ~RecordThread();

    // Waits for the thread to end and returns its outcome.
    ThreadOutcome join();

private:
    std::thread thread_;
    std::shared_ptr<ThreadOutcome> outcome_;
};

// The consumer's side of one streaming decode: both parts present from the
// spawn until the natural end or the teardown. Destroying it runs the
// teardown.
struct RecordStream {
    std::optional<RecordReceiver> receiver;
    std::optional<RecordThread> thread;
    // The process that spawned the thread, as counted by `process_generation`.
    uint64_t process = 0;

    RecordStream() = default;
    RecordStream(RecordStream&&) noexcept = default;
    RecordStream& operator=(RecordStream&&) = delete;
    ~RecordStream();
};

// Tells this process from its ancestors: a count of the forks that led to it.
uint64_t process_generation();

// The text of the Io error of receiving from a stream inherited over a fork.
inline constexpr const char* kRecordStreamForked = "the reader's decode thread belongs to the parent process (forked)";

// Creates the channel and starts the decode thread (all three streams
// selected: `stream_all_records`, any other selection, none included:
// `stream_selected_records`). Nothing of the archive is read before it
// returns. A thread that cannot be created: Io "failed to spawn thread"
// (the source is released on the calling thread then).
Result<RecordStream, IoError> spawn_record_thread(std::unique_ptr<InputStream> source, uint64_t threads,
                                                  StreamSelect select, std::optional<std::string> passphrase);

// The next record: waits for one; at the channel's disconnection runs
// `join_record_thread`, giving nullopt (the end) or the decode's error. With
// the receiving end already gone, nullopt at once; in a process other than
// the spawning one, the Io error `kRecordStreamForked` at once.
ArchiveResult<std::optional<FastqRecord>> receive_record(RecordStream& s);

// The natural end: releases the receiving end, joins the thread (if still
// held) and maps its outcome: success -> Unit; an error unchanged; a panic ->
// Malformed "record decode thread panicked". In a process other than the
// spawning one: the teardown below and the Io error `kRecordStreamForked`.
ArchiveResult<Unit> join_record_thread(RecordStream& s);

// The teardown: releases the receiving end first (the thread's next send
// fails), then joins the thread, discarding its outcome. In a process other
// than the spawning one, both are given up without being touched.
void shutdown_reader(RecordStream& s);

}  // namespace zelk
