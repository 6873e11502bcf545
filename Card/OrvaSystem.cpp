#include "Card/OrvaSystem.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "Card/BaseCard.h"
#include "Card/Card.h"
#include "Card/KeltaCard.h"
#include "Card/VisonicCard.h"
#include "Card/GsmCard.h"
#include "Card/OrvaCards.h"
#include "Card/OrvaComm.h"
#include "Util/StopBound.h"
#include "Card/OrvaGsm.h"
#include "Card/OrvaKelta.h"
#include "Card/OrvaModem.h"
#include "Card/OrvaVisonic.h"
#include "DataBase/BackupArchive.h"
#include "DataBase/QueryRows.h"
#include "DataBase/SQLStatement.h"
#include "IO/CTCP.h"
#include "IO/StreamDataComm.h"
#include "IO/ZTPrintStream.h"
#include "Util/Byte.h"
#include "Util/CException.h"
#include "Util/Integer.h"
#include "app/CKontener.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Settings.h"

OrvaSystem::OrvaSystem(CKontener* container)
    : kontener(container), rebuildLock(ZTString("mutex orvaSystem rebuild")),
      registryLock(ZTString("mutex orvaSystem")) {
    lines.setName("mutex arrayOrva::OrvaSystem");
    closedLine = std::make_unique<OrvaComm>(ZTString("---"), this);
    const bool memoryRead = readUnacknowledged();
    startedBlind = (kontener && !kontener->lastRunEndedInOrder() && !memoryRead) || blindInFile;
    if (startedBlind)
        ZTPrintStream::println("The last run ended without its lines' memory: each device's first report waits for its next copy");
    ZTPrintStream::println("onInitOrva_NEW()");
    setConfig(nullptr);
    ZTPrintStream::println("End init orva");
}

OrvaSystem::~OrvaSystem() {
    clearConfig();
    closedLine.reset();
}

void OrvaSystem::lock() { registryLock.lock(); }

void OrvaSystem::unlock() { registryLock.unlock(); }

void OrvaSystem::clearSender() {
    senderSMS.store(false, std::memory_order_release);
    releaseSender();
}

void OrvaSystem::releaseSender() {
    if (auto* gsm = dynamic_cast<GsmCard*>(sender.exchange(nullptr))) gsm->setSmsSource(nullptr);
}

Orva* OrvaSystem::getOrva(ZTString port) {
    if (port.length() == 0) return closedLine.get();
    std::lock_guard<ArrayList> g(lines);
    for (int i = 0; i < lines.size(); ++i) {
        Orva* line = static_cast<Orva*>(lines.get(i));
        if (line && line->getStreamDataComm()->getName().str() == port.str()) return line;
    }
    return nullptr;
}

// ---- rebuilds ----

void OrvaSystem::beginRebuild() {
    // One acknowledgement wait of the workstation link: as many quiet
    // slices as a receive takes before it gives the peer up.
    const int64_t wait = (CTCP::kMaxTimeouts + 1) * orva::Settings::get().timingMs("client_slice");
    std::lock_guard<std::mutex> g(progressGuard);
    progressEnded = nullptr;
    progressWaitLeftMs = wait;
}

void OrvaSystem::retireLines(bool all, const ZTString& port, std::vector<Leftover>* left) {
    std::vector<Orva*> out;
    {
        std::lock_guard<Critical> held(registryLock);
        std::lock_guard<ArrayList> listed(lines);
        for (int i = 0; i < lines.size();) {
            Orva* line = static_cast<Orva*>(lines.get(i));
            if (line && (all || line->getStreamDataComm()->getName().str() == port.str())) {
                lines.remove(i);
                out.push_back(line);
            } else {
                ++i;
            }
        }
        // The sender's card goes with its line; whether SMS are queued meanwhile
        // is left to the rebuild's end (setSenderSMS), so an alarm during a
        // reload still has its SMS put in the outbox for the next sender.
        Card* current = sender.load();
        for (Orva* line : out)
            if (current && line->getCard(current->getAddress()) == current) releaseSender();
    }
    // Stopping a line waits for its pass (an acknowledgement it has begun
    // included): no lock of the registry is held meanwhile.
    for (Orva* line : out) {
        Leftover l{line->getStreamDataComm()->getName().str(), line->getMode(), line->stopForRemoval()};
        keepMemoryOf(line);
        delete line;
        if (!l.requests.empty()) left->push_back(std::move(l));
    }
}

