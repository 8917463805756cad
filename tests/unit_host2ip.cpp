// Host text to an IPv4 address without an NIS server: the numeric forms, the
// resolver, and what reaches the name lookups at all.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <string.h>

#include <string>

#include "host2ip.h"
#include "testsupport.h"

namespace {
size_t nameLookups = 0;
}  // namespace

// Counts the resolver's forward lookups of this test program and passes each
// on unchanged, so a test can tell whether a text reached the name lookups.
extern "C" struct hostent *gethostbyname(const char *name) {
    nameLookups += 1;
    using LookupFn = struct hostent *(*)(const char *);
    static LookupFn real = reinterpret_cast<LookupFn>(dlsym(RTLD_NEXT, "gethostbyname"));
    return real(name);
}

namespace {

in_addr_t resolve(const char *text) {
    std::string copy = text;
    return host2ip(&copy[0]).s_addr;
}

TEST(Host2ip, NullOrEmptyTextYieldsZeroWithoutLookup) {
    size_t before = nameLookups;
    EXPECT_EQ(host2ip(nullptr).s_addr, 0u);
    char empty[] = "";
    EXPECT_EQ(host2ip(empty).s_addr, 0u);
    EXPECT_EQ(nameLookups, before);
}

TEST(Host2ip, NumericFormsNeedNoLookup) {
    struct Case {
        const char *text;
        uint32_t hostOrder;
    };
    const Case cases[] = {
        {"127.0.0.1", 0x7F000001},
        {"10.1.2.3", 0x0A010203},
        {"192.168.1.254", 0xC0A801FE},
        {"1.2.3.4", 0x01020304},
        {"255.255.255.254", 0xFFFFFFFE},
        // The shorter and other-radix forms that inet_addr reads as well.
        {"127.1", 0x7F000001},
        {"10.65538", 0x0A010002},
        {"0x7f.0.0.1", 0x7F000001},
        {"2130706433", 0x7F000001},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        size_t before = nameLookups;
        EXPECT_EQ(resolve(c.text), htonl(c.hostOrder));
        EXPECT_EQ(nameLookups, before) << "a numeric text went to the resolver";
    }
}

// inet_addr's answer for the broadcast address is its own failure mark, so
// that text goes on to the name lookups. The resolver of this system reads a
// dotted quad itself and hands back the same address; either way the answer
// must be the resolver's.
TEST(Host2ip, BroadcastAddressGoesToTheNameLookups) {
    if (!testsupport::privateNetwork()) {
        GTEST_SKIP() << "name lookups only inside a private network";
    }
    struct hostent *entry = gethostbyname("255.255.255.255");
    in_addr_t expected = 0;
    if (entry != nullptr && entry->h_addr_list[0] != nullptr) {
        memcpy(&expected, entry->h_addr_list[0], sizeof expected);
    }
    size_t before = nameLookups;
    EXPECT_EQ(resolve("255.255.255.255"), expected);
    EXPECT_EQ(nameLookups, before + 1);
}

TEST(Host2ip, NamesGoThroughTheResolver) {
    if (!testsupport::privateNetwork()) {
        GTEST_SKIP() << "name lookups only inside a private network";
    }
    struct Case {
        const char *text;
        in_addr_t expected;
    };
    const Case cases[] = {
        {"localhost", htonl(INADDR_LOOPBACK)},
        {"no-such-host.invalid", 0},
        {"also.not.a.host.invalid", 0},
        // Not numeric to inet_addr, and no host of that name.
        {"1.2.3.4.5", 0},
        {"256.1.1.1", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        size_t before = nameLookups;
        EXPECT_EQ(resolve(c.text), c.expected);
        EXPECT_EQ(nameLookups, before + 1);
    }
}

}  // namespace
