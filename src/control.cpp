// The control API's server. The HTTP server runs without a thread of its
// own, in its epoll mode: its one epoll descriptor is watched by the event
// loop like any socket, and a timer of the loop stands for the server's own
// timeouts, so that a connection left open or fed slowly is closed in time
// and never holds the relay. Requests are answered between the relay's
// handlers, on its thread, so they see and change its state directly.
#include "control.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "controlapi.h"
#include "multimer.h"
#include "notify.h"
#include "tarvic_internal.h"

namespace {

// --control's address, once read.
struct ControlAddress {
    // Tells which half of the struct counts: path for a Unix socket; sa, len, loopback and
    // hostText for TCP. loopback stays false for a Unix socket, so isUnix has to be tested first.
    bool isUnix = false;
    std::string path;      // a Unix socket's
    // Room for either IP family; len is the size of the one really filled in, which is what bind
    // needs.
    struct sockaddr_storage sa {};
    socklen_t len = 0;
    bool loopback = false;
    std::string hostText;  // the host as the URL writes it
};

struct Server {
    struct MHD_Daemon *daemon = nullptr;
    // Watched by the loop while it is not -1. The daemon owns the descriptor, so it is never
    // closed here, only taken out of the loop.
    int epollFd = -1;
    bool running = false;  // inside MHD_run: a stop then waits for its end
    // Set by a stopControl called from inside MHD_run, and acted on by serve once MHD_run has
    // returned.
    bool stopWanted = false;
    ControlAddress address;
    // The port really bound, which differs from the one asked for when that was 0.
    int port = 0;
    std::string url;       // empty until it serves
    // True from a successful listenUnix until stopControl. fileDev and fileIno then identify the
    // file that was made, so that another one later put at the same path is told apart from it.
    bool socketFileOurs = false;
    dev_t fileDev = 0;
    ino_t fileIno = 0;
};

// An open connection's request while its body comes in.
struct Pending {
    // Holds at most CONTROL_BODY_LIMIT bytes: the piece that would pass the limit is not added,
    // and what was gathered is dropped.
    std::string body;
    bool tooLarge = false;
};

}  // namespace

static Server server;

// A connection idle or stalled this long is closed.
enum { CONNECTION_TIMEOUT_S = 10, CONNECTION_LIMIT = 256, LISTEN_BACKLOG = 64 };

// ---------------------------------------------------------------------------
// The address

static bool portOf(const std::string &text, int *port) {
    // Five digits at most keep stoi from overflowing, and digits alone shut out a sign or a space.
    // "99999" gets through here and fails the range test below, with *port already written.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    *port = std::stoi(text);
    return *port <= 65535;
}

// Fills *a and returns "", or returns the reason for a refusal, with *a then perhaps half filled.
// It opens nothing and looks no name up, so controlAddressRefusal can use it as a mere check
// before startControl reads the same text again.
static std::string readAddress(const char *text, ControlAddress *a) {
    std::string t = text;
    if (t.compare(0, 5, "unix:") == 0) {
        a->isUnix = true;
        a->path = t.substr(5);
        if (a->path.empty()) {
            return "a Unix socket needs its path: unix:PATH";
        }
        // The path must leave room for its closing NUL, since clearSocketPath and listenUnix copy
        // size + 1 bytes into sun_path without a check of their own.
        if (a->path.size() >= sizeof(((struct sockaddr_un *)nullptr)->sun_path)) {
            return "the socket's path is too long";
        }
        return "";
    }
    std::string host;
    std::string port;
    bool bracketed = !t.empty() && t[0] == '[';
    if (bracketed) {
        // For "[::1]:80" the bracket closes at 4 and the colon must stand at 5; the host is then
        // the 3 characters from 1, "::1", and the port what follows from 6, "80".
        size_t close = t.find(']');
        if (close == std::string::npos || close + 1 >= t.size() || t[close + 1] != ':') {
            return "HOST:PORT, [IPv6]:PORT or unix:PATH expected";
        }
        host = t.substr(1, close - 1);
        port = t.substr(close + 2);
    } else {
        // The last colon parts host and port. "::1:80" would split into "::1" and "80", but such
        // text is ambiguous, so a host that still holds a colon is refused below.
        size_t colon = t.rfind(':');
        if (colon == std::string::npos) {
            return "HOST:PORT, [IPv6]:PORT or unix:PATH expected";
        }
        host = t.substr(0, colon);
        port = t.substr(colon + 1);
        if (host.find(':') != std::string::npos) {
            return "an IPv6 address needs its brackets: [::1]:PORT";
        }
    }
    int p = 0;
    if (!portOf(port, &p)) {
        return "\"" + port + "\" is no port (0 to 65535; 0 takes a free one)";
    }
    // Clears the fields not set below, such as the IPv6 scope, before four and six are laid over
    // the same storage. Only one of the two is ever filled, as brackets decide which.
    memset(&a->sa, 0, sizeof a->sa);
    struct sockaddr_in *four = reinterpret_cast<struct sockaddr_in *>(&a->sa);
    struct sockaddr_in6 *six = reinterpret_cast<struct sockaddr_in6 *>(&a->sa);
    if (!bracketed && host == "localhost") {
        // Only this one name, and without a lookup: what it means is fixed.
        host = "127.0.0.1";
    }
    if (!bracketed && inet_pton(AF_INET, host.c_str(), &four->sin_addr) == 1) {
        four->sin_family = AF_INET;
        four->sin_port = htons(static_cast<uint16_t>(p));
        a->len = sizeof *four;
        a->loopback = (ntohl(four->sin_addr.s_addr) >> 24) == 127;
        a->hostText = host;
    } else if (bracketed && inet_pton(AF_INET6, host.c_str(), &six->sin6_addr) == 1) {
        six->sin6_family = AF_INET6;
        six->sin6_port = htons(static_cast<uint16_t>(p));
        a->len = sizeof *six;
        a->loopback = IN6_IS_ADDR_LOOPBACK(&six->sin6_addr);
        a->hostText = "[" + host + "]";
    } else {
        return "\"" + host + "\" is no numeric address nor localhost";
    }
    return "";
}

