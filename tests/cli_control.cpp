// The control API of the real program: its answers over TCP on loopback and
// over a Unix socket, changes seen at a receiver, changes that undo
// themselves, requests that are wrong or never finished while the relay's
// departures keep their times, the token, and the addresses refused.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "clifixture.h"
#include "testsupport.h"

using clitest::Program;
using clitest::Relay;
using nlohmann::json;

namespace {

// Where the API listens: a TCP port on 127.0.0.1, or a Unix socket's path.
struct Target {
    // Zero also stands for "no API": bannerPort() returns it when the banner doesn't come, and the
    // tests that use ApiRun assert on it before their first request.
    uint16_t port = 0;
    // A path that isn't empty wins: connectTo() then ignores the port.
    std::string path;
};

// What request() read back, split at the first blank line. It keeps its defaults when the
// connection failed or no complete HTTP head arrived, so a test sees status 0 where it expected
// 200.
struct Answer {
    int status = 0;  // 0: no answer
    std::string head;
    std::string body;
    json parsed() const {
        // The last argument turns exceptions off: an empty or malformed body gives a discarded
        // value, for which is_object() is false. speed() relies on that.
        return json::parse(body, nullptr, false);
    }
};

// Returns a connected, still blocking socket that the caller has to close, or -1 with nothing left
// open.
int connectTo(const Target &t) {
    int fd;
    if (!t.path.empty()) {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un at = {};
        at.sun_family = AF_UNIX;
        // The copy is bounded by sun_path and always ends in a zero. A path longer than that would
        // be cut and name another file, so keep socket paths short.
        snprintf(at.sun_path, sizeof at.sun_path, "%s", t.path.c_str());
        if (connect(fd, reinterpret_cast<struct sockaddr *>(&at), sizeof at) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in at = loopnet::loopbackAddress(t.port);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&at), sizeof at) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One request on a connection of its own, the program's output collected
// while the answer is awaited.
Answer request(Program &p, const Target &t, const std::string &method, const std::string &path,
               const std::string &body = "", const std::string &headers = "") {
    Answer a;
    int fd = connectTo(t);
    if (fd < 0) {
        return a;
    }
    // "Connection: close" lets the server's close mark the end of the answer, so the loop below
    // needs no length from the head. The extra headers must be whole lines, each with its own
    // \r\n, because Content-Length follows directly after them.
    std::string text = method + " " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                       headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                       body;
    size_t sent = 0;
    std::string got;
    // Set after connecting, so connectTo() may still block, but from here neither a full send
    // buffer nor a silent server can hold the loop.
    fcntl(fd, F_SETFL, O_NONBLOCK);
    clitest::Clock::time_point start = clitest::Clock::now();
    // The limit ends the wait for a server that never closes. What has arrived by then is still
    // examined below.
    while (clitest::msSince(start) < 5000) {
        // Sending and receiving take turns because a server may answer before it has taken the
        // whole body, as with the 413 cases. A failed send adds nothing and the answer is still
        // read; MSG_NOSIGNAL keeps a closed connection from killing the test with SIGPIPE.
        if (sent < text.size()) {
            ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            sent += n > 0 ? static_cast<size_t>(n) : 0;
        }
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n == 0) {
            break;
        }
        if (n > 0) {
            got.append(buf, static_cast<size_t>(n));
            continue;
        }
        // Reached only when nothing could be read; after a successful read the loop goes straight
        // back for more.
        p.collect(1);
    }
    close(fd);
    size_t split = got.find("\r\n\r\n");
    // "HTTP/1.1 " is nine characters long, so in "HTTP/1.1 404 ..." the three digits at offset 9
    // give 404. An answer that stops before the blank line counts as none.
    if (got.compare(0, 9, "HTTP/1.1 ") != 0 || split == std::string::npos) {
        return a;
    }
    a.status = std::stoi(got.substr(9, 3));
    a.head = got.substr(0, split);
    a.body = got.substr(split + 4);
    return a;
}

// The port the banner names.
uint16_t bannerPort(Program &p) {
    const std::string mark = "control API      : http://127.0.0.1:";
    // Both waits are needed: output can arrive in pieces, and with the mark alone the port's
    // digits might be missing or cut short.
    if (!p.waitOutput(mark) || !p.waitOutput("/\n")) {
        return 0;
    }
    const std::string &out = p.outSoFar();
    // stoi stops at the first character that is no digit, here the slash after the port.
    return static_cast<uint16_t>(std::stoi(out.substr(out.find(mark) + mark.size())));
}

// A run with the API on a free port of loopback.
struct ApiRun {
    // The order matters: the program's arguments come from the relay, and destruction runs
    // backwards, so the program goes before the relay does.
    Relay relay;
    std::unique_ptr<Program> program;
    Target target;

