// The utility library: bounded integer parsing, the time-value arithmetic,
// address text, the local host's name and address, and UDP endpoints on
// loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netdb.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <string>

#include "baselib.h"
#include "testsupport.h"

namespace {

// ---------------------------------------------------------------------------
// str2l

const long UNTOUCHED = -424242;

// One call of str2l with its expected outcome. Refused rows hold 0 in value only as filler, since
// the test then compares the result with UNTOUCHED instead.
struct ParseCase {
    const char *text;
    int radix;
    long min;
    long max;
    bool accepted;
    long value;  // only when accepted
};

class Str2lTest : public testing::TestWithParam<ParseCase> {};

TEST_P(Str2lTest, ParsesWithinBounds) {
    const ParseCase &c = GetParam();
    // No accepted row expects this figure, so a call that reports success without storing anything
    // fails the comparison too.
    long result = UNTOUCHED;
    // The overlong texts in the table can leave errno set. Clearing it gives each row the same
    // start, whichever row ran before.
    errno = 0;
    int rc = str2l(&result, c.text, c.radix, c.min, c.max);
    if (c.accepted) {
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(result, c.value);
    } else {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(result, UNTOUCHED) << "a refusal must leave the result alone";
    }
}

// Both texts go past what a 64-bit long holds (19 digits at most), so the conversion saturates at
// LONG_MAX or LONG_MIN. The bounds of the row then decide whether that saturated value is
// accepted.
const char *const HUGE_TEXT = "99999999999999999999999";
const char *const HUGE_NEGATIVE = "-99999999999999999999999";

// Some rows traced: "101" in radix 2 is 4 + 1 = 5. "010" is 8 under radix 0, where the leading
// zero selects octal, but 10 under radix 10. "08" under radix 0 is octal as well, so conversion
// stops at the 8 with value 0 and text left over, which is a refusal. HUGE_TEXT saturates to
// LONG_MAX, which passes when max is LONG_MAX and fails when max is one less. The last row relies
// on a 64-bit long.
INSTANTIATE_TEST_SUITE_P(
    Table, Str2lTest,
    testing::Values(
        // Radix: 0 and 2..36 only.
        ParseCase{"5", 1, 0, 99, false, 0}, ParseCase{"5", 37, 0, 99, false, 0},
        ParseCase{"5", -10, 0, 99, false, 0}, ParseCase{"101", 2, 0, 99, true, 5},
        ParseCase{"z", 36, 0, 99, true, 35}, ParseCase{"Z", 36, 0, 99, true, 35},
        // Radix 0 takes the prefixes.
        ParseCase{"0x1F", 0, 0, 99, true, 31}, ParseCase{"010", 0, 0, 99, true, 8},
        ParseCase{"10", 0, 0, 99, true, 10}, ParseCase{"010", 10, 0, 99, true, 10},
        // Bounds, inclusive at both ends.
        ParseCase{"0", 10, 0, 99, true, 0}, ParseCase{"99", 10, 0, 99, true, 99},
        ParseCase{"100", 10, 0, 99, false, 0}, ParseCase{"-1", 10, 0, 99, false, 0},
        ParseCase{"-5", 10, -5, 5, true, -5}, ParseCase{"-6", 10, -5, 5, false, 0},
        ParseCase{"0", 10, 1, 99, false, 0}, ParseCase{"5", 10, 6, 4, false, 0},
        ParseCase{"5", 10, 5, 5, true, 5},
        // A nonzero value counts whatever follows it.
        ParseCase{"12abc", 10, 0, 99, true, 12}, ParseCase{"7 ", 10, 0, 99, true, 7},
        ParseCase{" +42", 10, 0, 99, true, 42}, ParseCase{"\t-3x", 10, -9, 9, true, -3},
        ParseCase{"0x1Fg", 0, 0, 99, true, 31},
        // A zero counts only when it is the whole text.
        ParseCase{"-0", 10, 0, 99, true, 0}, ParseCase{"  0", 10, 0, 99, true, 0},
        ParseCase{"000", 10, 0, 99, true, 0}, ParseCase{"0x0", 0, 0, 99, true, 0},
        ParseCase{"0 ", 10, 0, 99, false, 0}, ParseCase{"0abc", 10, 0, 99, false, 0},
        ParseCase{"abc", 10, 0, 99, false, 0}, ParseCase{"", 10, 0, 99, false, 0},
        ParseCase{"   ", 10, 0, 99, false, 0}, ParseCase{"-", 10, -9, 9, false, 0},
        ParseCase{"08", 0, 0, 99, false, 0},
        // Out of range: the saturated value is judged like any other.
        ParseCase{HUGE_TEXT, 10, 0, LONG_MAX, true, LONG_MAX},
        ParseCase{HUGE_TEXT, 10, 0, LONG_MAX - 1, false, 0},
        ParseCase{HUGE_NEGATIVE, 10, LONG_MIN, 0, true, LONG_MIN},
        ParseCase{HUGE_NEGATIVE, 10, LONG_MIN + 1, 0, false, 0},
        ParseCase{"9223372036854775807", 10, LONG_MIN, LONG_MAX, true, LONG_MAX}));

TEST(Str2l, RefusesBadArgumentsWithoutConverting) {
    // The three radix rows have bounds that a saturated LONG_MAX would satisfy, so only the radix
    // can cause their refusal. The last row has a valid radix and is refused for min 1 above max
    // 0.
    struct Case {
        const char *what;
        int radix;
        long min;
        long max;
    };
    // A text that would set errno if it were converted at all.
    for (Case c : {Case{"radix 1", 1, 0, LONG_MAX}, Case{"radix 37", 37, 0, LONG_MAX},
                   Case{"negative radix", -2, 0, LONG_MAX}, Case{"min above max", 10, 1, 0}}) {
        SCOPED_TRACE(c.what);
        long result = UNTOUCHED;
        // Needed for the check below: library calls set errno on failure but do not reset it on
        // success, so an old ERANGE would look like a conversion.
        errno = 0;
        EXPECT_EQ(str2l(&result, HUGE_TEXT, c.radix, c.min, c.max), -1);
        EXPECT_EQ(errno, 0) << "the text was converted";
        EXPECT_EQ(result, UNTOUCHED);
    }
}

// A null text must leave the result alone, just as an unparsable one does. In the second call the
// text and bounds are fine, so the null result pointer is the only reason to refuse.
TEST(Str2l, RefusesNullPointers) {
    long result = UNTOUCHED;
    EXPECT_EQ(str2l(&result, nullptr, 10, 0, 99), -1);
    EXPECT_EQ(result, UNTOUCHED);
    EXPECT_EQ(str2l(nullptr, "5", 10, 0, 99), -1);
}

// ---------------------------------------------------------------------------
// Time values

struct timeval tv(long sec, long usec) {
    // Nothing is normalised here; the caller supplies tv_usec in 0..999999. A negative time
    // carries its sign in the seconds alone: tv(-1, 700000) is -1 + 0.7 = -0.3 s.
    struct timeval t;
    t.tv_sec = sec;
    t.tv_usec = usec;
    return t;
}

::testing::AssertionResult sameTime(const struct timeval &actual, const struct timeval &expected) {
    // Compares field by field, not by total time, so a result of 0 s 1000000 us does not pass for
    // 1 s 0 us. This makes the arithmetic tests check normalisation as well.
    if (actual.tv_sec == expected.tv_sec && actual.tv_usec == expected.tv_usec) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << actual.tv_sec << " s " << actual.tv_usec << " us, expected " << expected.tv_sec
           << " s " << expected.tv_usec << " us";
}

using TimeOp = struct timeval (*)(struct timeval *, struct timeval *, struct timeval *);

// Operands and expected result of one operation. The same row serves the three aliasing runs, so
// expected holds wherever the result is stored.
struct TimeCase {
    struct timeval a;
    struct timeval b;
    struct timeval expected;
};

// Runs op with a separate result, with the result in a's place and in b's
// place: all three must agree, and the returned copy must match what was
// stored.
void checkAllAliasings(TimeOp op, const TimeCase &c) {
    {
        SCOPED_TRACE("separate result");
        // Works on copies: op takes pointers to non-const, and the originals are needed afterwards
        // to show that the operands were left alone.
        struct timeval a = c.a;
        struct timeval b = c.b;
        // A value that no row expects, so an op that only returns the result without storing it is
        // noticed.
        struct timeval ret = tv(77, 77);
        struct timeval returned = op(&ret, &a, &b);
        EXPECT_TRUE(sameTime(ret, c.expected));
        EXPECT_TRUE(sameTime(returned, c.expected));
        EXPECT_TRUE(sameTime(a, c.a)) << "operand a changed";
        EXPECT_TRUE(sameTime(b, c.b)) << "operand b changed";
    }
    {
        SCOPED_TRACE("result in a");
        struct timeval a = c.a;
        struct timeval b = c.b;
        // Here storing a field of the result overwrites the same field of a. An op that writes the
        // seconds before it has finished reading a would go on computing with its own output.
        struct timeval returned = op(&a, &a, &b);
        EXPECT_TRUE(sameTime(a, c.expected));
        EXPECT_TRUE(sameTime(returned, c.expected));
        EXPECT_TRUE(sameTime(b, c.b));
    }
    {
        SCOPED_TRACE("result in b");
        struct timeval a = c.a;
        struct timeval b = c.b;
        // Not covered by the run before: subtraction treats its operands differently, so an order
        // of reads and writes that works with the result in a may still spoil b.
        struct timeval returned = op(&b, &a, &b);
        EXPECT_TRUE(sameTime(b, c.expected));
        EXPECT_TRUE(sameTime(returned, c.expected));
        EXPECT_TRUE(sameTime(a, c.a));
    }
}

TEST(TimevalArithmetic, Add) {
    // The rows centre on the carry. For 5.999999 + 5.999999 the microseconds add up to 1999998, so
    // one second is carried and 11 s 999998 us remain. With a negative operand the rule is the
    // same: -0.3 s is (-1, 700000), and adding 300000 us carries the seconds from -1 to 0.
    const TimeCase cases[] = {
        {tv(0, 999999), tv(0, 1), tv(1, 0)},
        {tv(0, 0), tv(0, 0), tv(0, 0)},
        {tv(1, 500000), tv(2, 499999), tv(3, 999999)},
        {tv(1, 500000), tv(2, 500000), tv(4, 0)},
        {tv(5, 999999), tv(5, 999999), tv(11, 999998)},
        {tv(-1, 700000), tv(0, 300000), tv(0, 0)},
        {tv(-1, 700000), tv(0, 200000), tv(-1, 900000)},
        {tv(1700000000, 123456), tv(0, 876544), tv(1700000001, 0)},
    };
    for (const TimeCase &c : cases) {
        SCOPED_TRACE(testing::Message() << c.a.tv_sec << "." << c.a.tv_usec << " + " << c.b.tv_sec
                                        << "." << c.b.tv_usec);
        checkAllAliasings(addTimeval, c);
    }
}

TEST(TimevalArithmetic, Subtract) {
    // The rows centre on the borrow. For 10.4 - 3.6 the microseconds give 400000 - 600000 =
    // -200000, so a second is borrowed: 800000 us, and 10 - 3 - 1 = 6 s. A negative result keeps
    // its microseconds positive: 1.2 - 1.5 = -0.3 s is (-1, 700000).
    const TimeCase cases[] = {
        {tv(2, 0), tv(0, 1), tv(1, 999999)},
        {tv(1, 200000), tv(1, 500000), tv(-1, 700000)},
        {tv(5, 5), tv(5, 5), tv(0, 0)},
        {tv(0, 0), tv(1, 0), tv(-1, 0)},
        {tv(0, 0), tv(0, 1), tv(-1, 999999)},
        {tv(3, 999999), tv(1, 0), tv(2, 999999)},
        {tv(10, 400000), tv(3, 600000), tv(6, 800000)},
        {tv(-1, 700000), tv(0, 700000), tv(-1, 0)},
    };
    for (const TimeCase &c : cases) {
        SCOPED_TRACE(testing::Message() << c.a.tv_sec << "." << c.a.tv_usec << " - " << c.b.tv_sec
                                        << "." << c.b.tv_usec);
        checkAllAliasings(subTimeval, c);
    }
}

TEST(TimevalArithmetic, Max) {
    // The seconds decide first and the microseconds only on a tie: 2.0 beats 1.999999 despite its
    // smaller tv_usec. In the last row -0.3 s beats -1.1 s, stored as (-2, 900000), although the
    // latter has more microseconds.
    const TimeCase cases[] = {
        {tv(1, 5), tv(1, 4), tv(1, 5)},
        {tv(1, 4), tv(1, 5), tv(1, 5)},
        {tv(2, 0), tv(1, 999999), tv(2, 0)},
        {tv(1, 999999), tv(2, 0), tv(2, 0)},
        {tv(3, 250000), tv(3, 250000), tv(3, 250000)},
        {tv(-1, 700000), tv(0, 0), tv(0, 0)},
        {tv(-1, 700000), tv(-2, 900000), tv(-1, 700000)},
    };
    for (const TimeCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "max(" << c.a.tv_sec << "." << c.a.tv_usec << ", "
                                        << c.b.tv_sec << "." << c.b.tv_usec << ")");
        checkAllAliasings(maxTimeval, c);
    }
}