bool OrvaSystem::addLine(Orva* line, std::vector<Leftover>* left) {
    std::unique_lock<Critical> held(registryLock);
    if (closed.load()) {
        // The process is ending: the line built meanwhile never serves.
        held.unlock();
        line->stopForRemoval();
        delete line;
        return false;
    }
    std::lock_guard<ArrayList> listed(lines);
    const std::string port = line->getStreamDataComm()->getName().str();
    for (Leftover& l : *left) {
        if (l.port != port) continue;
        for (const LineRequest& r : l.requests) {
            if (line->getMode() != l.mode) {
                r.logDropped(port, "the port's new line is of another kind");
            } else if (r.address >= 0 && !line->getCard(r.address)) {
                r.logDropped(port, "the port's new line has no card " + std::to_string(r.address));
            } else {
                line->takeOver(r);
            }
        }
        l.requests.clear();
    }
    lines.add(line);
    return true;
}

void OrvaSystem::dropLeftovers(std::vector<Leftover>* left, const char* why) {
    for (const Leftover& l : *left)
        for (const LineRequest& r : l.requests) r.logDropped(l.port, why);
    left->clear();
}

void OrvaSystem::clearConfig() {
    std::lock_guard<Critical> rebuild(rebuildLock);
    std::vector<Leftover> left;
    retireLines(true, ZTString(""), &left);
    clearSender();
    dropLeftovers(&left, "its line was removed");
}

void OrvaSystem::reload(CClient* requester) {
    std::lock_guard<Critical> rebuild(rebuildLock);
    beginRebuild();
    std::vector<Leftover> left;
    retireLines(true, ZTString(""), &left);
    buildConfigured(requester, &left);
    dropLeftovers(&left, "no line took the port over");
}

void OrvaSystem::stopLines() {
    {
        std::lock_guard<Critical> held(registryLock);
        closed.store(true);
        // The lines stay listed, and so are not deleted by a rebuild, while
        // they stop: a rebuild takes a line out only under this lock.
        std::lock_guard<ArrayList> listed(lines);
        // The line under construction is only asked to stop: its search
        // reads that flag, and its timer, which its cards' set-up replaces
        // meanwhile, has not started.
        if (building) building->Thread::requestStop();
        for (int i = 0; i < lines.size(); ++i) static_cast<Orva*>(lines.get(i))->signalStop();
        for (int i = 0; i < lines.size(); ++i) {
            Orva* line = static_cast<Orva*>(lines.get(i));
            const OrvaComm* comm = dynamic_cast<const OrvaComm*>(line);
            StopBound::Wait bound("the receiver line on " + (comm ? comm->getPort().str() : std::string("?")));
            line->joinStop();
            keepMemoryOf(line);
        }
    }
    // Every line has stopped: what they stored and could not acknowledge is
    // what their devices will send again first after the next start.
    writeUnacknowledged();
    // A rebuild under way stops the lines it took out itself, each finishing
    // its acknowledgement, ends the search or check it was making at its next
    // probe, builds no more, and drops the line it was building: wait for
    // it, bounded, so none of its lines outlives the database.
    if (rebuildLock.tryLockFor(orva::Settings::get().timingMs("exit_db_wait"))) {
        rebuildLock.unlock();
    } else {
        ZTPrintStream::println("stopLines: a line rebuild is still under way");
    }
}

int OrvaSystem::modeOf(int rowCount, int firstKind) {
    if (rowCount < 1) return 0;
    if (firstKind >= CARD_BASE && firstKind <= CARD_QELM) return CARDS;
    if (rowCount != 1) return 0;
    switch (firstKind) {
        case CARD_GSM: return GSM;
        case CARD_MODEM: return MODEM;
        case CARD_VISONIC: return VISONIC;
        case CARD_KELTA: return KELTA;
        default: return 0;
    }
}

void OrvaSystem::setConfig(CClient* requester) {
    std::lock_guard<Critical> rebuild(rebuildLock);
    beginRebuild();
    std::vector<Leftover> none;
    buildConfigured(requester, &none);
}

