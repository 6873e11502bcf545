#pragma once
// The exception tree of the system. Exceptions are thrown by value and caught
// by reference. Every subclass writes one line to the program log the moment
// it is built, so the log shows each error where it arises, caught or not.
//
// Throw with the place of the throw, e.g.
//   throw CommException(__FILE__, __LINE__, "Comm timeout");
// or the short form ORVA_THROW(CommException, "Comm timeout").
#include "Util/ZTString.h"

#define ORVA_THROW(ExceptionClass, arg) throw ExceptionClass(__FILE__, __LINE__, arg)

class CException {
public:
    CException(const char* file, int line, ZTString message);
    CException(const char* file, int line);
    CException();
    CException(const CException&) = default;
    CException& operator=(const CException&) = default;
    virtual ~CException();

    ZTString getMessage() const { return message; }
    ZTString getFile() const { return file; }
    int getLine() const { return line; }
    void setMessage(ZTString m) { message = std::move(m); }
    void setFile(ZTString f) { file = std::move(f); }
    void setLine(int l) { line = l; }

private:
    ZTString message;
    ZTString file;
    int line;
};

// An element missing from a list; reading past the end of an input stream.
class ArrayListException : public CException {
public:
    ArrayListException(const char* file, int line, const char* message);
    ArrayListException(const char* file, int line, const ZTString& message)
        : ArrayListException(file, line, message.cstr()) {}
    ~ArrayListException() override;
};

// A peer sending what the protocol does not allow.
class ClientException : public CException {
public:
    ClientException(const char* file, int line, ZTString message);
    ~ClientException() override;
};

// A serial port that stays silent too long.
class CommException : public CException {
public:
    CommException(const char* file, int line, ZTString message);
    ~CommException() override;
};

// A socket that times out or is closed by the peer.
class SocketException : public CException {
public:
    SocketException(const char* file, int line, ZTString message);
    ~SocketException() override;
};

// A receive that found nothing: a quiet slice or a deadline passed. The
// frame codec counts these; every other SocketException (a peer that closed
// its side among them) ends the link at once.
class SocketTimeoutException : public SocketException {
public:
    using SocketException::SocketException;
};

// A workstation that answered "IDLE" where an acknowledgement was due: the
// command is given up, the connection goes on.
class ClientIdleException : public ClientException {
public:
    using ClientException::ClientException;
};

// A receiver device, port or link failing.
class OrvaException : public CException {
public:
    OrvaException(const char* file, int line, ZTString message);
    ~OrvaException() override;
};

// A text that is not a number.
class NumberFormatException : public CException {
public:
    NumberFormatException(const char* file, int line, ZTString message);
    ~NumberFormatException() override;
};

// An object or result that is missing (no place of the throw).
class NullPointerException : public CException {
public:
    explicit NullPointerException(ZTString message);
    ~NullPointerException() override;
};

// An input file that cannot be opened (no place of the throw).
class FileNotFoundException : public CException {
public:
    explicit FileNotFoundException(ZTString path);
    ~FileNotFoundException() override;
};

// An index outside a text or a byte array; the message names the index.
class StringIndexOutOfBoundsException : public CException {
public:
    StringIndexOutOfBoundsException(const char* file, int line, int index);
    ~StringIndexOutOfBoundsException() override;
};

// The error box. Here a box is a notice: it goes to the program log and
// standard error and never waits for anybody. owner is ignored (may be null).
class ErrorMessage {
public:
    virtual ~ErrorMessage();
    // Title "Error Message", text "<message>\n<file>:<line>".
    static void show(void* owner, CException& e);
    // Title "Error Message", text "<message>\n<file>(<line>)".
    static void show(void* owner, ZTString message, ZTString file, int line);
};
