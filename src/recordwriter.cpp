#include "recordwriter.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// 64 MiB: half a second of a 1 Gbit/s capture, beyond any pause of the
// disk's seen here, and memory only while the disk is behind.
enum : size_t { BACKLOG_BYTES = size_t(64) << 20 };

struct Chunk {
    Chunk *next;
    size_t length;
    // the bytes follow
};

struct RecordWriter {
    int fd;
    pthread_t thread;
    pthread_mutex_t lock;
    pthread_cond_t changed;  // a chunk came or went, or the end was asked
    Chunk *head;             // the oldest chunk still to write
    Chunk *tail;
    size_t waitingBytes;
    bool writing;  // the thread holds a chunk it is writing
    bool ending;
    int error;  // the first failed write's errno; 0 while none failed
    FILE *stream;         // the stream it writes for, while open
    RecordWriter *older;  // the writer opened before it that is still open
};

// The writers still open. A run that ends by exit() with a stream still
// open has stdio flush it after the exit handlers, when the thread would
// never write it: the handler hands over and waits for what is left first.
static RecordWriter *openWriters = nullptr;
static pthread_mutex_t openLock = PTHREAD_MUTEX_INITIALIZER;

static void drainAtExit() {
    pthread_mutex_lock(&openLock);
    for (RecordWriter *w = openWriters; w != nullptr; w = w->older) {
        fflush(w->stream);
        recordWriterDrain(w);
    }
    pthread_mutex_unlock(&openLock);
}

static void noteOpen(RecordWriter *w) {
    static bool handlerSet = false;
    pthread_mutex_lock(&openLock);
    if (!handlerSet) {
        atexit(drainAtExit);
        handlerSet = true;
    }
    w->older = openWriters;
    openWriters = w;
    pthread_mutex_unlock(&openLock);
}

static void noteClosed(RecordWriter *w) {
    pthread_mutex_lock(&openLock);
    for (RecordWriter **at = &openWriters; *at != nullptr; at = &(*at)->older) {
        if (*at == w) {
            *at = w->older;
            break;
        }
    }
    pthread_mutex_unlock(&openLock);
}

static char *bytesOf(Chunk *c) {
    return reinterpret_cast<char *>(c + 1);
}

// The whole chunk, as far as the disk takes it.
static int writeWhole(int fd, const char *bytes, size_t length) {
    while (length != 0) {
        ssize_t n = write(fd, bytes, length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return n < 0 ? errno : EIO;
        }
        bytes += n;
        length -= size_t(n);
    }
    return 0;
}

static void *writerMain(void *arg) {
    RecordWriter *w = static_cast<RecordWriter *>(arg);
    pthread_mutex_lock(&w->lock);
    for (;;) {
        while (w->head == nullptr && !w->ending) {
            pthread_cond_wait(&w->changed, &w->lock);
        }
        Chunk *c = w->head;
        if (c == nullptr) {
            break;
        }
        w->head = c->next;
        if (w->head == nullptr) {
            w->tail = nullptr;
        }
        w->writing = true;
        bool failed = w->error != 0;
        pthread_mutex_unlock(&w->lock);
        // After a failure the rest is let go: the stream says it is broken.
        int error = failed ? 0 : writeWhole(w->fd, bytesOf(c), c->length);
        pthread_mutex_lock(&w->lock);
        if (error != 0 && w->error == 0) {
            w->error = error;
        }
        w->waitingBytes -= c->length;
        w->writing = false;
        free(c);
        pthread_cond_broadcast(&w->changed);
    }
    pthread_mutex_unlock(&w->lock);
    return nullptr;
}

// stdio's write: the bytes are copied into a chunk for the thread.
static ssize_t handOver(void *cookie, const char *bytes, size_t length) {
    RecordWriter *w = static_cast<RecordWriter *>(cookie);
    if (length == 0) {
        return 0;
    }
    Chunk *c = static_cast<Chunk *>(malloc(sizeof(Chunk) + length));
    if (c != nullptr) {
        c->next = nullptr;
        c->length = length;
        memcpy(bytesOf(c), bytes, length);
    }
    pthread_mutex_lock(&w->lock);
    while (w->error == 0 && w->waitingBytes != 0 && w->waitingBytes + length > BACKLOG_BYTES) {
        pthread_cond_wait(&w->changed, &w->lock);
    }
    int error = w->error != 0 ? w->error : (c == nullptr ? ENOMEM : 0);
    if (error != 0) {
        pthread_mutex_unlock(&w->lock);
        free(c);
        errno = error;
        return -1;
    }
    if (w->tail != nullptr) {
        w->tail->next = c;
    } else {
        w->head = c;
    }
    w->tail = c;
    w->waitingBytes += length;
    pthread_cond_broadcast(&w->changed);
    pthread_mutex_unlock(&w->lock);
    return static_cast<ssize_t>(length);
}

bool recordWriterDrain(RecordWriter *w) {
    pthread_mutex_lock(&w->lock);
    while (w->head != nullptr || w->writing) {
        pthread_cond_wait(&w->changed, &w->lock);
    }
    int error = w->error;
    pthread_mutex_unlock(&w->lock);
    if (error != 0) {
        errno = error;
        return false;
    }
    return true;
}

static void freeWriter(RecordWriter *w) {
    pthread_cond_destroy(&w->changed);
    pthread_mutex_destroy(&w->lock);
    free(w);
}

static int closeWriter(void *cookie) {
    RecordWriter *w = static_cast<RecordWriter *>(cookie);
    noteClosed(w);
    pthread_mutex_lock(&w->lock);
    w->ending = true;
    pthread_cond_broadcast(&w->changed);
    pthread_mutex_unlock(&w->lock);
    pthread_join(w->thread, nullptr);
    int error = w->error;
    if (close(w->fd) != 0 && error == 0) {
        error = errno;
    }
    freeWriter(w);
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

// The thread takes no signal, which the event loop waits for with its own
// mask, and runs at the normal priority whatever the loop's is.
static int startThread(RecordWriter *w) {
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, SCHED_OTHER);
    struct sched_param normal = {};
    pthread_attr_setschedparam(&attr, &normal);
    int error = pthread_create(&w->thread, &attr, writerMain, w);
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return error;
}

FILE *openRecordFile(const char *path, RecordWriter **writer) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        return nullptr;
    }
    RecordWriter *w = static_cast<RecordWriter *>(calloc(1, sizeof(RecordWriter)));
    if (w == nullptr) {
        close(fd);
        errno = ENOMEM;
        return nullptr;
    }
    w->fd = fd;
    pthread_mutex_init(&w->lock, nullptr);
    pthread_cond_init(&w->changed, nullptr);
    int error = startThread(w);
    if (error != 0) {
        close(fd);
        freeWriter(w);
        errno = error;
        return nullptr;
    }
    cookie_io_functions_t io = {};
    io.write = handOver;
    io.close = closeWriter;
    FILE *f = fopencookie(w, "w", io);
    if (f == nullptr) {
        error = errno != 0 ? errno : ENOMEM;
        closeWriter(w);
        errno = error;
        return nullptr;
    }
    w->stream = f;
    noteOpen(w);
    *writer = w;
    return f;
}
