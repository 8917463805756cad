#include "flowpath.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "clock.h"
#include "flows.h"
#include "multimer.h"
#include "queuemodel.h"
#include "queuepath.h"
#include "tarvic_internal.h"

static int64_t nowNs() {
    struct timeval now;
    clockNow(&now);
    return nsOfTimeval(&now);
}

// Quiet, unlike the run's own ports: a port of --flow-ports that someone
// holds is skipped, not reported, and the next one tried.
static int openFlowSocket(int family, in_port_t port) {
    int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    Endpoint at;
    memset(&at, 0, sizeof at);
    socklen_t len;
    if (family == AF_INET6) {
        at.v6.sin6_family = AF_INET6;
        at.v6.sin6_addr = in6addr_any;
        at.v6.sin6_port = port;
        len = sizeof at.v6;
    } else {
        at.v4.sin_family = AF_INET;
        at.v4.sin_addr.s_addr = htonl(INADDR_ANY);
        at.v4.sin_port = port;
        len = sizeof at.v4;
    }
    if (bind(fd, &at.sa, len) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    prepareFlowSocket(fd);
    return fd;
}

bool openFlows(int homeFd, int family) {
    return flowsOpen(&runOptions.flows, homeFd, family, openFlowSocket, nowNs());
}

static bool timerSet = false;

static Notify_value flowTimerHandler(Notify_client client) {
    (void)client;
    timerSet = false;
    flowsExpire(nowNs());
    keepFlowTimer();
    return NOTIFY_DONE;
}

// One timer for all the flows, due when the least recently active one
// falls idle: activity only moves a flow's time later, so a timer that finds
// its flow active again closes nothing and is set for the next. That costs
// a wake-up per timeout at most, and nothing per datagram.
void keepFlowTimer() {
    if (timerSet || !flowsOn() || runDraining()) {
        return;
    }
    int64_t at = flowsNextExpiryNs();
    if (at < 0) {
        return;
    }
    struct timeval due = departureTimeval(at);
    if (timer_set(&due, flowTimerHandler, FLOW_TIMER_KEY, 0) != nullptr) {
        timerSet = true;
    }
}

void stopFlowTimer() {
    if (timerSet) {
        timer_set(nullptr, flowTimerHandler, FLOW_TIMER_KEY, 0);
        timerSet = false;
    }
}

bool parseClient(const char *text, Endpoint *client) {
    std::string host;
    const char *port = nullptr;
    if (text[0] == '[') {
        const char *close = strchr(text, ']');
        if (close == nullptr || (close[1] != ':' && close[1] != '/')) {
            return false;
        }
        host.assign(text + 1, close);
        port = close + 2;
    } else {
        const char *sep = strrchr(text, '/');
        if (sep == nullptr) {
            sep = strchr(text, ':');
            // An IPv6 address needs its brackets to carry a port.
            if (sep != nullptr && strchr(sep + 1, ':') != nullptr) {
                return false;
            }
        }
        if (sep == nullptr) {
            return false;
        }
        host.assign(text, sep);
        port = sep + 1;
    }
    char *end = nullptr;
    errno = 0;
    unsigned long p = strtoul(port, &end, 10);
    if (port[0] < '0' || port[0] > '9' || *end != '\0' || errno != 0 || p == 0 || p > 65535) {
        return false;
    }
    struct sockaddr_in6 six;
    memset(&six, 0, sizeof six);
    struct in_addr four;
    if (inet_pton(AF_INET, host.c_str(), &four) == 1) {
        *client = endpointOfV4(four, htons(static_cast<uint16_t>(p)));
        return true;
    }
    if (inet_pton(AF_INET6, host.c_str(), &six.sin6_addr) != 1) {
        return false;
    }
    six.sin6_family = AF_INET6;
    six.sin6_port = htons(static_cast<uint16_t>(p));
    return endpointFrom(client, reinterpret_cast<const struct sockaddr *>(&six), sizeof six);
}

void flowsCommand() {
    fputs(flowsListing(nowNs()).c_str(), stdout);
}

int rebindFlows(const Endpoint *client) {
    return flowsRebind(client, nowNs());
}

void sayRebound(int rebound, const Endpoint *client) {
    if (rebound < 0) {
        char text[96];
        printf("rebind: no flow of %s\n",
               endpointText(text, sizeof text, client) != nullptr ? text : "that client");
        return;
    }
    printf("rebound %d flow%s\n", rebound, rebound == 1 ? "" : "s");
}

void rebindCommand(const Endpoint *client) {
    sayRebound(rebindFlows(client), client);
}