void OrvaSystem::buildConfigured(CClient* requester, std::vector<Leftover>* left) {
    DataBase* db = kontener ? kontener->getBaza() : nullptr;
    if (!db || closed.load()) return;
    std::vector<ZTString> ports;
    {
        QueryRows serials(db, "SELECT serial FROM config WHERE name='card' GROUP BY serial;");
        for (int i = 0; i < serials.size(); ++i) ports.push_back(serials.text(i, 0));
    }
    for (const ZTString& port : ports) {
        if (closed.load()) break;
        if (port.length() == 0) {
            // Such rows name no port; the closed line stays the registry's own.
            ZTPrintStream::println("setConfig: card rows without a port are left out");
            continue;
        }
        // A row that cannot be read keeps its own port without a line,
        // not the other ports (nor the server's start).
        try {
            QueryRows rows(db, SQLStatement("SELECT * FROM config WHERE name='card' AND serial='%s' ORDER BY rowid;",
                                            {port}));
            if (rows.size() < 1) continue;
            const int kindColumn = 2;
            const int mode = modeOf(rows.size(), Integer::parseInt(rows.text(0, kindColumn)));
            if (mode == 0) {
                ZTPrintStream::println("setConfig: port %s gets no line", port.cstr());
                continue;
            }
            createFromRows(mode, rows.result(), requester, left);
        } catch (CException& e) {
            ZTPrintStream::println("setConfig: port %s gets no line: %s", port.cstr(), e.getMessage().cstr());
        }
    }
    setSenderSMS();
}

Orva* OrvaSystem::makeLine(int mode, ZTString port, int value) {
    switch (mode) {
        case CARDS: return new OrvaCards(port, this);
        case GSM: return new OrvaGsm(port, value, this);
        case MODEM: return new OrvaModem(port, value, this);
        case VISONIC: return new OrvaVisonic(port, value, this);
        case KELTA: return new OrvaKelta(port, value, this);
        default: return nullptr;
    }
}

Orva* OrvaSystem::makeLine(int mode, const DataBase::ResultStruct& rows) {
    switch (mode) {
        case CARDS: return new OrvaCards(rows, this);
        case GSM: return new OrvaGsm(rows, this);
        case MODEM: return new OrvaModem(rows, this);
        case VISONIC: return new OrvaVisonic(rows, this);
        case KELTA: return new OrvaKelta(rows, this);
        default: return nullptr;
    }
}

void OrvaSystem::createFromRows(int mode, const DataBase::ResultStruct& rows, CClient* client,
                                std::vector<Leftover>* left) {
    if (closed.load() || rows.nRow < 1 || rows.nColumn < 4) return;
    const char* serial = rows.result[rows.nColumn + 3];
    if (getOrva(ZTString(serial ? serial : ""))) return;
    Orva* line = makeLine(mode, rows);
    if (!line) return;
    if (initOrva(line, false, client)) {
        addLine(line, left);
    } else {
        line->stopForRemoval();
        keepMemoryOf(line);
        delete line;
    }
}

void OrvaSystem::keepMemoryOf(Orva* line) {
    auto* comm = dynamic_cast<OrvaComm*>(line);
    if (!comm || comm->getPort().str() == "---") return;
    keepRepeatMemory(comm->getPort(), comm->repeatMemory());
    keepUnreadInput(comm->getPort(), comm->takeUnreadInput());
}

void OrvaSystem::createOrva(int mode, ZTString port, int value, CClient* client) {
    std::lock_guard<Critical> rebuild(rebuildLock);
    if (closed.load()) return;
    beginRebuild();
    std::vector<Leftover> left;
    if (port.length() > 0) retireLines(false, port, &left);
    if (Orva* line = makeLine(mode, port, value)) {
        if (initOrva(line, true, client)) {
            addLine(line, &left);
        } else {
            line->stopForRemoval();
            keepMemoryOf(line);
            delete line;
        }
    }
    dropLeftovers(&left, "no line took the port over");
    setSenderSMS();
}

bool OrvaSystem::initOrva(Orva* line, bool find, CClient* client) {
    {
        // The end of the process stops the line under construction too, so
        // its search or check ends at its next probe.
        std::lock_guard<Critical> held(registryLock);
        if (closed.load()) return false;
        building = line;
    }
    bool ok = false;
    StreamDataComm* port = line->getStreamDataComm();
    port->lock();
    try {
        ok = line->initCards(find, client);
    } catch (CException& e) {
        ZTPrintStream::println("initOrva: %s", e.getMessage().cstr());
        ok = false;
    }
    port->unlock();
    {
        std::lock_guard<Critical> held(registryLock);
        building = nullptr;
    }
    if (!ok) return false;
    const SQLStatement rewrite = line->setConfigSQL();
    if (!rewrite.empty() && kontener && kontener->getBaza()) {
        const ZTString error = kontener->getBaza()->insertSQL(rewrite);
        if (error.length() > 0) ZTPrintStream::println("initOrva: the card rows were not rewritten: %s", error.cstr());
    }
    return true;
}

