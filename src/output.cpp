// Standard output through a bounded buffer, written out without blocking.
#include "output.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <memory>

namespace {

// The buffer is a ring; the counters only grow, so a position is a counter
// modulo the size, and a line being gathered can be taken back whole.
struct Ring {
    // Not cleared: its pages are touched only as text reaches them, so a
    // quiet run costs no memory for it and the start no time.
    std::unique_ptr<char[]> data;
    size_t size = 0;
    uint64_t filled = 0;     // bytes ever put in
    uint64_t written = 0;    // bytes ever written out (or dropped by a failure)
    uint64_t lineStart = 0;  // where the line being gathered began
    bool dropping = false;   // the line being gathered does not fit: its rest goes too
};

// Where a pass writes. A pipe, a terminal or a socket waits for its reader;
// it gets a description of its own opened without blocking, so that the
// flag reaches no other process sharing fd 1. Where that cannot be had, fd 1
// itself is made non-blocking and its flags put back at the end. A file
// never waits for a reader and is written as it is.
struct Channel {
    int fd = -1;
    bool own = false;     // fd is ours, closed at the end
    int oldFlags = -1;    // fd 1's flags before they were changed; -1 when unchanged
};

}  // namespace

// Standard output while the relay runs: one of it, so one record.
struct Output {
    Ring ring;
    Channel channel;
    FILE *plainStream = nullptr;     // stdout as it was, back at the end
    FILE *bufferedStream = nullptr;  // the stream that fills the ring
    const char *programName = "tarvic";
    unsigned long long droppedTotal = 0;  // lines dropped over the run
    unsigned long long droppedUnsaid = 0;  // dropped since the last line about it
};

static Output out;

// Stdio hands the buffer chunks of its own size; the dropping is by line.
enum { STDIO_BUFFER = 64 << 10 };

static size_t ringUsed() {
    return static_cast<size_t>(out.ring.filled - out.ring.written);
}

// One byte stays free so that a line cut by a full buffer after part of it
// was written can still be ended.
static size_t ringRoom() {
    return out.ring.size - ringUsed() - 1;
}

static void putBytes(const char *p, size_t n) {
    size_t size = out.ring.size;
    size_t at = static_cast<size_t>(out.ring.filled % size);
    size_t first = n < size - at ? n : size - at;
    memcpy(out.ring.data.get() + at, p, first);
    memcpy(out.ring.data.get(), p + first, n - first);
    out.ring.filled += n;
}

// The line being gathered does not fit: what of it is still unwritten is
// taken back. Part of it may have been written already (it was gathered
// over two passes); that part is ended by a newline instead.
static void startDropping() {
    if (out.ring.lineStart >= out.ring.written) {
        out.ring.filled = out.ring.lineStart;
    }
    out.ring.dropping = true;
}

static void endLine() {
    if (out.ring.dropping) {
        if (out.ring.lineStart < out.ring.written && out.ring.filled > out.ring.lineStart) {
            putBytes("\n", 1);
        }
        out.ring.dropping = false;
        out.droppedTotal += 1;
        out.droppedUnsaid += 1;
    }
    out.ring.lineStart = out.ring.filled;
}

static void appendOutput(const char *p, size_t n) {
    while (n > 0) {
        const char *newline = static_cast<const char *>(memchr(p, '\n', n));
        size_t len = newline != nullptr ? static_cast<size_t>(newline - p) + 1 : n;
        if (!out.ring.dropping) {
            if (len <= ringRoom()) {
                putBytes(p, len);
            } else {
                startDropping();
            }
        }
        if (newline != nullptr) {
            endLine();
        }
        p += len;
        n -= len;
    }
}

static ssize_t cookieWrite(void *cookie, const char *buf, size_t size) {
    (void)cookie;
    appendOutput(buf, size);
    return static_cast<ssize_t>(size);
}

bool parseOutputBufferSize(const char *text, size_t *size) {
    if (text == nullptr || *text < '0' || *text > '9') {
        return false;
    }
    errno = 0;
    char *end = nullptr;
    unsigned long long v = strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < OUTPUT_BUFFER_MIN || v > OUTPUT_BUFFER_MAX) {
        return false;
    }
    *size = static_cast<size_t>(v);
    return true;
}

