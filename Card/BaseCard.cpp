/*
 * Implements the card-bus card. onRead reads two code bytes, finds the first matching rule in
 * kRules, then either reads an event record (onReadEvent), reads a '+' pair, or reads the rule's
 * fixed data and applies its effect to the card's flags and counters; every answer is logged. The
 * configuration row from the database fills the atomic settings and restarts the two count-downs,
 * which the timer thread lowers with compare-exchange so a restart stored by the line in between
 * survives. checkFiltr only reports whether an equal event lies inside the filter window;
 * commitFiltr records the event in that list.
 */
#include "Card/BaseCard.h"

#include <mutex>

#include "Event/Event.h"
#include "IO/PrintStream.h"
#include "IO/StreamDataComm.h"
#include "IO/ZTPrintStream.h"
#include "Util/Boolean.h"
#include "Util/CException.h"
#include "Util/Date.h"
#include "Util/Integer.h"
#include "platform/Clock.h"
#include "platform/Settings.h"

namespace {

// applyConfigRow reads cells up to index 10, so hasConfigRow demands at least these 11 columns to
// keep every index in range.
constexpr int kConfigColumns = 11;  // name, value, kind, serial, beeper, ring, version, time, count, failure, filtr

// Each card opens its own stream on this one file name in the settings' log directory.
ZTString cardLogPath() { return ZTString(orva::Settings::get().logDirPath() + "/logCard.txt"); }

// What a card-bus answer code does besides reading its bytes.
enum class Effect {
    None,
    Monitoring,    // "nl"
    LineFailure,   // "al"
    LineRestore,   // "rl"
    StationIdent,  // "id"
    Ring,          // "rg"
    RingEnd,       // "nr"
    Wd,            // "w1", "w2"
    ModuleIdent,   // "x0" ... "xu"
    Plus,          // '+' and any character: that character and one more byte
    Record,        // event records
};

// How the second character of a code is matched.
enum class Second { Exact, Digitish, Any };  // Digitish: '0' to '?'

// One row of the decoder: first must match exactly, second per match; tag is the answer's first
// decode tag, which is empty for records until onReadEvent tags them.
struct AnswerRule {
    char first;
    char second;
    Second match;
    int length;  // bytes read after the code
    const char* tag;
    Effect effect;
    bool acknowledged;  // the line acknowledges it (Card/OrvaCommAnswer.cpp)
};

// The card-bus answer codes, in the order they are tried.
constexpr AnswerRule kRules[] = {
    {'r', 's', Second::Exact, 0, AnswerDecodeTag::RS, Effect::None, true},
    {'n', 'l', Second::Exact, 0, AnswerDecodeTag::N2, Effect::Monitoring, true},
    {'a', 'c', Second::Exact, 0, AnswerDecodeTag::AC, Effect::None, true},
    {'a', 'l', Second::Exact, 0, AnswerDecodeTag::AL, Effect::LineFailure, true},
    {'r', 'l', Second::Exact, 0, AnswerDecodeTag::RL, Effect::LineRestore, true},
    {'m', 'e', Second::Exact, 0, AnswerDecodeTag::ME, Effect::None, true},
    {'i', 'd', Second::Exact, 4, AnswerDecodeTag::ID, Effect::StationIdent, true},
    {'r', 'g', Second::Exact, 0, AnswerDecodeTag::RG, Effect::Ring, false},
    {'n', 'r', Second::Exact, 0, AnswerDecodeTag::NR, Effect::RingEnd, false},
    {'h', '1', Second::Exact, 0, AnswerDecodeTag::OK, Effect::None, false},
    {'h', '2', Second::Exact, 0, AnswerDecodeTag::OK, Effect::None, false},
    {'w', '1', Second::Exact, 0, AnswerDecodeTag::WD, Effect::Wd, false},
    {'w', '2', Second::Exact, 0, AnswerDecodeTag::WD, Effect::Wd, false},
    {'?', '?', Second::Exact, 0, AnswerDecodeTag::EMPTY, Effect::None, false},
    {'o', 'k', Second::Exact, 0, AnswerDecodeTag::OK, Effect::None, false},
    {'r', 0, Second::Digitish, 0, AnswerDecodeTag::CARD, Effect::None, false},
    {'v', 0, Second::Digitish, 3, AnswerDecodeTag::CARD, Effect::None, false},
    {'t', 'g', Second::Exact, 6, AnswerDecodeTag::CARD, Effect::None, false},
    {'t', 'v', Second::Exact, 3, AnswerDecodeTag::CARD, Effect::None, false},
    {'t', 'i', Second::Exact, 3, AnswerDecodeTag::CARD, Effect::None, false},
    {'x', '0', Second::Exact, 16, AnswerDecodeTag::X0, Effect::ModuleIdent, true},
    {'x', '1', Second::Exact, 16, AnswerDecodeTag::X1, Effect::ModuleIdent, true},
    {'x', '2', Second::Exact, 16, AnswerDecodeTag::X2, Effect::ModuleIdent, true},
    {'x', '3', Second::Exact, 16, AnswerDecodeTag::X3, Effect::ModuleIdent, true},
    {'x', 'u', Second::Exact, 16, AnswerDecodeTag::XU, Effect::ModuleIdent, true},
    {'s', 't', Second::Exact, 26, AnswerDecodeTag::ST, Effect::None, false},
    {'+', 0, Second::Any, 1, AnswerDecodeTag::XX, Effect::Plus, false},
    {'$', '8', Second::Exact, 0, AnswerDecodeTag::TGMS, Effect::None, false},
    {'d', '2', Second::Exact, 21, "", Effect::Record, true},
    {'m', '2', Second::Exact, 21, "", Effect::Record, true},
    {'d', '0', Second::Exact, 16, "", Effect::Record, true},
    {'m', '0', Second::Exact, 16, "", Effect::Record, true},
    {'d', '1', Second::Exact, 16, "", Effect::Record, true},
    {'m', '1', Second::Exact, 16, "", Effect::Record, true},
    {'d', '5', Second::Exact, 32, "", Effect::Record, true},
    {'d', '6', Second::Exact, 37, "", Effect::Record, true},
};

// The first matching rule wins, so order matters. Example "r3": "rs", "rl" and "rg" fail on '3',
// then the Digitish 'r' rule matches ('3' is in '0'..'?'), giving #CARD with no data. For Any and
// Digitish rules the stored second byte is ignored.
const AnswerRule* findRule(char c0, char c1) {
    for (const AnswerRule& rule : kRules) {
        if (rule.first != c0) continue;
        const bool second = rule.match == Second::Any ||
                            (rule.match == Second::Exact && rule.second == c1) ||
                            (rule.match == Second::Digitish && c1 >= '0' && c1 <= '?');
        if (second) return &rule;
    }
    // Callers turn an unknown code into -1 (answerLength), false (isRecord, asksAcknowledgement)
    // or #ERROR (onRead).
    return nullptr;
}

const char* text(const ZTString& s) { return s.cstr(); }

}  // namespace

