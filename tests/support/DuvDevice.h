#pragma once
// DuvDevice: a picture device as the server meets it, for tests that drive
// the picture-device protocol over a raw loopback socket or, for a modem
// call, over a pseudo-terminal (support/FakeSerialDevice.h).
//
// Frames and cipher are written from the protocol, on the independent cipher
// of the test workstation (WorkstationClient::encipher), sharing nothing with
// the server's frame and stream classes:
// - TCP: a 4-byte little-endian length L, then L payload bytes.
// - Serial: FF FF, L (4 bytes little-endian), ~L, then the payload.
// - Once the device has sent its key text, every payload in both directions
//   is enciphered with it.
//
// A session:
//     DuvDevice dev(port);
//     dev.login("CAM00001", "cam", "pw");       // every reply, last "#OK"
//     dev.input("CAM00001", 1, 3);              // "#OK"
//     dev.picture(DuvDevice::obr(...), jpeg);   // "#OK"
//     dev.logout();                              // "OFF" -> "#OK"
//
// Failures are exceptions: Timeout (no whole frame within the wait), Closed
// (the server ended the connection).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace orva::test {

class FakeSerialDevice;

class DuvDevice {
public:
    class Timeout : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };
    class Closed : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // Connects to 127.0.0.1:port, from `sourceAddress` when one is given.
    explicit DuvDevice(int port, const std::string& sourceAddress = "");
    // Talks serial frames on the device side of the pseudo-terminal; with
    // `baud`, as a line of that speed (8N1) carries them: what the device
    // sends leaves at that pace, and what the server sends is seen once its
    // bytes would have crossed (a pseudo-terminal itself has no speed).
    explicit DuvDevice(FakeSerialDevice* line, int baud = 0);
    ~DuvDevice();
    DuvDevice(const DuvDevice&) = delete;
    DuvDevice& operator=(const DuvDevice&) = delete;

    // --- frames ---
    void send(const std::string& payload);
    std::string receive(int timeoutMs = 5000);
    std::string request(const std::string& payload) {
        send(payload);
        return receive();
    }
    // The bytes of a frame as it goes on the wire under the current key.
    std::string wire(const std::string& payload) const;
    void sendRaw(const std::string& bytes);
    void setKey(const std::string& key) { key_ = key; }
    // Waits for the end of the connection: true when the server closed it
    // (anything arriving meanwhile is kept in received()).
    bool waitClosed(int timeoutMs = 5000);
    // Raw bytes that arrived while waiting for the close.
    const std::string& received() const { return drained_; }
    void close();
    // Serial: the bytes sent and received so far, both ways together.
    size_t lineBytes() const;

    // --- dialogue ---
    // The opening frame, then (after "LOGDUV") the key exchange, the id,
    // the login, the password and (after "#OK") the mode. The frames the
    // server sent, up to the first that differs from the protocol's next one.
    std::vector<std::string> login(const std::string& id, const std::string& user, const std::string& password,
                                   const std::string& mode = "NEW", const std::string& hello = "LOGDUV1.00");
    // The modulus the key exchange received, and the length frame it announced.
    const std::string& modulus() const { return modulus_; }
    int announcedLength() const { return announced_; }
    const std::vector<std::string>& modulusPieces() const { return pieces_; }
    // The key text the device sends (a fresh one per device).
    std::string keyText = "0123456789abcdefDUVKEY0123456789";

    // "DUV", the id, the reaction byte, the input byte: the last reply.
    std::string input(const std::string& id, int reaction, int input);
    // The OBR frame of a picture.
    static std::string obr(int year, int month, int day, int hour, int minute, int second, int camera, int type,
                           uint32_t index);
    // The 4-byte size frame.
    static std::string size(uint32_t bytes);
    // A JPEG-shaped picture of n bytes whose content depends on `seed`.
    static std::string jpeg(size_t n, int seed = 1);
    // OBR, the size, the data in frames of `piece` bytes, the closing frame:
    // the answer to the picture ("#OK" or "#ERR").
    std::string picture(const std::string& header, const std::string& data, int piece = 4000);
    // "LV?": the reply ("LV" and the camera byte).
    std::string liveMode() { return request("LV?"); }
    // "OFF": the reply.
    std::string logout() { return request("OFF"); }

private:
    class Transport;
    class SocketTransport;
    class SerialTransport;
    // One frame out of the bytes received so far, or false.
    bool takeFrame(std::string* payload);

    std::unique_ptr<Transport> transport_;
    bool serial_ = false;
    std::string key_;
    std::string inbox_;
    std::string drained_;
    std::string modulus_;
    std::vector<std::string> pieces_;
    int announced_ = -1;
};

}  // namespace orva::test
