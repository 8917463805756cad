// Addresses of both families: how they compare, hash, print and go to a
// socket, and the argument of -i and -o that names them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "address.h"
#include "hostarg.h"
#include "host2ip.h"
#include "tarvic.h"
#include "testsupport.h"

namespace {

// The port comes in host order and is handed on in network order. The text has to be a valid
// dotted quad, because the result of inet_pton is not looked at.
Endpoint v4(const char *dotted, uint16_t port = 0) {
    struct in_addr a;
    inet_pton(AF_INET, dotted, &a);
    return endpointOfV4(a, htons(port));
}

// As the kernel would hand it over: mapped addresses come out IPv4.
Endpoint v6(const char *text, uint16_t port = 0, unsigned scope = 0) {
    struct sockaddr_in6 six;
    memset(&six, 0, sizeof six);
    six.sin6_family = AF_INET6;
    six.sin6_port = htons(port);
    // A scope is the index of an interface. Whether it survives is up to endpointFrom, which the
    // tests below expect to keep it for a link-local address and drop it for a global one.
    six.sin6_scope_id = scope;
    inet_pton(AF_INET6, text, &six.sin6_addr);
    Endpoint e;
    endpointFrom(&e, reinterpret_cast<const struct sockaddr *>(&six), sizeof six);
    return e;
}

// All bytes zero gives the family AF_UNSPEC, which is how an endpoint without an address looks
// here.
Endpoint none() {
    Endpoint e;
    memset(&e, 0, sizeof e);
    return e;
}

// The text is copied into the string before the local buffer goes away. A null result becomes
// "(null)", so a failed conversion shows up as a plain mismatch instead of a string built from a
// null pointer.
std::string hostOf(const Endpoint &e) {
    char text[128];
    return hostText(text, sizeof text, &e) != nullptr ? text : "(null)";
}

std::string textOf(const Endpoint &e) {
    char text[128];
    return endpointText(text, sizeof text, &e) != nullptr ? text : "(null)";
}

// The value is 0 when there is no interface called "lo". The index is asked for at run time
// because its number is not fixed.
unsigned loopbackIndex() {
    return if_nametoindex("lo");
}

// ---------------------------------------------------------------------------
// Endpoints

TEST(Endpoint, MappedAddressIsTheIpv4One) {
    Endpoint mapped = v6("::ffff:10.1.2.3", 5000);
    Endpoint plain = v4("10.1.2.3", 5000);
    ASSERT_TRUE(endpointIsV4(&mapped));
    EXPECT_TRUE(sameEndpoint(&mapped, &plain));
    // Equal endpoints have to hash alike, or a table keyed by them would hold one client twice:
    // once as IPv4 and once as mapped.
    EXPECT_EQ(endpointHash(&mapped), endpointHash(&plain));
    EXPECT_EQ(textOf(mapped), "10.1.2.3/5000");
}

TEST(Endpoint, FromKeepsOnlyWhatTellsHostsApart) {
    struct sockaddr_in6 six;
    memset(&six, 0, sizeof six);
    six.sin6_family = AF_INET6;
    // Flow label and scope are both set to something other than zero, so that the zeros expected
    // below can come from endpointFrom alone.
    six.sin6_flowinfo = htonl(7);
    six.sin6_scope_id = 3;
    inet_pton(AF_INET6, "2001:db8::1", &six.sin6_addr);
    Endpoint e;
    ASSERT_TRUE(endpointFrom(&e, reinterpret_cast<const struct sockaddr *>(&six), sizeof six));
    EXPECT_EQ(e.v6.sin6_flowinfo, 0u);
    EXPECT_EQ(e.v6.sin6_scope_id, 0u) << "a global address needs no interface";
    // Just the address changes here; the scope is still 3 from above. Its survival this time
    // therefore depends on fe80::1 being link-local.
    inet_pton(AF_INET6, "fe80::1", &six.sin6_addr);
    ASSERT_TRUE(endpointFrom(&e, reinterpret_cast<const struct sockaddr *>(&six), sizeof six));
    EXPECT_EQ(e.v6.sin6_scope_id, 3u);
    // Too short for its family, or of another family: no address.
    EXPECT_FALSE(endpointFrom(&e, reinterpret_cast<const struct sockaddr *>(&six), sizeof six - 1));
    // The endpoint still held fe80::1 from the call before, so this shows that a refused call
    // clears the old address and does not merely return false.
    EXPECT_EQ(e.sa.sa_family, AF_UNSPEC);
    struct sockaddr other;
    memset(&other, 0, sizeof other);
    other.sa_family = AF_UNIX;
    EXPECT_FALSE(endpointFrom(&e, &other, sizeof other));
    EXPECT_FALSE(endpointFrom(&e, nullptr, 0));
}

// One row of the comparison table: two endpoints and what each comparison should say. The two
// answers differ when the host is the same and the port is not.
struct Pair {
    const char *name;
    Endpoint a;
    Endpoint b;
    bool host;      // sameHost
    bool endpoint;  // sameEndpoint
};

class EndpointPairs : public testing::TestWithParam<Pair> {};

TEST_P(EndpointPairs, CompareAndHash) {
    const Pair &c = GetParam();
    EXPECT_EQ(sameHost(&c.a, &c.b), c.host);
    // The arguments are swapped to check that the answer does not depend on their order.
    EXPECT_EQ(sameHost(&c.b, &c.a), c.host);
    EXPECT_EQ(sameEndpoint(&c.a, &c.b), c.endpoint);
    // The row of two empty endpoints gets past both branches: they count as different, yet their
    // bytes are identical, so unequal hashes cannot be asked of them.
    if (c.endpoint) {
        EXPECT_EQ(endpointHash(&c.a), endpointHash(&c.b));
    } else if (c.a.sa.sa_family != AF_UNSPEC) {
        // Not a property of every hash, but of this one for these values:
        // clients that differ only in port or family land apart.
        EXPECT_NE(endpointHash(&c.a), endpointHash(&c.b));
    }
}

// The link-local rows use one address and one port and differ in scope alone: interfaces 1 and 2
// make two hosts, 2 and 2 make one. Two endpoints without an address are expected to be unequal,
// so a missing address cannot match another missing one.
INSTANTIATE_TEST_SUITE_P(
    Pairs, EndpointPairs,
    testing::Values(
        Pair{"SameV4", v4("127.0.0.1", 5000), v4("127.0.0.1", 5000), true, true},
        Pair{"V4OtherPort", v4("127.0.0.1", 5000), v4("127.0.0.1", 5001), true, false},
        Pair{"V4OtherHost", v4("127.0.0.1", 5000), v4("127.0.0.2", 5000), false, false},
        Pair{"SameV6", v6("::1", 5000), v6("::1", 5000), true, true},
        Pair{"V6OtherPort", v6("::1", 5000), v6("::1", 6000), true, false},
        Pair{"V6OtherHost", v6("2001:db8::1", 5000), v6("2001:db8::2", 5000), false, false},
        Pair{"LoopbacksOfTwoFamilies", v4("127.0.0.1", 5000), v6("::1", 5000), false, false},
        Pair{"MappedAndV4", v6("::ffff:127.0.0.1", 5000), v4("127.0.0.1", 5000), true, true},
        Pair{"LinkLocalOtherInterface", v6("fe80::1", 5000, 1), v6("fe80::1", 5000, 2), false,
             false},
        Pair{"LinkLocalSameInterface", v6("fe80::1", 5000, 2), v6("fe80::1", 5000, 2), true, true},
        Pair{"NoAddressIsNoHost", none(), none(), false, false}),
    testsupport::CaseName());

// One row: an endpoint, the family of the socket it is meant for, and the family, length and
// address text that should come back.
struct ForSocket {
    const char *name;
    Endpoint e;
    int family;
    int wantFamily;
    socklen_t wantLen;
    std::string wantHost;  // as inet_ntop writes the address handed over
};

class EndpointForSocket : public testing::TestWithParam<ForSocket> {};

TEST_P(EndpointForSocket, AsTheSocketTakesIt) {
    const ForSocket &c = GetParam();
    // Starting from 0 makes sure that the length compared below was written by endpointForSocket.
    socklen_t len = 0;
    Endpoint out = endpointForSocket(&c.e, c.family, &len);
    EXPECT_EQ(out.sa.sa_family, c.wantFamily);
    EXPECT_EQ(len, c.wantLen);
    char text[INET6_ADDRSTRLEN];
    // The member to read follows the family that came back, not the expected one, so a wrong
    // family is still printed from the matching member.
    const void *addr = out.sa.sa_family == AF_INET ? static_cast<const void *>(&out.v4.sin_addr)
                                                   : static_cast<const void *>(&out.v6.sin6_addr);
    ASSERT_NE(inet_ntop(out.sa.sa_family, addr, text, sizeof text), nullptr);
    EXPECT_EQ(text, c.wantHost);
    // Each row uses port 5000, so this also checks that the port survives the change from an IPv4
    // to a mapped IPv6 address.
    EXPECT_EQ(ntohs(out.sa.sa_family == AF_INET ? out.v4.sin_port : out.v6.sin6_port), 5000);
}

INSTANTIATE_TEST_SUITE_P(
    Families, EndpointForSocket,
    testing::Values(ForSocket{"V4ToV4Socket", v4("10.0.0.1", 5000), AF_INET, AF_INET,
                              sizeof(struct sockaddr_in), "10.0.0.1"},
                    ForSocket{"V4ToV6SocketIsMapped", v4("10.0.0.1", 5000), AF_INET6, AF_INET6,
                              sizeof(struct sockaddr_in6), "::ffff:10.0.0.1"},
                    ForSocket{"V6ToV6Socket", v6("2001:db8::1", 5000), AF_INET6, AF_INET6,
                              sizeof(struct sockaddr_in6), "2001:db8::1"}),
    testsupport::CaseName());

TEST(EndpointText, NumericFormsOfBothFamilies) {
    struct Case {
        Endpoint e;
        std::string host;
        std::string endpoint;
    };
    unsigned lo = loopbackIndex();
    // Without a loopback index the scoped row would carry scope 0, and the expected "%lo" could
    // not appear.
    ASSERT_NE(lo, 0u);
    // Port 0 prints as five stars, and an IPv6 host gets brackets once a port follows it, but not
    // when printed alone. The row with scope 999999 relies on no interface having that index.
    const Case cases[] = {
        {v4("127.0.0.1", 5000), "127.0.0.1", "127.0.0.1/5000"},
        {v4("127.0.0.1", 0), "127.0.0.1", "127.0.0.1/*****"},
        {v6("::1", 5000), "::1", "[::1]/5000"},
        {v6("::1", 0), "::1", "[::1]/*****"},
        {v6("fe80::1", 65535, lo), "fe80::1%lo", "[fe80::1%lo]/65535"},
        // An interface that has gone is named by its number.
        {v6("fe80::1", 5000, 999999), "fe80::1%999999", "[fe80::1%999999]/5000"},
        {none(), "?", "?/*****"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.endpoint);
        EXPECT_EQ(hostOf(c.e), c.host);
        EXPECT_EQ(textOf(c.e), c.endpoint);
        // Exactly too small: no room for the terminator.
        std::vector<char> small(c.endpoint.size());
        EXPECT_EQ(endpointText(small.data(), small.size(), &c.e), nullptr);
        std::vector<char> smallHost(c.host.size());
        EXPECT_EQ(hostText(smallHost.data(), smallHost.size(), &c.e), nullptr);
    }
}

// ---------------------------------------------------------------------------
// The argument of -i and -o, with lookups of the test's own

struct Names {
    // These are bare pointers, so the texts they point to have to live as long as the table: they
    // are literals or strings in static storage.
    std::vector<const char *> ipv4;
    std::vector<const char *> ipv6;
};

// The names the test's lookups know. "crowd" has more addresses than a set
// holds; "zerofirst" lists 0.0.0.0 first, which host2ip takes for none.
const std::map<std::string, Names> &knownNames() {
    // The table is built once, on the first call, and shared by both lookups from then on.
    static const std::map<std::string, Names> names = [] {
        std::map<std::string, Names> n;
        n["dual"] = {{"10.0.0.1", "10.0.0.2", "10.0.0.1"},
                     {"2001:db8::1", "::ffff:10.0.0.2", "2001:db8::1", "fe80::5"}};
        n["v4only"] = {{"10.0.0.3"}, {}};
        n["v6only"] = {{}, {"2001:db8::2"}};
        n["mappedonly"] = {{}, {"::ffff:10.0.0.4"}};
        n["zerofirst"] = {{"0.0.0.0", "10.0.0.9"}, {}};
        Names crowd;
        // The strings are static because the table keeps pointers into them after this function
        // has returned.
        static std::vector<std::string> texts;
        for (int i = 1; i <= 12; ++i) {
            texts.push_back("10.1.0." + std::to_string(i));
        }
        for (int i = 1; i <= 8; ++i) {
            texts.push_back("2001:db8::1:" + std::to_string(i));
        }
        // Pointers are taken after the last push_back, since a growing vector moves its strings
        // and would leave earlier pointers dangling. The first 12 texts are the IPv4 ones, the
        // other 8 IPv6.
        for (size_t i = 0; i < texts.size(); ++i) {
            (i < 12 ? crowd.ipv4 : crowd.ipv6).push_back(texts[i].c_str());
        }
        n["crowd"] = crowd;
        return n;
    }();
    return names;
}

// Counts of calls to the two lookups below. They are shared by the whole program, so a test that
// reads them has to reset them first.
int ipv4Asked = 0;
int ipv6Asked = 0;

// Numeric texts as host2ipAll reads them, without any lookup; names from
// the table, and nothing for any other.
int fakeIpv4(const char *name, struct in_addr *addrs, int max) {
    // Counted before the text is examined, so a numeric address counts as one question too.
    ++ipv4Asked;
    if (inet_addr(name) != INADDR_NONE) {
        return host2ipAll(name, addrs, max);
    }
    auto found = knownNames().find(name);
    int n = 0;
    if (found != knownNames().end()) {
        for (const char *t : found->second.ipv4) {
            // Addresses beyond max are dropped silently, so the caller's array is not overrun and
            // the count returned is that of the entries filled.
            if (n < max) {
                inet_pton(AF_INET, t, &addrs[n++]);
            }
        }
    }
    return n > 0 && addrs[0].s_addr == 0 ? 0 : n;
}

int fakeIpv6(const char *name, Endpoint *addrs, int max) {
    ++ipv6Asked;
    auto found = knownNames().find(name);
    int n = 0;
    if (found != knownNames().end()) {
        for (const char *t : found->second.ipv6) {
            if (n < max) {
                // A link-local address is of no use without its interface, so fe80::5 gets that of
                // the loopback. A mapped text goes through v6() and so lands in the array as an
                // IPv4 endpoint.
                addrs[n++] = v6(t, 0, strncmp(t, "fe80", 4) == 0 ? loopbackIndex() : 0);
            }
        }
    }
    return n;
}

// With ipv6Usable false the parser sees a machine without IPv6, whatever the machine running the
// test has. The lookups themselves stay the same.
HostLookup fakeLookup(bool ipv6Usable = true) {
    HostLookup l;
    l.ipv4 = fakeIpv4;
    l.ipv6 = fakeIpv6;
    l.ipv6Usable = ipv6Usable;
    return l;
}

// The order of the set is kept, so comparing the result also checks which address comes first.
std::vector<std::string> hostsOf(const HostArg &a) {
    std::vector<std::string> texts;
    for (int i = 0; i < a.hosts.count; ++i) {
        texts.push_back(hostOf(a.hosts.addrs[i]));
    }
    return texts;
}

// One accepted argument, with the hosts in the order expected and the port in host order.
struct Good {
    std::string name;
    std::string text;
    std::vector<std::string> hosts;  // empty: no host named
    int port;                        // -1: no port named
    bool ipv6Usable = true;
};

// GoogleTest finds this by the type's namespace and prints the argument itself in a failure
// message instead of the members of the row.
void PrintTo(const Good &c, std::ostream *os) {
    *os << c.text;
}

class HostArgAccepted : public testing::TestWithParam<Good> {};

TEST_P(HostArgAccepted, HostsAndPort) {
    const Good &c = GetParam();
    HostLookup lookup = fakeLookup(c.ipv6Usable);
    HostArg a;
    const char *why = nullptr;
    // An ASSERT, because the hosts and the port below mean something only after the argument was
    // accepted.
    ASSERT_EQ(parseHostArgWith(&lookup, c.text.c_str(), &a, &why), 0) << why;
    EXPECT_EQ(hostsOf(a), c.hosts);
    // Port 0 counts as given: "[::1]:*" and "[::1]:0" both name a port, whereas "[::1]" names
    // none.
    EXPECT_EQ(a.portGiven, c.port >= 0);
    if (c.port >= 0) {
        EXPECT_EQ(ntohs(a.port), c.port);
    }
    for (int i = 0; i < a.hosts.count; ++i) {
        EXPECT_EQ(endpointPort(&a.hosts.addrs[i]), 0) << "a host's address carries no port";
    }
}

// What should be left of "crowd": all 12 IPv4 addresses and the first 4 of its 8 IPv6 ones. IPv4
// goes in first, so the IPv6 addresses are the ones cut off when the set is full at 16.
std::vector<std::string> crowdHosts() {
    std::vector<std::string> h;
    for (int i = 1; i <= 12; ++i) {
        h.push_back("10.1.0." + std::to_string(i));
    }
    for (int i = 1; i <= 4; ++i) {
        h.push_back("2001:db8::1:" + std::to_string(i));
    }
    return h;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, HostArgAccepted,
    testing::Values(Good{"BracketColonPort", "[::1]:5000", {"::1"}, 5000},
                    Good{"BracketSlashPort", "[::1]/5000", {"::1"}, 5000},
                    Good{"BracketAnyPort", "[::1]:*", {"::1"}, 0},
                    Good{"BracketSlashAny", "[2001:db8::7]/*", {"2001:db8::7"}, 0},
                    Good{"BracketHostAlone", "[::1]", {"::1"}, -1},
                    Good{"BracketHexPort", "[::1]:0x1388", {"::1"}, 5000},
                    Good{"BracketPortZero", "[::1]:0", {"::1"}, 0},
                    Good{"BracketLargestPort", "[::1]:65535", {"::1"}, 65535},
                    Good{"ScopeByName", "[fe80::1%lo]:5000", {"fe80::1%lo"}, 5000},
                    Good{"ScopeByNumber",
                         "[fe80::1%" + std::to_string(loopbackIndex()) + "]:5000",
                         {"fe80::1%lo"},
                         5000},
                    Good{"MappedIsIpv4", "[::ffff:127.0.0.1]:5000", {"127.0.0.1"}, 5000},
                    Good{"MappedWithoutIpv6", "[::ffff:127.0.0.1]", {"127.0.0.1"}, -1, false},
                    Good{"Unspecified", "[::]:5000", {"::"}, 5000},
                    Good{"BareLoopback", "::1", {"::1"}, -1},
                    Good{"BareUnspecified", "::", {"::"}, -1},
                    Good{"BareGlobal", "2001:db8::1", {"2001:db8::1"}, -1},
                    Good{"BareScoped", "fe80::1%lo", {"fe80::1%lo"}, -1},
                    Good{"BareMappedDotted", "::ffff:10.0.0.1", {"10.0.0.1"}, -1},
                    // The forms of getHost.
                    Good{"DottedWithPort", "127.0.0.1:5000", {"127.0.0.1"}, 5000},
                    Good{"DottedSlashAny", "127.0.0.1/*", {"127.0.0.1"}, 0},
                    Good{"DottedAlone", "10.1.2.3", {"10.1.2.3"}, -1},
                    Good{"PortAlone", ":5000", {}, 5000}, Good{"SlashPortAlone", "/5000", {}, 5000},
                    Good{"AnyPortAlone", ":*", {}, 0}, Good{"NothingAtAll", "", {}, -1},
                    Good{"TextAfterDigitsAsGetHost", "127.0.0.1:5000abc", {"127.0.0.1"}, 5000},
                    Good{"StarAndMoreAsGetHost", "127.0.0.1:*x", {"127.0.0.1"}, 0},
                    Good{"ThirdPieceIgnoredAsGetHost", "127.0.0.1/5000/9", {"127.0.0.1"}, 5000},
                    // Names: IPv4 first, each address once, mapped ones as IPv4.
                    Good{"NameOfBothFamilies",
                         "dual:5000",
                         {"10.0.0.1", "10.0.0.2", "2001:db8::1", "fe80::5%lo"},
                         5000},
                    Good{"NameOfBothWithoutIpv6", "dual", {"10.0.0.1", "10.0.0.2"}, -1, false},
                    Good{"NameOfIpv4", "v4only/*", {"10.0.0.3"}, 0},
                    Good{"NameOfIpv6", "v6only:7000", {"2001:db8::2"}, 7000},
                    Good{"NameOfMapped", "mappedonly", {"10.0.0.4"}, -1, false},
                    Good{"NameOfMoreThanASet", "crowd", crowdHosts(), -1}),
    testsupport::CaseName());

// One refused argument and the exact reason that should be reported for it.
struct Bad {
    std::string name;
    std::string text;
    std::string why;
    bool ipv6Usable = true;
};

void PrintTo(const Bad &c, std::ostream *os) {
    *os << c.text;
}

class HostArgRefused : public testing::TestWithParam<Bad> {};

TEST_P(HostArgRefused, OneReason) {
    const Bad &c = GetParam();
    HostLookup lookup = fakeLookup(c.ipv6Usable);
    HostArg a;
    const char *why = nullptr;
    ASSERT_EQ(parseHostArgWith(&lookup, c.text.c_str(), &a, &why), -1);
    // A refusal has to give a reason. The check also guards the next line, which builds a string
    // from the pointer.
    ASSERT_NE(why, nullptr);
    EXPECT_EQ(std::string(why), c.why);
}

// These two have to match the parser's messages letter for letter, as the test compares whole
// texts.
const char *const kBrackets = "an IPv6 address with a port goes in brackets, as in [::1]:5000";
// "::1:5000" is itself a valid IPv6 address whose last group is 5000, so nothing tells whether a
// port was meant. "::1/5000" cannot be an address, which is why it gets the other message.
const char *const kAmbiguous = "ambiguous without brackets: write [addr] or [addr]:port";

// Rows that look alike can differ in reason. "[fe80::1%lo:5000]" fails on its interface, because
// everything after the percent sign up to the bracket is taken as the name. "v6only" without IPv6
// is told that no usable family was found, whereas "nothing" has no address at all.
INSTANTIATE_TEST_SUITE_P(
    Texts, HostArgRefused,
    testing::Values(
        Bad{"NoClosingBracket", "[::1", "no closing bracket"},
        Bad{"NoClosingBracketWithPort", "[::1:5000", "no closing bracket"},
        Bad{"PortAboveRange", "[::1]:99999", "port out of range"},
        Bad{"PortNegative", "[::1]:-1", "port out of range"},
        Bad{"PortHuge", "[::1]:99999999999999999999999", "port out of range"},
        Bad{"PortNotANumber", "[::1]:abc", "not a port"},
        Bad{"PortWithText", "[::1]:5000x", "not a port"}, Bad{"PortEmpty", "[::1]:", "not a port"},
        Bad{"StarAndMore", "[::1]:**", "not a port"},
        Bad{"NotIpv6", "[zz::1]:5000", "not an IPv6 address"},
        Bad{"Ipv4InBrackets", "[127.0.0.1]:5000", "not an IPv6 address"},
        Bad{"NameInBrackets", "[dual]:5000", "not an IPv6 address"},
        Bad{"EmptyBrackets", "[]:5000", "not an IPv6 address"},
        Bad{"PortWithoutSeparator", "[::1]5000", "only :port or /port may follow ]"},
        Bad{"SecondBracket", "[::1]]:5000", "only :port or /port may follow ]"},
        Bad{"UnknownInterface", "[fe80::1%nosuch0]:5000", "no such interface"},
        Bad{"UnknownInterfaceNumber", "[fe80::1%999999]", "no such interface"},
        Bad{"EmptyScope", "[fe80::1%]", "no such interface"},
        Bad{"AliasIsNoInterface", "[fe80::1%lo:5000]", "no such interface"},
        Bad{"LinkLocalWithoutInterface", "[fe80::1]:5000",
            "a link-local address needs its interface, as in [fe80::1%eth0]"},
        Bad{"NoIpv6OnTheMachine", "[::1]:5000", "this machine has no IPv6", false},
        Bad{"BareNoIpv6OnTheMachine", "::1", "this machine has no IPv6", false},
        Bad{"BareWithPortIsAmbiguous", "::1:5000", kAmbiguous},
        Bad{"BareGlobalWithPortIsAmbiguous", "2001:db8::1:80", kAmbiguous},
        Bad{"BareWithSlashPort", "::1/5000", kBrackets}, Bad{"BareWithAnyPort", "::1:*", kBrackets},
        Bad{"BareScopeThenPort", "fe80::1%lo:5000", kBrackets},
        Bad{"BareUnknownInterface", "fe80::1%nosuch0", "no such interface"},
        Bad{"ColonsOfNoAddress", "a:b:c", kBrackets},
        Bad{"ColonsAfterAPort", "127.0.0.1:5000:1", kBrackets},
        Bad{"NameOfNothing", "nothing:5000", "resolves to no usable address"},
        Bad{"NameOfIpv6WithoutIpv6", "v6only", "resolves to no address of a usable family", false},
        Bad{"FirstAddressZero", "zerofirst", "resolves to no usable address"},
        Bad{"AnyAddress", "0.0.0.0:5000", "resolves to no usable address"},
        Bad{"MappedAnyAddress", "[::ffff:0.0.0.0]:5000", "resolves to no usable address"},
        Bad{"DottedPortAbove", "127.0.0.1:65536", "port out of range"},
        Bad{"DottedPortNotANumber", "127.0.0.1/port", "not a port"},
        Bad{"TooLong", std::string(1024, '7'), "too long"}),
    testsupport::CaseName());

// A dotted quad is IPv4 alone and a literal needs no lookup at all; a name
// is asked of both.
TEST(HostArgLookups, AskedOnlyForNames) {
    struct Case {
        const char *text;
        int ipv4;
        int ipv6;
    };
    // 0x7f000001 is numeric without being dotted, and still must not lead to an IPv6 question. A
    // text with no host, such as ":5000", asks neither lookup.
    const Case cases[] = {
        {"127.0.0.1:5000", 1, 0}, {"0x7f000001", 1, 0}, {"[::1]:5000", 0, 0}, {"::1", 0, 0},
        {":5000", 0, 0},          {"dual:5000", 1, 1},  {"nothing", 1, 1},
    };
    HostLookup lookup = fakeLookup();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        ipv4Asked = 0;
        ipv6Asked = 0;
        HostArg a;
        const char *why = nullptr;
        // The result is ignored on purpose: "nothing" is refused, and the counts are what matters
        // here.
        parseHostArgWith(&lookup, c.text, &a, &why);
        EXPECT_EQ(ipv4Asked, c.ipv4);
        EXPECT_EQ(ipv6Asked, c.ipv6);
    }
}

