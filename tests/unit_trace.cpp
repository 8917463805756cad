// Recorded traces: the two file forms and their refusals, the cursor over
// their opportunities (the wrap, once, a seek against a walk), and a queue-
// model link on a trace: bytes shared and split across opportunities, an
// opportunity lost when nothing waits, the end of a trace run once.
#include <gtest/gtest.h>

#include <unistd.h>

#include <deque>
#include <fstream>
#include <string>
#include <vector>

#include "queuemodel.h"
#include "testsupport.h"
#include "trace.h"

namespace {

const int64_t kMs = 1000000;

struct Loaded {
    Trace *trace = nullptr;
    std::string why;
    bool unreadable = false;
    ~Loaded() {
        traceFree(trace);
    }
};

void load(const std::string &path, Loaded *l) {
    l->trace = traceLoad(path.c_str(), &l->why, &l->unreadable);
}

std::vector<int64_t> walk(TraceCursor c, int n) {
    std::vector<int64_t> at;
    for (int i = 0; i < n; ++i) {
        at.push_back(traceCursorAt(&c));
        traceCursorNext(&c);
    }
    return at;
}

struct BadFile {
    const char *name;
    const char *text;
    const char *why;  // after "FILE:"
};

class TraceRefused : public testing::TestWithParam<BadFile> {};

TEST_P(TraceRefused, NamesTheFileAndTheLine) {
    testsupport::ScratchDir dir;
    const std::string path = dir.write("t.trace", GetParam().text);
    Loaded l;
    load(path, &l);
    EXPECT_EQ(l.trace, nullptr);
    EXPECT_FALSE(l.unreadable);
    EXPECT_EQ(l.why, path + ":" + GetParam().why);
}

INSTANTIATE_TEST_SUITE_P(
    EveryFault, TraceRefused,
    testing::Values(
        BadFile{"Empty", "", "1: the file is empty"},
        BadFile{"EmptyLine", "1\n\n2\n", "2: an empty line"},
        BadFile{"EmptyLastLine", "1\n2\n\n", "3: an empty line"},
        BadFile{"Sign", "1\n-2\n", "2: not a whole number of milliseconds"},
        BadFile{"Blank", "1\n 2\n", "2: not a whole number of milliseconds"},
        BadFile{"TrailingText", "1\n2ms\n", "2: not a whole number of milliseconds"},
        BadFile{"CarriageReturn", "1\r\n", "1: not a whole number of milliseconds"},
        BadFile{"Decimal", "1.5\n", "1: not a whole number of milliseconds"},
        BadFile{"TooLarge", "4294967296\n", "1: a time beyond 4294967295 ms"},
        BadFile{"Decreasing", "1\n3\n2\n", "3: the time goes back"},
        BadFile{"LastZero", "0\n0\n", "2: the last time is 0: the trace has no length"},
        BadFile{"RateNoSteps", "# tarvic-rate\n", "2: no steps after the header"},
        BadFile{"RateNoRate", "# tarvic-rate\n100\n", "2: not a line \"MILLISECONDS RATE\""},
        BadFile{"RateExtra", "# tarvic-rate\n100 1mbit x\n",
                "2: not a line \"MILLISECONDS RATE\""},
        BadFile{"RateNoUnit", "# tarvic-rate\n100 1mbit\n200 20\n",
                "3: no unit (as in 20mbit or 2.5gbit)"},
        BadFile{"RateBack", "# tarvic-rate\n100 1mbit\n50 1mbit\n", "3: the time goes back"},
        BadFile{"RateEmptyLine", "# tarvic-rate\n\n", "2: an empty line"},
        BadFile{"RateZeroLength", "# tarvic-rate\n0 1mbit\n",
                "2: the last time is 0: the trace has no length"}),
    [](const testing::TestParamInfo<BadFile> &info) { return std::string(info.param.name); });

TEST(Trace, AFileThatCannotBeReadIsSaidSo) {
    Loaded l;
    load("/nonexistent/dir/up.trace", &l);
    EXPECT_EQ(l.trace, nullptr);
    EXPECT_TRUE(l.unreadable);
    EXPECT_EQ(l.why, "/nonexistent/dir/up.trace: No such file or directory");
}

// A schedule's set is checked before the run and taken in it, and a console
// may name one file many times: an unchanged file is loaded once, a file
// written anew is loaded again, a file that is gone is said to be so.
TEST(Trace, AKeptTraceIsLoadedOncePerUnchangedFile) {
    testsupport::ScratchDir dir;
    const std::string path = dir.write("kept.trace", "1\n2\n");
    std::string why;
    bool unreadable = true;
    const Trace *first = traceLoadKept(path.c_str(), &why, &unreadable);
    ASSERT_NE(first, nullptr) << why;
    EXPECT_FALSE(unreadable);
    EXPECT_EQ(traceLoadKept(path.c_str(), &why, &unreadable), first);
    // Another name of the same file is kept apart: its banner says its own.
    const std::string other = dir.file("./kept.trace");
    const Trace *alias = traceLoadKept(other.c_str(), &why, &unreadable);
    ASSERT_NE(alias, nullptr) << why;
    EXPECT_NE(alias, first);
    EXPECT_EQ(alias->path, other);
    dir.write("kept.trace", "1\n2\n3\n");
    const Trace *rewritten = traceLoadKept(path.c_str(), &why, &unreadable);
    ASSERT_NE(rewritten, nullptr) << why;
    EXPECT_NE(rewritten, first);
    EXPECT_EQ(traceOpportunities(rewritten), 3u);
    EXPECT_EQ(traceOpportunities(first), 2u);  // still whole for who holds it
    EXPECT_EQ(traceLoadKept(path.c_str(), &why, &unreadable), rewritten);
    dir.write("kept.trace", "3\n1\n");
    EXPECT_EQ(traceLoadKept(path.c_str(), &why, &unreadable), nullptr);
    EXPECT_EQ(why, path + ":2: the time goes back");
    ASSERT_EQ(unlink(path.c_str()), 0);
    EXPECT_EQ(traceLoadKept(path.c_str(), &why, &unreadable), nullptr);
    EXPECT_TRUE(unreadable);
}

// Lines 1, 3, 3, 5: a period of 5 ms, then the same shifted by 5 ms.
TEST(TraceCursor, WrapsShiftedByThePeriodOrEndsWhenOnce) {
    testsupport::ScratchDir dir;
    Loaded l;
    load(dir.write("t.trace", "1\n3\n3\n5"), &l);
    ASSERT_NE(l.trace, nullptr) << l.why;
    EXPECT_EQ(tracePeriodNs(l.trace), 5 * kMs);
    TraceCursor c;
    traceCursorInit(&c, l.trace, 100 * kMs, false);
    EXPECT_EQ(walk(c, 9), (std::vector<int64_t>{101 * kMs, 103 * kMs, 103 * kMs, 105 * kMs,
                                                106 * kMs, 108 * kMs, 108 * kMs, 110 * kMs,
                                                111 * kMs}));
    traceCursorInit(&c, l.trace, 100 * kMs, true);
    EXPECT_EQ(walk(c, 5), (std::vector<int64_t>{101 * kMs, 103 * kMs, 103 * kMs, 105 * kMs,
                                                kTraceEnded}));
    traceCursorSeek(&c, 106 * kMs);
    EXPECT_EQ(traceCursorAt(&c), kTraceEnded);
}

// A seek lands where a walk from the start would stop: the first
// opportunity at or after the time, across many periods, for both forms.
TEST(TraceCursor, SeekFindsWhatAWalkFinds) {
    testsupport::ScratchDir dir;
    const std::string files[] = {dir.write("ms.trace", "0\n0\n2\n7\n7\n7\n9\n12\n"),
                                 dir.write("rate.trace", "# tarvic-rate\n3 20mbit\n4 1mbit\n4 "
                                                         "1gbit\n11 3mbit\n")};
    for (const std::string &path : files) {
        Loaded l;
        load(path, &l);
        ASSERT_NE(l.trace, nullptr) << l.why;
        TraceCursor start;
        traceCursorInit(&start, l.trace, 7, false);
        const int64_t span = 4 * tracePeriodNs(l.trace);
        const int64_t step = 250 * 1000 + 17;  // not a divisor of a millisecond
        TraceCursor walker = start;
        for (int64_t t = 0; t < span; t += step) {
            while (traceCursorAt(&walker) < t) {
                traceCursorNext(&walker);
            }
            TraceCursor seeker = start;
            traceCursorSeek(&seeker, t);
            ASSERT_EQ(traceCursorAt(&seeker), traceCursorAt(&walker)) << path << " at " << t;
            // From where it stands, a seek moves on the same.
            TraceCursor again = start;
            traceCursorSeek(&again, t / 2);
            traceCursorSeek(&again, t);
            ASSERT_EQ(traceCursorAt(&again), traceCursorAt(&walker)) << path << " at " << t;
        }
    }
}

// 12 mbit for 1.5 s is 2,250,000 bytes: 1496 whole opportunities and a
// part; then 1 mbit for 0.5 s, 62,500 bytes more: 1537 whole, and the part
// left at the end rounds up to one at 2 s. The first is due when 1504 x 8
// bits have passed at 12 mbit: 1.00266.. ms, rounded up; the 1497th needs
// 11,904 bits after 1.5 s at 1 mbit, 11.904 ms.
TEST(TraceRateForm, StepsMakeOpportunitiesExactlyWithTheRestCarried) {
    testsupport::ScratchDir dir;
    Loaded l;
    load(dir.write("r.trace", "# tarvic-rate\n1500 12mbit\n2000\t1mbit\n"), &l);
    ASSERT_NE(l.trace, nullptr) << l.why;
    EXPECT_EQ(traceOpportunities(l.trace), 1538u);
    EXPECT_EQ(tracePeriodNs(l.trace), 2000 * kMs);
    EXPECT_EQ(traceOpportunityNs(l.trace, 0), 1002667);
    EXPECT_EQ(traceOpportunityNs(l.trace, 1495), 1499989334);  // 17,999,872 bits
    EXPECT_EQ(traceOpportunityNs(l.trace, 1496), 1511904000);
    EXPECT_EQ(traceOpportunityNs(l.trace, 1537), 2000 * kMs);
    // 1538 x 1504 x 8 bits over 2 s.
    EXPECT_EQ(traceMeanMillibits(l.trace), 9252608000u);
}

// tools/rate2trace writes the millisecond form of the same steps: each
// opportunity at the millisecond it is due in, rounded up.
TEST(TraceRateForm, Rate2traceWritesTheSameOpportunities) {
    testsupport::ScratchDir dir;
    const std::string rate = dir.write("r.trace", "# tarvic-rate\n1500 12mbit\n2000 1mbit\n");
    const std::string out = dir.file("ms.trace");
    const std::string command = std::string("python3 '") + TARVIC_SOURCE_DIR +
                                "/tools/rate2trace' '" + rate + "' > '" + out + "'";
    ASSERT_EQ(system(command.c_str()), 0);
    Loaded ms;
    load(out, &ms);
    ASSERT_NE(ms.trace, nullptr) << ms.why;
    ASSERT_EQ(traceOpportunities(ms.trace), 1538u);
    EXPECT_EQ(traceOpportunityNs(ms.trace, 0), 2 * kMs);
    EXPECT_EQ(traceOpportunityNs(ms.trace, 1496), 1512 * kMs);
    EXPECT_EQ(traceOpportunityNs(ms.trace, 1537), 2000 * kMs);
    Loaded steps;
    load(rate, &steps);
    ASSERT_NE(steps.trace, nullptr);
    for (uint64_t i = 0; i < traceOpportunities(ms.trace); ++i) {
        const int64_t exact = traceOpportunityNs(steps.trace, i);
        ASSERT_EQ(traceOpportunityNs(ms.trace, i), (exact + kMs - 1) / kMs * kMs) << i;
    }
}

TEST(Trace, AMillionLinesLoad) {
    testsupport::ScratchDir dir;
    const std::string path = dir.file("big.trace");
    {
        std::ofstream out(path);
        for (int i = 1; i <= 1000000; ++i) {
            out << i / 4 + 1 << '\n';
        }
    }
    Loaded l;
    load(path, &l);
    ASSERT_NE(l.trace, nullptr) << l.why;
    EXPECT_EQ(traceOpportunities(l.trace), 1000000u);
    EXPECT_EQ(tracePeriodNs(l.trace), 250001 * kMs);
    TraceCursor c;
    traceCursorInit(&c, l.trace, 0, false);
    traceCursorSeek(&c, 123456 * kMs + 1);
    EXPECT_EQ(traceCursorAt(&c), 123457 * kMs);
    EXPECT_EQ(c.index, 493823u);  // line 493824, the first of 123457
}

// ---------------------------------------------------------------------------
// A queue-model link on a trace

class TracedLink : public testing::Test {
   protected:
    void SetUp() override {
        QueueSettings unbounded{};
        queueModelInit(&model, QueueModelConfig{unbounded, 12000000000ULL, 0, false, 1ULL << 30});
    }

