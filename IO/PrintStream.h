#pragma once
// A printer object with output bits, owned by one object each. print and
// println reach the console only, and only while the CONSOLE bit is set.
// The one file it writes in the running server is a serial port's raw
// traffic log, through printArray.
//
// A printer has no lock: its owner must not use it from two threads at
// once (a serial port uses its printer only under the port's lock).
#include "Util/ZTString.h"

class ByteArray;

class PrintStream {
public:
    static constexpr int CONSOLE = 1;
    static constexpr int FILE = 2;

    // Larger traffic logs are emptied before the next append.
    static constexpr long long kMaxTrafficLogBytes = 19999999;

    explicit PrintStream(ZTString name);
    virtual ~PrintStream();

    void setConfig(int bits) { config = bits; }
    int getConfig() const { return config; }
    ZTString getName() const { return name; }

    // printf-style into at most 1023 characters; console only, and only
    // with the CONSOLE bit. The format must be a literal of the caller:
    // outside text goes in through "%s".
    void print(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void println(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // The raw bytes on the console (whatever the bits), then the bytes and
    // one line end appended to the printer's file (every LF stored as
    // CR LF, as the text-mode files of the original platform had them),
    // then a line end on the console while CONSOLE is set.
    void printArray(const ByteArray& bytes);

    // "<file>: <function>()\r\n" on the console and, with one more LF,
    // appended to the printer's file; a file grown past the limit makes the
    // printer move on to a new file named after the current time.
    void trace(const char* file, const char* function);

    // Size of a file in bytes, 0 when its status cannot be read.
    static long long sizeFile(const char* path);

    // The traffic log file of a serial port: "logRS_<port>.txt" in the
    // log directory setting. The port name is reduced to [A-Za-z0-9._-]
    // (anything else becomes '_'), so no port name can lead the file
    // elsewhere.
    static ZTString trafficLogPath(const ZTString& portName);

private:
    ZTString name;
    int config = CONSOLE;
};
