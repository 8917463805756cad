// The options of the queue model and of an exact rate as the operator meets
// them: refused on the command line, in --return and in set; shown in the
// banner and by show; written in the report for machines.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "clifixture.h"
#include "testsupport.h"

using clitest::ExpectedBanner;
using clitest::Outcome;
using clitest::Relay;
using clitest::ScratchDir;
using nlohmann::json;

namespace {

// ---------------------------------------------------------------------------
// Refused values

struct BadValue {
    // One option with a value the parser must refuse, and the reason it must give. The same case
    // is tried in each place that takes options.
    const char *name;
    std::string option;  // as written: --NAME=VALUE
    std::string reason;  // what the parser says of it
};

// GoogleTest finds this overload through the argument's type and shows the option as written,
// where it would otherwise print the struct in a generic form.
void PrintTo(const BadValue &c, std::ostream *os) {
    *os << c.option;
}

class CliQueueOptionRefused : public testing::TestWithParam<BadValue> {};

// The part of the message common to the three places. Callers put "tarvic: " or "tarvic: set: " in
// front and add the line ends, which differ: a blank line follows when the usage is printed, and
// one newline after set.
std::string refusalLine(const BadValue &c) {
    return "Invalid option: " + c.option + ": " + c.reason;
}

// The same words are refused alike in the three places that take them:
// the command line and --return with the usage and status 1, set with one
// line while the run goes on, its settings as they were.
TEST_P(CliQueueOptionRefused, SameLineOnTheCommandLineInReturnAndInSet) {
    const BadValue &c = GetParam();
    {
        SCOPED_TRACE("command line");
        // The quit on standard input ends the run should the option be accepted after all, so a
        // failure shows as a wrong status and not as a program left running.
        Outcome r = clitest::run({c.option}, "quit\n");
        ASSERT_TRUE(clitest::exitedWith(r, 1));
        EXPECT_EQ(r.err, "tarvic: " + refusalLine(c) + "\n\n");
        EXPECT_EQ(r.out, clitest::usageText("tarvic"));
    }
    {
        SCOPED_TRACE("--return");
        // A good option stands before the bad one. The message must still name only the refused
        // option, not the whole text given to --return.
        Outcome r = clitest::run({"--return=-s 64 " + c.option}, "quit\n");
        ASSERT_TRUE(clitest::exitedWith(r, 1));
        EXPECT_EQ(r.err, "tarvic: " + refusalLine(c) + "\n\n");
        EXPECT_EQ(r.out, clitest::usageText("tarvic"));
    }
    {
        SCOPED_TRACE("set");
        Relay relay;
        // The good -d 0.5 comes first on the set line, so the check below also shows that a line
        // with one bad option changes nothing, not even by the options before it.
        Outcome r = clitest::run(relay.args({"--rate=2mbit", "--queue=packets=7"}),
                                 "set -d 0.5 " + c.option + "\nshow\nquit\n");
        ASSERT_TRUE(clitest::exitedWith(r, 0));
        EXPECT_EQ(r.err, "tarvic: set: " + refusalLine(c) + "\n");
        // show prints the banner's block again: nothing of the line was taken.
        std::string block = r.out.substr(r.out.find("emulating speed"));
        // The block ends at the first blank line after its Jitter line; the + 2 keeps both
        // newlines, so that two blocks put together match what is printed.
        block = block.substr(0, block.find("\n\n", block.find("Jitter")) + 2);
        // The banner's block must be followed at once by an identical one from show. Had -d 0.5
        // been taken, the delay lines would differ and the doubled text would not be found.
        EXPECT_NE(r.out.find(block + block), std::string::npos) << r.out;
        EXPECT_NE(block.find("2mbit (2000000 bit/s)"), std::string::npos) << block;
    }
}

// Several values lie just past a bound: 999bit under 1kbit, 100.001gbit over 100gbit, and
// overheads of -29 and 1025 around the range from -28 to 1024. The others are empty, zero,
// negative, repeated, incomplete or badly spelled.
INSTANTIATE_TEST_SUITE_P(
    Values, CliQueueOptionRefused,
    testing::Values(
        BadValue{"RateZero", "--rate=0", "the rate must be above zero"},
        BadValue{"RateEmpty", "--rate=", "empty rate"},
        BadValue{"RateWithoutUnit", "--rate=20", "no unit (as in 20mbit or 2.5gbit)"},
        BadValue{"RateUnknownUnit", "--rate=20mbits", "unknown unit 'mbits'"},
        BadValue{"RateOver100gbit", "--rate=100.001gbit", "out of range (1kbit to 100gbit)"},
        BadValue{"RateUnder1kbit", "--rate=999bit", "out of range (1kbit to 100gbit)"},
        BadValue{"QueueEmpty", "--queue=", "empty queue settings"},
        BadValue{"QueueBytesZero", "--queue=bytes=0",
                 "bytes must be a positive integer up to 1099511627776"},
        BadValue{"QueueUnknownKind", "--queue=fifo,bytes=10", "unknown queue kind 'fifo'"},
        BadValue{"QueuePacketsNegative", "--queue=packets=-1",
                 "packets must be a positive integer up to 4294967296"},
        BadValue{"QueueLimitTwice", "--queue=bytes=10,bytes=20", "bytes given twice"},
        BadValue{"QueueKindWithoutLimit", "--queue=drophead", "drophead needs bytes= or packets="},
        BadValue{"MemoryUnknownSuffix", "--max-memory=1X", "unknown suffix 'X' (k, M or G)"},
        BadValue{"MemoryZero", "--max-memory=0", "the size must be above zero"},
        BadValue{"OverheadBelowHeaders", "--overhead=-29",
                 "the overhead is a whole number of bytes from -28 to 1024"},
        BadValue{"OverheadAbove1024", "--overhead=1025",
                 "the overhead is a whole number of bytes from -28 to 1024"},
        BadValue{"OverheadWithText", "--overhead=14b",
                 "the overhead is a whole number of bytes from -28 to 1024"}),
    testsupport::CaseName());

// -m counts a datagram's time on the link from its arrival; the queue
// model has no such choice, wherever the two meet.
TEST(CliQueueModel, ArrivalModeIsRefusedWithIt) {
    const std::string line =
        "Invalid option: -m: the queue model starts each datagram when the link is free, so -m "
        "has no meaning there";
    // The two options clash in either order on one link, and also when one is given to the forward
    // link and the other to --return, since the return link starts from the forward link's
    // settings. In the last case the queue comes after the --return it clashes with, so the order
    // of the words must not matter.
    const std::vector<std::vector<std::string>> starts = {
        {"-m", "--queue=packets=5"},
        {"--queue=packets=5", "-m"},
        {"-m", "--return=--queue=packets=5"},
        {"--return=-m", "--queue=packets=5"},
    };
    for (const std::vector<std::string> &args : starts) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        Outcome r = clitest::run(args, "quit\n");
        ASSERT_TRUE(clitest::exitedWith(r, 1));
        EXPECT_EQ(r.err, "tarvic: " + line + "\n\n");
        EXPECT_EQ(r.out, clitest::usageText("tarvic"));
    }
    Relay relay;
    // On a running link the same words cost one line on stderr, without the usage, and the run
    // still ends with status 0.
    Outcome r = clitest::run(relay.args({"--queue=packets=5"}), "set -m\nquit\n");
    ASSERT_TRUE(clitest::exitedWith(r, 0));
    EXPECT_EQ(r.err, "tarvic: set: " + line + "\n");
}

