// Checks host2ip against a live NIS domain, one NAME EXPECTED pair at a time.
//
//   nis_check [-r] NAME EXPECTED [[-r] NAME EXPECTED ...]
//
// A plain pair must be a name the normal resolver does not know, so a right
// answer can only have come from NIS (or, for an unknown name, from nowhere).
// A pair after -r must be a name the resolver does know; host2ip has to give
// the resolver's address even when NIS maps the name elsewhere.
// Exits 0 when every check holds, 1 when one fails, 2 on bad arguments.

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "host2ip.h"

namespace {

struct Check {
    char *name;
    const char *expectedText;
    struct in_addr expected;
    bool fromResolver;
};

std::string dotted(struct in_addr addr) {
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &addr, text, sizeof text) == nullptr) {
        return "?";
    }
    return text;
}

// What the resolver alone says about the name, before host2ip is asked.
bool resolverKnows(const char *name, struct in_addr *addr) {
    struct hostent *entry = gethostbyname(name);
    if (entry == nullptr || entry->h_addrtype != AF_INET || entry->h_addr_list[0] == nullptr) {
        return false;
    }
    memcpy(&addr->s_addr, entry->h_addr_list[0], sizeof addr->s_addr);
    return true;
}

int usage() {
    fprintf(stderr, "usage: nis_check [-r] NAME EXPECTED [[-r] NAME EXPECTED ...]\n");
    return 2;
}

}  // namespace

// For sanitizer builds: libtirpc, under the NIS client, leaks small buffers of
// its own that no caller can free.  Only its frames are excused.
extern "C" const char *__lsan_default_suppressions() {
    return "leak:libtirpc.so\n";
}

int main(int argc, char **argv) {
    std::vector<Check> checks;
    for (int i = 1; i < argc;) {
        Check check{};
        if (strcmp(argv[i], "-r") == 0) {
            check.fromResolver = true;
            i++;
        }
        if (i + 1 >= argc) {
            return usage();
        }
        check.name = argv[i];
        check.expectedText = argv[i + 1];
        // Strict parsing, so a mistyped expectation cannot pass for the
        // all-ones address inet_addr gives on failure.
        if (inet_aton(check.expectedText, &check.expected) == 0) {
            fprintf(stderr, "nis_check: '%s' is not a dotted IPv4 address\n", check.expectedText);
            return 2;
        }
        checks.push_back(check);
        i += 2;
    }
    if (checks.empty()) {
        return usage();
    }

    int failures = 0;
    // Every resolver question first: the answers must not depend on what
    // host2ip may have set up for itself.
    for (const Check &check : checks) {
        struct in_addr known {};
        bool knows = resolverKnows(check.name, &known);
        if (knows == check.fromResolver) {
            printf("ok    resolver %s %s\n", knows ? "knows" : "does not know", check.name);
        } else if (knows) {
            printf("FAIL  resolver already knows %s as %s; NIS would not be tested\n", check.name,
                   dotted(known).c_str());
            failures++;
        } else {
            printf("FAIL  resolver does not know %s\n", check.name);
            failures++;
        }
    }

    for (const Check &check : checks) {
        struct in_addr got = host2ip(check.name);
        if (got.s_addr == check.expected.s_addr) {
            printf("ok    host2ip(%s) = %s\n", check.name, dotted(got).c_str());
        } else {
            printf("FAIL  host2ip(%s) = %s, expected %s\n", check.name, dotted(got).c_str(),
                   check.expectedText);
            failures++;
        }
    }

    printf("%d of %zu checks failed\n", failures, checks.size() * 2);
    return failures == 0 ? 0 : 1;
}
