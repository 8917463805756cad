// --netem on the real program, on both link models, seen by a receiver of
// the test's own on loopback: the delay's distributions against their
// tables, the loss models against their formulas, duplicates, corruption,
// reordering with a gap, ecn, the replay of every fate by a seed, the
// places that take the option and the lines it is refused with.
#include <gtest/gtest.h>

#include <math.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../src/netemmodels.h"
#include "clifixture.h"
#include "datagramrun.h"
#include "testsupport.h"
#include "v6fixture.h"

using namespace datagramrun;

namespace {

class CliNetem : public testing::TestWithParam<Model> {};

long field(const v6test::LogRow &row, const char *name) {
    return strtol(row.at(name).c_str(), nullptr, 10);
}

// The log's rows of the datagrams as they arrived (the copies left out).
std::vector<const v6test::LogRow *> bySeq(const Seen &s) {
    std::vector<const v6test::LogRow *> rows;
    for (const v6test::LogRow &row : s.log) {
        if (row.at("fate") != "duplicated") {
            rows.push_back(&row);
        }
    }
    std::sort(rows.begin(), rows.end(), [](const v6test::LogRow *a, const v6test::LogRow *b) {
        return field(*a, "seq") < field(*b, "seq");
    });
    return rows;
}

// The delay drawn for a datagram: from its arrival, or in the queue model
// from the start of its serialisation (its wait in the queue is no part of
// the delay), to its departure; microseconds.
long drawnUs(const v6test::LogRow &row) {
    const std::string &start = row.count("serialised_us") != 0 && !row.at("serialised_us").empty()
                                   ? row.at("serialised_us")
                                   : row.at("arrival_us");
    return field(row, "departure_us") - strtol(start.c_str(), nullptr, 10);
}

// A table's values as the program's directory holds them.
std::vector<long> tableValues(const std::string &name) {
    std::ifstream in("/usr/lib/x86_64-linux-gnu/tc/" + name + ".dist");
    std::vector<long> values;
    std::string line;
    while (std::getline(in, line)) {
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        long v;
        while (words >> v) {
            values.push_back(v);
        }
    }
    return values;
}

// The delays, in whole microseconds, that each entry of the table gives
// mu and sigma (both in ms), each entry once: the table's own distribution.
std::vector<double> tableDelaysUs(const std::vector<long> &values, long muMs, long sigmaMs) {
    std::vector<double> d;
    for (long v : values) {
        double ns = static_cast<double>(muMs) * 1e6 + round(static_cast<double>(sigmaMs) * 1e6 *
                                                            static_cast<double>(v) / 8192.0);
        d.push_back(floor(std::max(ns, 0.0) / 1000.0));
    }
    std::sort(d.begin(), d.end());
    return d;
}

// The largest distance of the two samples' distribution functions.
double ksDistance(std::vector<double> a, std::vector<double> b) {
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    double d = 0;
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        double x = std::min(a[i], b[j]);
        while (i < a.size() && a[i] <= x) {
            ++i;
        }
        while (j < b.size() && b[j] <= x) {
            ++j;
        }
        d = std::max(d, fabs(static_cast<double>(i) / static_cast<double>(a.size()) -
                             static_cast<double>(j) / static_cast<double>(b.size())));
    }
    return d;
}

// The Kolmogorov-Smirnov bound at alpha 0.01 for samples of n and m.
double ksBound(size_t n, size_t m) {
    double nn = static_cast<double>(n), mm = static_cast<double>(m);
    return 1.628 * sqrt((nn + mm) / (nn * mm));
}

// The receiver's delay of each datagram, by number, in microseconds.
std::map<long, double> seenUs(const Seen &s) {
    std::map<long, double> seen;
    for (size_t i = 0; i < s.received.size(); ++i) {
        long n = numberOf(s.received[i]);
        if (seen.count(n) == 0) {
            seen[n] = (s.arrivedAt[i] - s.sentAt.at(n)) * 1e6;
        }
    }
    return seen;
}

// ---------------------------------------------------------------------------
// The delay

struct Table {
    const char *table;
    const Model *model;
    std::string name;  // the case's
};

