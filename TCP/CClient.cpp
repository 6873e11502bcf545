/*
 * Implements a workstation connection's state shared across threads and its queue of real-time
 * notices. Login, peer address, password and login time are read and written under the
 * connection's lock, while the notice list, its parallel queue of senders and its byte counts
 * change only under arrayRT's own lock. queueNotice chooses an outcome under that lock, queues a
 * copy or drops older workstation notices, and writes its log lines and shuts the link only after
 * letting the lock go. takeNotice and dropSentNotices keep the counts in step through
 * uncountNotice.
 */
#include "TCP/CClient.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <vector>

#include "IO/ZTPrintStream.h"
#include "TCP/ClientLimits.h"
#include "TCP/PeerLimits.h"
#include "TCP/rt_object.h"
#include "platform/Clock.h"

using Hold = std::lock_guard<Critical>;

CClient::CClient(CKontener* k) : startedMs(orva::Clock::ticksMs()), kontener(k), loginTime(ZTString("now")) {
    critical.setName(ZTString("mutex CClient"));
    arrayRT.setName(ZTString("arrayRT::CClient"));
    arraySub.setName(ZTString("arraySub::CClient"));
}

CClient::~CClient() {
    // Runs on the session's own thread as its last act, or, for a connection
    // that never got a thread, on its owner's.
    endThread();
    // Taking the socket with exchange leaves INVALID_SOCKET behind, so a shutdownLink after this
    // point does nothing and the descriptor is closed here only once.
    const SOCKET s = socket.exchange(INVALID_SOCKET);
    if (s != INVALID_SOCKET) ::close(s);
    delete tcp;
    std::lock_guard<ArrayList> hold(arrayRT);
    // The list owns every notice not yet taken, so each is deleted here under the list's lock.
    for (int i = 0; i < arrayRT.size(); ++i) delete static_cast<rt_object*>(arrayRT.get(i));
    arrayRT.clear();
}

ZTString CClient::getLogin() {
    Hold h(critical);
    return login;
}

void CClient::setLogin(ZTString l) {
    Hold h(critical);
    // A null login is stored as empty, so isLoggedIn's length test counts it as not logged in.
    login = l.isNull() ? ZTString("") : l;
}

bool CClient::isLoggedIn() {
    Hold h(critical);
    return login.length() > 0;
}

int64_t CClient::noticeBytes(const rt_object& notice) {
    // The texts and what a queued copy costs besides them.
    constexpr int64_t kOverhead = 64;
    // A notice with 100 text bytes counts 164 against the cap.
    return notice.textBytes() + kOverhead;
}

namespace {

// The lines that say a workstation's notices were not queued for another,
// or made room for the server's own: at most one a minute each.
OncePerMinute& notQueuedLines() {
    static OncePerMinute lines;
    return lines;
}
OncePerMinute& droppedLines() {
    static OncePerMinute lines;
    return lines;
}

}  // namespace

bool CClient::queueNotice(const rt_object& notice, const std::string& sender) {
    const int64_t limit = orva::client::maxNoticeBytes();
    const int64_t size = noticeBytes(notice);
    const bool own = sender.empty();
    enum class Outcome { Queued, Marked, NotKeepingUp, PastShare } outcome = Outcome::Queued;
    int waiting = 0, dropped = 0;
    {
        std::lock_guard<ArrayList> hold(arrayRT);
        if (markedForEnding.load()) {
            outcome = Outcome::Marked;
        } else if (own) {
            // The server's own notice is refused only when the own notices alone would pass the
            // limit; otherwise workstation notices make room: with limit 1000, 300 own bytes
            // queued and size 100, dropSentNotices(900) frees the oldest workstation notices until
            // at most 900 bytes remain.
            if (ownNoticeBytes + size > limit)
                outcome = Outcome::NotKeepingUp;
            else
                dropped = dropSentNotices(limit - size);
        } else {
            const auto mine = senderNoticeBytes.find(sender);
            const int64_t held = mine == senderNoticeBytes.end() ? 0 : mine->second;
            // With limit 1000 a sender's share is 250: holding 200, a notice of 60 makes 260 and
            // is not queued.
            if (held + size > limit / kNoticeShareDivisor || queuedBytes + size > limit) outcome = Outcome::PastShare;
        }
        if (outcome == Outcome::Queued) {
            // The list takes the copy over only once add has returned; until then the unique_ptr
            // frees it.
            std::unique_ptr<rt_object> copy(notice.copy());
            noticeSenders.push_back(sender);
            arrayRT.add(copy.get());
            copy.release();
            queuedBytes += size;
            if (own)
                ownNoticeBytes += size;
            else
                senderNoticeBytes[sender] += size;
        }
        // Read under the lock, for the log line written after it is let go.
        waiting = arrayRT.size();
    }
    int skipped = 0;
    // Only the caller that first sets the mark shuts the link and writes the line, so a flood of
    // refused notices ends the connection once.
    if (outcome == Outcome::NotKeepingUp && !markedForEnding.exchange(true)) {
        shutdownLink();
        ZTPrintStream::println(
            "CClient %s: %d notices of more than %lld bytes waiting, the workstation does not keep up; ending it",
            getLogin().cstr(), waiting, static_cast<long long>(limit));
    } else if (outcome == Outcome::PastShare && notQueuedLines().due(&skipped)) {
        ZTPrintStream::println("CClient %s: a notice sent by %s not queued: its share of the notices waiting here "
                               "(a quarter of %lld bytes) is taken, or there is no room (%d since the last line)",
                               getLogin().cstr(), sender.c_str(), static_cast<long long>(limit), skipped + 1);
    }
    // Each dropped notice asks the limiter, so one line a minute reports how many went since the
    // last.
    for (int i = 0; i < dropped; ++i) {
        if (!droppedLines().due(&skipped)) continue;
        ZTPrintStream::println("CClient %s: the oldest notice of a workstation dropped to make room for the server's "
                               "own (%d since the last line)",
                               getLogin().cstr(), skipped + 1);
    }
    return outcome == Outcome::Queued;
}

