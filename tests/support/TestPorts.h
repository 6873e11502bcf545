#pragma once
// Ports and fixed resources for tests, safe against every other test
// process on the machine (another suite, another clone, another engineer's
// build): ctest's resource locks reach only the tests of one run.
//
// A port comes from the reserved range just below the ephemeral range (from
// which the system draws the local ports of outgoing connections, so no
// test's connection can hold one) and is held for the life of the test
// process by a machine-wide flock on a lock file in the temporary folder,
// so no other test process hands it out meanwhile. When handed out it is
// free on every local address, as the server binds its listeners.
#include <string>

namespace orva::test {

// A reserved port free on every address; held until the process ends.
int reservePort();
// Whether a listener could bind the port on every address now.
bool portFreeEverywhere(int port);
// Where asked (ORVA_TEST_OWN_NETWORK=1 in the environment, which ctest sets
// for the whole-program tests where the run may make network namespaces),
// moves the process into a network namespace of its own with only its
// loopback, up: every port there, 3010 included, is the process's own, and
// the programs it starts share it. Where that cannot be done, it says so on
// standard error and the process stays where it is. Called first thing in
// main, before any thread: a namespace is the calling thread's, and what
// that thread starts afterwards.
void enterOwnNetworkIfAsked();
// Whether the process has a network of its own.
bool ownNetwork();
// Ports this process holds itself on purpose (support/HeldPort.h): a server
// start does not wait for them.
void noteHeldHere(int port, bool held);
bool heldHere(int port);

// The lock file of the machine-wide lock `name`.
std::string machineLockFile(const std::string& name);

// Holds a machine-wide lock named `name` (a lock file in the temporary
// folder) while it lives, waiting for it first; held once per process, so
// two holders in one process (two servers of one test) share it.
class MachineLock {
public:
    explicit MachineLock(std::string name);
    ~MachineLock();
    MachineLock(const MachineLock&) = delete;
    MachineLock& operator=(const MachineLock&) = delete;

private:
    std::string name_;
};

}  // namespace orva::test