// lastIdent starts at "----", the same text a ring answer resets it to.
BaseCard::BaseCard(int address_, ZTString port)
    : address(address_),
      serial(port),
      version(""),
      lastIdent("----"),
      history(std::make_unique<LastCommand>()),
      state(std::make_unique<StateCard>()),
      criticalMonitoring(std::make_unique<Critical>()),
      filterList(std::make_unique<ArrayList>()),
      cardLog(std::make_unique<PrintStream>(cardLogPath())) {
    cardLog->setConfig(PrintStream::FILE);
}

// Only this constructor names the monitoring lock; the address constructor leaves it unnamed.
BaseCard::BaseCard() : BaseCard(-1, "---") { criticalMonitoring->setName("mutex criticalMonitoring"); }

BaseCard::~BaseCard() {
    // The list owns its clones; each is removed before it is deleted, so under the lock the list
    // never holds a freed pointer.
    filterList->lock();
    while (filterList->size() > 0) {
        Event* clone = static_cast<Event*>(filterList->get(0));
        filterList->remove(0);
        delete clone;
    }
    filterList->unlock();
}

ZTString BaseCard::getSerial() const {
    std::lock_guard<std::mutex> g(textGuard);
    return serial;
}

void BaseCard::setSerial(ZTString port) {
    std::lock_guard<std::mutex> g(textGuard);
    serial = port;
}

ZTString BaseCard::getVersion() const {
    std::lock_guard<std::mutex> g(textGuard);
    return version;
}

void BaseCard::setVersion(ZTString v) {
    std::lock_guard<std::mutex> g(textGuard);
    version = v;
}

ZTString BaseCard::getLastIdent() const {
    std::lock_guard<std::mutex> g(textGuard);
    return lastIdent;
}

void BaseCard::setLastIdent(ZTString ident) {
    std::lock_guard<std::mutex> g(textGuard);
    lastIdent = ident;
}