TEST(TimevalArithmetic, ToDouble) {
    struct Case {
        struct timeval t;
        double seconds;
    };
    const Case cases[] = {
        {tv(0, 0), 0.0},
        {tv(1, 500000), 1.5},
        {tv(2, 250000), 2.25},
        {tv(0, 1), 1e-6},
        {tv(-1, 700000), 0.7 - 1.0},
        {tv(-3, 0), -3.0},
        {tv(0, 999999), 0.999999},
        // A product with 1e-6, not a division by a million: the two differ
        // in the last bit here.
        {tv(0, 5), 5 * 1e-6},
        {tv(4, 10), 10 * 1e-6 + 4.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.t.tv_sec << " s " << c.t.tv_usec << " us");
        // An exact comparison, with no tolerance. The expected figures therefore have to be
        // rounded the way the function rounds: microseconds times 1e-6 first, then the seconds
        // added.
        EXPECT_EQ(tv2double(c.t), c.seconds);
    }
}

// ---------------------------------------------------------------------------
// setSockAddr

TEST(SetSockAddr, FillsEveryFieldAndZeroesTheRest) {
    struct sockaddr_in addr;
    // The nonzero fill ensures that zeros found in sin_zero later were written by setSockAddr and
    // were not there by chance.
    memset(&addr, 0xA5, sizeof addr);
    struct in_addr ip;
    ip.s_addr = htonl(0x0A010203);
    // The two bytes differ, so a second swap inside setSockAddr would show on a little-endian
    // machine: 0x1234 would come back as 0x3412.
    in_port_t port = htons(0x1234);
    setSockAddr(&addr, &ip, port);
    EXPECT_EQ(addr.sin_family, AF_INET);
    EXPECT_EQ(addr.sin_port, port) << "the port is taken as given, in network order";
    EXPECT_EQ(addr.sin_addr.s_addr, ip.s_addr);
    for (size_t i = 0; i < sizeof addr.sin_zero; ++i) {
        EXPECT_EQ(addr.sin_zero[i], 0) << "byte " << i;
    }
}

