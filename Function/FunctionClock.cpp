/*
 * Compares each tick's wall-clock step with its monotonic step and, when they differ by more than
 * kJumpMs, sends a system event with both wall times through the decoder.
 */
#include "Function/FunctionClock.h"

#include <cstdlib>

#include "Event/systemEvent.h"
#include "Function/Decoder.h"
#include "IO/ZTPrintStream.h"
#include "Util/Date.h"
#include "platform/Clock.h"

FunctionClock::FunctionClock(int periodMs, CKontener* container)
    : Timer(periodMs, nullptr), kontener(container), previousTicksMs(orva::Clock::ticksMs()),
      previousWallMs(orva::Clock::wallMs()) {}

FunctionClock::~FunctionClock() { endThread(); }

void FunctionClock::onTimer() {
    const int64_t ticks = orva::Clock::ticksMs();
    const int64_t wall = orva::Clock::wallMs();
    const int64_t elapsed = ticks - previousTicksMs.exchange(ticks);
    const int64_t previousWall = previousWallMs.exchange(wall);
    // Example: ticks moved 60000 ms but wall time 80000 ms gives 20000 > 15000, a jump.
    if (std::llabs((wall - previousWall) - elapsed) <= kJumpMs) return;

    ZTPrintStream::println("Proba zmiany zegara!!!!!!!!!!!!!!!!!");
    systemEvent event(255);
    event.setChangedSystemTime(Date(wall / 1000), Date(previousWall / 1000), static_cast<unsigned long>(elapsed));
    // Without a line, nothing is acknowledged to a receiver.
    Decoder(kontener).decode(&event, false);
}
