// The command line as the operator meets it: the usage text, the arguments
// that are turned away, and the accepted ones as the traces and the banner
// show them.
#include <gtest/gtest.h>

#include <functional>
#include <algorithm>
#include <string>
#include <vector>

#include "clifixture.h"
#include "testsupport.h"

using clitest::ExpectedBanner;
using clitest::Outcome;

namespace {

// Every run that starts is ended at once by a console command, so what it
// prints is the traces, the banner and the report of a run without traffic.
std::string quitTail() {
    // The two parts join in the order the program prints them: the notice that answers the quit
    // command, then the closing report. CliAccepted and the defaults test put this behind the
    // banner and compare standard output whole.
    return clitest::commandNotice("quit\n") + clitest::reportOfNothing();
}

// Asking for help ends with status 1, the same as a rejected option. What tells the two apart is
// standard error, which has to stay empty here.
TEST(CliUsage, HelpPrintsOnlyTheUsageAndFails) {
    Outcome r = clitest::run({"-h"});
    ASSERT_TRUE(clitest::exitedWith(r, 1));
    EXPECT_EQ(r.out, clitest::usageText("tarvic"));
    EXPECT_EQ(r.err, "");
}

TEST(CliUsage, ProgramNameIsTheLastPartOfArgv0) {
    struct Case {
        std::string argv0;
        std::string name;
    };
    // The name is what follows the last slash, so a path without a slash is taken whole and one
    // that ends in a slash gives an empty name. In that last case the rejection line starts
    // directly with ": Invalid option:".
    const Case cases[] = {
        {"/some/where/else/linkemu", "linkemu"},
        {"plainname", "plainname"},
        {"relative/dir/emu", "emu"},
        {"/ends/in/slash/", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.argv0);
        // argv0 is the fourth positional argument, so the empty input and the 10000 before it have
        // to be written out.
        Outcome h = clitest::run({"-h"}, "", 10000, c.argv0);
        // EXPECT and not ASSERT, so a case that fails does not keep the later ones from being
        // tried.
        EXPECT_EQ(h.status, 1);
        EXPECT_EQ(h.out, clitest::usageText(c.name));
        // The same name begins the lines of a rejected argument.
        Outcome bad = clitest::run({"-e", "9"}, "", 10000, c.argv0);
        EXPECT_EQ(bad.status, 1);
        EXPECT_EQ(bad.err, c.name + ": Invalid option: -e 9\n\n");
    }
}

// The cut applies to the name after the directory is taken off. Of 300 letters 254 remain; cutting
// the whole path "/bin/nnn..." to 254 characters first would leave just 249 of them.
TEST(CliUsage, LongProgramNameIsCut) {
    std::string longName(300, 'n');
    Outcome h = clitest::run({"-h"}, "", 10000, "/bin/" + longName);
    EXPECT_EQ(h.status, 1);
    EXPECT_EQ(h.out, clitest::usageText(longName.substr(0, 254)));
}

// The rows below fill this by position, so a field added or moved here shifts the meaning of each
// row.
struct Rejected {
    const char *name;
    std::vector<std::string> args;
    std::string err;  // all of standard error
    // True for rows whose host name has to be looked up before it can be rejected; the test then
    // skips unless it runs in a private network.
    bool needsPrivateNetwork;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// Rejected. Without it a failure would show the parameter as raw bytes.
void PrintTo(const Rejected &c, std::ostream *os) {
    *os << c.name;
}

// Holds no state: each row becomes a test of its own with its own run of the program.
class CliRejected : public testing::TestWithParam<Rejected> {};

TEST_P(CliRejected, PrintsTheReasonAndTheUsage) {
    const Rejected &c = GetParam();
    // This has to come before the run, because the lookup happens while the program reads its
    // arguments.
    if (c.needsPrivateNetwork && !testsupport::privateNetwork()) {
        GTEST_SKIP() << "a name lookup could leave this machine";
    }
    Outcome r = clitest::run(c.args);
    ASSERT_TRUE(clitest::exitedWith(r, 1));
    // The whole of standard error is compared, so an additional message fails the test as surely
    // as a missing one.
    EXPECT_EQ(r.err, c.err);
    // Usage once, and nothing of a run: no banner, no trace.
    EXPECT_EQ(r.out, clitest::usageText("tarvic"));
}

// Builds the line for an option whose argument was refused: the argument appears exactly as typed,
// and a blank line follows. An empty argument still leaves the space after the letter, as in "-p
// ".
std::string inv(const std::string &letterAndArg) {
    return "tarvic: Invalid option: " + letterAndArg + "\n\n";
}

// One character longer than the longest text -d accepts, which kZeros1023 below covers. The rows
// that use it expect the "too large" line ahead of the usual rejection, so the length is judged
// before the value.
const std::string kLong1024(1024, '7');

// Many rows sit one step outside a limit whose inner side CliAccepted tests: -q 16385 against
// 16384, -s 50001 against 50000, -L 100 against 99, -B 100000 against 99999. When a limit moves,
// both tables have to move with it.
INSTANTIATE_TEST_SUITE_P(
    Arguments, CliRejected,
    testing::Values(
        Rejected{"PortsColonOnly", {"-p", ":"}, inv("-p :"), false},
        Rejected{"ReceivePortBelow1024", {"-p", "1023"}, inv("-p 1023"), false},
        Rejected{"SendPortBelow1024", {"-p", "5000:1023"}, inv("-p 5000:1023"), false},
        Rejected{"PortAbove65535", {"-p", "65536"}, inv("-p 65536"), false},
        Rejected{"PortNotANumber", {"-p", "abc"}, inv("-p abc"), false},
        Rejected{"PortsEmpty", {"-p", ""}, "Invalid port number: \n" + inv("-p "), false},
        Rejected{"PortsTooLong",
                 {"-p", kLong1024},
                 "getPorts(): String is too large: " + kLong1024 + "\n" + inv("-p " + kLong1024),
                 false},
        Rejected{"DelayAbove10", {"-d", "11"}, inv("-d 11"), false},
        Rejected{"DelaySevenDigitFraction", {"-d", "1.1234567"}, inv("-d 1.1234567"), false},
        Rejected{"DelayNotANumber", {"-d", "x"}, inv("-d x"), false},
        Rejected{"DelayTooLong",
                 {"-d", kLong1024},
                 "String is too large: " + kLong1024 + "\n" + inv("-d " + kLong1024),
                 false},
        Rejected{"EtherCode4", {"-e", "4"}, inv("-e 4"), false},
        Rejected{"EtherCode0", {"-e", "0"}, inv("-e 0"), false},
        Rejected{"QueueZero", {"-q", "0"}, inv("-q 0"), false},
        Rejected{"QueueAbove16384", {"-q", "16385"}, inv("-q 16385"), false},
        Rejected{"ConditionalZero", {"-C", "0"}, inv("-C 0"), false},
        Rejected{"ConditionalNotANumber", {"-C", "abc"}, inv("-C abc"), false},
        Rejected{"UnconditionalZero", {"-U", "0.0"}, inv("-U 0.0"), false},
        Rejected{"SpeedZero", {"-s", "0"}, inv("-s 0"), false},
        Rejected{"SpeedAbove50000", {"-s", "50001"}, inv("-s 50001"), false},
        Rejected{"LossOf100", {"-L", "100"}, inv("-L 100"), false},
        Rejected{"BitErrorOf100000", {"-B", "100000"}, inv("-B 100000"), false},
        Rejected{"ReorderOf100", {"-O", "100"}, inv("-O 100"), false},
        Rejected{"JitterNegative", {"-J", "-1"}, inv("-J -1"), false},
        Rejected{"SourcePortAbove65535",
                 {"-i", "127.0.0.1:65536"},
                 inv("-i 127.0.0.1:65536"),
                 false},
        Rejected{"DestinationPortNotANumber",
                 {"-o", "127.0.0.1/port"},
                 inv("-o 127.0.0.1/port"),
                 false},
        Rejected{"SourceHostUnknown",
                 {"-i", "no-such-host.invalid"},
                 inv("-i no-such-host.invalid"),
                 true},
        Rejected{"DestinationHostUnknown",
                 {"-o", "no-such-host.invalid:5000"},
                 inv("-o no-such-host.invalid:5000"),
                 true},
        Rejected{"SourceTooLong",
                 {"-i", kLong1024},
                 "String is too large: " + kLong1024 + "\n" + inv("-i " + kLong1024),
                 false},
        // Only the first rejected option is reported: nothing after it is read.
        Rejected{"FirstRejectionOnly", {"-L", "100", "-d", "11"}, inv("-L 100"), false},
        Rejected{"StrayArgumentsFirstNamed", {"a", "b"}, "tarvic: Invalid option: a\n\n", false},
        Rejected{"StrayArgumentAmongOptions",
                 {"-v", "stray", "-L", "5"},
                 "tarvic: Invalid option: stray\n\n",
                 false}),
    testsupport::CaseName());

// getopt turns these away itself, with its own words: the usage follows, but
// no line of the program's own.
TEST(CliUsage, GetoptRejectionsGiveUsageWithoutOwnLine) {
    // Both -p and -d take an argument, so as the last word they are incomplete; the -v before -d
    // shows that this also holds after a valid option.
    const std::vector<std::vector<std::string>> cases = {{"-x"}, {"-p"}, {"-v", "-d"}, {"-W", "5"}};
    for (const std::vector<std::string> &args : cases) {
        SCOPED_TRACE(args.front() + " ... " + args.back());
        Outcome r = clitest::run(args);
        ASSERT_TRUE(clitest::exitedWith(r, 1));
        EXPECT_EQ(r.out, clitest::usageText("tarvic"));
        // The wording belongs to the C library's getopt and differs between libraries, so the test
        // asks for some message and not for a certain text.
        EXPECT_NE(r.err, "");
        EXPECT_EQ(r.err.find("Invalid option:"), std::string::npos) << r.err;
    }
}

// Also filled by position. Rows may stop after ownPorts, since the two fields behind it have
// defaults.
struct Accepted {
    const char *name;
    // {R} and {W} stand for the test's receive and send ports.
    std::vector<std::string> args;
    // The option traces in the order they are printed, without line ends; the test adds those and
    // fills in the ports here as well.
    std::vector<std::string> traces;
    // Changes the expected banner where the arguments make it differ from the defaults. nullptr
    // means that nothing beyond the ports changes.
    std::function<void(ExpectedBanner &)> adjust;
    // When true the test passes no -p of its own and the expected banner keeps the default ports
    // until adjust changes them. Fixed ports may be taken on a shared machine, hence the private
    // network.
    bool ownPorts;             // the arguments choose the ports themselves
    bool privateOnly = false;  // a lookup could leave the machine otherwise
    // Compared with all of standard error, so the empty default demands that nothing is written
    // there.
    std::string warning = "";  // what standard error must say
};

void PrintTo(const Accepted &c, std::ostream *os) {
    *os << c.name;
}

// Works on its own copy of the text, so the table's rows stay untouched. With ports 6001 and 6002,
// "{R}:{W}" becomes "6001:6002".
std::string withPorts(std::string text, uint16_t r, uint16_t w) {
    // The first element names its type in full; the second is a bare brace list that is converted
    // to that type.
    for (auto [key, value] : {std::pair<std::string, uint16_t>{"{R}", r}, {"{W}", w}}) {
        size_t at;
        // The search restarts at the beginning after each replacement. It ends because the digits
        // put in can never form another placeholder.
        while ((at = text.find(key)) != std::string::npos) {
            text.replace(at, key.size(), std::to_string(value));
        }
    }
    return text;
}

class CliAccepted : public testing::TestWithParam<Accepted> {};

TEST_P(CliAccepted, ShowsInTracesAndBanner) {
    const Accepted &c = GetParam();
    if ((c.ownPorts || c.privateOnly) && !testsupport::privateNetwork()) {
        GTEST_SKIP() << "needs a network of its own";
    }
    // Picked even for rows with ownPorts, where the numbers serve just to fill placeholders and
    // are otherwise unused.
    std::pair<uint16_t, uint16_t> ports = clitest::twoFreePorts();
    std::vector<std::string> args;
    ExpectedBanner expected;
    if (!c.ownPorts) {
        // Given first, so that a -z among the arguments does not trace it.
        args = {"-p", std::to_string(ports.first) + ":" + std::to_string(ports.second)};
        expected.readPort = ports.first;
        expected.writPort = ports.second;
    }
    // The row's arguments follow the test's own -p, so a row can give -p again and override it.
    // ReceivePortWithColonTraced relies on this: it first sets both ports to {W}, then puts the
    // receive port back with "{R}:".
    for (const std::string &a : c.args) {
        args.push_back(withPorts(a, ports.first, ports.second));
    }
    std::string traces;
    for (const std::string &t : c.traces) {
        traces += withPorts(t, ports.first, ports.second) + "\n";
    }
    // Runs after the ports are set, so a row can replace them too. The test for null is needed
    // because calling an empty std::function throws.
    if (c.adjust) {
        c.adjust(expected);
    }
    Outcome r = clitest::run(args, "quit\n");
    ASSERT_TRUE(clitest::exitedWith(r, 0));
    EXPECT_EQ(r.err, c.warning);
    // With -z the seed in use is traced after the options, whatever it is.
    bool traced = std::find(c.args.begin(), c.args.end(), "-z") != c.args.end();
    // The seed is not known beforehand, so its line is taken from the output itself and becomes
    // part of the expected text.
    std::string seed = clitest::seedTrace(r.out);
    // Needs its own check: a missing seed line would add nothing to the expected text, and the
    // comparison below would still pass.
    EXPECT_EQ(!seed.empty(), traced) << r.out;
    traces += seed;
    // An exact match fixes the order as well: option traces, seed trace, banner, then the notice
    // and report of the quit.
    EXPECT_EQ(r.out, traces + clitest::banner(expected) + quitTail());
}

// The longest text -d takes. Its value is zero, so the row that uses it expects the default delay
// in the banner.
const std::string kZeros1023(1023, '0');

INSTANTIATE_TEST_SUITE_P(
    Arguments, CliAccepted,
    testing::Values(
        Accepted{"DelayWithFraction",
                 {"-d", "1.25"},
                 {},
                 [](ExpectedBanner &b) { b.delay = "1.250000"; },
                 false},
        Accepted{"DelayLeadingDotIsSeconds",
                 {"-z", "-d", ".5"},
                 {"option: timval: 5.000000"},
                 [](ExpectedBanner &b) { b.delay = "5.000000"; },
                 false},
        Accepted{"DelayFractionPadded",
                 {"-z", "-d", "0.05"},
                 {"option: timval: 0.050000"},
                 [](ExpectedBanner &b) { b.delay = "0.050000"; },
                 false},
        Accepted{"DelaySecondsKeepEarlierFraction",
                 {"-d", "0.5", "-z", "-d", "2"},
                 {"option: timval: 2.500000"},
                 [](ExpectedBanner &b) { b.delay = "2.500000"; },
                 false},
        Accepted{"DelayLargest",
                 {"-d", "10.999999"},
                 {},
                 [](ExpectedBanner &b) { b.delay = "10.999999"; },
                 false},
        Accepted{"DelayOfLongestAcceptedText", {"-d", kZeros1023}, {}, nullptr, false},
        Accepted{"QueueOctal", {"-q", "020"}, {}, [](ExpectedBanner &b) { b.queue = "16"; }, false},
        Accepted{"QueueHex", {"-q", "0x10"}, {}, [](ExpectedBanner &b) { b.queue = "16"; }, false},
        Accepted{"QueueLargest",
                 {"-q", "16384"},
                 {},
                 [](ExpectedBanner &b) { b.queue = "16384"; },
                 false},
        Accepted{"Ether1000", {"-e", "3"}, {}, [](ExpectedBanner &b) { b.ether = "1000"; }, false},
        Accepted{"Ether100", {"-e", "2"}, {}, [](ExpectedBanner &b) { b.ether = "100"; }, false},
        Accepted{"Ether10", {"-e", "1"}, {}, nullptr, false},
        Accepted{"SpeedBounds",
                 {"-s", "1", "-s", "50000"},
                 {},
                 [](ExpectedBanner &b) { b.speed = "50000"; },
                 false},
        Accepted{"SpeedTextAfterDigits",
                 {"-s", "12abc"},
                 {},
                 [](ExpectedBanner &b) { b.speed = "12"; },
                 false,
                 false,
                 "tarvic: warning: -s 12abc: text after 12 ignored\n"},
        Accepted{"ErrorRatesLargest",
                 {"-L", "99", "-B", "99999", "-O", "99", "-J", "99", "-m"},
                 {},
                 [](ExpectedBanner &b) {
                     // The highest values accepted, each one below a value that CliRejected turns
                     // away.
                     b.randomLoss = "99";
                     // Counted in hundred-thousandths per bit, so this is a probability of
                     // 0.99999.
                     b.bitError = "99999";
                     b.outOfOrder = "99";
                     b.jitter = "99";
                 },
                 false},
        Accepted{"ConditionalWithTextAfter",
                 {"-C", "0.3x"},
                 {},
                 [](ExpectedBanner &b) {
                     // The first two strings are the values of -C and -U, the third is derived
                     // from them. Without -U the second is zero, and so is the third, whatever -C
                     // says.
                     b.gilbert = std::vector<std::string>{"0.300000", "0.000000", "0.000000"};
                 },
                 false,
                 false,
                 "tarvic: warning: -C 0.3x: text after 0.3 ignored\n"},
        Accepted{"ConditionalAlone",
                 {"-C", "0.5"},
                 {},
                 [](ExpectedBanner &b) {
                     // A row that leaves gilbert alone expects no such block in the banner, which
                     // is how the row with -U alone works.
                     b.gilbert = std::vector<std::string>{"0.500000", "0.000000", "0.000000"};
                 },
                 false},
        Accepted{"UnconditionalAloneShowsNoBlock",
                 {"-U", "0.2"},
                 {},
                 nullptr,
                 false,
                 false,
                 "tarvic: warning: -U needs -C\n"},
        Accepted{"BothLossProbabilities",
                 {"-C", "0.5", "-U", "0.2"},
                 {},
                 [](ExpectedBanner &b) {
                     // The third value follows from the other two as U * (1 - C) / (1 - U): 0.2 *
                     // 0.5 / 0.8 = 0.125, the chance of going from no loss to loss in the
                     // two-state model.
                     b.gilbert = std::vector<std::string>{"0.500000", "0.200000", "0.125000"};
                 },
                 false},
        Accepted{"SourceAnyPort",
                 {"-i", "127.0.0.1:*"},
                 {},
                 [](ExpectedBanner &b) { b.source = clitest::endpointText("127.0.0.1", 0); },
                 false},
        Accepted{"SourceAnyPortAfterSlash",
                 {"-i", "localhost/*"},
                 {},
                 [](ExpectedBanner &b) { b.source = clitest::endpointText("127.0.0.1", 0); },
                 false},
        Accepted{"SourceHostAndPortTraced",
                 {"-z", "-i", "127.0.0.1:5000"},
                 {"option: IP and Port: 127.0.0.1(0x100007F):5000"},
                 [](ExpectedBanner &b) { b.source = clitest::endpointText("127.0.0.1", 5000); },
                 false},
        Accepted{"SourceHostAloneKeepsPort",
                 {"-z", "-i", "127.0.0.1"},
                 {"option: IP and Port: 127.0.0.1(0x100007F):41191"},
                 nullptr,
                 false},
        Accepted{"SourceOtherLoopbackAddress",
                 {"-i", "127.0.0.2/6000"},
                 {},
                 [](ExpectedBanner &b) { b.source = clitest::endpointText("127.0.0.2", 6000); },
                 false,
                 true},
        Accepted{"DestinationPort",
                 {"-z", "-o", "localhost:7000"},
                 {"option: IP and Port: 127.0.0.1(0x100007F):7000"},
                 [](ExpectedBanner &b) { b.dest = clitest::endpointText("127.0.0.1", 7000); },
                 false},
        // IPv6 shows as [address]/port; a mapped address is the IPv4 one.
        Accepted{"Ipv6SourceAndDestination",
                 {"-z", "-i", "[::1]:*", "-o", "[::1]:5000"},
                 {"option: IP and Port: [::1]:0", "option: IP and Port: [::1]:5000"},
                 [](ExpectedBanner &b) {
                     // Any port is traced as 0 but shown in the banner as five asterisks.
                     b.source = "[::1]/*****";
                     b.dest = "[::1]/5000";
                 },
                 false},
        Accepted{"Ipv6SourceSlashPort",
                 {"-i", "[::1]/6000"},
                 {},
                 [](ExpectedBanner &b) { b.source = "[::1]/6000"; },
                 false},
        Accepted{"Ipv6SourceKeepsPortThenTakesAny",
                 {"-z", "-i", "[::1]", "-i", ":*"},
                 {"option: IP and Port: [::1]:41191", "option: IP and Port: [::1]:0"},
                 [](ExpectedBanner &b) { b.source = "[::1]/*****"; },
                 false},
        Accepted{"Ipv4SourceAfterIpv6",
                 {"-i", "[::1]:*", "-i", "127.0.0.1:5000"},
                 {},
                 [](ExpectedBanner &b) { b.source = clitest::endpointText("127.0.0.1", 5000); },
                 false},
        Accepted{"BareIpv6DestinationKeepsPort",
                 {"-o", "::1"},
                 {},
                 [](ExpectedBanner &b) { b.dest = "[::1]/41194"; },
                 false},
        Accepted{"Ipv6DestinationKeptForPortOnly",
                 {"-o", "[::1]:5000", "-o", ":6000"},
                 {},
                 [](ExpectedBanner &b) { b.dest = "[::1]/6000"; },
                 false},
        Accepted{"MappedDestinationIsIpv4",
                 {"-z", "-o", "[::ffff:127.0.0.1]:7000"},
                 {"option: IP and Port: 127.0.0.1(0x100007F):7000"},
                 [](ExpectedBanner &b) { b.dest = clitest::endpointText("127.0.0.1", 7000); },
                 false},
        Accepted{"SendPortOnlyTraced",
                 {"-z", "-p", ":{W}"},
                 {"option: UDP port: {R}:{W}"},
                 nullptr,
                 false},
        Accepted{"ReceivePortWithColonTraced",
                 {"-p", "{W}:{W}", "-z", "-p", "{R}:"},
                 {"option: UDP port: {R}:{W}"},
                 nullptr,
                 false},
        Accepted{"HexReceivePortTraced",
                 {"-z", "-p", "0x1388"},
                 {"option: UDP port: 5000:41193"},
                 [](ExpectedBanner &b) { b.readPort = 5000; },
                 true},
        Accepted{"TraceFlagAffectsOnlyLaterOptions",
                 {"-p", "5000", "-z"},
                 {},
                 [](ExpectedBanner &b) { b.readPort = 5000; },
                 true}),
    testsupport::CaseName());

// The text is spelled out here and not taken from clitest::banner(), so a mistake in that helper
// cannot agree with itself. The four default ports appear in path order: source 41191, receive
// 41192, send 41193, destination 41194.
TEST(CliBanner, DefaultsLineForLine) {
    if (!testsupport::privateNetwork()) {
        GTEST_SKIP() << "the default ports could be held by someone else";
    }
    Outcome r = clitest::run({}, "quit\n");
    ASSERT_TRUE(clitest::endedCleanly(r));
    // The program's own host name and address differ from machine to machine, so this one line has
    // to be put together at run time.
    std::pair<std::string, std::string> node = clitest::localNode();
    std::string link = "          " + node.first + "(" + node.second + ")/41192\n";
    EXPECT_EQ(r.out,
              "\n"
              "Tarvic\n"
              "Copyright (c) 2026 the tarvic developers; free to use, copy and change.\n"
              "\n"
              "Link established:\n"
              "  " +
                  clitest::endpointText("127.0.0.1", 41191) + " ->\n" + link +
                  "  /41193 ->\n"
                  "          " +
                  clitest::endpointText("127.0.0.1", 41194) +
                  "\n"
                  "\n"
                  "emulating speed  : 1000 kb/s\n"
                  "delay            : 0.000000 sec\n"
                  "Ethernet         : 10 Mb/s\n"
                  "Queue buffersize : 8192 bytes\n"
                  "\n"
                  "error rate\n"
                  "    Random packet loss: 0%\n"
                  "    Bit error         : 0 (1/100000 per bit)\n"
                  "    Out of order      : 0%\n"
                  "    Jitter            : 0% of delay\n"
                  "\n" +
                  quitTail());
}

// The trace level counts every -v; level 2 and up adds a line per datagram.
TEST(CliVerbose, RepeatedFlagsCount) {
    struct Case {
        std::vector<std::string> flags;
        // Decides all three checks at the end: true expects the received and sent lines, false
        // expects the short first-packet notice in their place.
        bool receiveLines;
    };
    // What counts is the number of letters, not of arguments: "-vv" reaches level 2 just as "-v",
    // "-v" does.
    const Case cases[] = {
        {{"-v"}, false},  {{"-v", "-v"}, true}, {{"-vv"}, true}, {{"-v", "-v", "-v"}, true},
        {{"-vvv"}, true},
    };
    for (const Case &c : cases) {
        std::string label;
        for (const std::string &f : c.flags) {
            label += f + " ";
        }
        SCOPED_TRACE(label);
        // Both sockets must exist before the arguments are built, because their port numbers go
        // into -i and -o.
        clitest::Endpoint sender;
        clitest::Endpoint receiver;
        ASSERT_GE(sender.fd, 0);
        ASSERT_GE(receiver.fd, 0);
        std::pair<uint16_t, uint16_t> ports = clitest::twoFreePorts();
        std::vector<std::string> args = {
            "-p", std::to_string(ports.first) + ":" + std::to_string(ports.second),
            "-i", clitest::loopbackWithPort(sender.port),
            "-o", clitest::loopbackWithPort(receiver.port)};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        clitest::Program p(args);
        // A datagram sent before the program has bound its port would be lost, and UDP would not
        // send it again.
        ASSERT_TRUE(p.waitServing());
        ASSERT_EQ(sender.sendTo(ports.first, std::string(40, 'v')), 40);
        // Larger than the 40 bytes sent, so a datagram that grew on the way shows as a wrong
        // length and is not cut to the right one.
        char buf[64];
        // Once relayed it has been received and sent: then end the run.
        ASSERT_EQ(testsupport::receiveWithin(receiver.fd, buf, sizeof buf, 5000), 40);
        p.write("quit\n");
        Outcome r = p.finish();
        ASSERT_TRUE(clitest::exitedWith(r, 0));
        // The counter starts at 0, and the first-packet line must follow directly, since both
        // lines are searched for as one string.
        bool received = r.out.find(
                            "received: recv counter: 0  size: 40 bytes\n"
                            "  this is the first packet:\n") != std::string::npos;
        bool sent = r.out.find("send    : send counter: 0  size: 40 bytes\n") != std::string::npos;
        EXPECT_EQ(received, c.receiveLines) << r.out;
        EXPECT_EQ(sent, c.receiveLines) << r.out;
        // The negation matters: the notice belongs to level 1, and from level 2 on the
        // per-datagram lines replace it.
        EXPECT_EQ(r.out.find("Received the first packet:\n") != std::string::npos, !c.receiveLines)
            << r.out;
    }
}

}  // namespace
