// The console's queue and writer over real pipes: a reader that stops
// reading never holds up a writer, what did not fit is said in one line once
// the output moves again, and the writer ends on stop however stuck its
// stream is.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/Console.h"

namespace {

using orva::ConsoleStream;
using orva::ConsoleWriter;

// A pipe of one page that nobody reads until the test does.
struct StuckPipe {
    StuckPipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        readEnd = fds[0];
        writeEnd = fds[1];
        fcntl(readEnd, F_SETPIPE_SZ, 4096);
    }
    ~StuckPipe() {
        closeRead();
        if (writeEnd >= 0) close(writeEnd);
    }
    // Fills the pipe to the brim from here: until it is read, no writer can
    // put a byte into it. What was written.
    std::string fill() {
        const int flags = fcntl(writeEnd, F_GETFL);
        fcntl(writeEnd, F_SETFL, flags | O_NONBLOCK);
        std::string filler;
        for (;;) {
            const std::string piece(64, 'F');
            const ssize_t n = write(writeEnd, piece.data(), piece.size());
            if (n <= 0) break;
            filler.append(piece, 0, static_cast<size_t>(n));
        }
        fcntl(writeEnd, F_SETFL, flags);
        return filler;
    }
    void closeRead() {
        if (readEnd >= 0) close(readEnd);
        readEnd = -1;
    }
    // Reads until `needle` has come, or 10 s have passed; everything read.
    std::string readUntil(const std::string& needle) {
        std::string got;
        const int flags = fcntl(readEnd, F_GETFL);
        fcntl(readEnd, F_SETFL, flags | O_NONBLOCK);
        for (int i = 0; i < 10000 && got.find(needle) == std::string::npos; ++i) {
            char buf[4096];
            const ssize_t n = read(readEnd, buf, sizeof buf);
            if (n > 0) got.append(buf, static_cast<size_t>(n));
            else usleep(1000);
        }
        return got;
    }
    int readEnd = -1;
    int writeEnd = -1;
};

std::string line(int i) { return "line " + std::to_string(1000 + i) + "\n"; }

TEST(ConsoleThreaded, AStuckReaderHoldsUpNoWriterAndTheDropIsSaidOnceOutputMoves) {
    StuckPipe out;
    const std::string filler = out.fill();
    ConsoleWriter console(out.writeEnd, out.writeEnd);
    ASSERT_TRUE(console.start(2000));
    // Far more than the queue holds: every call returns.
    const int lines = 2000;
    std::string all;
    for (int i = 0; i < lines; ++i) {
        ASSERT_TRUE(console.write(ConsoleStream::Out, line(i)));
        all += line(i);
    }
    EXPECT_FALSE(console.drain(50));
    const uint64_t dropped = console.dropped();
    ASSERT_GT(dropped, 0u);

    // Read again: what was queued comes whole and in order, then the line
    // that says what went missing, then what comes next.
    const std::string said = orva::consoleDroppedLine(dropped);
    std::string got = out.readUntil(said);
    ASSERT_TRUE(console.write(ConsoleStream::Out, "after\n"));
    got += out.readUntil("after\n");
    const size_t kept = all.size() - dropped;
    EXPECT_EQ(got, filler + all.substr(0, kept) + said + "after\n");
    EXPECT_LE(kept, 2000u);
    EXPECT_TRUE(console.drain(1000));
    EXPECT_EQ(console.dropped(), dropped);
    console.stop(0);
}

TEST(ConsoleThreaded, StopEndsTheWriterOnAStreamThatStaysStuck) {
    StuckPipe out;
    out.fill();
    ConsoleWriter console(out.writeEnd, out.writeEnd);
    ASSERT_TRUE(console.start(1 << 16));
    for (int i = 0; i < 1000; ++i) console.write(ConsoleStream::Err, line(i));
    EXPECT_FALSE(console.drain(20));
    console.stop(20);  // joins: returns although nobody ever reads
    // The writer is gone: the text is the caller's to write again.
    EXPECT_FALSE(console.write(ConsoleStream::Err, "x\n"));
    EXPECT_TRUE(console.drain(0));
}

TEST(ConsoleThreaded, AReaderThatWentAwayEndsNeitherTheProcessNorTheOtherStream) {
    StuckPipe out, err;
    ConsoleWriter console(out.writeEnd, err.writeEnd);
    ASSERT_TRUE(console.start(1 << 16));
    out.closeRead();
    // Without the writer's own SIGPIPE block this would end the test program.
    console.write(ConsoleStream::Out, "to nobody\n");
    console.write(ConsoleStream::Err, "to stderr\n");
    EXPECT_TRUE(console.drain(5000));
    EXPECT_EQ(err.readUntil("to stderr\n"), "to stderr\n");
    console.write(ConsoleStream::Out, "dropped as well\n");
    EXPECT_TRUE(console.drain(5000));
    console.stop(0);
}

}  // namespace
