#pragma once
// The asking side of the control socket (app/ControlProtocol.h), shared by
// `orvactl` and the tray process: one request per connection, the whole
// reply read until the server closes; the reply limit is on silence.
//
// Before a byte is sent, the listener's user (SO_PEERCRED) is checked: in a
// folder others can write, another user may have taken the socket's name
// first, and a request (an exit password) must never reach such a listener.
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "app/ControlProtocol.h"

namespace orva::control {

enum class AskResult {
    Answered,   // the server closed after its reply (*reply holds it)
    NoServer,   // nobody listens on the socket
    NoReply,    // connected, but silence for the whole reply limit (or no reply that reads)
    Unsent,     // the request could not be encoded
    Untrusted,  // the listener runs as another user: nothing was sent
};

// Whether a listener running as `listener` may be sent requests by a
// program running as `self`: only its own user or root.
bool listenerTrusted(uid_t self, uid_t listener);

AskResult ask(const std::string& socketPath, const std::string& request, int64_t replyLimitMs, std::string* reply,
              std::string* error);

// One whole request: encoded, asked, and its reply decoded; Answered only
// with *reply read (refused or not), else the reason in *error. Its bytes and
// arguments (an exit password) are wiped once sent.
AskResult request(const std::string& socketPath, Request request, int64_t replyLimitMs, Reply* reply,
                  std::string* error);

// How long an asker waits through silence: the server sends a keep-alive
// line every quarter of a second from a whole request to its answer (while
// its action works or waits behind a backup, a restore), so the limit covers
// a server that stopped answering, not a long action.
int64_t replyLimitMs();

}  // namespace orva::control