Table tableCase(const char *table, const Model *model) {
    return Table{table, model, std::string(table) + model->name};
}

void PrintTo(const Table &t, std::ostream *os) {
    *os << t.name;
}

class CliNetemDelay : public testing::TestWithParam<Table> {};

// Each datagram keeps its drawn delay: the delays drawn follow the table
// (Kolmogorov-Smirnov against the table's own values), and the receiver
// sees the same delays, each a little later than drawn.
TEST_P(CliNetemDelay, DrawnAsTheTableAndSeenSo) {
    const Table &t = GetParam();
    const std::vector<long> values = tableValues(t.table);
    ASSERT_GT(values.size(), 1000u) << t.table;
    Relay r;
    Seen s;
    const long count = 800;
    std::string netem = std::string("--netem=delay 50ms 10ms distribution ") + t.table;
    ASSERT_TRUE(relayV4(r, joined(t.model->args, {netem, "--jitter-reorders", "--seed=3"}),
                        payloadsOf(count, 8), &s, 1));
    ASSERT_EQ(static_cast<long>(s.received.size()), count);
    std::vector<double> drawn;
    std::map<long, double> drawnBySeq;
    for (const v6test::LogRow *row : bySeq(s)) {
        drawn.push_back(static_cast<double>(drawnUs(*row)));
        drawnBySeq[field(*row, "seq")] = drawn.back();
    }
    std::vector<double> expected = tableDelaysUs(values, 50, 10);
    EXPECT_LT(ksDistance(drawn, expected), ksBound(drawn.size(), expected.size()));
    // The receiver: each datagram within 3 ms after its drawn delay, and
    // the seen delays, less the least lag, distributed as the drawn ones.
    std::map<long, double> seen = seenUs(s);
    std::vector<double> lag;
    for (const auto &n : seen) {
        lag.push_back(n.second - drawnBySeq.at(n.first));
    }
    std::sort(lag.begin(), lag.end());
    EXPECT_GT(lag[lag.size() / 100], -200.0) << "seen before its delay, us";
    EXPECT_LT(lag[lag.size() / 2], 3000.0) << "median lag behind the drawn delay, us";
    std::vector<double> seenDelays;
    for (const auto &n : seen) {
        seenDelays.push_back(n.second - lag[lag.size() / 2]);
    }
    EXPECT_LT(ksDistance(seenDelays, drawn), ksBound(seenDelays.size(), drawn.size()));
    EXPECT_NE(s.outcome.out.find("    Jitter            : 10ms either way, may reorder\n"),
              std::string::npos);
    EXPECT_NE(s.outcome.out.find(std::string("    Netem             : delay 50ms 10ms "
                                             "distribution ") +
                                 t.table + "\n"),
              std::string::npos)
        << s.outcome.out;
}

INSTANTIATE_TEST_SUITE_P(
    Tables, CliNetemDelay,
    testing::Values(tableCase("normal", &kBuffer), tableCase("pareto", &kBuffer),
                    tableCase("paretonormal", &kBuffer), tableCase("normal", &kQueue),
                    tableCase("pareto", &kQueue), tableCase("paretonormal", &kQueue)),
    testsupport::CaseName());

// Without --jitter-reorders no datagram overtakes another, however the
// delays fall, and the banner says so.
TEST_P(CliNetem, JitterKeepsTheOrder) {
    Relay r;
    Seen s;
    const long count = 600;
    ASSERT_TRUE(relayV4(r,
                        joined(GetParam().args,
                               {"--netem=delay 20ms 10ms distribution normal", "--seed=4"}),
                        payloadsOf(count, 8), &s, 1));
    ASSERT_EQ(static_cast<long>(s.received.size()), count);
    for (size_t i = 1; i < s.received.size(); ++i) {
        ASSERT_LT(numberOf(s.received[i - 1]), numberOf(s.received[i])) << "at " << i;
    }
    EXPECT_NE(s.outcome.out.find("    Jitter            : 10ms either way, order kept\n"),
              std::string::npos);
}

double standardDeviation(const std::vector<double> &v) {
    double mean = 0, sq = 0;
    for (double x : v) {
        mean += x;
    }
    mean /= static_cast<double>(v.size());
    for (double x : v) {
        sq += (x - mean) * (x - mean);
    }
    return sqrt(sq / static_cast<double>(v.size() - 1));
}

