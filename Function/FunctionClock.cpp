#include "Function/FunctionClock.h"

FunctionClock::FunctionClock(int periodMs, CKontener* container) : Timer(periodMs, nullptr), kontener(container) {}

FunctionClock::~FunctionClock() { endThread(); }

void FunctionClock::onTimer() {}