// The need for a token off loopback is tested here and not in readAddress, so startControl, which
// calls readAddress itself, does not ask it again. address must not be null.
std::string controlAddressRefusal(const char *address, bool tokenGiven) {
    ControlAddress a;
    std::string why = readAddress(address, &a);
    if (why.empty() && !a.isUnix && !a.loopback && !tokenGiven) {
        why = "not a loopback address; serving it needs --control-token=FILE";
    }
    return why;
}

// *token is written only on success, and *why only on failure. Lines after the first are ignored.
bool readControlToken(const char *path, std::string *token, std::string *why) {
    std::ifstream in(path);
    if (!in) {
        *why = strerror(errno != 0 ? errno : ENOENT);
        return false;
    }
    std::string line;
    std::getline(in, line);
    // getline drops the newline alone; a file with CRLF line ends would otherwise leave a carriage
    // return as part of the token.
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    if (line.empty()) {
        *why = "the file's first line, the token, is empty";
        return false;
    }
    // The token has to arrive inside an HTTP header, which cannot carry control characters. The
    // bytes are read as unsigned, or those from 0x80 up could count as negative and be refused as
    // below 0x20.
    for (unsigned char ch : line) {
        if (ch < 0x20 || ch == 0x7f) {
            *why = "the token holds a control character";
            return false;
        }
    }
    *token = line;
    return true;
}

// ---------------------------------------------------------------------------
// The listening socket

// A socket file that nothing listens on is left from an earlier run and is
// replaced; one that a server answers at is refused.
static std::string clearSocketPath(const std::string &path) {
    struct stat st;
    // lstat does not follow a symbolic link, so a link at the path is refused as no socket,
    // whatever it points to. A path that does not exist is free to use.
    if (lstat(path.c_str(), &st) != 0) {
        return errno == ENOENT ? "" : strerror(errno);
    }
    if (!S_ISSOCK(st.st_mode)) {
        return "the path exists and is no socket";
    }
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        return strerror(errno);
    }
    struct sockaddr_un at = {};
    at.sun_family = AF_UNIX;
    memcpy(at.sun_path, path.c_str(), path.size() + 1);
    int connected = connect(probe, reinterpret_cast<struct sockaddr *>(&at), sizeof at);
    // Kept before close, which may change errno.
    int err = errno;
    close(probe);
    if (connected == 0) {
        return "something already listens on that socket";
    }
    // ECONNREFUSED is how connect reports a socket file with no listener behind it. Any other
    // error leaves that open, so the file stays and the error is returned.
    if (err != ECONNREFUSED) {
        return strerror(err);
    }
    if (unlink(path.c_str()) != 0) {
        return strerror(errno);
    }
    return "";
}