// -J's jitter at 1000 datagrams a second, evenly over 40..60 ms (a standard
// deviation of 5.77 ms): with --jitter-reorders the receiver sees the
// delays drawn; without it the spread seen is far narrower, each datagram
// waiting for the one before it.
TEST_P(CliNetem, JitterReordersSeesTheDrawnSpread) {
    for (bool reorders : {true, false}) {
        Relay r;
        Seen s;
        std::vector<std::string> args = joined(GetParam().args, {"-d", "0.05", "-J", "20"});
        if (reorders) {
            args.push_back("--jitter-reorders");
        }
        ASSERT_TRUE(relayV4(r, args, payloadsOf(800, 8), &s, 1));
        std::vector<double> drawn, seen;
        std::map<long, double> seenBy = seenUs(s);
        for (const v6test::LogRow *row : bySeq(s)) {
            drawn.push_back(static_cast<double>(drawnUs(*row)));
        }
        for (const auto &n : seenBy) {
            seen.push_back(n.second);
        }
        std::sort(seen.begin(), seen.end());
        double offset = seen[seen.size() / 2];
        std::vector<double> drawnSorted = drawn;
        std::sort(drawnSorted.begin(), drawnSorted.end());
        offset -= drawnSorted[drawnSorted.size() / 2];
        for (double &v : seen) {
            v -= offset;
        }
        const double evenSd = 20000.0 / sqrt(12.0);
        if (reorders) {
            EXPECT_LT(ksDistance(seen, drawn), ksBound(seen.size(), drawn.size()));
            EXPECT_NEAR(standardDeviation(seen), evenSd, 0.1 * evenSd);
        } else {
            // Each datagram leaves no earlier than the one before it: at
            // one every millisecond the spread seen is about 2.6 ms, and
            // about 3.4 ms when a busy machine spaces them 2 ms apart,
            // against the 5.77 ms drawn.
            EXPECT_LT(standardDeviation(seen), 0.75 * evenSd)
                << "order kept, yet the spread seen is the drawn one";
        }
    }
}

// ---------------------------------------------------------------------------
// The loss models

// Runs of losses and runs of datagrams kept in turn: a cycle is a run of
// losses and the run kept before it. The share lost and the mean run of
// losses with their 99 % intervals by the spread of the cycles (a ratio
// estimate), so bursts widen them as they should.
struct LossFigures {
    double rate, rateHalfWidth;
    double burst, burstHalfWidth;
    long bursts;
};

LossFigures lossFigures(const std::vector<bool> &lost) {
    std::vector<double> losses, lengths;
    double inRun = 0, cycle = 0;
    for (size_t i = 0; i < lost.size(); ++i) {
        cycle += 1;
        if (lost[i]) {
            inRun += 1;
        }
        bool runEnds = lost[i] && (i + 1 == lost.size() || !lost[i + 1]);
        if (runEnds) {
            losses.push_back(inRun);
            lengths.push_back(cycle);
            inRun = 0;
            cycle = 0;
        }
    }
    LossFigures f = {};
    double k = static_cast<double>(losses.size());
    f.bursts = static_cast<long>(losses.size());
    if (k < 2) {
        return f;
    }
    double sumL = 0, sumC = 0;
    for (size_t i = 0; i < losses.size(); ++i) {
        sumL += losses[i];
        sumC += lengths[i];
    }
    sumC += cycle;  // the tail kept after the last run
    f.rate = sumL / sumC;
    f.burst = sumL / k;
    double meanC = sumC / k, varR = 0, varB = 0;
    for (size_t i = 0; i < losses.size(); ++i) {
        varR += pow(losses[i] - f.rate * lengths[i], 2);
        varB += pow(losses[i] - f.burst, 2);
    }
    f.rateHalfWidth = 2.576 * sqrt(varR / (k - 1)) / (meanC * sqrt(k));
    f.burstHalfWidth = 2.576 * sqrt(varB / (k - 1)) / sqrt(k);
    return f;
}

