// Record files written by a thread of their own: every byte arrives, in
// order, whatever the sizes handed over; a failing disk is said by the
// stream; and a run that ends by exit() with the stream open loses nothing.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "recordwriter.h"
#include "testsupport.h"

namespace {

using testsupport::ScratchDir;

// Bytes that show their own place, so a chunk written twice, lost or out
// of order shows.
std::string numbered(size_t from, size_t length) {
    std::string s(length, '\0');
    for (size_t i = 0; i < length; ++i) {
        size_t at = from + i;
        s[i] = static_cast<char>((at * 131 + at / 251) & 0xff);
    }
    return s;
}

TEST(RecordWriter, EveryByteArrivesInOrderThroughSmallAndLargeWrites) {
    ScratchDir dir;
    ASSERT_TRUE(dir.made());
    RecordWriter *w = nullptr;
    FILE *f = openRecordFile(dir.file("out").c_str(), &w);
    ASSERT_NE(f, nullptr) << strerror(errno);
    ASSERT_NE(w, nullptr);
    // Through a small stdio buffer and past it: lines, single bytes, and
    // writes larger than the buffer, which stdio hands over directly.
    static char buffer[4096];
    setvbuf(f, buffer, _IOFBF, sizeof buffer);
    const size_t sizes[] = {1, 17, 4095, 4096, 4097, 100000, 3, 1 << 20, 5000, 1};
    std::string expected;
    for (int round = 0; round < 3; ++round) {
        for (size_t size : sizes) {
            std::string part = numbered(expected.size(), size);
            ASSERT_EQ(fwrite(part.data(), 1, part.size(), f), part.size());
            expected += part;
        }
        ASSERT_EQ(fflush(f), 0);
        EXPECT_TRUE(recordWriterDrain(w));
        // Drained means written: the file holds it all before the close.
        EXPECT_EQ(testsupport::readFile(dir.file("out")), expected);
    }
    std::string tail = numbered(expected.size(), 777);
    ASSERT_EQ(fwrite(tail.data(), 1, tail.size(), f), tail.size());
    expected += tail;
    ASSERT_EQ(fclose(f), 0);
    EXPECT_EQ(testsupport::readFile(dir.file("out")), expected);
}

TEST(RecordWriter, AFullDiskIsSaidByTheStreamAndItsDrain) {
    RecordWriter *w = nullptr;
    FILE *f = openRecordFile("/dev/full", &w);
    ASSERT_NE(f, nullptr) << strerror(errno);
    std::string part(1 << 16, 'x');
    fwrite(part.data(), 1, part.size(), f);
    fflush(f);
    errno = 0;
    EXPECT_FALSE(recordWriterDrain(w));
    EXPECT_EQ(errno, ENOSPC);
    // Every later write fails with it, so the stream is in error.
    size_t taken = fwrite(part.data(), 1, part.size(), f);
    int flushed = fflush(f);
    EXPECT_TRUE(taken < part.size() || flushed != 0);
    EXPECT_TRUE(ferror(f));
    EXPECT_EQ(fclose(f), EOF);
}

TEST(RecordWriter, AFileThatCannotBeOpenedIsRefusedWithItsReason) {
    RecordWriter *w = nullptr;
    errno = 0;
    EXPECT_EQ(openRecordFile("/nonexistent-dir/run.csv", &w), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

// exit() flushes stdio after the exit handlers: what it hands over then
// must still be written before the process is gone.
TEST(RecordWriter, ExitWithTheStreamOpenLosesNothing) {
    ScratchDir dir;
    ASSERT_TRUE(dir.made());
    const std::string path = dir.file("out");
    const std::string expected = numbered(0, 300000);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        RecordWriter *w = nullptr;
        FILE *f = openRecordFile(path.c_str(), &w);
        if (f == nullptr) {
            _exit(3);
        }
        static char buffer[1 << 20];
        setvbuf(f, buffer, _IOFBF, sizeof buffer);
        // Half handed over already, half still in the stream's buffer.
        fwrite(expected.data(), 1, expected.size() / 2, f);
        fflush(f);
        fwrite(expected.data() + expected.size() / 2, 1, expected.size() - expected.size() / 2, f);
        exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(testsupport::readFile(path), expected);
}

}  // namespace