// Returns the listening descriptor, or -1 with *why set. On success it also records the file's
// identity in server, so startControl must have reset server before this call.
static int listenUnix(const std::string &path, std::string *why) {
    *why = clearSocketPath(path);
    if (!why->empty()) {
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *why = strerror(errno);
        return -1;
    }
    struct sockaddr_un at = {};
    at.sun_family = AF_UNIX;
    memcpy(at.sun_path, path.c_str(), path.size() + 1);
    // The file is made with no access for others from the start: a chmod
    // after the bind would leave a moment when anyone could connect.
    mode_t saved = umask(0177);
    // With the mask 0177 the file gets at most mode 0600. The mask belongs to the whole process,
    // so it is put back right after the bind, whether that worked or not.
    int bound = bind(fd, reinterpret_cast<struct sockaddr *>(&at), sizeof at);
    int err = errno;
    umask(saved);
    struct stat st;
    if (bound != 0 || chmod(path.c_str(), 0600) != 0 || listen(fd, LISTEN_BACKLOG) != 0 ||
        stat(path.c_str(), &st) != 0) {
        *why = strerror(bound != 0 ? err : errno);
        // Only after a successful bind is the file known to be this run's; when bind fails,
        // whatever lies at the path is left alone.
        if (bound == 0) {
            unlink(path.c_str());
        }
        close(fd);
        return -1;
    }
    server.socketFileOurs = true;
    server.fileDev = st.st_dev;
    server.fileIno = st.st_ino;
    return fd;
}

// Returns the listening descriptor and the bound port, or -1 with *why set.
static int listenTcp(ControlAddress *a, int *port, std::string *why) {
    int family = a->sa.ss_family;
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *why = strerror(errno);
        return -1;
    }
    int on = 1;
    // Lets a new run bind the port while closed connections of an earlier one are still in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (family == AF_INET6) {
        // Keeps [::] to IPv6, whatever the system's default, so the IPv4 side of the same port is
        // not taken along.
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    // getsockname gives the address really bound: asked for port 0, the kernel picks a free port,
    // and only this tells which.
    struct sockaddr_storage bound;
    socklen_t len = sizeof bound;
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&a->sa), a->len) != 0 ||
        listen(fd, LISTEN_BACKLOG) != 0 ||
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&bound), &len) != 0) {
        *why = strerror(errno);
        close(fd);
        return -1;
    }
    *port = ntohs(family == AF_INET6 ? reinterpret_cast<struct sockaddr_in6 *>(&bound)->sin6_port
                                     : reinterpret_cast<struct sockaddr_in *>(&bound)->sin_port);
    return fd;
}

// ---------------------------------------------------------------------------
// Requests

static enum MHD_Result respond(struct MHD_Connection *connection, const ControlReply &reply) {
    // The buffer is copied because reply is often a temporary, gone before the server has sent the
    // last of the body.
    struct MHD_Response *response = MHD_create_response_from_buffer(
        reply.body.size(), const_cast<char *>(reply.body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) {
        return MHD_NO;
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.contentType.c_str());
    if (!reply.allow.empty()) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, reply.allow.c_str());
    }
    if (!reply.authenticate.empty()) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_WWW_AUTHENTICATE,
                                reply.authenticate.c_str());
    }
    enum MHD_Result queued =
        MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
    // Drops this function's own reference; a queued response is held by the connection until it is
    // sent. A queueing failure is returned as MHD_NO, which makes the server close the connection.
    MHD_destroy_response(response);
    return queued;
}

static ControlReply tooLarge() {
    ControlRequest r;
    r.body.assign(CONTROL_BODY_LIMIT + 1, ' ');
    r.method = "POST";
    r.path = "/";
    return controlHandle(r);
}

// Gives "" for a header that is absent, so callers may build a string from the result without a
// null test.
static const char *header(struct MHD_Connection *connection, const char *name) {
    const char *value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
    return value != nullptr ? value : "";
}