// The receiver's losses, by number.
std::vector<bool> lostAtReceiver(const Seen &s, long count) {
    std::vector<bool> lost(static_cast<size_t>(count), true);
    for (const std::string &d : s.received) {
        lost[static_cast<size_t>(numberOf(d) - 1)] = false;
    }
    return lost;
}

// The correlated approximation's share and mean run of losses, from the
// model's own step over many draws: it has no closed form.
void correlatedFigures(uint64_t p, uint64_t rho, double *rate, double *burst) {
    std::mt19937 gen(1);
    NetemCorrelated series;
    NetemChance c{p, rho};
    long lost = 0, runs = 0;
    bool before = false;
    const long n = 4000000;
    for (long i = 0; i < n; ++i) {
        bool l = netemChanceEvent(&series, static_cast<uint32_t>(gen()), c);
        lost += l ? 1 : 0;
        runs += l && !before ? 1 : 0;
        before = l;
    }
    *rate = static_cast<double>(lost) / n;
    *burst = static_cast<double>(lost) / static_cast<double>(runs);
}

uint64_t chance(double percent) {
    return static_cast<uint64_t>(llround(percent / 100.0 * static_cast<double>(kNetemCertain)));
}

// The expected share lost and mean run of losses, worked out when the case
// runs, not when the cases are listed: every test process lists them all.
using Expected = void (*)(double *rate, double *burst);

struct LossCase {
    std::string name;
    const char *netem;
    const Model *model;
    Expected expected;
    const char *fate;
};

void PrintTo(const LossCase &c, std::ostream *os) {
    *os << c.name;
}

void stateFigures(double *rate, double *burst) {
    NetemStateModel s{chance(2), chance(30), chance(10), chance(50), chance(1)};
    *rate = netemStateLossRate(s);
    *burst = netemStateMeanBurst(s);
}

void geFigures(double *rate, double *burst) {
    NetemGeModel g{chance(3), chance(25), chance(70), chance(1)};
    *rate = netemGeLossRate(g);
    *burst = netemGeMeanBurst(g);
}

// The approximation narrows the draws: 30 % at 50 % loses about 13 %.
void randomFigures(double *rate, double *burst) {
    correlatedFigures(chance(30), chance(50), rate, burst);
}

LossCase stateCase(const Model *m) {
    return LossCase{std::string("State") + m->name, "loss state 2% 30% 10% 50% 1%", m,
                    stateFigures, "lost-state"};
}

LossCase geCase(const Model *m) {
    return LossCase{std::string("GeModel") + m->name, "loss gemodel 3% 25% 70% 1%", m, geFigures,
                    "lost-gemodel"};
}

LossCase randomCase(const Model *m) {
    return LossCase{std::string("RandomCorrelated") + m->name, "loss random 30% 50%", m,
                    randomFigures, "lost-random"};
}

class CliNetemLoss : public testing::TestWithParam<LossCase> {};

// The receiver's losses: their share and mean run within the 99 %
// intervals around the model's figures, every one of them the model's in
// the log, and nothing else missing.
TEST_P(CliNetemLoss, RateAndBurstsAsTheModelSays) {
    const LossCase &c = GetParam();
    Relay r;
    Seen s;
    const long count = 12000;
    ASSERT_TRUE(relayV4(r, joined(c.model->args, {std::string("--netem=") + c.netem, "--seed=21"}),
                        payloadsOf(count, 6), &s));
    std::vector<bool> lost = lostAtReceiver(s, count);
    LossFigures f = lossFigures(lost);
    ASSERT_GT(f.bursts, 50);
    double rate = 0, burst = 0;
    c.expected(&rate, &burst);
    EXPECT_NEAR(f.rate, rate, f.rateHalfWidth) << "share lost";
    EXPECT_NEAR(f.burst, burst, f.burstHalfWidth) << "mean run of losses";
    long missing = std::count(lost.begin(), lost.end(), true);
    EXPECT_EQ(countFate(s, c.fate), missing);
    EXPECT_EQ(s.report["links"][0]["lost"]["packets"].get<long>(), missing);
}