// A nonzero timer means a period is running and this answer adds to it; otherwise a new period
// starts with tries 1 and timer time*60 seconds, e.g. time 5 gives 300 one-second ticks of
// countDownTimer.
void BaseCard::updateMonitoring() {
    std::lock_guard<Critical> g(*criticalMonitoring);
    if (count.load() == 0 || time.load() == 0) return;
    if (timer.load() != 0) {
        ++tries;
    } else {
        tries.store(1);
        timer.store(time.load() * 60);
    }
}

// Example count 3: the third "nl" inside one period makes tries 3 >= 3, so this is true;
// applyAnswer then zeroes tries and tags the answer #N1.
bool BaseCard::isErrorMonitoring() {
    std::lock_guard<Critical> g(*criticalMonitoring);
    return monitoring.load() && count.load() != 0 && time.load() != 0 && tries.load() >= count.load();
}

// Fires once per period: when timerFail has run down to 0 it is rearmed to failure*60 and
// failureNoData is set. Example failure 2: true at 0, then rearmed to 120. failure <= 0 disables
// it.
bool BaseCard::isNoEvent() {
    const int minutes = failure.load();
    int left = timerFail.load();
    if (minutes <= 0 || left > 0) return false;
    // A restart by the line between the read and here wins: no failure.
    if (!timerFail.compare_exchange_strong(left, minutes * 60)) return false;
    failureNoData.store(true);
    return true;
}

namespace {

// Never lowers below 0. If the compare-exchange loses to another thread's store, that stored value
// is returned undecremented, so a restart is not eaten.
int countDown(std::atomic<int>& counter) {
    int value = counter.load();
    if (value <= 0) return value;
    if (counter.compare_exchange_strong(value, value - 1)) return value - 1;
    return value;  // the value a restart has just stored
}

}  // namespace

int BaseCard::countDownTimer() { return countDown(timer); }

int BaseCard::countDownTimerFail() { return countDown(timerFail); }

ZTString BaseCard::getTextState() {
    // Example "##3||<state>||<signal>||0||<port>||" for a kind-0 card at address 3.
    return ZTString::format("##%d||%d||%d||%d||%s||", getAddress(), state->getState(), state->getSignalLevel(),
                            getKind(), text(getSerial()));
}

// The row is keyed by the card's address together with its port, so the same address on two ports
// has two rows.
SQLStatement BaseCard::getSQL_Config() const {
    return SQLStatement("SELECT * FROM config WHERE name='card' AND value='%d' AND serial='%s';",
                        {getAddress(), getSerial()});
}

// The mark is set after loading, so when loadSettings raises the mark stays as it was.
void BaseCard::setConfig(DataBase* db) {
    loadSettings(db);
    setDirtyConfig(true);
}

// The result table is freed on both paths; the exception is rethrown after freeing so the caller
// still sees it.
void BaseCard::loadSettings(DataBase* db) {
    DataBase::ResultStruct result;
    db->getTable(getSQL_Config(), &result);
    try {
        setSQL_Config(result);
    } catch (...) {
        db->FreeTable(result.result);
        throw;
    }
    db->FreeTable(result.result);
}

void BaseCard::setSQL_Config(const DataBase::ResultStruct& result) {
    // The cells from nColumn on are the first data row; the cells before it are the header row, as
    // hasConfigRow's bound first >= nColumn expects.
    if (DataBase::isErrorResult(result) || !hasConfigRow(result, result.nColumn)) return;
    applyConfigRow(result.result + result.nColumn);
}

// The last bound counts the header row. Example nColumn 11, nRow 1: 22 cells, first 11 gives 11+11
// <= 22, true; with nRow 0 the bound is 11, so false.
bool BaseCard::hasConfigRow(const DataBase::ResultStruct& rows, int first) {
    return rows.result && rows.nColumn >= kConfigColumns && first >= rows.nColumn &&
           first + kConfigColumns <= (rows.nRow + 1) * rows.nColumn;
}

// Cells 1 to 3 (address, kind, port) are used by BuilderCard and cell 6 is not read here. The
// count-downs are set last so they use the new time and failure, e.g. time 5 gives timer 300.
void BaseCard::applyConfigRow(char** row) {
    setBeeper(Boolean::parseBoolean(ZTString(row[4])));
    setRing(Integer::parseInt(ZTString(row[5])));
    setTime(Integer::parseInt(ZTString(row[7])));
    setCount(Integer::parseInt(ZTString(row[8])));
    setFailure(Integer::parseInt(ZTString(row[9])));
    setFiltr(Integer::parseInt(ZTString(row[10])));
    setTimer(getTime() * 60);
    setTimerFail(getFailure() * 60);
}