// With the system's lookups, the IPv4 forms take what getHost takes: the
// same first address and the same port, or a refusal.
TEST(HostArgLookups, Ipv4FormsAgreeWithGetHost) {
    // 10.65538 is the two-part form: 65538 is 65536 + 2 and fills the last three bytes, giving
    // 10.1.0.2. The two long texts are 10 characters plus 1013 or 1014 zeros, so 1023 and 1024 in
    // all, on either side of the length at which an argument is too long.
    std::vector<std::string> texts = {"127.0.0.1",
                                      "127.0.0.1:5000",
                                      "127.0.0.1/*",
                                      "10.65538:80",
                                      "0x7f000001/0x10",
                                      ":9000",
                                      "/9000",
                                      ":*",
                                      "",
                                      "127.0.0.1:65536",
                                      "127.0.0.1:port",
                                      "127.0.0.1:-1",
                                      "127.0.0.1:5000x",
                                      "0.0.0.0",
                                      "127.1//7",
                                      "127.0.0.1/" + std::string(1013, '0'),
                                      "127.0.0.1/" + std::string(1014, '0')};
    // These two need the system to resolve a name, so they are added only if privateNetwork() says
    // so. The texts above are numeric or have no host.
    if (testsupport::privateNetwork()) {
        texts.push_back("localhost:41191");
        texts.push_back("no-such-host.invalid:5000");
    }
    for (const std::string &text : texts) {
        // Forty characters are enough to tell the rows apart without printing a thousand zeros.
        SCOPED_TRACE(text.substr(0, 40));
        struct in_addr ip;
        // Address and port are preset to known values, so that a part the text does not name can
        // be recognised afterwards as left alone. The comparisons below put in the same two values
        // where the parser found no host or no port.
        ip.s_addr = inet_addr("192.0.2.1");
        in_port_t port = htons(41191);
        // getHost wants a writable string, so it gets a copy and the original stays intact for
        // parseHostArg. For the empty text &copy[0] points at the terminator.
        std::string copy = text;
        int old = getHost(&ip, &port, &copy[0]);
        HostArg a;
        const char *why = nullptr;
        int now = parseHostArg(text.c_str(), &a, &why);
        ASSERT_EQ(now, old) << (why != nullptr ? why : "");
        // Both refused, which is all the agreement asked for; there is no address or port to
        // compare.
        if (now != 0) {
            continue;
        }
        // Null here means that the text named no host, as in ":9000". In that case getHost should
        // have left the preset address in place.
        const Endpoint *first = hostSetFirst(&a.hosts, AF_INET);
        EXPECT_EQ(first != nullptr ? first->v4.sin_addr.s_addr : inet_addr("192.0.2.1"), ip.s_addr);
        // Both sides are in network order, so they are compared without conversion.
        EXPECT_EQ(a.portGiven ? a.port : htons(41191), port);
    }
}