void OrvaSystem::sendProgress(CClient* asker, const std::string& text) {
    if (!asker || !kontener) return;
    int64_t left = 0;
    {
        std::lock_guard<std::mutex> g(progressGuard);
        if (asker == progressEnded) return;
        left = progressWaitLeftMs;
    }
    std::string why = "the text was not taken";
    bool taken = false;
    const int64_t start = orva::Clock::ticksMs();
    try {
        taken = kontener->sendToClient(asker, text, start + left) > 0;
    } catch (CException& e) {
        why = e.getMessage().str();
    } catch (std::exception& e) {
        why = e.what();
    }
    std::lock_guard<std::mutex> g(progressGuard);
    progressWaitLeftMs -= orva::Clock::ticksMs() - start;
    if (taken && progressWaitLeftMs > 0) return;
    if (taken) why = "its acknowledgement wait is used up";
    ZTPrintStream::println("Search progress to the asking workstation ends: %s", why.c_str());
    progressEnded = asker;
}

// The new sender is found before the old one is let go: a sender that stays
// the same is never cleared, so no SMS meets a moment without one.
void OrvaSystem::setSenderSMS() {
    DataBase* db = kontener ? kontener->getBaza() : nullptr;
    int address = 0;
    bool named = false;
    if (db) {
        QueryRows row(db, "SELECT kind FROM config WHERE name='senderSMS'");
        named = row.size() >= 1 && row.integer(0, 0, &address);
    }
    std::lock_guard<ArrayList> g(lines);
    Card* chosen = nullptr;
    for (int i = 0; named && !chosen && i < lines.size(); ++i) {
        Orva* line = static_cast<Orva*>(lines.get(i));
        if (line && line->getMode() == GSM) chosen = line->getCard(address);
    }
    // Under the list lock: the old sender's line is still listed (a line
    // leaves only after its sender was cleared), the chosen one stays.
    if (chosen == sender.load()) {
        senderSMS.store(chosen != nullptr, std::memory_order_release);
        return;
    }
    clearSender();
    if (!chosen) return;
    // Its line sends the outbox's records, oldest first.
    if (auto* gsm = dynamic_cast<GsmCard*>(chosen)) gsm->setSmsSource(kontener->getSmsOutbox());
    sender.store(chosen);
    senderSMS.store(true, std::memory_order_release);
}

void OrvaSystem::sendSMS(ZTString number, ZTString text) {
    if (!getSenderSMS() || !kontener) return;
    if (ByteArray* record = GsmCard::getSMSCommand(number, text)) kontener->getSmsOutbox()->add(record);
}

void OrvaSystem::setClock() {
    std::lock_guard<ArrayList> g(lines);
    for (int i = 0; i < lines.size(); ++i) {
        if (Orva* line = static_cast<Orva*>(lines.get(i))) line->setClock();
    }
}

void OrvaSystem::keepStoredReport(const ZTString& port, int address, const AnswerCard& answer) {
    std::lock_guard<std::mutex> g(storedGuard);
    storedReports[{port.str(), address}] = answer;
}

void OrvaSystem::keepUnacknowledged(const ZTString& port, int address, const std::string& frame, int64_t eventId) {
    std::lock_guard<std::mutex> g(storedGuard);
    unacknowledged[{port.str(), address}] = Unacknowledged{frame, eventId};
}

void OrvaSystem::forgetUnacknowledged(const ZTString& port, int address) {
    std::lock_guard<std::mutex> g(storedGuard);
    unacknowledged.erase({port.str(), address});
}

void OrvaSystem::keepRepeatMemory(const ZTString& port, RepeatMemory memory) {
    // A line that heard nothing (one that never opened its port) leaves
    // what an earlier line of the port handed on.
    if (memory.empty()) return;
    std::lock_guard<std::mutex> g(storedGuard);
    repeatMemories[port.str()] = std::move(memory);
}