INSTANTIATE_TEST_SUITE_P(Models, CliNetemLoss,
                         testing::Values(stateCase(&kBuffer), geCase(&kBuffer),
                                         randomCase(&kBuffer), stateCase(&kQueue),
                                         geCase(&kQueue), randomCase(&kQueue)),
                         testsupport::CaseName());

// With ecn an ECT(0) datagram that the model would lose is marked CE and
// sent; a Not-ECT one is lost.
TEST_P(CliNetem, EcnMarksWhatItWouldLose) {
    for (int tos : {2, 0}) {
        Relay r;
        ASSERT_EQ(setsockopt(r.sender.fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos), 0);
        Seen s;
        const long count = 2000;
        ASSERT_TRUE(relayV4(r,
                            joined(GetParam().args,
                                   {"--netem=loss random 20% ecn", "--seed=8"}),
                            payloadsOf(count, 6), &s));
        long marked = 0;
        for (const v6test::LogRow &row : s.log) {
            marked += row.at("tos") == "3" ? 1 : 0;
        }
        const json &netem = s.report["links"][0]["netem"];
        if (tos == 2) {
            EXPECT_EQ(static_cast<long>(s.received.size()), count);
            EXPECT_NEAR(static_cast<double>(marked) / count, 0.2, 2.576 * sqrt(0.16 / count));
            EXPECT_EQ(netem["ecn_marked"].get<long>(), marked);
        } else {
            EXPECT_EQ(marked, 0);
            EXPECT_NEAR(1.0 - static_cast<double>(s.received.size()) / count, 0.2,
                        2.576 * sqrt(0.16 / count));
            EXPECT_EQ(netem["ecn_marked"].get<long>(), 0);
        }
    }
}

// ---------------------------------------------------------------------------
// Duplicates, corruption, reordering

// 10 % duplicated: the copy comes right after its original at the
// receiver, the count lies within the binomial's 99 % interval, and the
// log, the report and the JSON count the same.
TEST_P(CliNetem, DuplicatesFollowTheirOriginal) {
    Relay r;
    Seen s;
    const long count = 3000;
    ASSERT_TRUE(relayV4(r, joined(GetParam().args, {"--netem=duplicate 10%", "--seed=5"}),
                        payloadsOf(count, 8), &s));
    ASSERT_EQ(static_cast<long>(s.received.size()) - count, countFate(s, "duplicated"));
    long copies = 0;
    for (size_t i = 1; i < s.received.size(); ++i) {
        if (s.received[i] == s.received[i - 1]) {
            ++copies;
        }
    }
    EXPECT_EQ(copies, countFate(s, "duplicated")) << "a copy not right after its original";
    EXPECT_NEAR(static_cast<double>(copies) / count, 0.1, 2.576 * sqrt(0.09 / count));
    EXPECT_EQ(s.report["links"][0]["netem"]["duplicated"].get<long>(), copies);
    EXPECT_NE(s.outcome.out.find("Netem:\n  duplicate: " + std::to_string(copies) +
                                 " copies sent\n"),
              std::string::npos)
        << s.outcome.out;
}

// The events of a --link-log file by their mark: '+', '-' and 'd' (a drop
// line's count), and the sizes of the departures.
struct LinkLogEvents {
    long arrivals = 0;
    long departures = 0;
    long dropped = 0;
    long long departedBytes = 0;
};

LinkLogEvents linkLogEvents(const std::string &path) {
    LinkLogEvents e;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        long ms = 0;
        std::string mark;
        long long a = 0;
        if (line.empty() || line[0] == '#' || !(f >> ms >> mark >> a)) {
            continue;
        }
        if (mark == "+") {
            ++e.arrivals;
        } else if (mark == "-") {
            ++e.departures;
            e.departedBytes += a;
        } else if (mark == "d") {
            e.dropped += a;
        }
    }
    return e;
}

