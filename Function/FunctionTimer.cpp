#include "Function/FunctionTimer.h"

FunctionTimer::FunctionTimer(int periodMs, CKontener* container) : Timer(periodMs, nullptr), kontener(container) {}

FunctionTimer::~FunctionTimer() { endThread(); }

void FunctionTimer::onTimer() {}