void OrvaSystem::keepUnreadInput(const ZTString& port, std::string bytes) {
    if (bytes.empty()) return;
    std::lock_guard<std::mutex> g(storedGuard);
    unreadInputs[port.str()] = std::move(bytes);
}

std::string OrvaSystem::takeUnreadInput(const ZTString& port) {
    std::lock_guard<std::mutex> g(storedGuard);
    const auto found = unreadInputs.find(port.str());
    if (found == unreadInputs.end()) return {};
    std::string bytes = std::move(found->second);
    unreadInputs.erase(found);
    return bytes;
}

OrvaSystem::RepeatMemory OrvaSystem::takeRepeatMemory(const ZTString& port) {
    std::lock_guard<std::mutex> g(storedGuard);
    RepeatMemory memory;
    const auto found = repeatMemories.find(port.str());
    if (found == repeatMemories.end()) return memory;
    memory = std::move(found->second);
    repeatMemories.erase(found);
    return memory;
}

std::vector<std::pair<int, std::string>> OrvaSystem::unacknowledgedOn(const ZTString& port) {
    std::vector<std::pair<int, std::string>> out;
    std::lock_guard<std::mutex> g(storedGuard);
    for (const auto& [key, report] : unacknowledged)
        if (key.first == port.str()) out.emplace_back(key.second, report.frame);
    return out;
}

namespace {

std::string hexOf(const std::string& bytes) {
    return Byte::toHexString(bytes.data(), 0, static_cast<int>(bytes.size())).str();
}

// The bytes of hexadecimal digits in pairs; false for anything else.
bool bytesOfHex(const std::string& hex, std::string* bytes) {
    if (hex.size() % 2 != 0) return false;
    bytes->clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = Integer::hexdecimal(hex[i]), lo = Integer::hexdecimal(hex[i + 1]);
        if (hi < 0 || lo < 0 || hex[i] < '0' || hex[i + 1] < '0') return false;
        bytes->push_back(static_cast<char>(hi * 16 + lo));
    }
    return true;
}

// The stored event's record as a claim names it: the columns its report
// made, which no later handling of the event changes; "" without the row.
constexpr size_t kLongestRecord = 128;
std::string storedRecord(DataBase* db, int64_t eventId) {
    QueryRows row(db, SQLStatement("SELECT linia, kiedy, ident, cid, Q, XYZ, SS, CCC, systemTime FROM Zdarzenie "
                                   "WHERE id=%d;",
                                   {eventId}));
    if (row.size() != 1) return std::string();
    std::string record;
    for (int column = 0; column < 9; ++column) {
        if (column > 0) record += '|';
        record += row.text(0, column).str();
    }
    return record;
}

// At most `limit` bytes of the regular file at `path`: false, with the
// reason, for a file that cannot be read or holds more.
bool readAtMost(const std::string& path, size_t limit, std::string* bytes, std::string* error) {
    const int fd = orva::openRegularFile(path, true, error);
    if (fd < 0) return false;
    bytes->clear();
    char buf[4096];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            *error = path + ": cannot read: " + std::strerror(errno);
            ok = false;
            break;
        }
        if (bytes->size() + static_cast<size_t>(n) > limit) {
            *error = path + " holds more than " + std::to_string(limit) + " bytes, one line for each configured port and card address";
            ok = false;
            break;
        }
        bytes->append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return ok;
}

}  // namespace

static_assert(OrvaSystem::kLongestAnswer >= VisonicCard::kMaxLine && OrvaSystem::kLongestAnswer >= BaseCard::kLargestAnswer &&
                  OrvaSystem::kLongestAnswer >= KeltaCard::kReportLength,
              "a claim holds the longest answer of every line kind");

size_t OrvaSystem::longestUnacknowledgedLine() {
    // The address (two digits), the id (up to 19 digits and a sign), the
    // answer's and the record's bytes in hexadecimal, three spaces and the
    // line's end; the port's name comes on top.
    return 2 + 20 + 2 * kLongestAnswer + 2 * kLongestRecord + 4;
}

size_t OrvaSystem::unacknowledgedFileLimit(size_t cards, size_t longestPort) {
    // A heard answer's line (address, "H", port, answer, wall time) is
    // shorter than a report's.
    return cards * (1 + kHeardKept) * (longestUnacknowledgedLine() + 2 * longestPort);
}