// A copy leaves on the link as its original does: the link log has a
// departure for each datagram the receiver got, copies included, and the
// report's and the JSON's sent figures count every one of them. The loss
// share stays over the link's own datagrams, so copies do not dilute it.
TEST_P(CliNetem, CopiesAreDeparturesAndCountAmongTheSent) {
    Relay r;
    Seen s;
    testsupport::ScratchDir dir;
    const long count = 2000;
    const std::string linkLog = dir.file("run");
    ASSERT_TRUE(relayV4(r,
                        joined(GetParam().args, {"--netem=loss 10% duplicate 30%", "--seed=7",
                                                 "--link-log=" + linkLog}),
                        payloadsOf(count, 8), &s));
    const long copies = countFate(s, "duplicated");
    ASSERT_GT(copies, 300);
    const long got = static_cast<long>(s.received.size());
    const json &link = s.report["links"][0];
    const long lost = link["lost"]["packets"].get<long>();
    ASSERT_GT(lost, 100);
    EXPECT_EQ(got, count - lost + copies);

    const LinkLogEvents e = linkLogEvents(linkLog + ".forward");
    EXPECT_EQ(e.arrivals, count);
    EXPECT_EQ(e.departures, got);
    EXPECT_EQ(e.departedBytes, got * 36);
    EXPECT_EQ(e.dropped, lost);

    EXPECT_EQ(link["sent"]["packets"].get<long>(), got);
    EXPECT_EQ(link["sent"]["bytes"].get<long>(), got * 8);
    EXPECT_EQ(link["netem"]["duplicated"].get<long>(), copies);
    EXPECT_DOUBLE_EQ(link["lost"]["percent"].get<double>(), 100.0 * lost / count);
    EXPECT_NE(s.outcome.out.find("      send    : " + std::to_string(got) + " packets with " +
                                 std::to_string(got * 8) + " bytes \n"),
              std::string::npos)
        << s.outcome.out;
}

int bitsApart(const std::string &a, const std::string &b) {
    int bits = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        bits += __builtin_popcount(static_cast<unsigned char>(a[i] ^ b[i]));
    }
    return bits;
}

// Corruption flips exactly one bit of a datagram, anywhere in it, and the
// log, the report and the receiver count the same datagrams.
TEST_P(CliNetem, CorruptionFlipsOneBit) {
    Relay r;
    Seen s;
    const long count = 3000;
    std::vector<std::string> payloads = payloadsOf(count, 16);
    ASSERT_TRUE(relayV4(r, joined(GetParam().args, {"--netem=corrupt 20%", "--seed=6"}), payloads,
                        &s));
    ASSERT_EQ(s.received.size(), payloads.size());
    long flipped = 0;
    std::vector<int> byByte(16, 0);
    for (size_t i = 0; i < payloads.size(); ++i) {
        int bits = bitsApart(s.received[i], payloads[i]);
        ASSERT_LE(bits, 1) << "datagram " << i + 1;
        if (bits == 1) {
            ++flipped;
            for (size_t k = 0; k < 16; ++k) {
                byByte[k] += s.received[i][k] != payloads[i][k] ? 1 : 0;
            }
        }
    }
    EXPECT_NEAR(static_cast<double>(flipped) / count, 0.2, 2.576 * sqrt(0.16 / count));
    EXPECT_EQ(countFate(s, "corrupted"), flipped);
    EXPECT_EQ(s.report["links"][0]["netem"]["corrupted"].get<long>(), flipped);
    EXPECT_GT(*std::min_element(byByte.begin(), byByte.end()), 0) << "a byte never hit";
}