ByteArray BaseCard::getTestCommand() { return Card::getCommand(getAddress(), ZTString("RNG")); }

// Nothing pending counts as success. The mark is cleared even when the write fails, so the setting
// is not resent until setConfig marks it again.
bool BaseCard::onConfig(CRS* port) {
    if (!isDirtyConfig()) return true;
    const bool written = port->write(Card::getCommand(getAddress(), getSettingRing(getRing())));
    setDirtyConfig(false);
    return written;
}

// Two code bytes plus the rule's data; e.g. "d6" gives 39, which with the address byte is
// kLargestAnswer.
int BaseCard::answerLength(char c0, char c1) {
    const AnswerRule* rule = findRule(c0, c1);
    return rule ? 2 + rule->length : -1;
}

bool BaseCard::isRecord(char c0, char c1) {
    const AnswerRule* rule = findRule(c0, c1);
    return rule && rule->effect == Effect::Record;
}

bool BaseCard::asksAcknowledgement(char c0, char c1) {
    const AnswerRule* rule = findRule(c0, c1);
    return rule && rule->acknowledged;
}

AnswerCard BaseCard::onRead(StreamDataComm* port) {
    // The answer carries this card's address, not a byte read from the bus.
    AnswerCard answer;
    answer.setAddress(getAddress());
    try {
        // Noise inside the answer is dropped: in its code (but for the
        // byte after "+", which may be any) and in a record.
        ByteArray code(2);
        // readSkipping drops noise bytes (0x80 and up) up to kMaxNoiseInAnswer; past that the read
        // fails and the catch tags #EMPTY.
        code.setByte(static_cast<unsigned char>(port->readSkipping(1, isNoiseInAnswer, kMaxNoiseInAnswer).getByte(0)), 0);
        // After '+', the second byte may be any value, so it is read raw with no noise skipping.
        const ByteArray second = code[0] == '+' ? port->readData(1) : port->readSkipping(1, isNoiseInAnswer, kMaxNoiseInAnswer);
        code.setByte(static_cast<unsigned char>(second.getByte(0)), 1);
        answer.setCommand(code);
        const AnswerRule* rule = findRule(code[0], code[1]);
        if (rule) {
            answer.setDecode(rule->tag);
            switch (rule->effect) {
                case Effect::Record:
                    onReadEvent(&answer, port, rule->length);
                    break;
                // The data is the second code byte followed by one more byte: "+A" then 'B' gives
                // code "+A" and data "AB".
                case Effect::Plus: {
                    const ByteArray more = port->readData(1);
                    ByteArray data(2);
                    data.setByte(static_cast<unsigned char>(code[1]), 0);
                    data.setByte(static_cast<unsigned char>(more[0]), 1);
                    answer.setData(data);
                    break;
                }
                default:
                    // Fixed-length data is read raw; only codes and records skip noise. The rule's
                    // index comes from its offset in kRules.
                    if (rule->length > 0) answer.setData(port->readData(rule->length));
                    applyAnswer(static_cast<int>(rule - kRules), answer);
                    break;
            }
            // Any recognised code, records included, clears the not-answering flag.
            state->unsetFlag(STATE_NOT_ANSWERING);
        } else {
            answer.setDecode(AnswerDecodeTag::ERROR);
            // Skip the rest of what came, so the line finds the next address byte.
            port->clear_in();
            state->setFlag(STATE_NOT_ANSWERING);
        }
    } catch (...) {
        // A read that did not complete: what the branch changed so far stays.
        answer.setDecode(AnswerDecodeTag::EMPTY);
    }
    // Logged on every path, failed reads included.
    cardLog->println("%s %s", Date(ZTString("now")).toString(0).cstr(), answer.toString().cstr());
    return answer;
}