std::string OrvaSystem::unacknowledgedFile() const {
    DataBase* db = kontener ? kontener->getBaza() : nullptr;
    if (!db || db->getFileName().length() == 0) return std::string();
    return orva::directoryOf(db->getFileName().str()) + "/" + orva::kUnacknowledgedFileName;
}

// One report a line: the card address, the event's id, the port and the
// device's bytes, both in hexadecimal, then the stored event's record in
// hexadecimal (a line without it, as written before, is read and never
// confirmed). An answer acknowledged within the window: the card address,
// "H", the port and the device's bytes in hexadecimal, and the wall time
// (ms) the device last sent it. (One stored and not acknowledged goes only
// as its report's line, which the next start confirms against the
// database: a restore in between may have taken it away.)
void OrvaSystem::writeUnacknowledged() {
    const std::string path = unacknowledgedFile();
    if (path.empty()) return;
    std::vector<std::pair<std::pair<std::string, int>, Unacknowledged>> left;
    std::map<std::string, RepeatMemory> memories;
    {
        std::lock_guard<std::mutex> g(storedGuard);
        left.assign(unacknowledged.begin(), unacknowledged.end());
        memories = repeatMemories;
    }
    const int64_t window = orva::Settings::get().timingMs(OrvaComm::kRepeatWindowSetting);
    const int64_t wallNow = orva::Clock::wallMs();
    std::string heardText;
    for (const auto& [port, memory] : memories)
        for (const auto& [address, answers] : memory) {
            if (address < 0 || address > 15) continue;
            size_t kept = 0;
            for (auto a = answers.rbegin(); a != answers.rend() && kept < kHeardKept; ++a) {
                if (!a->acknowledged || a->claimed || a->ageMs > window || a->frame.empty() ||
                    a->frame.size() > kLongestAnswer)
                    continue;
                heardText += std::to_string(address) + " H " + hexOf(port) + " " + hexOf(a->frame) + " " +
                             std::to_string(wallNow - a->ageMs) + "\n";
                ++kept;
            }
        }
    std::string text;
    for (const auto& [key, report] : left) {
        const std::string record = storedRecord(kontener->getBaza(), report.eventId);
        if (record.empty() || record.size() > kLongestRecord || report.frame.size() > kLongestAnswer) {
            ZTPrintStream::println("Unacknowledged report of card %d on %s not kept: event %lld has no record to name",
                                   key.second, key.first.c_str(), static_cast<long long>(report.eventId));
            continue;
        }
        text += std::to_string(key.second) + " " + std::to_string(report.eventId) + " " + hexOf(key.first) + " " +
                hexOf(report.frame) + " " + hexOf(record) + "\n";
    }
    const size_t reports = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    text += heardText;
    // A run that started without the memory of the one before, and has not
    // read every device since: the next start knows no more of the devices
    // it has not read (a line "B", then the address, "R" and the port of
    // each device read).
    if (startedBlind) {
        std::lock_guard<std::mutex> g(storedGuard);
        text += "B\n";
        for (const auto& [port, address] : readSinceStart)
            text += std::to_string(address) + " R " + hexOf(port) + "\n";
    }
    std::string error;
    // Written when empty too: the next start then knows the lines ended in
    // order, with nothing to hand on (no file: a crash).
    if (!orva::writeFileDurably(path, text, &error))
        ZTPrintStream::println("Unacknowledged reports not kept: %s", error.c_str());
    else
        ZTPrintStream::println("Unacknowledged reports kept: %zu, acknowledged ones: %zu", reports,
                               static_cast<size_t>(std::count(heardText.begin(), heardText.end(), '\n')));
}

