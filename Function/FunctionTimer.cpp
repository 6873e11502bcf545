#include "Function/FunctionTimer.h"

#include "Card/OrvaSystem.h"
#include "Function/FunctionNote.h"
#include "Function/FunctionTest.h"
#include "Function/FunctionZone.h"
#include "Function/Guarded.h"
#include "IO/ZTPrintStream.h"
#include "Util/Date.h"
#include "Util/ZTSystem.h"
#include "app/CKontener.h"
#include "platform/Clock.h"

std::atomic<int> FunctionTimer::INTERWAL_GENERATOR{0};

FunctionTimer::FunctionTimer(int periodMs, CKontener* container)
    : Timer(periodMs, nullptr), kontener(container), steps(containerSteps()),
      lastRun(orva::Clock::wallSec() / 60) {}

FunctionTimer::~FunctionTimer() { endThread(); }

std::vector<FunctionTimer::Step> FunctionTimer::containerSteps() {
    CKontener* k = kontener;
    return {
        {"getFunctionZone()->onUpdateStateDef()",
         [k] {
             if (FunctionZone* zone = k->getFunctionZone()) zone->onUpdateStateDef();
         }},
        {"pKontener->runFTest()",
         [k] {
             if (FunctionTest* test = k->getFunctionTest()) test->onUpdateStateDef();
         }},
        // The card clocks: left on each line for its next pass. The line list
        // is held only to walk it; rebuilds never hold it across port work.
        {"pKontener->runFOrva()",
         [k] {
             if (OrvaSystem* registry = k->getOrvaSystem()) registry->setClock();
         }},
        {"pKontener->runFNotatka()",
         [k] {
             if (FunctionNote* note = k->getFunctionNote()) note->checkNote();
         }},
        {"pKontener->updateLifeTimeProgram(-1)()", [k] { k->updateLifeTimeProgram(-1); }},
    };
}

std::vector<FunctionTimer::Step> FunctionTimer::getSteps() {
    std::lock_guard<std::mutex> hold(stepsGuard);
    return steps;
}

void FunctionTimer::setSteps(std::vector<Step> list) {
    std::lock_guard<std::mutex> hold(stepsGuard);
    steps = std::move(list);
}

void FunctionTimer::onTimer() {
    // Every tick, not every minute: an operator's grace is counted in seconds.
    guarded("FunctionTimer", "returnGoneTakers()", [this] { kontener->returnGoneTakers(); });
    const int64_t nowSec = orva::Clock::wallSec();
    const int64_t minute = nowSec / 60;
    const int64_t last = lastRun.load(std::memory_order_relaxed);
    if (minute == last) {
        ZTPrintStream::println("Teraz: %s\tOstatnia: %s HEAP: %d", Date(nowSec).toString(0).cstr(),
                               Date(last * 60).toString(0).cstr(), ZTSystem::HeapUsage());
        return;
    }
    // The minute is taken before the steps run, so one that raises does
    // not have the whole minute run again at the next tick.
    lastRun.store(minute, std::memory_order_relaxed);
    for (const Step& step : getSteps()) {
        ZTPrintStream::println("%s", step.name);
        guarded("FunctionTimer", step.name, step.run);
    }
}