    explicit ApiRun(const std::vector<std::string> &extra) {
        // Port 0 lets the system choose a free one, so runs side by side don't collide; the banner
        // then tells which it was.
        std::vector<std::string> args = {"--control=127.0.0.1:0"};
        args.insert(args.end(), extra.begin(), extra.end());
        program = std::make_unique<Program>(relay.args(args));
        // A constructor can't use ASSERT_*, so a failure is left here as port 0 for the test to
        // check.
        target.port = bannerPort(*program);
    }
    Answer ask(const std::string &method, const std::string &path, const std::string &body = "",
               const std::string &headers = "") {
        return request(*program, target, method, path, body, headers);
    }
    // The forward link's speed as the API shows it.
    long speed() {
        json links = ask("GET", "/links").parsed();
        // -1 is no valid speed, so a missing answer fails the comparison in the test instead of
        // throwing. Index 0 is the forward link.
        return links.is_object() ? links["links"][0]["settings"]["speed_kbps"].get<long>() : -1;
    }
};

// ---------------------------------------------------------------------------
// The answers

TEST(ControlApi, EveryEndpointAnswersWithItsShape) {
    // The return link starts at 500 and the forward one at 1000, so an answer that mixed the two
    // up would show.
    ApiRun run({"-v", "--return=-s 500"});
    ASSERT_NE(run.target.port, 0) << run.program->errSoFar();

    Answer version = run.ask("GET", "/version");
    EXPECT_EQ(version.status, 200);
    EXPECT_NE(version.head.find("Content-Type: application/json"), std::string::npos);
    ASSERT_TRUE(version.parsed()["version"].is_string());
    EXPECT_FALSE(version.parsed()["version"].get<std::string>().empty());

    json links = run.ask("GET", "/links").parsed();
    ASSERT_EQ(links["links"].size(), 2u);
    EXPECT_EQ(links["links"][0]["direction"], "forward");
    EXPECT_EQ(links["links"][1]["direction"], "return");
    EXPECT_EQ(links["links"][1]["settings"]["speed_kbps"], 500);
    EXPECT_EQ(links["links"][0]["down"], false);

    // The answer to a change carries the settings as they are after it, so no second request is
    // needed to check them.
    Answer set = run.ask("POST", "/links/forward", R"({"options": "-s 64 -L 1"})");
    EXPECT_EQ(set.status, 200) << set.body;
    EXPECT_EQ(set.parsed()["settings"]["speed_kbps"], 64);
    EXPECT_EQ(set.parsed()["settings"]["random_loss_percent"], 1);
    EXPECT_TRUE(run.program->waitOutput("!Link changed: forward: -s 64 -L 1\n"));

    Answer back = run.ask("POST", "/links/return", R"({"options": "-d 0.1"})");
    EXPECT_EQ(back.status, 200) << back.body;
    EXPECT_EQ(back.parsed()["direction"], "return");
    EXPECT_DOUBLE_EQ(back.parsed()["settings"]["delay_s"].get<double>(), 0.1);

    Answer down = run.ask("POST", "/links/return/down");
    EXPECT_EQ(down.parsed()["down"], true);
    EXPECT_TRUE(run.program->waitOutput("!Link down: return\n"));
    EXPECT_EQ(run.ask("POST", "/links/return/up").parsed()["down"], false);
    EXPECT_TRUE(run.program->waitOutput("!Link up: return\n"));

    // Each link goes back to its own starting values: forward from 64 to 1000 and from 1 percent
    // loss to 0, the return link to the 500 it was started with.
    json reset = run.ask("POST", "/reset").parsed();
    EXPECT_EQ(reset["links"][0]["settings"]["speed_kbps"], 1000);
    EXPECT_EQ(reset["links"][0]["settings"]["random_loss_percent"], 0);
    EXPECT_EQ(reset["links"][1]["settings"]["speed_kbps"], 500);

    json stats = run.ask("GET", "/stats").parsed();
    EXPECT_EQ(stats["links"].size(), 2u);
    EXPECT_TRUE(stats["lateness"].contains("p99_us"));
    // The port actually bound, not the 0 that was asked for.
    EXPECT_EQ(stats["control"]["port"], run.target.port);

    Answer metrics = run.ask("GET", "/metrics");
    EXPECT_EQ(metrics.status, 200);
    EXPECT_NE(metrics.head.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
    // No datagram passes through the relay in this test, so the counters are exactly 0. The line
    // end is part of each match; without it, a 0 would also match the start of 0.5.
    for (const char *line : {"# TYPE tarvic_datagrams_total counter\n",
                             "tarvic_datagrams_total{link=\"forward\",fate=\"sent\"} 0\n",
                             "tarvic_bytes_total{link=\"return\",fate=\"received\"} 0\n",
                             "# TYPE tarvic_buffered_bytes gauge\n",
                             "tarvic_lateness_p99_seconds{link=\"forward\"} 0\n"}) {
        EXPECT_NE(metrics.body.find(line), std::string::npos) << line << metrics.body;
    }

    json flows = run.ask("GET", "/flows").parsed();
    EXPECT_FALSE(flows.is_discarded());
    // Without a body the request covers whatever flows there are, and having none is a success
    // with 0 rebound. Naming a client that has no flow is a 404.
    Answer rebind = run.ask("POST", "/flows/rebind");
    EXPECT_EQ(rebind.status, 200);
    EXPECT_EQ(rebind.parsed()["rebound"], 0);
    EXPECT_EQ(run.ask("POST", "/flows/rebind", R"({"client": "127.0.0.1:5000"})").status, 404);
}

// One wrong request and the answer it must get. The body is a std::string because one of them is
// built at run time.
struct Refusal {
    const char *method;
    const char *path;
    std::string body;
    int status;
    const char *inError;  // a part of the error's text
};

TEST(ControlApi, WrongRequestsAreRefusedAndChangeNothing) {
    // Started without --return, which is what makes the requests about the return link and the
    // flows conflicts, 409, rather than successes.
    ApiRun run({});
    ASSERT_NE(run.target.port, 0) << run.program->errSoFar();
    const Refusal cases[] = {
        {"GET", "/nothing", "", 404, "no such path"},
        {"GET", "/links/forward", "", 405, "use POST"},
        {"DELETE", "/version", "", 405, "use GET"},
        {"POST", "/links/forward", "{\"options\": ", 400, "no JSON"},
        {"POST", "/links/forward", "[1, 2]", 400, "JSON object"},
        {"POST", "/links/forward", R"({"options": 64})", 400, "\"options\""},
        {"POST", "/links/forward", R"({"options": "-s 64 -x"})", 400, "Invalid option: -x"},
        {"POST", "/links/forward", R"({"options": "-s 64", "for_ms": -5})", 400, "for_ms"},
        {"POST", "/links/forward", R"({"options": "-s 64", "for_ms": 1.5})", 400, "for_ms"},
        {"POST", "/links/forward", R"({"options": "-s 64", "speed": 1})", 400, "unknown field"},
        {"POST", "/links/forward", R"({"options": "--queue=droptail,packets=10"})", 400, "queue model"},
        {"POST", "/links/return", R"({"options": "-s 64"})", 409, "return link"},
        {"POST", "/links/return/down", "", 409, "return link"},
        {"GET", "/flows", "", 409, "--return"},
        {"POST", "/links/forward/up", R"({"for_ms": 10})", 400, "unknown field"},
        {"POST", "/reset", std::string(70000, ' '), 413, "longer"},
    };
    for (const Refusal &c : cases) {
        // Cut to 60 characters, so that a failure doesn't print the body of 70000 spaces.
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body.substr(0, 60));
        Answer a = run.ask(c.method, c.path, c.body);
        EXPECT_EQ(a.status, c.status) << a.body;
        if (c.status == 405) {
            EXPECT_NE(a.head.find("Allow: "), std::string::npos);
        }
        // A 413 may come without a body, but if it has one, that must name the error like the
        // others.
        if (c.status != 413 || !a.body.empty()) {
            EXPECT_NE(a.parsed()["error"].get<std::string>().find(c.inError), std::string::npos)
                << a.body;
        }
    }
    // Several refused bodies hold a valid "-s 64" beside the wrong part. 1000 here shows that none
    // of them was applied even in part.
    EXPECT_EQ(run.speed(), 1000);
}

// ---------------------------------------------------------------------------
// Changes in time

TEST(ControlApi, ForMsBringsTheEarlierSettingsBack) {
    ApiRun run({"-v"});
    ASSERT_NE(run.target.port, 0) << run.program->errSoFar();
    ASSERT_EQ(run.ask("POST", "/links/forward", R"({"options": "-s 64", "for_ms": 300})").status,
              200);
    // Has to be asked within the 300 ms, before the change undoes itself.
    EXPECT_EQ(run.speed(), 64);
    EXPECT_TRUE(run.program->waitOutput("!Link changed: forward: back to", 3000));
    EXPECT_EQ(run.speed(), 1000);
    // A permanent change in the meantime cancels the undoing.
    run.ask("POST", "/links/forward", R"({"options": "-s 64", "for_ms": 200})");
    run.ask("POST", "/links/forward", R"({"options": "-s 128"})");
    // The wait outlasts the 200 ms of the first change. Had its undoing still been pending, the
    // speed would be 1000 by now instead of 128.
    run.program->stillRunningAfter(500);
    EXPECT_EQ(run.speed(), 128);
}

TEST(ControlApi, DownForTwoSecondsIsAGapAtTheReceiver) {
    ApiRun run({"-q", "16384"});
    ASSERT_NE(run.target.port, 0) << run.program->errSoFar();
    // Switched on before the first datagram is sent, so that every arrival read below has a time
    // of its own.
    clitest::stampArrivals(run.relay.receiver.fd);
    std::vector<double> arrivals;
    std::string payload(50, 'x');
    clitest::Clock::time_point start = clitest::Clock::now();
    bool downed = false;
    // 500 ms before the link goes down and 2000 ms down leave about 1100 ms for arrivals
    // afterwards. Without those the gap would have no far edge and couldn't be measured.
    while (clitest::msSince(start) < 3600) {
        run.relay.sender.sendTo(run.relay.ports.first, payload);
        if (!downed && clitest::msSince(start) > 500) {
            EXPECT_EQ(run.ask("POST", "/links/forward/down", R"({"for_ms": 2000})").status, 200);
            downed = true;
        }
        std::string got;
        double at;
        // Empties the socket each round, since several datagrams may have come since the last one.
        while (clitest::receiveStamped(run.relay.receiver.fd, &got, &at)) {
            arrivals.push_back(at);
        }
        run.program->collect(20);
    }
    ASSERT_GT(arrivals.size(), 20u);
    double widest = 0;
    for (size_t k = 1; k < arrivals.size(); ++k) {
        widest = std::max(widest, arrivals[k] - arrivals[k - 1]);
    }
    // The link is down for 2 s; 0.2 s less is allowed, and 1 s more for a slow machine.
    EXPECT_GE(widest, 1.8);
    EXPECT_LE(widest, 3.0);
}

// ---------------------------------------------------------------------------
// Abuse

// Connections opened and left, half a request, then wrong requests: the
// relay's departures keep their times by its own report, and it answers on.
TEST(ControlApi, HalfOpenConnectionsAndBadBodiesLeaveDeparturesOnTime) {
    // Declared before the run, so the directory is still there when the program writes its report
    // and goes only after it.
    testsupport::ScratchDir dir;
    ApiRun run({"-d", "0.02", "--json=" + dir.file("report.json")});
    ASSERT_NE(run.target.port, 0) << run.program->errSoFar();
    std::vector<int> idle;
    for (int k = 0; k < 100; ++k) {
        int fd = connectTo(run.target);
        if (fd >= 0) {
            // Nine bytes without a line end: the server can't tell yet what is asked and has to
            // keep waiting.
            send(fd, "GET /vers", 9, MSG_NOSIGNAL);
            idle.push_back(fd);
        }
    }
    EXPECT_EQ(idle.size(), 100u);
    std::string payload(200, 'y');
    for (int k = 0; k < 100; ++k) {
        run.relay.sender.sendTo(run.relay.ports.first, payload);
        // Ten rounds of three wrong requests, at k = 0, 10, ... 90, spread among the 100 datagrams
        // so that they fall while departures are pending.
        if (k % 10 == 0) {
            EXPECT_EQ(run.ask("POST", "/links/forward", "{\"options\": \"-s").status, 400);
            EXPECT_EQ(run.ask("POST", "/links/forward", R"({"options": "--bogus"})").status, 400);
            // This body is no valid JSON either, but its size decides: 413, not the 400 that a
            // short malformed one gets.
            EXPECT_EQ(run.ask("POST", "/reset", std::string(100000, '{')).status, 413);
        }
        run.program->collect(10);
    }
    EXPECT_EQ(run.ask("GET", "/version").status, 200);
    // The last datagrams are still held for the 0.02 s delay. Interrupting at once could leave
    // them out of the report's count of 100.
    run.program->collect(200);
    run.program->interrupt();
    clitest::Outcome end = run.program->finish();
    // Closed only after the program has ended, so its exit is tested with the unfinished
    // connections still open.
    for (int fd : idle) {
        close(fd);
    }
    ASSERT_TRUE(end.exited) << end.err;
    EXPECT_EQ(end.status, 0) << end.err;
    json report = json::parse(testsupport::readFile(dir.file("report.json")), nullptr, false);
    ASSERT_FALSE(report.is_discarded());
    EXPECT_EQ(report["links"][0]["sent"]["packets"], 100);
    // A loop held by a half-open connection or a body read to its end would
    // hold the departures for the connection's timeout, 10 s; the margin
    // here is wide enough that a loaded machine's own lateness never
    // reaches it.
    EXPECT_LT(report["lateness"]["max_us"].get<double>(), 250000.0);
}

// ---------------------------------------------------------------------------
// Who may ask

TEST(ControlApi, OffLoopbackEveryRequestNeedsTheToken) {
    testsupport::ScratchDir dir;
    // Only the first line is the token: the requests below that send just "s3cret-token" are
    // accepted.
    std::string token = dir.write("token", "s3cret-token\nsecond line\n");
    Relay relay;
    Program p(relay.args({"--control=0.0.0.0:0", "--control-token=" + token}));
    const std::string mark = "control API      : http://0.0.0.0:";
    ASSERT_TRUE(p.waitOutput(mark)) << p.errSoFar();
    ASSERT_TRUE(p.waitOutput("/\n"));
    Target t;
    t.port = static_cast<uint16_t>(
        std::stoi(p.outSoFar().substr(p.outSoFar().find(mark) + mark.size())));
    Answer none = request(p, t, "GET", "/version");
    EXPECT_EQ(none.status, 401);
    EXPECT_NE(none.head.find("WWW-Authenticate: Bearer"), std::string::npos);
    // A request that would take the link down if it were let through; the check of "down" at the
    // end depends on it.
    EXPECT_EQ(request(p, t, "POST", "/links/forward/down", "", "Authorization: Bearer wrong\r\n")
                  .status,
              401);
    EXPECT_EQ(request(p, t, "GET", "/version", "", "Authorization: Bearer s3cret-token\r\n").status,
              200);
    // Refused requests changed nothing.
    json links =
        request(p, t, "GET", "/links", "", "Authorization: Bearer s3cret-token\r\n").parsed();
    EXPECT_EQ(links["links"][0]["down"], false);
}

TEST(ControlApi, UnixSocketIsPrivateAndAStaleOneIsReplaced) {
    testsupport::ScratchDir dir;
    std::string path = dir.file("api.sock");
    {
        // A socket file left by a server that has gone.
        int stale = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un at = {};
        at.sun_family = AF_UNIX;
        snprintf(at.sun_path, sizeof at.sun_path, "%s", path.c_str());
        ASSERT_EQ(bind(stale, reinterpret_cast<struct sockaddr *>(&at), sizeof at), 0);
        // Closing a bound Unix socket leaves its file behind, so the path is taken although nobody
        // listens on it.
        close(stale);
    }
    Relay relay;
    Program p(relay.args({"--control=unix:" + path}));
    // Waited for before the stat(), which might otherwise see the stale file instead of the
    // program's own socket.
    ASSERT_TRUE(p.waitOutput("control API      : unix:" + path + "\n")) << p.errSoFar();
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask leaves the permission bits alone and drops the file type: read and write for the
    // owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    Target t;
    t.path = path;
    EXPECT_EQ(request(p, t, "GET", "/version").status, 200);

    // A second run on the same path, while this one listens, is refused.
    Relay other;
    Program second(other.args({"--control=unix:" + path}));
    // Nothing interrupts this run; it has to end by itself.
    clitest::Outcome refused = second.finish();
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("--control=unix:" + path + ": something already listens"),
              std::string::npos)
        << refused.err;
    // The first run still answers on the path, so the refused one neither removed nor replaced its
    // socket.
    EXPECT_EQ(request(p, t, "GET", "/version").status, 200);