// reorder P gap N: gap - 1 datagrams keep their delay, then each is sent
// at once with the chance P, and one sent at once starts the count again.
// With 100 % every Nth datagram goes at once; the receiver sees it before
// the ones ahead of it.
TEST_P(CliNetem, ReorderWithGapAsTheManualSays) {
    struct Run {
        const char *netem;
        long gap;
        double p;
    };
    for (const Run &run : {Run{"--netem=delay 20ms reorder 100% gap 5", 5, 1.0},
                           Run{"--netem=delay 20ms reorder 40% gap 3", 3, 0.4}}) {
        Relay r;
        Seen s;
        const long count = 600;
        ASSERT_TRUE(relayV4(r, joined(GetParam().args, {run.netem, "--seed=9"}),
                            payloadsOf(count, 8), &s, 1));
        std::vector<long> atOnce;
        for (const v6test::LogRow *row : bySeq(s)) {
            if (row->at("reordered") == "1") {
                atOnce.push_back(field(*row, "seq"));
            }
        }
        ASSERT_GT(atOnce.size(), 10u);
        long before = 0;
        for (long n : atOnce) {
            EXPECT_GE(n - before, run.gap) << "sent at once before gap - 1 were delayed";
            before = n;
        }
        if (run.p == 1.0) {
            for (size_t i = 0; i < atOnce.size(); ++i) {
                EXPECT_EQ(atOnce[i], static_cast<long>(i + 1) * run.gap);
            }
        } else {
            // Each cycle is gap - 1 datagrams and a geometric number of tries.
            double cycles = static_cast<double>(count) / (run.gap - 1 + 1 / run.p);
            EXPECT_NEAR(static_cast<double>(atOnce.size()), cycles, 3.5 * sqrt(cycles));
        }
        // At the receiver: the ones sent at once come within a few ms, the
        // others after their 20 ms.
        std::map<long, double> seen = seenUs(s);
        std::set<long> fast(atOnce.begin(), atOnce.end());
        for (const auto &n : seen) {
            if (fast.count(n.first) != 0) {
                EXPECT_LT(n.second, 15000.0) << "datagram " << n.first;
            } else {
                EXPECT_GE(n.second, 19800.0) << "datagram " << n.first;
            }
        }
        EXPECT_EQ(s.report["links"][0]["netem"]["sent_at_once"].get<long>(),
                  static_cast<long>(atOnce.size()));
    }
}

// ---------------------------------------------------------------------------
// The seed

// What a log line says of a datagram's fate, the time it left left out:
// that follows the timing.
std::vector<std::string> fatesOf(const Seen &s, bool withDelays) {
    std::vector<std::string> fates;
    for (const v6test::LogRow &row : s.log) {
        std::string delay =
            !withDelays || row.at("reordered") == "1" ? "" : std::to_string(drawnUs(row));
        fates.push_back(row.at("seq") + " " + row.at("fate") + " " + row.at("bits_flipped") + " " +
                        row.at("reordered") + " " + delay);
    }
    std::sort(fates.begin(), fates.end());
    return fates;
}