// ---------------------------------------------------------------------------
// The banner and show

// A link block of the queue model, from the banner of the buffer model's
// defaults with its three lines of the link put in their place.
std::string queueBlock(const ExpectedBanner &b, const std::string &rate,
                       const std::string &queue) {
    // The buffer model's banner is the source for each line the two models share, so b's delay,
    // jitter and loss carry over. Only the speed, Ethernet and queue lines are written anew.
    std::string whole = clitest::banner(b);
    std::string block = whole.substr(whole.find("emulating speed  : "));
    std::string rest = block.substr(block.find("delay            : "));
    std::string delayLine = rest.substr(0, rest.find('\n') + 1);
    // This part starts with the newline in front of "error rate". Together with the newline that
    // ends the Queue line it leaves a blank line between the two.
    std::string after = rest.substr(rest.find("\nerror rate"));
    return "emulating speed  : " + rate + "\n" + delayLine +
           "Ethernet         : not used by the queue model\n"
           "Queue            : " +
           queue + "\n" + after;
}

// A block of the buffer model with the speed line of a rate.
std::string rateBlock(const ExpectedBanner &b, const std::string &rate) {
    // Only the first line is replaced; from its newline on, the block is what banner() gives for
    // b.
    std::string whole = clitest::banner(b);
    std::string block = whole.substr(whole.find("emulating speed  : "));
    return "emulating speed  : " + rate + block.substr(block.find('\n'));
}

// What the program prints ahead of the first link block. It is cut where queueBlock() and
// rateBlock() begin, so the head and one of their blocks join without a gap or overlap.
std::string headOf(const ExpectedBanner &b) {
    std::string whole = clitest::banner(b);
    return whole.substr(0, whole.find("emulating speed  : "));
}