bool OrvaSystem::readUnacknowledged() {
    const std::string path = unacknowledgedFile();
    if (path.empty() || !orva::pathExists(path)) return false;
    DataBase* db = kontener->getBaza();
    // One line for each configured port and card address, at most.
    size_t limit = 0;
    {
        QueryRows cards(db, "SELECT count(*), max(length(CAST(serial AS BLOB))) FROM "
                            "(SELECT DISTINCT serial, value FROM config WHERE name='card');");
        int count = 0, longestPort = 0;
        if (cards.size() == 1 && cards.integer(0, 0, &count) && count > 0) {
            cards.integer(0, 1, &longestPort);
            limit = unacknowledgedFileLimit(static_cast<size_t>(count), static_cast<size_t>(longestPort));
        }
    }
    std::string text, error;
    const bool read = readAtMost(path, limit, &text, &error);
    // Read once: a later end writes what is left then.
    std::remove(path.c_str());
    if (!read) {
        ZTPrintStream::println("Unacknowledged reports not read: %s", error.c_str());
        return false;
    }
    std::istringstream lines(text);
    std::string line;
    int kept = 0, dropped = 0, heardKept = 0, heardDropped = 0;
    const int64_t window = orva::Settings::get().timingMs(OrvaComm::kRepeatWindowSetting);
    const int64_t wallNow = orva::Clock::wallMs();
    std::map<std::string, RepeatMemory> heard;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        {
            // An answer acknowledged within the window before the end: as
            // old now as the wall clock says (younger than the window, or
            // dropped).
            std::istringstream h(line);
            int address = -1;
            std::string mark, portHex, frameHex, portName, frame;
            long long sentMs = 0;
            if (line == "B") {
                blindInFile = true;
                continue;
            }
            h >> address >> mark;
            if (h && mark == "R") {
                if ((h >> portHex) && address >= 0 && address <= 15 && bytesOfHex(portHex, &portName)) {
                    std::lock_guard<std::mutex> g(storedGuard);
                    readSinceStart.insert({portName, address});
                }
                continue;
            }
            if (h && mark == "H") {
                h >> portHex >> frameHex >> sentMs;
                const bool valid = h && address >= 0 && address <= 15 && bytesOfHex(portHex, &portName) &&
                                   bytesOfHex(frameHex, &frame) && !frame.empty() && frame.size() <= kLongestAnswer;
                const int64_t age = wallNow - sentMs;
                std::vector<HeardAnswer>* list = valid && age >= 0 && age <= window ? &heard[portName][address] : nullptr;
                if (list && list->size() < kHeardKept) {
                    list->insert(list->begin(), HeardAnswer{frame, age, false, true});
                    ++heardKept;
                } else {
                    ++heardDropped;
                }
                continue;
            }
        }
        int address = -1;
        long long eventId = 0;
        std::string portHex, frameHex, recordHex, portName, frame, record;
        fields >> address >> eventId >> portHex >> frameHex;
        bool stored = fields && address >= 0 && address <= 15 && bytesOfHex(portHex, &portName) &&
                      bytesOfHex(frameHex, &frame) && !frame.empty() && frame.size() <= kLongestAnswer;
        // Only a report whose event this database still holds, with the
        // record it was stored with, is a report stored before: a restore
        // may have put another report under its id. A line without the
        // record cannot be confirmed.
        const std::string column = std::to_string(address) + "|";  // the record's first column
        stored = stored && (fields >> recordHex) && bytesOfHex(recordHex, &record) &&
                 record.compare(0, column.size(), column) == 0 && storedRecord(db, eventId) == record;
        if (!stored) {
            ++dropped;
            continue;
        }
        ++kept;
        std::lock_guard<std::mutex> g(storedGuard);
        unacknowledged[{portName, address}] = Unacknowledged{frame, eventId};
    }
    {
        std::lock_guard<std::mutex> g(storedGuard);
        for (auto& [port, memory] : heard) {
            for (auto& [address, answers] : memory) answers.push_back(HeardAnswer{kUnknownSinceStart, 0, false, false, true});
            if (!memory.empty()) repeatMemories[port] = std::move(memory);
        }
    }
    ZTPrintStream::println("Unacknowledged reports read back: %d (%d dropped)", kept, dropped);
    if (heardKept + heardDropped > 0)
        ZTPrintStream::println("Acknowledged reports read back: %d (%d dropped)", heardKept, heardDropped);
    return true;
}

bool OrvaSystem::firstReportSinceBlindStart(const ZTString& port, int address) {
    if (!startedBlind) return false;
    std::lock_guard<std::mutex> g(storedGuard);
    return readSinceStart.insert({port.str(), address}).second;
}

bool OrvaSystem::storedReport(const ZTString& port, int address, AnswerCard* answer) {
    std::lock_guard<std::mutex> g(storedGuard);
    const auto found = storedReports.find({port.str(), address});
    if (found == storedReports.end()) return false;
    *answer = found->second;
    return true;
}
