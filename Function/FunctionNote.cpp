#include "Function/FunctionNote.h"

FunctionNote::FunctionNote(CKontener* container, DataBase* database) : kontener(container), baza(database) {}