    void use(const std::string &text, bool once = false) {
        load(dir.write("t.trace", text), &loaded);
        ASSERT_NE(loaded.trace, nullptr) << loaded.why;
        queueModelSetTrace(&model, loaded.trace, 0, once);
    }

    void catchUp(int64_t now) {
        DatagramChain chain;
        chainInit(&chain);
        while (queueModelCanStart(&model, now)) {
            Start s;
            if (!queueModelStartNext(&model, now, 0, &s, &chain)) {
                break;
            }
            ends.push_back(s.endNs);
            queueModelDeliver(&model, s.datagram);
        }
        while (chainTake(&chain) != nullptr) {
            ++dropped;
        }
    }

    // A datagram of `wire` bytes arrives at now, as the emulator takes it.
    void arrive(int64_t now, uint32_t wire) {
        catchUp(now);
        pool.push_back(QueuedDatagram{});
        QueuedDatagram *d = &pool.back();
        d->arrivalNs = now;
        d->wireBytes = wire;
        d->payloadBytes = wire;
        DatagramChain chain;
        chainInit(&chain);
        ASSERT_EQ(queueModelArrive(&model, d, now, &chain), Arrival::Queued);
        catchUp(now);
    }

    testsupport::ScratchDir dir;
    Loaded loaded;
    QueueModel model;
    std::deque<QueuedDatagram> pool;
    std::vector<int64_t> ends;
    int dropped = 0;
};

// One opportunity a millisecond: 1500-byte datagrams all waiting leave as
// their last byte comes, the 4 bytes each leaves over taken by the next.
TEST_F(TracedLink, BackToBackDatagramsEndWhereTheirLastByteIsCarried) {
    use("1\n");
    for (int i = 0; i < 400; ++i) {
        arrive(0, 1500);
    }
    catchUp(1000 * kMs);
    ASSERT_EQ(ends.size(), 400u);
    for (int j = 0; j < 400; ++j) {
        const int64_t opportunity = ((j + 1) * 1500 + 1503) / 1504;
        ASSERT_EQ(ends[size_t(j)], opportunity * kMs) << j;
    }
    EXPECT_EQ(ends[373], 374 * kMs);
    EXPECT_EQ(ends[374], 375 * kMs);
    EXPECT_EQ(ends[375], 375 * kMs);  // 376 x 1500 = 375 x 1504: two end in one
    EXPECT_EQ(ends[376], 376 * kMs);
}

// Small ones share an opportunity, a large one takes several.
TEST_F(TracedLink, SmallOnesShareAnOpportunityALargeOneTakesSeveral) {
    use("1\n");
    for (int i = 0; i < 10; ++i) {
        arrive(100000, 100);  // 0.1 ms
    }
    arrive(100000, 4028);
    EXPECT_EQ(ends, (std::vector<int64_t>{}));
    EXPECT_EQ(queueModelLinkFreeAt(&model), 1 * kMs);
    catchUp(10 * kMs);
    // 1000 bytes and 504 of the large at 1 ms, 1504 at 2 and 3, 516 at 4.
    EXPECT_EQ(ends, (std::vector<int64_t>{kMs, kMs, kMs, kMs, kMs, kMs, kMs, kMs, kMs, kMs,
                                          4 * kMs}));
}

TEST_F(TracedLink, TheRestOfAnOpportunityServesOnlyWhoWaitedAtItsTime) {
    use("1\n");
    // Waiting at 1 ms itself: it takes the rest of that opportunity...
    arrive(0, 1000);
    arrive(1 * kMs, 400);
    // ...one that comes a moment after it does not.
    arrive(1 * kMs + 1, 50);
    catchUp(10 * kMs);
    EXPECT_EQ(ends, (std::vector<int64_t>{1 * kMs, 1 * kMs, 2 * kMs}));
}

// An idle link saves nothing: the opportunities no one was waiting at are
// gone, and a burst after a pause leaves at the trace's pace.
TEST_F(TracedLink, AnOpportunityWithNothingWaitingIsLost) {
    use("1\n");
    arrive(500000, 1500);
    for (int i = 0; i < 3; ++i) {
        arrive(50 * kMs + 500000, 1504);
    }
    catchUp(100 * kMs);
    EXPECT_EQ(ends, (std::vector<int64_t>{1 * kMs, 51 * kMs, 52 * kMs, 53 * kMs}));
}

// Two opportunities once: what they carry leaves; then the link stays
// closed, and a datagram their rest cannot carry is dropped as it starts.
TEST_F(TracedLink, ATraceRunOnceClosesTheLinkAtItsEnd) {
    use("1\n2\n", true);
    arrive(0, 1000);
    arrive(0, 1500);  // 504 at 1 ms, 996 at 2 ms: 508 left
    arrive(0, 1000);  // more than is left
    catchUp(5 * kMs);
    EXPECT_EQ(ends, (std::vector<int64_t>{1 * kMs, 2 * kMs}));
    EXPECT_EQ(dropped, 1);
    EXPECT_EQ(queueModelLinkFreeAt(&model), kTraceEnded);
    arrive(6 * kMs, 100);
    catchUp(100 * kMs);
    EXPECT_EQ(ends.size(), 2u);
    EXPECT_TRUE(queueModelWaiting(&model));
}

// A link down until 10.5 ms loses what the trace offered meanwhile; a new
// trace starts at the moment it is given, and the rate can come back.
TEST_F(TracedLink, HoldingTheLinkAndChangingTheTrace) {
    use("1\n");
    queueModelHoldLink(&model, 10 * kMs + 500000);
    arrive(0, 100);
    catchUp(20 * kMs);
    EXPECT_EQ(ends, (std::vector<int64_t>{11 * kMs}));
    Loaded slow;
    load(dir.write("slow.trace", "5\n"), &slow);
    queueModelSetTrace(&model, slow.trace, 20 * kMs + 300000, false);
    arrive(21 * kMs, 100);
    catchUp(40 * kMs);
    EXPECT_EQ(ends.back(), 25 * kMs + 300000);
    queueModelSetTrace(&model, nullptr, 0, false);
    arrive(41 * kMs, 1500);  // 12 mbit: 1 ms
    catchUp(50 * kMs);
    EXPECT_EQ(ends.back(), 42 * kMs);
}

}  // namespace
