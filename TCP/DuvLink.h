#pragma once
// DuvLink: the frame link a picture-device session talks over, so that one
// protocol code serves both ways in: a TCP connection on the picture-device
// port (DuvSocketLink) and a data call on the answering modem
// (DuvSerialLink). A frame is one payload; the link adds its own framing and,
// once the session key is set, enciphers every payload in both directions.
//
// Failures are exceptions: a lost or silent link raises SocketException
// (TCP), CommException or OrvaException (serial); a send that fails raises
// too, so a session never goes on after a frame that did not leave.
#include <cstdint>
#include <functional>

#include "Util/ByteArray.h"
#include "Util/ZTString.h"

class StreamDataComm;
class StreamDataSocket;

class DuvLink {
public:
    virtual ~DuvLink() = default;
    // The next frame's payload, deciphered.
    virtual ByteArray receive() = 0;
    // Sends one frame.
    virtual void send(const ByteArray& payload) = 0;
    // The key of both directions from the next frame on (empty: plain).
    virtual void setKey(ZTString key) = 0;
    // A moment (orva::Clock::ticksMs) past which a receive gives up even on
    // a peer that trickles a byte now and then; 0: none. Only a TCP link
    // keeps one.
    virtual void setDeadline(int64_t) {}
    // Ends the link from another thread: the pending and every further
    // receive and send fail at once. Only a TCP link can be ended so.
    virtual void shutdown() {}
};

// A TCP connection: CTCP frames (4-byte little-endian length, payload) read
// in slices of [timing] duv_slice (5000 ms); 21 silent slices end the link.
// The link owns the stream and its accepted socket: both go with it.
class DuvSocketLink : public DuvLink {
public:
    explicit DuvSocketLink(StreamDataSocket* stream);
    ~DuvSocketLink() override;
    DuvSocketLink(const DuvSocketLink&) = delete;
    DuvSocketLink& operator=(const DuvSocketLink&) = delete;
    ByteArray receive() override;
    void send(const ByteArray& payload) override;
    void setKey(ZTString key) override;
    void setDeadline(int64_t ticksMs) override;
    void shutdown() override;

private:
    StreamDataSocket* stream;
};

// A modem call, for the modem line that runs a picture-device session on its
// own thread while it holds its port lock:
//
//     DuvSerialLink link(line->getStreamDataComm(), [line] { return line->isStopped(); });
//     (new ThreadDuv(kontener, &link))->runProcess();   // frees itself
//     line->getStreamDataComm()->setEnigma(ZTString(""));
//
// Serial frames (FF FF, length, complemented length, payload). Between
// frames, and while a frame is awaited, the link asks `stopped`: once it
// says so, the next receive raises CommException "line stopped", so a line
// being stopped is never held by a call. A send still goes out, so an
// answer the session owes (the "#OK" for a stored input) is not lost. A call silent for 21 slices of
// [timing] duv_slice ends as a TCP connection does. The stream stays the
// line's: the link neither owns nor closes it, and leaves its key set (the
// line switches it off after the call).
class DuvSerialLink : public DuvLink {
public:
    DuvSerialLink(StreamDataComm* stream, std::function<bool()> stopped);
    ByteArray receive() override;
    void send(const ByteArray& payload) override;
    void setKey(ZTString key) override;

private:
    StreamDataComm* stream;
    std::function<bool()> stopped;
};
