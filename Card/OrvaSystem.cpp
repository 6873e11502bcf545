#include "Card/OrvaSystem.h"

#include "IO/ZTPrintStream.h"

OrvaSystem::OrvaSystem(CKontener* container) : kontener(container), registryLock(ZTString("mutex orvaSystem")) {
    ZTPrintStream::println("onInitOrva_NEW()");
    setConfig(nullptr);
    ZTPrintStream::println("End init orva");
}

OrvaSystem::~OrvaSystem() { clearConfig(); }

void OrvaSystem::lock() { registryLock.lock(); }

void OrvaSystem::unlock() { registryLock.unlock(); }

void OrvaSystem::clearConfig() { senderSMS.store(false, std::memory_order_release); }

void OrvaSystem::setConfig(CClient*) {}

void OrvaSystem::setClock() {}