// The report of an idle link under the return link's title. The text begins with a newline, so the
// search starts at 1 to find the end of the title line and keeps what follows it.
std::string returnReport() {
    std::string text = clitest::reportOfNothing();
    return "\n--- Statistics of the return link ---" + text.substr(text.find('\n', 1));
}

TEST(CliQueueBanner, ForwardAndReturnShowTheirModelAndShowRepeatsIt) {
    Relay relay;
    Outcome r = clitest::run(
        relay.args({"--rate=10mbit", "-d", "0.015", "--queue=packets=25", "-J", "5",
                    "--return=--queue=drophead,bytes=3000,packets=9 --rate=2.5Gbit "
                    "--overhead=-28 --max-memory=64M -L 3"}),
        "show\nquit\n");
    ASSERT_TRUE(clitest::exitedWith(r, 0));
    EXPECT_EQ(r.err, "");
    ExpectedBanner f = relay.banner();
    f.delay = "0.015000";
    f.jitter = "5";
    // Copied after the delay and jitter are set, because the return link is expected to inherit
    // both. Only its random loss, and the rate and queue passed to queueBlock(), are its own.
    ExpectedBanner back = f;
    back.randomLoss = "3";
    // Rates are shown as typed, with the exact figure beside them: 2.5Gbit is 2500000000 bit/s.
    // Sizes count in powers of 1024, so 64M is 67108864 bytes, and a ceiling not given is
    // 1073741824.
    std::string links =
        queueBlock(f, "10mbit (10000000 bit/s)",
                   "droptail, packets=25 (waiting for the link), wire overhead 0 bytes, memory "
                   "ceiling 1073741824 bytes") +
        "Return link:\n" +
        queueBlock(back, "2.5Gbit (2500000000 bit/s)",
                   "drophead, bytes=3000,packets=9 (waiting for the link), wire overhead -28 "
                   "bytes, memory ceiling 67108864 bytes");
    // The links stand twice, once from the banner and once from show. The whole output is
    // compared, so a stray line anywhere fails the test.
    EXPECT_EQ(r.out, headOf(f) + links + links + clitest::commandNotice("quit\n") +
                         clitest::reportOfNothing() + returnReport());
}