static size_t bufferSize() {
    const char *text = getenv("TARVIC_OUTPUT_BUFFER");
    size_t size = OUTPUT_BUFFER_DEFAULT;
    if (text != nullptr && !parseOutputBufferSize(text, &size)) {
        fprintf(stderr, "%s: TARVIC_OUTPUT_BUFFER=%s: not a size of %d to %d bytes; using %d\n",
                out.programName, text, OUTPUT_BUFFER_MIN, OUTPUT_BUFFER_MAX, OUTPUT_BUFFER_DEFAULT);
        size = OUTPUT_BUFFER_DEFAULT;
    }
    return size;
}

static void openChannel() {
    out.channel = Channel();
    out.channel.fd = STDOUT_FILENO;
    struct stat st;
    if (fstat(STDOUT_FILENO, &st) != 0 || S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
        return;
    }
    int own = open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own >= 0) {
        out.channel.fd = own;
        out.channel.own = true;
        return;
    }
    int flags = fcntl(STDOUT_FILENO, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) == 0 &&
        fcntl(STDOUT_FILENO, F_SETFL, flags | O_NONBLOCK) == 0) {
        out.channel.oldFlags = flags;
    }
}

static void closeChannel() {
    if (out.channel.own) {
        close(out.channel.fd);
    }
    if (out.channel.oldFlags >= 0) {
        fcntl(STDOUT_FILENO, F_SETFL, out.channel.oldFlags);
    }
    out.channel = Channel();
}

void outputStart(const char *name) {
    out.programName = name;
    size_t size = bufferSize();
    cookie_io_functions_t io = {nullptr, cookieWrite, nullptr, nullptr};
    FILE *stream = fopencookie(nullptr, "w", io);
    if (stream == nullptr) {
        return;
    }
    setvbuf(stream, nullptr, _IOFBF, STDIO_BUFFER);
    out.ring = Ring();
    out.ring.data.reset(new char[size]);
    out.ring.size = size;
    fflush(stdout);
    openChannel();
    out.plainStream = stdout;
    out.bufferedStream = stream;
    stdout = stream;
}

static void sayDropped() {
    if (out.droppedUnsaid != 0) {
        fprintf(stderr, "%s: standard output was not read; %llu lines dropped\n", out.programName,
                out.droppedUnsaid);
        out.droppedUnsaid = 0;
    }
}

// The unwritten bytes as at most two pieces, in order.
static int pendingPieces(struct iovec iov[2]) {
    size_t size = out.ring.size;
    size_t at = static_cast<size_t>(out.ring.written % size);
    size_t used = ringUsed();
    size_t first = used < size - at ? used : size - at;
    iov[0].iov_base = out.ring.data.get() + at;
    iov[0].iov_len = first;
    iov[1].iov_base = out.ring.data.get();
    iov[1].iov_len = used - first;
    return used - first != 0 ? 2 : 1;
}

// Writes as much as fd takes; EAGAIN is no failure, only a reader behind.
// With wait, everything is written, however long the reader takes.
static int writeOut(int fd, bool wait) {
    while (ringUsed() != 0) {
        struct iovec iov[2];
        int pieces = pendingPieces(iov);
        ssize_t n = writev(fd, iov, pieces);
        if (n > 0) {
            out.ring.written += static_cast<uint64_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            if (!wait) {
                return 0;
            }
            struct pollfd p = {fd, POLLOUT, 0};
            poll(&p, 1, -1);
            continue;
        }
        int err = n < 0 ? errno : EIO;
        // The output is broken: what waits for it is given up, not held.
        out.ring.written = out.ring.filled;
        return err;
    }
    sayDropped();
    return 0;
}

int outputPass() {
    if (out.bufferedStream == nullptr || ringUsed() == 0) {
        return 0;
    }
    return writeOut(out.channel.fd, false);
}

bool outputWaiting() {
    return out.bufferedStream != nullptr && ringUsed() != 0;
}

int outputFinish() {
    if (out.bufferedStream == nullptr) {
        return 0;
    }
    fflush(out.bufferedStream);
    closeChannel();
    int err = writeOut(STDOUT_FILENO, true);
    stdout = out.plainStream;
    fclose(out.bufferedStream);
    out.bufferedStream = nullptr;
    out.plainStream = nullptr;
    out.ring = Ring();
    return err;
}

unsigned long long outputDroppedLines() {
    return out.droppedTotal;
}
