#include "StopSignals.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace cli::StopSignals {

namespace {

// Lock-free, so the handler may touch them.
std::atomic<bool> armed{false};
std::atomic<int> received{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

// Runs on whichever thread the system picks (the library's threads exist before main and do not
// block these signals), so it only sets the flag or ends the process.
void OnSignal(int signal) {
    // A second signal means the user does not want to wait for the cleanup.
    if (!armed.load() || received.load() != 0) _exit(ExitCodeFor(signal));
    received.store(signal);
}

} // namespace

void Install() {
    for (int signal : {SIGINT, SIGTERM}) {
        struct sigaction old {};
        if (sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_handler = OnSignal;
        sigemptyset(&action.sa_mask);
        // The library's system calls carry on; the command polls Received() in its waits.
        action.sa_flags = SA_RESTART;
        sigaction(signal, &action, nullptr);
    }
}

void Arm() { armed.store(true); }
void Disarm() { armed.store(false); }
int Received() { return received.load(); }
int ExitCodeFor(int signal) { return 128 + signal; }

} // namespace cli::StopSignals
