#include "Function/FunctionTest.h"

FunctionTest::FunctionTest(CKontener* k, DataBase* db) : kontener(k), baza(db) {}

FunctionTest::~FunctionTest() = default;

void FunctionTest::onUpdateState(Event*) {}