// The server calls this several times for one request: first with the headers alone and *state
// null, then once for each piece of the body, and last with *uploadSize 0, when the answer is
// made. The Pending in *state carries the body from call to call.
static enum MHD_Result onRequest(void *cls, struct MHD_Connection *connection, const char *url,
                                 const char *method, const char *version, const char *upload,
                                 size_t *uploadSize, void **state) {
    (void)cls;
    (void)version;
    Pending *p = static_cast<Pending *>(*state);
    if (p == nullptr) {
        p = new Pending();
        *state = p;
        // A body said to be too long is refused before any of it is read;
        // the server then closes the connection.
        const char *length = header(connection, MHD_HTTP_HEADER_CONTENT_LENGTH);
        // A length too big for the type comes back from strtoull as its maximum, so it is refused
        // as well. A chunked body has no such header and is held to the limit as its pieces
        // arrive.
        if (*length != '\0' && strtoull(length, nullptr, 10) > CONTROL_BODY_LIMIT) {
            p->tooLarge = true;
            return respond(connection, tooLarge());
        }
        return MHD_YES;
    }
    // Setting *uploadSize to 0 tells the server the piece was consumed; it is done for dropped
    // pieces too, so that the rest of the body is read and the request reaches its end. A body of
    // exactly CONTROL_BODY_LIMIT bytes is still taken.
    if (*uploadSize != 0) {
        if (!p->tooLarge && p->body.size() + *uploadSize <= CONTROL_BODY_LIMIT) {
            p->body.append(upload, *uploadSize);
        } else {
            p->tooLarge = true;
            p->body.clear();
        }
        *uploadSize = 0;
        return MHD_YES;
    }
    if (p->tooLarge) {
        return respond(connection, tooLarge());
    }
    ControlRequest r;
    r.method = method;
    r.path = url;
    r.authorization = header(connection, MHD_HTTP_HEADER_AUTHORIZATION);
    r.body = std::move(p->body);
    return respond(connection, controlHandle(r));
}

static void onCompleted(void *cls, struct MHD_Connection *connection, void **state,
                        enum MHD_RequestTerminationCode why) {
    (void)cls;
    (void)connection;
    (void)why;
    // Runs when a request ends in whatever way, a broken connection included, so this is the one
    // place where a Pending is freed.
    delete static_cast<Pending *>(*state);
    *state = nullptr;
}

// ---------------------------------------------------------------------------
// The loop

constexpr Notify_client CONTROL_TIMER_KEY = CONTROL_KEY_TAG;

static Notify_value onTimer(Notify_client client);

// The server's next timeout as the loop's timer: 0 when it has work
// waiting already, none when it waits for nothing but its sockets.
static void rearm() {
    MHD_UNSIGNED_LONG_LONG ms = 0;
    // The timeout changes with each run of the server, so it is asked for anew each time. It comes
    // in milliseconds: 2500 becomes 2 s and 500000 us.
    if (MHD_get_timeout(server.daemon, &ms) == MHD_YES) {
        struct timeval in = {static_cast<time_t>(ms / 1000),
                             static_cast<suseconds_t>(ms % 1000 * 1000)};
        timer_set(&in, onTimer, CONTROL_TIMER_KEY, 1);
    } else {
        timer_set(nullptr, onTimer, CONTROL_TIMER_KEY, 1);
    }
}

// One step of the server, taken when its epoll descriptor is readable or its timer is due.
// Handlers run inside MHD_run, so a request may itself lead to stopControl.
static void serve() {
    if (server.daemon == nullptr) {
        return;
    }
    server.running = true;
    MHD_run(server.daemon);
    server.running = false;
    // Carries out the stop that was put off while MHD_run was at work. No timer is armed after it,
    // since the daemon is gone.
    if (server.stopWanted) {
        stopControl();
        return;
    }
    rearm();
}

static Notify_value onTimer(Notify_client client) {
    (void)client;
    serve();
    return NOTIFY_DONE;
}

static Notify_value onReadable(Notify_client client, int fd) {
    (void)client;
    (void)fd;
    serve();
    return NOTIFY_DONE;
}

