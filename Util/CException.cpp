/*
 * Builds the exception classes and the error notice. Every subclass constructor first
 * default-builds CException, writes its log line through ZTPrintStream and then fills file, line
 * and message with the setters. The base constructors log nothing. A null file or message becomes
 * an empty text. ErrorMessage::show only formats a text and hands it to orva::notice.
 */
#include "Util/CException.h"

#include "IO/ZTPrintStream.h"
#include "platform/Notice.h"

namespace {

// "<Class>()\t<file>:<line> \t" - the message itself stays with the handler.
void logPlace(const char* cls, const char* file, int line) {
    // For example, logPlace("CommException", "x.cpp", 42) writes "CommException()\tx.cpp:42 \t".
    ZTPrintStream::println("%s()\t%s:%d \t", cls, file ? file : "", line);
}

}  // namespace

CException::CException(const char* file, int line, ZTString message)
    : message(std::move(message)), file(file ? file : ""), line(line) {}

CException::CException(const char* file, int line) : message(""), file(file ? file : ""), line(line) {}

CException::CException() : message(""), file(""), line(0) {}

CException::~CException() = default;

// This is the only place log that also shows the message: "ArrayListException()\tx.cpp:7 -
// <message>".
ArrayListException::ArrayListException(const char* file, int line, const char* message) : CException() {
    ZTPrintStream::println("%s()\t%s:%d - %s", "ArrayListException", file ? file : "", line,
                           message ? message : "");
    setFile(file ? file : "");
    setLine(line);
    setMessage(message ? message : "");
}
ArrayListException::~ArrayListException() = default;

// Generates a place-logging constructor and a destructor for each class named below. The message
// is moved into the base, never copied twice.
#define ORVA_PLACE_EXCEPTION(Cls)                                              \
    Cls::Cls(const char* file, int line, ZTString message) : CException() {   \
        logPlace(#Cls, file, line);                                            \
        setFile(file ? file : "");                                             \
        setLine(line);                                                         \
        setMessage(std::move(message));                                       \
    }                                                                          \
    Cls::~Cls() = default;

// SocketTimeoutException and ClientIdleException inherit these constructors, so their log lines
// carry the parent's name, "SocketException" or "ClientException".
ORVA_PLACE_EXCEPTION(ClientException)
ORVA_PLACE_EXCEPTION(CommException)
ORVA_PLACE_EXCEPTION(SocketException)
ORVA_PLACE_EXCEPTION(OrvaException)
ORVA_PLACE_EXCEPTION(NumberFormatException)

#undef ORVA_PLACE_EXCEPTION

StringIndexOutOfBoundsException::StringIndexOutOfBoundsException(const char* file, int line, int index)
    : CException() {
    // The log line shows only the place; the bad index goes into the message, e.g. "String index
    // out of range: -1".
    logPlace("StringIndexOutOfBoundsException", file, line);
    setFile(file ? file : "");
    setLine(line);
    setMessage(ZTString::format("String index out of range: %d", index));
}
StringIndexOutOfBoundsException::~StringIndexOutOfBoundsException() = default;

NullPointerException::NullPointerException(ZTString message) : CException() {
    ZTPrintStream::println("NullPointerException(ZTString message)");
    setMessage(std::move(message));
}
NullPointerException::~NullPointerException() = default;

FileNotFoundException::FileNotFoundException(ZTString path) : CException() {
    ZTPrintStream::println("FileNotFoundException(ZTString message)");
    // The path goes on its own line after the fixed text.
    setMessage(ZTString::format("File not found: \n%s", path.cstr()));
}
FileNotFoundException::~FileNotFoundException() = default;

ErrorMessage::~ErrorMessage() = default;

void ErrorMessage::show(void* /*owner*/, CException& e) {
    ZTString text = ZTString::format("%s\n%s:%d", e.getMessage().cstr(), e.getFile().cstr(), e.getLine());
    orva::notice("Error Message", text.str());
}

void ErrorMessage::show(void* /*owner*/, ZTString message, ZTString file, int line) {
    ZTString text = ZTString::format("%s\n%s(%d)", message.cstr(), file.cstr(), line);
    orva::notice("Error Message", text.str());
}