// ---------------------------------------------------------------------------
// addr2str

struct sockaddr_in sockAddr(const char *dotted, uint16_t port) {
    // Takes the port in host order and converts it here, unlike setSockAddr. Filling the fields
    // directly keeps the addr2str tests independent of setSockAddr. The address must be a valid
    // dotted quad, as the result of inet_pton is not looked at.
    struct sockaddr_in s;
    memset(&s, 0, sizeof s);
    s.sin_family = AF_INET;
    s.sin_port = htons(port);
    inet_pton(AF_INET, dotted, &s.sin_addr);
    return s;
}

// The expected text has two shapes: name(address)/port when the address has a reverse entry, and
// address/port when it has none. Port 0 is shown as five asterisks in both.
struct FormatCase {
    const char *dotted;
    uint16_t port;
    const char *text;
    bool needsPrivateNetwork;  // the reverse lookup must not leave the machine
};

class Addr2strFormat : public testing::TestWithParam<FormatCase> {};

TEST_P(Addr2strFormat, FormatsByReverseEntryAndPort) {
    const FormatCase &c = GetParam();
    // The loopback rows run anywhere. The others expect no reverse entry, which an outside name
    // server might contradict.
    if (c.needsPrivateNetwork && !testsupport::privateNetwork()) {
        GTEST_SKIP() << "reverse lookup of a non-loopback address needs a private network";
    }
    struct sockaddr_in s = sockAddr(c.dotted, c.port);
    char buf[128];
    // The fill leaves no terminator in the buffer, so the string comparison below depends on the
    // one addr2str writes.
    memset(buf, '#', sizeof buf);
    char *result = addr2str(buf, sizeof buf, &s);
    // Must stop the test on failure: after a refusal the buffer may still be all fill, and
    // comparing it as a string would read past its end.
    ASSERT_EQ(result, buf);
    EXPECT_STREQ(buf, c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, Addr2strFormat,
    testing::Values(FormatCase{"127.0.0.1", 5000, "localhost(127.0.0.1)/5000", false},
                    FormatCase{"127.0.0.1", 65535, "localhost(127.0.0.1)/65535", false},
                    FormatCase{"127.0.0.1", 0, "localhost(127.0.0.1)/*****", false},
                    FormatCase{"10.1.2.3", 41192, "10.1.2.3/41192", true},
                    FormatCase{"10.1.2.3", 1, "10.1.2.3/1", true},
                    FormatCase{"10.1.2.3", 0, "10.1.2.3/*****", true}));

// The text must fit with its terminator; nothing may be written past len,
// neither when it fits nor when it does not.
TEST(Addr2str, CapacityBoundary) {
    struct Case {
        const char *dotted;
        uint16_t port;
        const char *text;
        bool needsPrivateNetwork;
    };
    const Case cases[] = {
        {"127.0.0.1", 5000, "localhost(127.0.0.1)/5000", false},
        {"10.0.0.1", 41192, "10.0.0.1/41192", true},
        {"10.1.2.3", 0, "10.1.2.3/*****", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // Moves on instead of skipping the test, so the loopback row still counts without a
        // private network.
        if (c.needsPrivateNetwork && !testsupport::privateNetwork()) {
            continue;
        }
        struct sockaddr_in s = sockAddr(c.dotted, c.port);
        const size_t textLen = strlen(c.text);
        for (size_t len : {size_t{0}, size_t{1}, textLen - 1, textLen, textLen + 1, textLen + 2}) {
            SCOPED_TRACE(testing::Message() << "len " << len);
            char buf[64];
            memset(buf, '#', sizeof buf);
            char *result = addr2str(buf, len, &s);
            if (len > textLen) {
                EXPECT_EQ(result, buf);
                EXPECT_STREQ(buf, c.text);
            } else {
                EXPECT_EQ(result, nullptr);
            }
            // Beyond the written text (or everything, on refusal) stays as it was.
            size_t firstUntouched = len > textLen ? textLen + 1 : 0;
            // With len at textLen + 2 this also covers a byte inside the permitted length: the
            // rest of the buffer must not be padded with zeros. The longest text here has 25
            // characters, so the 64-byte buffer leaves plenty beyond len to inspect.
            for (size_t i = firstUntouched; i < sizeof buf; ++i) {
                ASSERT_EQ(buf[i], '#') << "byte " << i << " was written";
            }
        }
    }
}

// ---------------------------------------------------------------------------
// getLHnameIp

TEST(GetLHnameIp, NameMustFitWithItsTerminator) {
    if (!testsupport::privateNetwork()) {
        GTEST_SKIP() << "the node name may only be looked up inside a private network";
    }
    struct utsname uts;
    ASSERT_EQ(uname(&uts), 0);
    struct hostent *entry = gethostbyname(uts.nodename);
    // An entry with an empty address list is as useless as no entry, and reading its first address
    // would dereference null.
    if (entry == nullptr || entry->h_addr_list[0] == nullptr) {
        GTEST_SKIP() << "the node name " << uts.nodename << " has no host entry here";
    }
    in_addr_t expected;
    // Copied out at once because gethostbyname returns static storage, which a later lookup,
    // possibly within getLHnameIp itself, may overwrite.
    memcpy(&expected, entry->h_addr_list[0], sizeof expected);
    const size_t nameLen = strlen(uts.nodename);

    // A length of nameLen holds the characters but not the terminator, so it is still a refusal.
    // Refusals are reported as the address with all bits set.
    for (size_t len : {size_t{0}, nameLen - 1, nameLen}) {
        SCOPED_TRACE(testing::Message() << "len " << len);
        char buf[sizeof uts.nodename + 8];
        memset(buf, '#', sizeof buf);
        EXPECT_EQ(getLHnameIp(buf, len), static_cast<in_addr_t>(-1));
        for (size_t i = 0; i < sizeof buf; ++i) {
            ASSERT_EQ(buf[i], '#') << "byte " << i << " was written";
        }
    }

    // The 8 spare bytes guarantee that the byte after the terminator exists even for the longest
    // node name, so it can be checked below.
    char buf[sizeof uts.nodename + 8];
    memset(buf, '#', sizeof buf);
    // One more than the largest refused length, hence the smallest capacity that must succeed.
    EXPECT_EQ(getLHnameIp(buf, nameLen + 1), expected);
    EXPECT_STREQ(buf, uts.nodename);
    EXPECT_EQ(buf[nameLen + 1], '#');
}

// ---------------------------------------------------------------------------
// openUDPPort

// The number of descriptors this process holds: a socket left open by a
// failed call shows as one more.
int openDescriptors() {
    // The listing also contains ".", ".." and the descriptor opendir itself uses, so the result is
    // three higher than the number held before the call: 6 for 3 open descriptors. Only a
    // comparison of two results is meaningful. Returns -1 when the directory cannot be opened.
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    int count = 0;
    while (readdir(dir) != nullptr) {
        count += 1;
    }
    closedir(dir);
    return count;
}

TEST(OpenUDPPort, ReceivesDatagramsSentToThePort) {
    uint16_t port = testsupport::freeUdpPort();
    ASSERT_NE(port, 0);
    // openUDPPort takes the port in network order, while the test helpers work in host order. The
    // check of sin_port below would expose a missing or doubled conversion.
    int fd = openUDPPort(htons(port));
    ASSERT_GE(fd, 0);

    struct sockaddr_in local;
    socklen_t localLen = sizeof local;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<struct sockaddr *>(&local), &localLen), 0);
    EXPECT_EQ(ntohs(local.sin_port), port);
    EXPECT_EQ(local.sin_addr.s_addr, htonl(INADDR_ANY)) << "bound to all interfaces";

    int type = 0;
    socklen_t optLen = sizeof type;
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &optLen), 0);
    EXPECT_EQ(type, SOCK_DGRAM);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "the socket stays blocking";

    uint16_t senderPort = 0;
    int sender = testsupport::boundUdpSocket(&senderPort);
    ASSERT_GE(sender, 0);
    const char payload[] = "datagram through the port";
    // The size includes the terminating zero, so the received bytes form a complete string for the
    // comparison below.
    ASSERT_EQ(testsupport::sendTo(sender, port, payload, sizeof payload),
              static_cast<long>(sizeof payload));
    char buf[64] = {0};
    EXPECT_EQ(testsupport::receiveWithin(fd, buf, sizeof buf, 2000),
              static_cast<long>(sizeof payload));
    EXPECT_STREQ(buf, payload);
    close(sender);
    close(fd);
}

