#include "StopSignals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace cli::StopSignals {

namespace {

std::atomic<bool> armed{false};
std::atomic<int> received{0};

void WaitForSignals(sigset_t set) {
    for (;;) {
        int signal = 0;
        if (sigwait(&set, &signal) != 0) continue;
        // A second signal means the user does not want to wait for the cleanup.
        if (!armed.load() || received.load() != 0) std::_Exit(ExitCodeFor(signal));
        received.store(signal);
    }
}

} // namespace

void Install() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Lives until the process ends; it holds nothing that needs releasing.
    std::thread(WaitForSignals, set).detach();
}

void Arm() { armed.store(true); }
void Disarm() { armed.store(false); }
int Received() { return received.load(); }
int ExitCodeFor(int signal) { return 128 + signal; }

} // namespace cli::StopSignals