    p.interrupt();
    EXPECT_EQ(p.finish().status, 0);
    EXPECT_NE(stat(path.c_str(), &st), 0) << "the socket file outlived the run";
}

// ---------------------------------------------------------------------------
// Refused addresses

struct BadControl {
    std::vector<std::string> args;
    const char *line;  // the start of the refusal, after the program's name
};

class ControlRefused : public ::testing::TestWithParam<BadControl> {};

TEST_P(ControlRefused, OneLineUsageAndStatusOne) {
    Relay relay;
    Program p(relay.args(GetParam().args), clitest::Input::DevNull, "tarvic");
    clitest::Outcome end = p.finish();
    ASSERT_TRUE(end.exited);
    EXPECT_EQ(end.status, 1);
    // rfind() with position 0 looks only at the start of the text, so nothing may be printed ahead
    // of the refusal.
    EXPECT_EQ(end.err.rfind(std::string("tarvic: ") + GetParam().line, 0), 0u) << end.err;
    // Exactly two line ends on standard error; the usage goes to standard output.
    EXPECT_EQ(std::count(end.err.begin(), end.err.end(), '\n'), 2) << end.err;
    EXPECT_NE(end.out.find("Usage:"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, ControlRefused,
    ::testing::Values(
        BadControl{{"--control=127.0.0.1"}, "Invalid option: --control=127.0.0.1: HOST:PORT"},
        BadControl{{"--control=127.0.0.1:65536"}, "Invalid option: --control=127.0.0.1:65536: "},
        BadControl{{"--control=127.0.0.1:x"}, "Invalid option: --control=127.0.0.1:x: "},
        BadControl{{"--control=::1:80"}, "Invalid option: --control=::1:80: an IPv6 address"},
        BadControl{{"--control=0.0.0.0:0"}, "Invalid option: --control=0.0.0.0:0: not a loopback"},
        BadControl{{"--control=[::]:0"}, "Invalid option: --control=[::]:0: not a loopback"},
        BadControl{{"--control=example.org:80"}, "Invalid option: --control=example.org:80: "},
        BadControl{{"--control=unix:"}, "Invalid option: --control=unix:: a Unix socket"},
        BadControl{{"--control="}, "Invalid option: --control=: "},
        BadControl{{"--control=127.0.0.1:0", "--control-token=/nonexistent/token"},
                   "Invalid option: --control-token=/nonexistent/token: "},
        BadControl{{"--control-token=/etc/hostname"},
                   "Invalid option: --control-token=/etc/hostname: a token is for --control"}));

}  // namespace