// A port already held, by this very function or by anyone else, is refused:
// shared use would split the datagrams between the holders.
TEST(OpenUDPPort, PortHeldByAnotherEndpointIsRefused) {
    uint16_t port = testsupport::freeUdpPort();
    ASSERT_NE(port, 0);
    int first = openUDPPort(htons(port));
    ASSERT_GE(first, 0);
    // On Linux two UDP sockets can share a port if both set one of these options. The first holder
    // must therefore have them off, or the refusal below would depend on what the second one sets.
    for (int option : {SO_REUSEADDR, SO_REUSEPORT}) {
        int value = 1;
        socklen_t len = sizeof value;
        ASSERT_EQ(getsockopt(first, SOL_SOCKET, option, &value, &len), 0);
        EXPECT_EQ(value, 0) << "option " << option;
    }
    testing::internal::CaptureStderr();
    int second = openUDPPort(htons(port));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(second, -1);
    EXPECT_NE(err.find("openUDPPort(): bind(): "), std::string::npos) << err;
    // Reached only when the expectation above has failed; it keeps the unexpected socket from
    // staying open for later tests.
    if (second >= 0) {
        close(second);
    }
    close(first);
}

TEST(OpenUDPPort, PortHeldExclusivelyFailsAndLeaksNothing) {
    uint16_t port = 0;
    int holder = testsupport::boundUdpSocket(&port);
    ASSERT_GE(holder, 0);
    // Taken after the holder is open, so that socket is in both counts and cancels out.
    int heldBefore = openDescriptors();
    // Rules out the -1 of a failed count; otherwise two failed counts would agree and the leak
    // check would pass without having looked.
    ASSERT_GT(heldBefore, 0);

    testing::internal::CaptureStderr();
    int fd = openUDPPort(htons(port));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(fd, -1);
    const std::string prefix = "openUDPPort(): bind(): ";
    EXPECT_EQ(err.compare(0, prefix.size(), prefix), 0) << err;
    // The first newline must also be the last character. For an empty text both sides would be
    // npos and agree, so this check relies on the prefix check above to reject silence.
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
    // Ties the message to the actual cause: the bind must have failed because the port is in use,
    // not for some other reason such as missing permission.
    EXPECT_NE(err.find(strerror(EADDRINUSE)), std::string::npos) << err;
    EXPECT_EQ(openDescriptors(), heldBefore) << "the failed socket was left open";
    if (fd >= 0) {
        close(fd);
    }
    close(holder);
}

}  // namespace
