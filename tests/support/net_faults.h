// Faults the loopback interface never produces on its own, and a look at the service thread:
// - sendto and accept/accept4 of this process are interposed (the library's calls reach the
//   definitions here before the C library's), so that a test can make them fail on one chosen
//   descriptor with a chosen error (a full device queue, a descriptor shortage);
// - the CPU time a manager's service thread has used, to tell a waiting loop from a spinning one.
#pragma once

#include <chrono>
#include <cstdint>

namespace Network {
class NetManager;
}

namespace test_support {

// sendto on fd fails with code for the next `times` calls; a negative count means until cleared.
void FailSendTo(int fd, int code, int times);
// accept and accept4 on the listening fd fail the same way.
void FailAccept(int fd, int code, int times);
// Ends both faults.
void ClearNetFaults();
// Calls on the faulted descriptor since its fault was set, and how many of them failed.
unsigned SendToCalls();
unsigned SendToFailures();
unsigned AcceptCalls();
unsigned AcceptFailures();

// Ends the faults when it goes out of scope, so that a failing test leaves none behind.
struct NetFaultsGuard {
    NetFaultsGuard() = default;
    ~NetFaultsGuard() { ClearNetFaults(); }
    NetFaultsGuard(const NetFaultsGuard&) = delete;
    NetFaultsGuard& operator=(const NetFaultsGuard&) = delete;
};

// The CPU clock of a running manager's service thread. Construction waits (bounded) for the
// thread to run once; Valid() is false when it did not.
class ServiceThreadCpu {
public:
    explicit ServiceThreadCpu(Network::NetManager& manager);
    bool Valid() const { return _valid; }
    // CPU time the thread has used so far.
    std::chrono::nanoseconds Used() const;
    // CPU time the thread uses while the caller sleeps for `interval`.
    std::chrono::nanoseconds UsedDuring(std::chrono::milliseconds interval) const;

private:
    bool _valid = false;
    clockid_t _clock{};
};

} // namespace test_support