void BaseCard::applyAnswer(int rule, AnswerCard& answer) {
    switch (kRules[rule].effect) {
        // "nl" clears the ring, WD and event-waiting flags and counts toward the threshold; the
        // tag stays #N2 unless the threshold is reached.
        case Effect::Monitoring:
            state->unsetFlag(STATE_RING);
            state->unsetFlag(STATE_WD);
            state->unsetFlag(STATE_EVENT_WAITING);
            updateMonitoring();
            if (isErrorMonitoring()) {
                setTries(0);
                answer.setDecode(AnswerDecodeTag::N1);
            }
            break;
        case Effect::LineFailure:
            state->setFlag(STATE_LINE_FAILURE);
            break;
        case Effect::LineRestore:
            state->unsetFlag(STATE_LINE_FAILURE);
            break;
        case Effect::StationIdent:
            // The four data bytes become the ident text.
            setLastIdent(answer.getData().getString());
            break;
        case Effect::ModuleIdent:
            // The report has been read whole. An ident that cannot be read is
            // the line's to handle (it raises again there, is logged and
            // acknowledged); taken for a cut read here, the report would be
            // neither stored nor acknowledged and would come back for ever.
            try {
                setLastIdent(answer.getData().getString());
            } catch (NumberFormatException&) {
            } catch (StringIndexOutOfBoundsException&) {
            }
            break;
        case Effect::Ring:
            // A ring resets the ident and arms monitoring; a confirmed event in onReadEvent
            // disarms it.
            state->setFlag(STATE_RING);
            setLastIdent("----");
            setMonitoring(true);
            break;
        case Effect::RingEnd:
            state->unsetFlag(STATE_RING);
            break;
        case Effect::Wd:
            state->setFlag(STATE_WD);
            break;
        default:
            break;
    }
}

void BaseCard::onReadEvent(AnswerCard* answer, StreamDataComm* port, int length) {
    // The event-waiting flag stays set until an identical second read confirms the record.
    state->unsetFlag(STATE_WD);
    state->setFlag(STATE_EVENT_WAITING);
    // Records skip noise like codes, so a noisy copy compares equal to the clean one in history.
    answer->setData(port->readSkipping(length, isNoiseInAnswer, kMaxNoiseInAnswer));
    history->setActual(*answer);
    if (history->isToConfirm()) {
        setMonitoring(false);
        // One beep, its on-time from the settings, with no off pause.
        Beep(port, 1, static_cast<int>(orva::Settings::get().timingMs(kBeepSetting)), 0);
        state->unsetFlag(STATE_EVENT_WAITING);
        state->unsetFlag(STATE_NO_DATA);
        answer->setDecode(AnswerDecodeTag::EVENT);
    } else {
        answer->setDecode(AnswerDecodeTag::ERR);
        // The answer is stored again, this time with its #ERR tag.
        history->setActual(*answer);
    }
}

void BaseCard::Beep(StreamDataComm* port, int times, int onTimeMs, int offTimeMs) {
    // The sleeps block the calling thread; the off pause also follows the last beep when it is
    // positive.
    if (!isBeeper()) return;
    for (int i = 0; i < times; ++i) {
        port->sendData(Card::getCommand(getAddress(), ZTString("BPS")));
        orva::Clock::sleepMs(onTimeMs);
        port->sendData(Card::getCommand(getAddress(), ZTString("BPC")));
        if (offTimeMs > 0) orva::Clock::sleepMs(offTimeMs);
    }
}

bool BaseCard::checkFiltr(Event* event) { return walkFiltr(event, false); }

void BaseCard::commitFiltr(Event* event) { walkFiltr(event, true); }

// The times are compared in the event's system-time units. A window of 0 or less disables
// filtering: no match and nothing stored, even on commit.
bool BaseCard::walkFiltr(Event* event, bool commit) {
    const int window = getFiltr();
    if (window <= 0) return false;
    std::lock_guard<ArrayList> g(*filterList);
    const int64_t now = event->getSystemTime().getTime();
    if (!commit) {
        // The diagnostic print happens only on the check pass.
        ZTPrintStream::println("%X %d %s %s %s %s", event->getIdent(), event->getKind(), text(event->getQ()),
                               text(event->getXYZ()), text(event->getSS()), text(event->getCCC()));
    }
    bool matched = false;
    for (int i = 0; i < filterList->size();) {
        Event* clone = static_cast<Event*>(filterList->get(i));
        if (!commit) {
            ZTPrintStream::println("E: %X %d %s %s %s %s", clone->getIdent(), clone->getKind(), text(clone->getQ()),
                                   text(clone->getXYZ()), text(clone->getSS()), text(clone->getCCC()));
        }
        // Example window 60, clone at 1000: it is dropped at now 1061 and kept at now 1060.
        if (clone->getSystemTime().getTime() + window < now) {
            filterList->remove(i);
            delete clone;
            continue;
        }
        if (clone->equalsCode(event)) {
            matched = true;
            if (commit) {
                filterList->remove(i);
                delete clone;
            }
            // The walk stops at the first match, so expired clones after it stay until a later
            // walk.
            break;
        }
        ++i;
    }
    // The fresh clone goes to the end, replacing a matched one or adding a new one.
    if (commit) filterList->add(event->clone());
    return matched;
}