int startControl() {
    const char *address = runOptions.controlAddress;
    if (address == nullptr) {
        return 0;
    }
    const char *argv0 = fwdLink.uq.o->argv0;
    std::string token;
    std::string why;
    // The token is read before any socket is opened, so a bad token file leaves nothing to clean
    // up.
    if (runOptions.controlTokenPath != nullptr &&
        !readControlToken(runOptions.controlTokenPath, &token, &why)) {
        fprintf(stderr, "%s: --control-token=%s: %s\n", argv0, runOptions.controlTokenPath,
                why.c_str());
        return 1;
    }
    // Starts from a clean state, without a stopWanted or url of an earlier start. It has to come
    // before the listen functions, which write into server.
    server = Server();
    why = readAddress(address, &server.address);
    int fd = -1;
    if (why.empty()) {
        fd = server.address.isUnix ? listenUnix(server.address.path, &why)
                                   : listenTcp(&server.address, &server.port, &why);
    }
    // Covers both a refused address and a failed listen; why holds the reason in either case.
    if (fd < 0) {
        fprintf(stderr, "%s: --control=%s: %s\n", argv0, address, why.c_str());
        return 1;
    }
    // Without a flag for a thread of its own, the server does its work only inside MHD_run.
    unsigned flags = MHD_USE_EPOLL;
    if (!server.address.isUnix && server.address.sa.ss_family == AF_INET6) {
        flags |= MHD_USE_IPv6;
    }
    // The port argument is 0 because the listening socket is handed over ready made. The casts
    // matter: options go through variable arguments, and the library reads these two as unsigned
    // int.
    server.daemon = MHD_start_daemon(
        flags, 0, nullptr, nullptr, onRequest, nullptr, MHD_OPTION_LISTEN_SOCKET, fd,
        MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(CONNECTION_TIMEOUT_S),
        MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(CONNECTION_LIMIT),
        MHD_OPTION_NOTIFY_COMPLETED, onCompleted, nullptr, MHD_OPTION_END);
    const union MHD_DaemonInfo *info =
        server.daemon != nullptr ? MHD_get_daemon_info(server.daemon, MHD_DAEMON_INFO_EPOLL_FD)
                                 : nullptr;
    // A daemon without a usable epoll descriptor cannot be driven by the loop, so it counts as not
    // started; a descriptor of 1024 or above is refused as well.
    if (info == nullptr || info->epoll_fd < 0 || info->epoll_fd >= 1024) {
        fprintf(stderr, "%s: --control=%s: the HTTP server did not start\n", argv0, address);
        // Without a daemon the listening socket still belongs to this function. With one, the
        // MHD_stop_daemon in stopControl closes it.
        if (server.daemon == nullptr) {
            close(fd);
        }
        stopControl();
        return 1;
    }
    server.epollFd = info->epoll_fd;
    notify_set_input_func(CONTROL_KEY_TAG, onReadable, server.epollFd);
    server.url = server.address.isUnix
                     ? "unix:" + server.address.path
                     : "http://" + server.address.hostText + ":" + std::to_string(server.port) + "/";
    // Takes the links' present settings as those a reset returns to, so startControl must run once
    // the links have their options and before anything changes them.
    controlApiStart(token);
    // Nothing has run the server yet; this first timer gives it its turn if it already has work.
    rearm();
    return 0;
}

void stopControl() {
    if (server.running) {
        server.stopWanted = true;
        return;
    }
    // Restores and ups still waiting are dropped here, not carried out early.
    controlApiStop();
    timer_set(nullptr, onTimer, CONTROL_TIMER_KEY, 1);
    if (server.epollFd >= 0) {
        // The descriptor leaves the loop before the daemon closes it; otherwise the loop would
        // watch a closed number, or one since given to another file.
        notify_set_input_func(0, nullptr, server.epollFd);
        server.epollFd = -1;
    }
    if (server.daemon != nullptr) {
        MHD_stop_daemon(server.daemon);
        server.daemon = nullptr;
    }
    // Only the file this run made goes: another may have taken the path.
    struct stat st;
    if (server.socketFileOurs && stat(server.address.path.c_str(), &st) == 0 &&
        st.st_dev == server.fileDev && st.st_ino == server.fileIno) {
        unlink(server.address.path.c_str());
    }
    // Together with the -1 and the null above, this makes a second call find nothing left to do.
    server.socketFileOurs = false;
}

// The pointer is into server.url and holds until the next startControl. stopControl leaves the url
// in place, so it can still be reported after serving has ended.
const char *controlUrl() {
    return server.url.empty() ? nullptr : server.url.c_str();
}

nlohmann::json controlReportJson() {
    if (server.url.empty()) {
        return nullptr;
    }
    // For TCP, address is the bare host and port, without the url's scheme and slash; for a Unix
    // socket the two are the same.
    nlohmann::json j = {{"url", server.url},
                        {"address", server.address.isUnix ? server.url
                                                          : server.address.hostText + ":" +
                                                                std::to_string(server.port)}};
    if (server.address.isUnix) {
        j["unix"] = server.address.path;
    } else {
        j["port"] = server.port;
    }
    j["token_required"] = runOptions.controlTokenPath != nullptr;
    return j;
}
