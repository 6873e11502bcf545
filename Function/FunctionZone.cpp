#include "Function/FunctionZone.h"

FunctionZone::FunctionZone(CKontener* k, DataBase* db) : kontener(k), baza(db) {}

FunctionZone::~FunctionZone() = default;

void FunctionZone::onUpdateState(int, ZTString, int) {}

void FunctionZone::onUpdateStateDef() {}
