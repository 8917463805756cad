// A record file whose writes are made by a thread of its own. The event
// loop fills the stdio buffer as before; when it is full the buffer's bytes
// are handed over and the loop goes on, while the writer waits for the
// disk. A write to the page cache costs the kernel page allocations, about
// a millisecond a megabyte on a virtual machine: made by the loop, that was
// a tenth of a core at 1 Gbit/s with --log and --pcap, and a stall at each
// megabyte. Only when the disk has fallen a whole backlog behind does a
// hand-over wait, so that no record is lost.
#ifndef TARVIC_RECORDWRITER_H
#define TARVIC_RECORDWRITER_H

#include <stddef.h>
#include <stdio.h>

struct RecordWriter;

// Opens path for writing (created or truncated) as a stream whose writes go
// through the writer's thread. Null with errno set when the file cannot be
// opened or the thread cannot start. *writer is the writer behind it, for
// recordWriterDrain; fclose() of the stream waits for its last bytes and
// frees it.
FILE *openRecordFile(const char *path, RecordWriter **writer);

// Waits until every byte handed over is on its way to the disk. False with
// errno set when a write of the thread's failed; the first failure stays,
// and every later write of the stream fails with it.
bool recordWriterDrain(RecordWriter *writer);

#endif
