#pragma once
// An answering modem with a picture device calling through it, for the
// modem line's seeded fault storm (support/Storm.h has the seed loop).
//
// The modem sits on the master side of a pseudo-terminal and answers the
// line's AT commands ("OK" to ATZ, the test command, AT, ATH and "+++"); a
// call rings ("RING" every `ringEveryMs`) until the line writes "ATA", is
// connected ("CONNECT 38400") and then carries the picture device's frames
// (support/DuvDevice.h builds them): the opening frame and key exchange,
// the login, the call's inputs and pictures, KAL and OFF. "+++" from the
// line ends the data mode (the line hangs up).
//
// A call that breaks (no answer within `answerWaitMs`, a wrong answer, or
// the line hanging up first) ends with "NO CARRIER" to the line; the device
// calls again and sends again, after a new login, what was not answered.
//
// The faults come at the device's frames, counted over the whole run:
// noise bytes before a frame (the modem words' first letters among them),
// a stray FF or a run of them before a frame, a byte of a frame changed,
// dropped or inserted at any place (half of them in its marker, length or
// complement), a frame cut short and then silence, the carrier lost before
// a frame, a late second copy of a call's KAL (whose second answer the
// device passes over); and a call's first RING held back until the line's
// next modem check, so that it comes right before the check's "OK".
//
// A payload byte changed, or one inserted inside the payload, leaves a frame
// of the length its header announces: the frame has no check of its payload,
// so the server reads what came. The item whose frame it was is marked
// (`payloadChanged`) for the storm to count apart.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/Storm.h"

namespace orva::test {
class DuvDevice;
class FakeSerialDevice;
}  // namespace orva::test

namespace orva::test::storm {

// What a call carries besides its login, KAL and OFF.
struct CallItem {
    enum Kind { Input, Picture } kind = Input;
    int call = 0;         // the planned call it belongs to
    int input = 0;        // Input: the input number (the zone it is stored with)
    std::string picture;  // Picture: its bytes (each picture of a run has a size of its own)
    uint32_t index = 0;   // Picture: the device's picture number
    // What happened (the device's side).
    bool answered = false;
    int wholeUnanswered = 0;  // attempts whose last frame left whole and got no answer in time
    bool payloadChanged = false;  // a frame of it went out with its payload changed (see above)
    std::string text() const;
};

struct CallFault {
    enum Type {
        Noise,
        ChangedByte,
        CutFrame,
        NoCarrier,
        RingAtCheck,
        LateCopy,
        DroppedByte,
        InsertedByte,
        StrayFf,
    } type = Noise;
    // The device frame (over the run) it comes before or at; RingAtCheck,
    // LateCopy (a second copy of the call's KAL right after it): the call.
    int frame = 0;
    int count = 0;  // noise: bytes; cut: percent of the frame left; stray FF: how many
    std::string text() const;
};

struct CallPlan {
    uint64_t seed = 0;
    int calls = 0;
    std::vector<int> gapMs;  // before each call (from the start, or the end of the one before)
    std::vector<CallItem> items;
    std::vector<CallFault> faults;
    std::vector<int> stopsAfterCall;  // a stop and start of the server after these calls
    std::string text() const;
};

// Chooses a run from the seed: 1 to 3 calls, each with 0 to 3 inputs and 0
// or 1 picture of 1 to 4 KB, and 1 to 4 faults.
CallPlan planCalls(uint64_t seed);

class ModemCallModel {
public:
    struct Waits {
        int ringEveryMs = 400;
        int answerWaitMs = 2000;  // the device's wait for an answer frame
        int againMs = 300;        // after a broken call, before it rings again
    };
    ModemCallModel(FakeSerialDevice& line, CallPlan& plan, Waits waits);
    ~ModemCallModel();
    ModemCallModel(const ModemCallModel&) = delete;
    ModemCallModel& operator=(const ModemCallModel&) = delete;

    void start();
    void stop();
    // Every planned call ended with OFF answered.
    bool done();
    bool waitDone(SteadyClock::time_point until);
    // Keeps the next call from ringing once the one under way (if any) has
    // ended and the line has hung up; true when it holds so by `until`.
    bool holdBetweenCalls(SteadyClock::time_point until);
    void release();
    // When the last fault came (the start when none has yet).
    SteadyClock::time_point lastFaultAt();
    SteadyClock::time_point startedAt() const { return since; }
    // The items as they stand (a copy, under the lock).
    std::vector<CallItem> items();
    // The longest from a call's first RING to the answer to its OFF, s.
    double slowestCall();
    // When each planned call ended (its OFF answered; unset while not).
    std::vector<SteadyClock::time_point> callEnds();
    // The frames that left whole (whatever noise came before them) and got
    // no answer (the device gave up waiting, or the line hung up), one text each.
    std::vector<std::string> wholeUnanswered();

private:
    enum class Mode { Idle, Ringing, Data };
    struct Step {
        std::string payload;
        std::string expect;  // "" with `anyAnswer`
        bool anyAnswer = false;
        int item = -1;       // the item this step's answer completes
        int owner = -1;      // the item this step's frame belongs to
        bool setsKey = false;
        bool keyLength = false;  // the answer announces the modulus length
        bool off = false;
        bool twice = false;  // sent again right after itself: one answer more comes
    };

    void run();
    void hearCommands(SteadyClock::time_point now);
    void hearData(SteadyClock::time_point now);
    void reply(const std::string& bytes);
    void connect();
    void sendStep(SteadyClock::time_point now);
    void answered(const std::string& payload, SteadyClock::time_point now);
    // The frame waited for left whole and gets no answer: noted (`how` it ended).
    void noteUnanswered(const char* how);
    // The call attempt broke: `carrierLost` sends "NO CARRIER" to the line.
    void breakCall(SteadyClock::time_point now, bool carrierLost);
    void beginGap(SteadyClock::time_point now, int ms);
    std::string noise(int n);
    // The frame's bytes with one changed, dropped or inserted as `type` says.
    void damage(std::string& wire, CallFault::Type type);

    FakeSerialDevice& line;
    CallPlan& plan;
    Waits waits;
    Random random;
    std::unique_ptr<DuvDevice> device;  // framing and cipher only
    std::mutex m;
    Mode mode = Mode::Idle;
    int call = 0;  // the planned call under way or next
    std::vector<Step> steps;
    size_t step = 0;
    bool waiting = false;  // for the answer of steps[step]
    bool lastWhole = false;  // the frame waited for left whole
    int strayAnswers = 0;    // answers to pass over (those to a frame's late copy)
    bool keyed = false;      // the session key is set: answers come enciphered
    SteadyClock::time_point answerBy{}, nextRing{}, ringFrom{}, callFrom{}, faultAt{};
    bool ringHeld = false;    // the call's first RING waits for the modem check
    bool hangingUp = false;   // the line's "+++" came; its ATH ends the hang-up
    bool holding = false;
    int frames = 0;  // device frames sent over the run
    std::vector<bool> applied;
    std::string in;  // what the line sent, not yet understood
    std::vector<SteadyClock::time_point> ends;
    std::vector<std::string> unanswered;
    double slowest = 0;
    SteadyClock::time_point since{};
    std::atomic<bool> stopping{false};
    bool trace = false;
    std::thread thread;
};

}  // namespace orva::test::storm
