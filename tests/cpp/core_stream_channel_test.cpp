// The record channel (order, bound, disconnection from either end) and the
// writer that turns FASTQ text back into records.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/stream/record_stream.h"

namespace zelk {
namespace {

// Record i has name "r"+i and a fixed sequence and quality, so order can be checked by name alone;
// rec(3) is named "r3".
FastqRecord rec(int i) { return {"r" + std::to_string(i), "ACGT", "IIII"}; }

TEST(RecordChannel, keeps_order_and_never_runs_ahead_of_its_bound) {
    constexpr size_t kCap = 3;
    constexpr int kCount = 500;
    // Capacity 3 is small next to 500 records, so the producer is held back by the bound for most
    // of the run.
    auto [tx, rx] = make_record_channel(kCap);
    // Incremented only after a send returns, so it counts completed sends that the receiver thread
    // can compare against.
    std::atomic<int> sent{0};
    // The moved-in sender is the only sender, so the receive loop below ends only once this lambda
    // has finished and been destroyed.
    std::thread producer([&, tx = std::move(tx)]() mutable {
        for (int i = 0; i < kCount; ++i) {
            // An ASSERT failure here returns from the lambda, not from the test; the sender is
            // then released and the receiver sees fewer records.
            ASSERT_TRUE(tx.send(rec(i)).ok());
            sent.fetch_add(1);
        }
    });  // tx released when the thread's lambda is destroyed
    int got = 0;
    // receive yields an empty optional once every sender is gone and the queue is empty, which
    // ends the loop.
    while (auto r = rx.receive()) {
        EXPECT_EQ(r->name, "r" + std::to_string(got));
        ++got;
        // After `got` receives the producer can have completed at most
        // got + capacity sends (plus the one it may be finishing).
        EXPECT_LE(sent.load(), got + static_cast<int>(kCap) + 1);
    }
    // By this point the loop has seen disconnection, so the producer has already finished its
    // sends and join returns promptly.
    producer.join();
    EXPECT_EQ(got, kCount);
    EXPECT_FALSE(rx.receive().has_value()) << "disconnection is reported again at once";
}

TEST(RecordChannel, queued_records_survive_the_senders_release) {
    auto [tx, rx] = make_record_channel(8);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(tx.send(rec(i)).ok());
    // Released explicitly rather than at scope exit, so the receives below run with no live
    // sender.
    tx.release();
    for (int i = 0; i < 5; ++i) {
        auto r = rx.receive();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->name, "r" + std::to_string(i));
    }
    // The sixth receive finds the queue empty and the sender gone.
    EXPECT_FALSE(rx.receive().has_value());
}

TEST(RecordChannel, send_after_receiver_release_fails_and_gives_the_record_back) {
    auto [tx, rx] = make_record_channel(8);
    ASSERT_TRUE(tx.send(rec(0)).ok());
    // The record already queued does not keep the channel open for sends.
    rx.release();
    auto r = tx.send(rec(7));
    ASSERT_FALSE(r.ok());
    // The failed send hands back the whole record, so the caller keeps the data it could not
    // deliver.
    EXPECT_EQ(r.error().name, "r7");
    EXPECT_EQ(r.error().sequence, "ACGT");
}

TEST(RecordChannel, receiver_release_wakes_a_sender_blocked_on_a_full_queue) {
    // Capacity 1: the first send fills the queue, so the second send has nowhere to go.
    auto [tx, rx] = make_record_channel(1);
    std::atomic<bool> second_failed{false};
    std::atomic<bool> first_sent{false};
    std::thread producer([&, tx = std::move(tx)]() mutable {
        ASSERT_TRUE(tx.send(rec(0)).ok());
        first_sent = true;
        // The queue is full: this send blocks until the receiver goes away.
        second_failed = !tx.send(rec(1)).ok();
    });
    while (!first_sent) std::this_thread::yield();
    // Whether the second send is already waiting or starts after this release, it must fail.
    rx.release();
    producer.join();  // would hang if the blocked send were not woken
    EXPECT_TRUE(second_failed);
}

TEST(RecordChannel, receiver_waits_for_a_late_sender) {
    auto [tx, rx] = make_record_channel(4);
    std::thread producer([tx = std::move(tx)]() mutable {
        // The yield makes it likely that receive is already waiting on an empty queue, though it
        // does not guarantee it.
        std::this_thread::yield();
        ASSERT_TRUE(tx.send(rec(42)).ok());
    });
    auto r = rx.receive();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->name, "r42");
    // This returns empty only after the producer's lambda is destroyed, so receive waits until the
    // thread's sender is gone.
    EXPECT_FALSE(rx.receive().has_value());
    producer.join();
}

// ------------------------------------------------------------ line writer

std::vector<FastqRecord> drain(RecordReceiver& rx) {
    // Collects records until disconnection; it blocks forever if any sender is still alive.
    std::vector<FastqRecord> out;
    while (auto r = rx.receive()) out.push_back(std::move(*r));
    return out;
}

