#pragma once
// Watches what the program writes on standard output (the console side of
// the program log) while a test runs, and acts the moment a line has been
// seen a given number of times. It stands in for a person watching the
// console: the program itself is not changed for the test.
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace orva::test {

class StdoutWatch {
public:
    // Runs action once, on the watch's own thread, as soon as needle has
    // appeared count times. An empty action only collects.
    StdoutWatch(std::string needle, int count, std::function<void()> action = {});
    ~StdoutWatch();
    StdoutWatch(const StdoutWatch&) = delete;
    StdoutWatch& operator=(const StdoutWatch&) = delete;

    // Restores standard output, waits for the rest of the text, and returns
    // everything written while watched.
    std::string finish();

    static int occurrences(const std::string& text, const std::string& needle);

private:
    void run();

    std::string needle_;
    int count_;
    std::function<void()> action_;
    int savedStdout_ = -1;
    int readEnd_ = -1;
    int writeEnd_ = -1;
    std::mutex mutex_;
    std::string text_;
    std::thread reader_;
    bool finished_ = false;
};

}  // namespace orva::test
