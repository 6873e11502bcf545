#include "Function/FunctionTimer.h"

std::atomic<int> FunctionTimer::INTERWAL_GENERATOR{0};

FunctionTimer::FunctionTimer(int periodMs, CKontener* container) : Timer(periodMs, nullptr), kontener(container) {}

FunctionTimer::~FunctionTimer() { endThread(); }

void FunctionTimer::onTimer() {}