// Two runs with one seed: every fate the same, every delay drawn the same.
// netem's own seed replays the fates that it covers without --seed.
TEST_P(CliNetem, SeedReplaysEveryFate) {
    const std::string all =
        "--netem=delay 10ms 4ms 30% distribution pareto loss gemodel 4% 30% duplicate 5% corrupt "
        "5% reorder 10% gap 2";
    // Each datagram keeps its drawn delay, so the log shows every one.
    const std::string own = "--netem=loss state 3% 40% duplicate 5% corrupt 5% seed 77";
    for (const std::vector<std::string> &extra :
         {std::vector<std::string>{all, "--jitter-reorders", "--seed=12"},
          std::vector<std::string>{own}}) {
        Seen a, b;
        Relay ra, rb;
        // Fewer than netem's limit of 1000 held, and fewer bytes than the
        // buffer model's 16384: however the machine paces the two runs, no
        // datagram meets a full buffer, which no seed could replay.
        ASSERT_TRUE(relayV4(ra, joined(GetParam().args, extra), payloadsOf(900, 12), &a));
        ASSERT_TRUE(relayV4(rb, joined(GetParam().args, extra), payloadsOf(900, 12), &b));
        ASSERT_GT(countFate(a, "duplicated"), 20);
        // netem's own seed covers its decisions, not the delays: without a
        // delay of its own a datagram's time is its wait for the link,
        // which follows the timing.
        const bool withDelays = extra.size() > 1;
        const std::vector<std::string> fa = fatesOf(a, withDelays);
        const std::vector<std::string> fb = fatesOf(b, withDelays);
        EXPECT_EQ(fa.size(), fb.size()) << extra[0];
        // The first that differs, as the whole lists are too long to show.
        for (size_t i = 0; i < fa.size() && i < fb.size(); ++i) {
            if (fa[i] != fb[i]) {
                ADD_FAILURE() << extra[0] << ": " << fa[i] << " | " << fb[i];
                break;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Models, CliNetem, testing::Values(kBuffer, kQueue),
                         testsupport::CaseName());

// ---------------------------------------------------------------------------
// Where it is taken, and what is refused

struct Place {
    const char *name;
    std::vector<std::string> args;
    std::string schedule;  // a schedule file's text, when any
    std::string console;   // typed before quit; none: refused at the start
    std::string shown;     // a line the output must hold (the refusal: standard error's first)
};

void PrintTo(const Place &c, std::ostream *os) {
    *os << c.name;
}

class CliNetemPlaces : public testing::TestWithParam<Place> {};

TEST_P(CliNetemPlaces, TakenOrRefusedWithOneLine) {
    const Place &c = GetParam();
    clitest::ScratchDir dir;
    std::vector<std::string> args = c.args;
    if (!c.schedule.empty()) {
        args.push_back("--schedule=" + dir.write("netem.txt", c.schedule));
    }
    expectTakenOrRefused(args, c.console, c.shown, 200);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CliNetemPlaces,
    testing::Values(
        Place{"CommandLine",
              {"--netem=delay 30ms 5ms loss random 1% 25%"},
              "",
              "show",
              "error rate\n    Random packet loss: 1%\n"
              "    Bit error         : 0 (1/100000 per bit)\n    Out of order      : 0%\n"
              "    Jitter            : 5ms either way, order kept\n"
              "    Netem             : delay 30ms 5ms, loss random 1% 25%\n"},
        Place{"Return",
              {"--return=--netem='delay 40ms duplicate 2%'"},
              "",
              "show",
              "Return link:\nemulating speed  : 1000 kb/s\ndelay            : 0.040000 sec\n"},
        Place{"Set",
              {},
              "",
              "set --netem='loss gemodel 1% 20% ecn' --jitter-reorders\nshow",
              "    Netem             : loss gemodel 1% 20% 100% 0% ecn\n"},
        Place{"Schedule",
              {},
              "0 set --netem=\"delay 25ms reorder 5% gap 4\"\n",
              "show",
              "    Netem             : delay 25ms, reorder 5% gap 4\n"},
        Place{"SetQuoteOpen",
              {},
              "",
              "set --netem='delay 10ms",
              "tarvic: set: Invalid option: a quote is not closed: '--netem='delay 10ms'\n"},
        // What was typed is shown on the one line, a control byte in it as \xNN.
        Place{"SetQuoteOpenControl",
              {},
              "",
              "set --netem='delay\x0c 10ms",
              "tarvic: set: Invalid option: a quote is not closed: '--netem='delay\\x0c 10ms'\n"},
        Place{"NoSuchTable",
              {"--netem=delay 10ms 2ms distribution nosuch"},
              "",
              "",
              "tarvic: Invalid option: --netem=delay 10ms 2ms distribution nosuch: distribution "
              "'nosuch': '/usr/lib/x86_64-linux-gnu/tc/nosuch.dist': No such file or directory\n"},
        Place{"ReorderWithoutDelay",
              {"--netem=reorder 10%"},
              "",
              "",
              "tarvic: Invalid option: --netem=reorder 10%: reorder needs a delay above zero\n"},
        Place{"DelayTooLong",
              {"--netem=delay 12s"},
              "",
              "",
              "tarvic: Invalid option: --netem=delay 12s: the delay is below 11s, as -d takes "
              "it\n"},
        Place{"JitterFinerThanMicroseconds",
              {"--netem=delay 10ms 1500ns"},
              "",
              "",
              "tarvic: Invalid option: --netem=delay 10ms 1500ns: the jitter is finer than a "
              "microsecond, which tarvic keeps it to\n"},
        Place{"UnknownWord",
              {"--netem=delay 10ms bogus"},
              "",
              "",
              "tarvic: Invalid option: --netem=delay 10ms bogus: unknown word 'bogus'\n"},
        Place{"LossAboveAll",
              {"--netem=loss 150%"},
              "",
              "",
              "tarvic: Invalid option: --netem=loss 150%: loss random: '150%' is above 100%\n"},
        Place{"InReturn",
              {"--return=--netem='corrupt'"},
              "",
              "",
              "tarvic: Invalid option: --netem=corrupt: corrupt needs a percentage\n"}),
    testsupport::CaseName());

}  // namespace