// Feeds `text` to a fresh writer in pieces cut at `cuts`, returns what arrived.
std::vector<FastqRecord> parse(const std::string& text, const std::vector<size_t>& cuts) {
    // 65536 slots, so the writer never blocks: nothing is drained until every write is done.
    auto [tx, rx] = make_record_channel(1 << 16);
    {
        // Scoped so the writer is destroyed before the sender is released below.
        RecordLineWriter w(tx);
        size_t at = 0;
        for (size_t c : cuts) {
            // Each piece is text[at, c). With cuts {2,5} the pieces are [0,2), [2,5) and then
            // [5,end) on the next line.
            EXPECT_TRUE(w.write(reinterpret_cast<const uint8_t*>(text.data()) + at, c - at).ok());
            at = c;
        }
        // The remainder can be zero bytes when the last cut equals the text size.
        EXPECT_TRUE(w.write(reinterpret_cast<const uint8_t*>(text.data()) + at, text.size() - at).ok());
    }
    tx.release();
    return drain(rx);
}

struct LineCase {
    const char* name;
    std::string text;
    std::vector<FastqRecord> want;
};

class LineWriter : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineWriter, records_are_the_same_wherever_the_text_is_split) {
    const LineCase& c = GetParam();
    // Split sets: no cut, a single cut at each position 0..size, a cut at every position, and 20
    // random ones.
    std::vector<std::vector<size_t>> splits = {{}};
    for (size_t i = 0; i <= c.text.size(); ++i) splits.push_back({i});
    std::vector<size_t> every;
    for (size_t i = 0; i <= c.text.size(); ++i) every.push_back(i);
    // Cutting at every position, starting at 0, gives a zero-length first write and then one byte
    // per write.
    splits.push_back(every);
    // Fixed seed so failures reproduce.
    std::mt19937 rng(7);
    for (int k = 0; k < 20; ++k) {
        std::vector<size_t> cuts;
        size_t at = 0;
        while (at < c.text.size()) {
            // Steps of 0 to 4 bytes. A step of 0 repeats a cut and gives an empty write, and the
            // clamp makes the last cut equal the size so the loop ends.
            at += rng() % 5;
            if (at > c.text.size()) at = c.text.size();
            cuts.push_back(at);
        }
        splits.push_back(cuts);
    }
    for (const auto& cuts : splits) {
        std::vector<FastqRecord> got = parse(c.text, cuts);
        ASSERT_EQ(got.size(), c.want.size()) << c.name << " cuts " << cuts.size();
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].name, c.want[i].name) << c.name;
            EXPECT_EQ(got[i].sequence, c.want[i].sequence) << c.name;
            EXPECT_EQ(got[i].quality, c.want[i].quality) << c.name;
        }
    }
}

// Line endings: a single '\r' is removed per line, so "II\r\r\n" yields "II\r". Only the first
// character of the name line is dropped, and only when it is '@'. Nothing after the '+' is kept. A
// record whose quality line lacks its '\n' is dropped.
INSTANTIATE_TEST_SUITE_P(
    Texts, LineWriter,
    ::testing::Values(
        LineCase{"two_records", "@a b\nACGT\n+\nIIII\n@c\nGG\n+\nII\n", {{"a b", "ACGT", "IIII"}, {"c", "GG", "II"}}},
        LineCase{"trailing_cr_removed_once", "@n\r\nAC\r\n+\r\nII\r\r\n", {{"n", "AC", "II\r"}}},
        LineCase{"name_keeps_its_own_at", "@@odd\nA\n+\nI\n", {{"@odd", "A", "I"}}},
        LineCase{"name_line_without_at", "plain\nA\n+\nI\n", {{"plain", "A", "I"}}},
        LineCase{"separator_content_ignored", "@x\nAC\n+x repeated\nII\n", {{"x", "AC", "II"}}},
        LineCase{"empty_fields", "@\n\n+\n\n", {{"", "", ""}}},
        LineCase{"incomplete_record_dropped", "@a\nA\n+\nI\n@b\nC\n+\n", {{"a", "A", "I"}}},
        LineCase{"quality_without_final_lf_dropped", "@a\nA\n+\nI", {}},
        LineCase{"nothing", "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The writer sends nothing until a record's quality line ends. The first write therefore succeeds
// even though the receiver is gone, and the second completes the record, so its send fails as an
// Io error.
TEST(LineWriter, send_to_a_dropped_receiver_is_a_broken_pipe_io_error) {
    auto [tx, rx] = make_record_channel(4);
    rx.release();
    RecordLineWriter w(tx);
    const std::string head = "@a\nA\n+\n";
    ASSERT_TRUE(w.write(reinterpret_cast<const uint8_t*>(head.data()), head.size()).ok())
        << "nothing is sent before a record is complete";
    const std::string tail = "I\n";
    auto r = w.write(reinterpret_cast<const uint8_t*>(tail.data()), tail.size());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Io);
    EXPECT_EQ(r.error().to_string(), "record receiver dropped");
}

TEST(ChannelSink, failed_send_is_the_receiver_dropped_error) {
    auto [tx, rx] = make_record_channel(4);
    // The sink maps a failed channel send to the same message as the line writer.
    ChannelRecordSink sink(tx);
    ASSERT_TRUE(sink.consume(rec(0)).ok());
    rx.release();
    auto r = sink.consume(rec(1));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "record receiver dropped");
}

}  // namespace
}  // namespace zelk
