#pragma once
// The asking side of the control socket (app/ControlProtocol.h), shared by
// `orvactl` and the tray process: one request per connection, the whole
// reply read until the server closes.
#include <cstdint>
#include <string>

namespace orva::control {

enum class AskResult {
    Answered,   // the server closed after its reply (*reply holds it)
    NoServer,   // nobody listens on the socket
    NoReply,    // connected, but no reply within the time
};

AskResult ask(const std::string& socketPath, const std::string& request, int64_t replyLimitMs, std::string* reply,
              std::string* error);

}  // namespace orva::control
