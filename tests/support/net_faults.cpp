/*
 * Lets a test make sendto, accept4 and accept fail on one chosen descriptor with a chosen errno,
 * and reads the CPU time of a NetManager's service thread. Each interposed call first asks its
 * Fault record whether this call is to fail. When it is not, the call goes on to the next
 * definition, found once through dlsym(RTLD_NEXT). The Fault fields are atomics because a test
 * thread sets them while the service thread reads them. ServiceThreadCpu installs an event hook,
 * wakes the manager, captures the thread's CPU clock id from inside the hook, and then removes the
 * hook.
 */
#include "support/net_faults.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "net/NetManager.h"

namespace test_support {

namespace {

// Fd of -1 disables the fault. Left counts the failures still due: zero lets calls through, and a
// negative value fails every call until the fault is cleared.
struct Fault {
    std::atomic<int> Fd{-1};
    std::atomic<int> Code{0};
    std::atomic<int> Left{0};
    std::atomic<unsigned> Calls{0};
    std::atomic<unsigned> Failures{0};

    // Fd is set to -1 first and to the new descriptor last, so a racing Take matches the
    // descriptor only once the new code and count are stored.
    void Set(int fd, int code, int times) {
        Fd.store(-1);
        Calls.store(0);
        Failures.store(0);
        Code.store(code);
        Left.store(times);
        Fd.store(fd);
    }
    // True (with errno set) when this call on fd is to fail.
    bool Take(int fd) {
        // Calls counts every call on the faulted descriptor, whether it then fails or not.
        if (fd < 0 || Fd.load() != fd) return false;
        Calls.fetch_add(1);
        int left = Left.load();
        // The compare-exchange reloads left when another caller won, so concurrent callers take at
        // most Left failures in total. Example: with Left 2, two calls fail and the third passes.
        // A negative Left is never decremented.
        while (left != 0) {
            if (left < 0 || Left.compare_exchange_weak(left, left - 1)) {
                Failures.fetch_add(1);
                // errno is set here because the interposed function returns -1 at once, the way
                // the real call reports an error.
                errno = Code.load();
                return true;
            }
        }
        return false;
    }
};

Fault SendToFault;
Fault AcceptFault;

template <class F>
F Next(const char* name) {
    // RTLD_NEXT finds the next definition of the name after this object in lookup order, which is
    // the one the interposed function forwards to.
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

} // namespace

void FailSendTo(int fd, int code, int times) { SendToFault.Set(fd, code, times); }
void FailAccept(int fd, int code, int times) { AcceptFault.Set(fd, code, times); }
// Only the descriptors are reset; the counters keep their values until the next Set.
void ClearNetFaults() {
    SendToFault.Fd.store(-1);
    AcceptFault.Fd.store(-1);
}
unsigned SendToCalls() { return SendToFault.Calls.load(); }
unsigned SendToFailures() { return SendToFault.Failures.load(); }
unsigned AcceptCalls() { return AcceptFault.Calls.load(); }
unsigned AcceptFailures() { return AcceptFault.Failures.load(); }

ServiceThreadCpu::ServiceThreadCpu(Network::NetManager& manager) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    clockid_t clock{};
    bool ok = false;
    // The hook runs on the service thread, so pthread_self there names that thread and its CPU
    // clock. done makes later invocations return at once.
    manager.SetEventHook([&](const epoll_event*, size_t) {
        std::lock_guard<std::mutex> lock(m);
        if (done) return;
        ok = pthread_getcpuclockid(pthread_self(), &clock) == 0;
        done = true;
        cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(m);
    // The loop allows up to 100 rounds of 100 ms. Each round unlocks m while it kicks the manager,
    // so the hook can take m on the service thread.
    for (int i = 0; i < 100 && !done; ++i) {
        lock.unlock();
        manager.KickOutOfWaiting();
        lock.lock();
        cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return done; });
    }
    lock.unlock();
    // The hook captures locals of this constructor by reference, so it is removed before they go
    // out of scope.
    manager.SetEventHook(nullptr);
    _valid = done && ok;
    _clock = clock;
}

std::chrono::nanoseconds ServiceThreadCpu::Used() const {
    timespec ts{};
    // Returns zero when no clock was captured or the read fails, so UsedDuring then yields zero as
    // well.
    if (!_valid || clock_gettime(_clock, &ts) != 0) return std::chrono::nanoseconds(0);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

std::chrono::nanoseconds ServiceThreadCpu::UsedDuring(std::chrono::milliseconds interval) const {
    const auto before = Used();
    std::this_thread::sleep_for(interval);
    return Used() - before;
}

} // namespace test_support

// The library's calls of these functions reach the definitions below first.
extern "C" ssize_t sendto(int fd, const void* buf, size_t len, int flags, const sockaddr* addr, socklen_t addrLen) {
    using Fn = ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t);
    // Static, so the next definition is resolved only on the first call.
    static const Fn next = test_support::Next<Fn>("sendto");
    if (test_support::SendToFault.Take(fd)) return -1;
    return next(fd, buf, len, flags, addr, addrLen);
}

extern "C" int accept4(int fd, sockaddr* addr, socklen_t* addrLen, int flags) {
    using Fn = int (*)(int, sockaddr*, socklen_t*, int);
    static const Fn next = test_support::Next<Fn>("accept4");
    if (test_support::AcceptFault.Take(fd)) return -1;
    return next(fd, addr, addrLen, flags);
}

extern "C" int accept(int fd, sockaddr* addr, socklen_t* addrLen) {
    using Fn = int (*)(int, sockaddr*, socklen_t*);
    static const Fn next = test_support::Next<Fn>("accept");
    if (test_support::AcceptFault.Take(fd)) return -1;
    return next(fd, addr, addrLen);
}
