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

static Ring ring;
static Channel channel;
static FILE *plainStream = nullptr;
static FILE *bufferedStream = nullptr;
static const char *programName = "tarvic";
static unsigned long long droppedTotal = 0;
static unsigned long long droppedUnsaid = 0;

// Stdio hands the buffer chunks of its own size; the dropping is by line.
enum { STDIO_BUFFER = 64 << 10 };

static size_t ringUsed() {
    return static_cast<size_t>(ring.filled - ring.written);
}

// One byte stays free so that a line cut by a full buffer after part of it
// was written can still be ended.
static size_t ringRoom() {
    return ring.size - ringUsed() - 1;
}

static void putBytes(const char *p, size_t n) {
    size_t size = ring.size;
    size_t at = static_cast<size_t>(ring.filled % size);
    size_t first = n < size - at ? n : size - at;
    memcpy(ring.data.get() + at, p, first);
    memcpy(ring.data.get(), p + first, n - first);
    ring.filled += n;
}

// The line being gathered does not fit: what of it is still unwritten is
// taken back. Part of it may have been written already (it was gathered
// over two passes); that part is ended by a newline instead.
static void startDropping() {
    if (ring.lineStart >= ring.written) {
        ring.filled = ring.lineStart;
    }
    ring.dropping = true;
}

static void endLine() {
    if (ring.dropping) {
        if (ring.lineStart < ring.written && ring.filled > ring.lineStart) {
            putBytes("\n", 1);
        }
        ring.dropping = false;
        droppedTotal += 1;
        droppedUnsaid += 1;
    }
    ring.lineStart = ring.filled;
}

static void appendOutput(const char *p, size_t n) {
    while (n > 0) {
        const char *newline = static_cast<const char *>(memchr(p, '\n', n));
        size_t len = newline != nullptr ? static_cast<size_t>(newline - p) + 1 : n;
        if (!ring.dropping) {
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
                programName, text, OUTPUT_BUFFER_MIN, OUTPUT_BUFFER_MAX, OUTPUT_BUFFER_DEFAULT);
        size = OUTPUT_BUFFER_DEFAULT;
    }
    return size;
}

static void openChannel() {
    channel = Channel();
    channel.fd = STDOUT_FILENO;
    struct stat st;
    if (fstat(STDOUT_FILENO, &st) != 0 || S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
        return;
    }
    int own = open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own >= 0) {
        channel.fd = own;
        channel.own = true;
        return;
    }
    int flags = fcntl(STDOUT_FILENO, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) == 0 &&
        fcntl(STDOUT_FILENO, F_SETFL, flags | O_NONBLOCK) == 0) {
        channel.oldFlags = flags;
    }
}

static void closeChannel() {
    if (channel.own) {
        close(channel.fd);
    }
    if (channel.oldFlags >= 0) {
        fcntl(STDOUT_FILENO, F_SETFL, channel.oldFlags);
    }
    channel = Channel();
}

void outputStart(const char *name) {
    programName = name;
    size_t size = bufferSize();
    cookie_io_functions_t io = {nullptr, cookieWrite, nullptr, nullptr};
    FILE *stream = fopencookie(nullptr, "w", io);
    if (stream == nullptr) {
        return;
    }
    setvbuf(stream, nullptr, _IOFBF, STDIO_BUFFER);
    ring = Ring();
    ring.data.reset(new char[size]);
    ring.size = size;
    fflush(stdout);
    openChannel();
    plainStream = stdout;
    bufferedStream = stream;
    stdout = stream;
}

static void sayDropped() {
    if (droppedUnsaid != 0) {
        fprintf(stderr, "%s: standard output was not read; %llu lines dropped\n", programName,
                droppedUnsaid);
        droppedUnsaid = 0;
    }
}

// The unwritten bytes as at most two pieces, in order.
static int pendingPieces(struct iovec iov[2]) {
    size_t size = ring.size;
    size_t at = static_cast<size_t>(ring.written % size);
    size_t used = ringUsed();
    size_t first = used < size - at ? used : size - at;
    iov[0].iov_base = ring.data.get() + at;
    iov[0].iov_len = first;
    iov[1].iov_base = ring.data.get();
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
            ring.written += static_cast<uint64_t>(n);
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
        ring.written = ring.filled;
        return err;
    }
    sayDropped();
    return 0;
}

int outputPass() {
    if (bufferedStream == nullptr || ringUsed() == 0) {
        return 0;
    }
    return writeOut(channel.fd, false);
}

bool outputWaiting() {
    return bufferedStream != nullptr && ringUsed() != 0;
}

int outputFinish() {
    if (bufferedStream == nullptr) {
        return 0;
    }
    fflush(bufferedStream);
    closeChannel();
    int err = writeOut(STDOUT_FILENO, true);
    stdout = plainStream;
    fclose(bufferedStream);
    bufferedStream = nullptr;
    plainStream = nullptr;
    ring = Ring();
    return err;
}

unsigned long long outputDroppedLines() {
    return droppedTotal;
}