void CClient::resetNoticeLogs() {
    notQueuedLines().reset();
    droppedLines().reset();
}

void CClient::uncountNotice(const std::string& sender, int64_t size) {
    queuedBytes -= size;
    if (sender.empty()) {
        ownNoticeBytes -= size;
        return;
    }
    const auto held = senderNoticeBytes.find(sender);
    if (held != senderNoticeBytes.end() && (held->second -= size) <= 0) senderNoticeBytes.erase(held);
}

int CClient::dropSentNotices(int64_t bytes) {
    // Nothing goes when the list already fits.
    if (queuedBytes <= bytes) return 0;
    // One pass over the list: the server's own notices and the newest of
    // the workstations' stay, in their order.
    std::vector<void*> kept;
    std::deque<std::string> keptSenders;
    int dropped = 0;
    const int n = arrayRT.size();
    for (int i = 0; i < n; ++i) {
        rt_object* notice = static_cast<rt_object*>(arrayRT.get(i));
        std::string& sender = noticeSenders[static_cast<size_t>(i)];
        // Once queuedBytes is at most `bytes`, everything after is kept; the server's own notices
        // are never dropped, and the list is in arrival order, so the oldest workstation notices
        // go first.
        if (queuedBytes > bytes && !sender.empty()) {
            uncountNotice(sender, noticeBytes(*notice));
            delete notice;
            ++dropped;
            continue;
        }
        kept.push_back(notice);
        keptSenders.push_back(std::move(sender));
    }
    arrayRT.clear();
    for (void* notice : kept) arrayRT.add(notice);
    // The senders are rebuilt in step with the list, so sender i still belongs to notice i.
    noticeSenders = std::move(keptSenders);
    return dropped;
}

rt_object* CClient::takeNotice() {
    std::lock_guard<ArrayList> hold(arrayRT);
    rt_object* n = static_cast<rt_object*>(arrayRT.get(0));
    // An empty list gives none, and the counts stay as they are.
    if (n) {
        arrayRT.remove(0);
        // The front sender belongs to the head notice just removed, because both queues keep the
        // same order.
        uncountNotice(noticeSenders.front(), noticeBytes(*n));
        noticeSenders.pop_front();
    }
    return n;
}

sockaddr_in CClient::getPeerAddress() {
    Hold h(critical);
    return peer;
}

void CClient::setPeerAddress(const sockaddr_in& p) {
    Hold h(critical);
    peer = p;
}

ZTString CClient::getPeerText() {
    const sockaddr_in p = getPeerAddress();
    char text[INET_ADDRSTRLEN] = "";
    // On failure text stays empty, and so does the answer.
    inet_ntop(AF_INET, &p.sin_addr, text, sizeof text);
    return ZTString(text);
}

Date CClient::getLoginTime() { return guarded(loginTime); }

void CClient::setLoginTime(Date when) { assign(loginTime, when); }

void CClient::markForEnding() {
    if (!markedForEnding.exchange(true)) shutdownLink();
}

void CClient::shutdownLink() {
    const SOCKET s = socket.load();
    // shutdown, not close: the session's pending receive or send fails, while the descriptor stays
    // open for the destructor to close.
    if (s != INVALID_SOCKET) ::shutdown(s, SHUT_RDWR);
}

ZTString CClient::getPassword() { return guarded(password); }

void CClient::setPassword(ZTString p) { assign(password, p); }

int CClient::isEditSub(int id) {
    std::lock_guard<ArrayList> hold(arraySub);
    for (int i = 0; i < arraySub.size(); ++i)
        if (static_cast<int>(reinterpret_cast<intptr_t>(arraySub.get(i))) == id) return i;
    return -1;
}
