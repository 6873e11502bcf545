// REAL_TIME_DUV: a workstation watches one picture device and fetches its
// pictures one by one; and the release of its claims when its connection
// ends. The record list's work is in TCP/DuvViewing, done under its locks;
// everything is sent after they are released.
#include "IO/ZTPrintStream.h"
#include "TCP/CClient.h"
#include "TCP/DuvViewing.h"
#include "TCP/pictureDUV.h"
#include "Util/CException.h"
#include "Util/Integer.h"

namespace {

// "CHECK", the device id (8 characters), the camera and the mode (one
// hexadecimal digit each).
constexpr int kRequestLength = 15;

}  // namespace

void CClient::REAL_TIME_DUV() {
    sendData(std::string("REAL_TIME_DUV"), false);
    const ZTString request = recStringData();
    if (request.length() < kRequestLength)
        ORVA_THROW(StringIndexOutOfBoundsException, request.length());
    const ZTString sub = request.substring(0, 5);
    const ZTString duvId = request.substring(5, 13);
    const int camera = Integer::parseInt(request.substring(13, 14), 16);
    const int mode = Integer::parseInt(request.substring(14, 15), 16);
    if (!sub.equals(ZTString("CHECK"))) return;

    DuvViewing::Check check = DuvViewing::check(kontener, duvId, camera, mode, getLogin());
    const char* refusal = nullptr;
    switch (check.answer) {
    case DuvViewing::Answer::Failed: refusal = "FAILED"; break;
    case DuvViewing::Answer::Busy: refusal = "BUSY"; break;
    case DuvViewing::Answer::End: refusal = "END"; break;
    case DuvViewing::Answer::Empty:
        ZTPrintStream::println("REAL- pic size %d", check.queued);
        refusal = "EMPTY";
        break;
    case DuvViewing::Answer::Picture: break;
    }
    try {
        if (refusal) {
            sendData(std::string(refusal), true);
        } else {
            ZTPrintStream::println("%d \tCamera %d \t\tIndex %d ", 0, check.picture->getCamera(),
                                   check.picture->getIndex());
            sendData(std::string("PICTURE"), true);
            sendData(std::string("1"), true);
            sendByteBlob(&check.serialized);
            sendData(std::string("#OK"), false);
            return;
        }
    } catch (SocketException&) {
        // A lost link ends the connection as in every other command; the
        // picture stays first in the queue.
        DuvViewing::putBack(kontener, check);
        throw;
    } catch (CException&) {
        // A picture the workstation did not take stays first in the queue.
        DuvViewing::putBack(kontener, check);
    }
    sendData(std::string("IDLE"), false);
}

void CClient::onEnded() { onEnded(getLogin()); }

void CClient::onEnded(const ZTString& login) { DuvViewing::releaseClaims(kontener, login); }
