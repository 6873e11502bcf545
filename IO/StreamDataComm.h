#pragma once
// The serial port as a receiver line holds it: a CRS with plain and confirmed
// sends, fixed-length and terminated reads, and a frame of its own for the
// picture devices that call the modem:
//
//   FF FF | L (int32 LE) | ~L (int32 LE) | L payload bytes
//
// The payload is enciphered with the stream's key when one is set; L is always
// the plain length. No lock of its own: callers hold the port lock.
#include <memory>
#include <string>

#include "IO/CRS.h"
#include "Util/ByteArray.h"
#include "Util/ZTString.h"

class MyRijndael;

class StreamDataComm : public CRS {
public:
    // The largest payload a frame may announce, the same limit as a TCP frame:
    // a larger length is line noise or a hostile peer, refused as a bad header.
    static constexpr int kMaxFrame = 8192;

    StreamDataComm();
    virtual ~StreamDataComm();

    // An empty key switches the cipher off; any other key enciphers the
    // payloads of both directions from the next frame on.
    void setEnigma(ZTString key);
    bool hasEnigma() const { return encipher; }

    // Unframed write: true when written.
    bool sendData(const ByteArray& data);
    // Confirmed write: true when the device confirmed, false on any OrvaException.
    bool sendData(const ByteArray& data, const ByteArray& ack);
    // Sends data as one frame, enciphered when a key is set; the caller's bytes stay as they are.
    void sendHeaderData(const ByteArray& data);
    // Sends data as one plain frame with the confirmed write.
    bool sendHeaderData(const ByteArray& data, const ByteArray& ack);

    // Exactly n bytes, or CommException "Comm timeout".
    ByteArray readData(int n);
    // Waits for the next frame and returns its payload, deciphered. Noise before
    // the marker is skipped; "RING", "ERROR" and "NO CARRIER" in its place raise
    // OrvaException "Niepoprawny naglowek danych: <word>". Bytes read to tell a
    // word from noise are looked at again, so a noise 'N', 'E', 'R' or FF just
    // before a frame costs nothing of the frame. A header whose length and
    // complement do not agree, or whose length lies outside 0..kMaxFrame, is
    // no header: the hunt looks again from the byte after its first FF (a
    // stray FF or a run of them before a frame costs nothing either), as
    // long as bytes keep coming; when they end with no frame found, it raises
    // OrvaException "Niepoprawny naglowek danych". Where a second reading
    // inside a header agrees too (the header of a frame behind a stray FF,
    // read one byte early, does), the frame is the reading that ends where
    // the bytes end. A frame whose payload has to wait for its next byte
    // after a "NO CARRIER" raises OrvaException "Niepoprawny naglowek
    // danych: NO CARRIER": the carrier was lost inside it, and what came
    // after the word (the rings of the next call) must not fill the frame.
    ByteArray readHeaderData();
    // The bytes before the terminator; CommException "Read terminated max len"
    // when max bytes arrive first (at most max - 1 bytes, terminator included).
    ByteArray readDataTerminated(const ByteArray& terminator, int max);

private:
    ByteArray buildFrame(const ByteArray& data, bool encipherPayload) const;
    // Whether the bytes that come next are `rest` (the word after its first
    // letter); when they are not, every byte read for it is given back. With
    // `whileComing` bytes that end before the word is whole are no word.
    bool wordFollows(const char* rest, bool whileComing);
    // The payload of the frame whose agreeing header `header` is, read as it
    // comes (see readHeaderData), still enciphered.
    ByteArray readFrame(const std::string& header);

    bool encipher = false;
    std::unique_ptr<MyRijndael> cipher;
};