// Without --queue a rate only sets the speed line, and lifts -s's bound;
// with --queue alone the speed of -s is shown as a rate. Every other line
// of the block is the buffer model's own.
TEST(CliQueueBanner, RateWithoutQueueAndQueueWithoutRate) {
    struct Case {
        std::vector<std::string> args;
        bool queueModel;
        std::string rate;
    };
    // The units differ in base and in what they count: 100kbps is bytes, 100 * 1000 * 8 = 800000
    // bit/s, and 1.5mibit is 1.5 * 1048576 = 1572864 bit/s. In the third case the later --rate
    // wins over -s 64; in the last, -s 300 is shown as 300kbit.
    const Case cases[] = {
        {{"--rate=1gbit", "-q", "4000"}, false, "1gbit (1000000000 bit/s)"},
        {{"--rate=100kbps"}, false, "100kbps (800000 bit/s)"},
        {{"-s", "64", "--rate=1.5mibit"}, false, "1.5mibit (1572864 bit/s)"},
        {{"-s", "300", "--queue=bytes=4000000"}, true, "300kbit (300000 bit/s)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.back());
        Relay relay;
        Outcome r = clitest::run(relay.args(c.args), "quit\n");
        ASSERT_TRUE(clitest::exitedWith(r, 0));
        ExpectedBanner b = relay.banner();
        // Only this case passes -q, so only here does the expected banner need a buffer size other
        // than the default.
        if (c.args[0] == "--rate=1gbit") {
            b.queue = "4000";
        }
        std::string block =
            c.queueModel ? queueBlock(b, c.rate,
                                      "droptail, bytes=4000000 (waiting for the link), wire "
                                      "overhead 0 bytes, memory ceiling 1073741824 bytes")
                         : rateBlock(b, c.rate);
        EXPECT_EQ(r.out, headOf(b) + block + clitest::commandNotice("quit\n") +
                             clitest::reportOfNothing());
    }
}

// -s after --rate takes the link back to a speed in kb/s.
TEST(CliQueueBanner, TheLaterOfRateAndSpeedHolds) {
    Relay relay;
    Outcome r = clitest::run(relay.args({"--rate=80mbit", "-s", "64"}), "quit\n");
    ASSERT_TRUE(clitest::exitedWith(r, 0));
    // The expected text is the plain buffer banner with speed 64: no trace of the earlier --rate
    // may be left in the speed line.
    ExpectedBanner b = relay.banner();
    b.speed = "64";
    EXPECT_EQ(r.out, clitest::banner(b) + clitest::commandNotice("quit\n") +
                         clitest::reportOfNothing());
}

// ---------------------------------------------------------------------------
// set

TEST(CliQueueSet, RateAndLimitsChangeWhileTheRunGoesOn) {
    Relay relay;
    // A bare --return gives the return link the forward link's settings, which is why one block
    // serves for both at the start. Each set line then changes one link: without "return" it is
    // the forward one.
    Outcome r = clitest::run(
        relay.args({"-v", "--queue=bytes=150000", "--rate=20mbit", "--return"}),
        "set --rate=5mbit\nset return --queue=packets=50 --max-memory=2k\nshow\nquit\n");
    ASSERT_TRUE(clitest::exitedWith(r, 0));
    EXPECT_EQ(r.err, "");
    ExpectedBanner b = relay.banner();
    std::string before = queueBlock(b, "20mbit (20000000 bit/s)",
                                    "droptail, bytes=150000 (waiting for the link), wire overhead "
                                    "0 bytes, memory ceiling 1073741824 bytes");
    std::string forward = queueBlock(b, "5mbit (5000000 bit/s)",
                                     "droptail, bytes=150000 (waiting for the link), wire "
                                     "overhead 0 bytes, memory ceiling 1073741824 bytes");
    // The new packet limit replaces the byte limit and is not added to it. The rate stays at
    // 20mbit, untouched by the forward link's change, and 2k is 2048 bytes.
    std::string back = queueBlock(b, "20mbit (20000000 bit/s)",
                                  "droptail, packets=50 (waiting for the link), wire overhead 0 "
                                  "bytes, memory ceiling 2048 bytes");
    // The notes of the changes come between the banner and the output of show, in the order the
    // commands were given, and repeat the options as typed.
    EXPECT_EQ(r.out, headOf(b) + before + "Return link:\n" + before +
                         "!Link changed: forward: --rate=5mbit\n"
                         "!Link changed: return: --queue=packets=50 --max-memory=2k\n" +
                         forward + "Return link:\n" + back + clitest::commandNotice("quit\n") +
                         clitest::reportOfNothing() + returnReport());
}

// A rate is the buffer model's too; the model itself stays as the link
// started.
TEST(CliQueueSet, TheModelCannotChangeWhileTheLinkRuns) {
    const std::string refusal =
        "a link cannot change between the queue model and the buffer model while it runs";
    Relay relay;
    // The forward link runs the buffer model and the return link the queue model. Of the three set
    // lines only the first would switch a model, so just one refusal is expected; the other two
    // must take effect.
    Outcome r = clitest::run(relay.args({"--return=--queue=packets=4"}),
                             "set --queue=packets=50\nset return --rate=3mbit -d 0.5\n"
                             "set --rate=60mbit\nshow\nquit\n");
    ASSERT_TRUE(clitest::exitedWith(r, 0));
    EXPECT_EQ(r.err, "tarvic: set: " + refusal + "\n");
    ExpectedBanner b = relay.banner();
    ExpectedBanner slow = b;
    slow.delay = "0.500000";
    // No rate was given, so the default speed of 1000 kb/s is shown as 1000kbit.
    std::string back0 = queueBlock(b, "1000kbit (1000000 bit/s)",
                                   "droptail, packets=4 (waiting for the link), wire overhead 0 "
                                   "bytes, memory ceiling 1073741824 bytes");
    std::string back1 = queueBlock(slow, "3mbit (3000000 bit/s)",
                                   "droptail, packets=4 (waiting for the link), wire overhead 0 "
                                   "bytes, memory ceiling 1073741824 bytes");
    std::string whole = clitest::banner(b);
    std::string forward0 = whole.substr(whole.find("emulating speed  : "));
    // After the changes the forward link still prints a buffer block, now with a rate, and the
    // return link still a queue block with its limit of 4 packets.
    EXPECT_EQ(r.out, headOf(b) + forward0 + "Return link:\n" + back0 +
                         rateBlock(b, "60mbit (60000000 bit/s)") + "Return link:\n" + back1 +
                         clitest::commandNotice("quit\n") + clitest::reportOfNothing() +
                         returnReport());
}

// ---------------------------------------------------------------------------
// The report for machines

std::optional<json> jsonIn(const std::string &path) {
    // The false turns off exceptions: text that does not parse comes back as a discarded value,
    // and the caller gets nullopt, as it does for JSON that is not an object.
    json j = json::parse(clitest::readFile(path), nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        return std::nullopt;
    }
    return j;
}

TEST(CliQueueJson, SettingsOfEachModel) {
    Relay relay;
    ScratchDir dir;
    std::string path = dir.file("run.json");
    Outcome r = clitest::run(
        relay.args({"--rate=1.0005kbit", "--queue=drophead,bytes=4000000", "--overhead=38",
                    "--max-memory=3M", "--return=-s 200 --rate=20mbit", "--json=" + path}),
        "quit\n");
    ASSERT_TRUE(clitest::endedCleanly(r));
    std::optional<json> doc = jsonIn(path);
    ASSERT_TRUE(doc.has_value()) << clitest::readFile(path);
    const json &links = (*doc)["links"];
    // Entry 0 is the forward link and entry 1 the return link; both are indexed below, so the test
    // stops here unless there are two.
    ASSERT_EQ(links.size(), 2u);

    const json &q = links[0]["settings"];
    EXPECT_EQ(q["model"], "queue");
    EXPECT_EQ(q["rate"], "1.0005kbit");
    // The exact rate keeps its half bit: 1.0005 * 1000 = 1000.5, which a double holds exactly. The
    // speed in kb/s is a whole number, here 1.
    EXPECT_EQ(q["rate_bps"].get<double>(), 1000.5);
    EXPECT_EQ(q["speed_kbps"], 1);
    // The whole object is compared, so an extra or missing key fails too. A limit that was not
    // given is written as 0.
    EXPECT_EQ(q["queue"],
              json({{"kind", "drophead"},
                    {"limit_bytes", 4000000},
                    {"limit_packets", 0},
                    {"text", "drophead,bytes=4000000"}}));
    EXPECT_EQ(q["overhead_bytes"], 38);
    EXPECT_EQ(q["max_memory_bytes"], 3 * 1024 * 1024);
    // The figures of the data path, under the names both sides use.
    const json &figures = links[0]["queue_model"];
    // Only the presence and type of these figures are checked, not their values. contains() goes
    // first because operator[] on a const object requires the key to exist.
    for (const char *key : {"peak_waiting_bytes", "peak_waiting_packets", "peak_delay_line_bytes"}) {
        EXPECT_TRUE(figures.contains(key) && figures[key].is_number_unsigned()) << key;
    }
    EXPECT_TRUE(figures["memory_drops"]["packets"].is_number_unsigned());
    EXPECT_TRUE(figures["memory_drops"]["bytes"].is_number_unsigned());

    // The return link copies the forward link's model and its queue, and
    // takes its own rate.
    const json &back = links[1]["settings"];
    EXPECT_EQ(back["model"], "queue");
    // The --rate after -s 200 in the return options wins: 20mbit is 20000000 bit/s, and 20000 in
    // kb/s.
    EXPECT_EQ(back["rate_bps"], 20000000u);
    EXPECT_EQ(back["speed_kbps"], 20000);
    EXPECT_EQ(back["queue"]["text"], "drophead,bytes=4000000");
    EXPECT_TRUE(links[1].contains("queue_model"));
}

TEST(CliQueueJson, BufferModelGainsOnlyItsName) {
    Relay relay;
    ScratchDir dir;
    std::string path = dir.file("run.json");
    Outcome r =
        clitest::run(relay.args({"--return=--rate=60mbit", "--json=" + path}), "quit\n");
    ASSERT_TRUE(clitest::endedCleanly(r));
    std::optional<json> doc = jsonIn(path);
    ASSERT_TRUE(doc.has_value()) << clitest::readFile(path);
    const json &plain = (*doc)["links"][0];
    EXPECT_EQ(plain["settings"]["model"], "buffer");
    EXPECT_EQ(plain["settings"]["speed_kbps"], 1000);
    // A link given neither a rate nor a queue must not carry these keys at all; a null or a zero
    // in their place would fail.
    for (const char *key : {"rate", "rate_bps", "queue", "overhead_bytes", "max_memory_bytes"}) {
        EXPECT_FALSE(plain["settings"].contains(key)) << key;
    }
    EXPECT_FALSE(plain.contains("queue_model"));
    // With a rate the link is still the buffer model: rate_bps appears and speed_kbps follows it,
    // 60000000 / 1000 = 60000, but there is no queue entry.
    const json &rated = (*doc)["links"][1]["settings"];
    EXPECT_EQ(rated["model"], "buffer");
    EXPECT_EQ(rated["rate_bps"], 60000000u);
    EXPECT_EQ(rated["speed_kbps"], 60000);
    EXPECT_FALSE(rated.contains("queue"));
}

}  // namespace