TEST(HostSet, AddKeepsEachAddressOnceUpToTheLimit) {
    HostSet s;
    // The count alone makes a set empty; the array behind it need not be cleared.
    s.count = 0;
    Endpoint a = v4("10.0.0.1");
    Endpoint mapped = v6("::ffff:10.0.0.1");
    Endpoint b = v6("::1");
    EXPECT_TRUE(hostSetAdd(&s, &a));
    EXPECT_FALSE(hostSetAdd(&s, &mapped));
    EXPECT_TRUE(hostSetAdd(&s, &b));
    EXPECT_EQ(s.count, 2);
    // The pointer leads into the set itself, not to a copy. The IPv6 address was the second one
    // stored, hence index 1.
    EXPECT_EQ(hostSetFirst(&s, AF_INET6), &s.addrs[1]);
    EXPECT_EQ(hostSetFirst(&s, AF_INET), &s.addrs[0]);
    for (int i = 2; i < MAX_HOST_ADDRESSES; ++i) {
        Endpoint e = v4(("10.0.1." + std::to_string(i)).c_str());
        EXPECT_TRUE(hostSetAdd(&s, &e));
    }
    Endpoint extra = v4("10.9.9.9");
    // This address is new to the set, so the refusal can come only from the limit, and the count
    // must not go past it.
    EXPECT_FALSE(hostSetAdd(&s, &extra));
    EXPECT_EQ(s.count, MAX_HOST_ADDRESSES);
    HostSet empty;
    empty.count = 0;
    EXPECT_EQ(hostSetFirst(&empty, AF_INET), nullptr);
}

}  // namespace
