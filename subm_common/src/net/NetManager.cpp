/*
 * Runs a socket service manager: one service thread waits on an epoll set, turns each readiness
 * report into the event bits of INet.h and hands them to the socket, then flushes sends queued
 * from other threads and fires socket timers. Sockets live in a slot table guarded by
 * ServicedSocketsMutex, and every epoll registration carries the socket's unique id beside its
 * slot, so a report for a slot that was since emptied or refilled finds no socket. Other threads
 * wake the loop through a non-blocking pipe that epoll also watches, with a counter so that a
 * burst of wake-ups costs one byte. Start launches ServiceLoop; Stop clears Started, kicks the
 * loop and joins it; on its way out the loop closes every remaining socket through ClearAll.
 * Durations and counters are gathered under their own mutex and written as one log line whenever
 * CheckMinue says one is due.
 */
#include "net/NetManager.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <iterator>

#include "diag/IEnvironment.h"
#include "diag/SysErrors.h"
#include "net/NetManagerMulti.h"
#include "net/TcpListenSock.h"
#include "net/TcpSock.h"
#include "net/UdpSock.h"
#include "util/StdStringFormat.h"
#include "util/myhirestimer.h"
#include "util/mythread.h"

namespace Network {

namespace {

// Names of the duration statistics in NetStats order: the constructor makes one statistic per
// name, so entry i here names statistic number i.
const wchar_t* const StatNames[] = {
    L"Total (mks)",        L"Wait (mks)",         L"UdpRecv (mks)",     L"UdpRecvCallback (mks)",
    L"UdpSendSleep (mks)", L"UdpSendSync (mks)",  L"UdpSendAsync (mks)", L"TcpRecv (mks)",
    L"TcpRecvCallback (mks)", L"TcpSend (mks)",   L"TlsHandshake (mks)",
};
// Stops the build when a NetStats value is added without a name, which would otherwise leave a
// statistic index past the end of _NetStats.
static_assert(std::size(StatNames) == static_cast<size_t>(NetStats::NetStatCount));

// Counter labels in NetStatCounters order; each starts with a space because CheckStatisticsLine
// appends it directly after the previous value.
const wchar_t* const CounterLabels[] = {
    L" UdpRecvBytes=",      L" UdpSentSyncBytes=",   L" UdpSentAsyncBytes=",
    L" UdpSendSyncDrops=",  L" UdpSendAsyncDrops=",  L" UdpSendSyncBlocks=",
    L" UdpSendAsyncBlocks=", L" TcpRecvBytes=",      L" TcpSendBytes=",
};
// CheckStatisticsLine indexes this array by counter number, so both counts must agree.
static_assert(std::size(CounterLabels) == static_cast<size_t>(NetStatCounters::NetStatCountersCount));

// SIGUSR1 gets a handler that does nothing while any manager exists, so that the signal can
// interrupt a blocking call of a thread without ending the process.
std::mutex SignalMtx;
// Managers whose InitOs has run and whose TermOs has not; the first installs the SIGUSR1 handler
// and the last restores the earlier one.
int LiveManagers = 0;                 // guarded by SignalMtx
// The SIGUSR1 action that the first manager found, restored when LiveManagers falls back to 0.
struct sigaction SavedSigUsr1Action;  // guarded by SignalMtx

// Empty on purpose: having a handler keeps SIGUSR1 from ending the process, and because sa_flags
// has no SA_RESTART, a blocking call it interrupts returns EINTR.
void OnSigUsr1(int) {}

// The names of the set bits, each with a leading colon, in table order: EPOLLIN|EPOLLOUT gives
// ":EPOLLIN:EPOLLOUT" and 0 gives an empty text.
std::wstring EpollBitsText(uint32_t bits) {
    static const struct {
        uint32_t Bit;
        const wchar_t* Text;
    } names[] = {
        {EPOLLIN, L":EPOLLIN"},         {EPOLLPRI, L":EPOLLPRI"},         {EPOLLOUT, L":EPOLLOUT"},
        {EPOLLERR, L":EPOLLERR"},       {EPOLLHUP, L":EPOLLHUP"},         {EPOLLRDNORM, L":EPOLLRDNORM"},
        {EPOLLRDBAND, L":EPOLLRDBAND"}, {EPOLLWRNORM, L":EPOLLWRNORM"},   {EPOLLWRBAND, L":EPOLLWRBAND"},
        {EPOLLMSG, L":EPOLLMSG"},       {EPOLLRDHUP, L":EPOLLRDHUP"},     {EPOLLWAKEUP, L":EPOLLWAKEUP"},
        {EPOLLONESHOT, L":EPOLLONESHOT"}, {EPOLLET, L":EPOLLET"},
    };
    std::wstring text;
    for (const auto& name : names)
        if (bits & name.Bit) text += name.Text;
    return text;
}

// Any value other than the three operations reads EPOLL_CTL_UNDEFINED.
const wchar_t* EpollActionText(uint32_t action) {
    switch (action) {
    case EPOLL_CTL_ADD: return L"EPOLL_CTL_ADD";
    case EPOLL_CTL_DEL: return L"EPOLL_CTL_DEL";
    case EPOLL_CTL_MOD: return L"EPOLL_CTL_MOD";
    default: return L"EPOLL_CTL_UNDEFINED";
    }
}

// Low 32 bits of an epoll user-data word: the socket's slot in ServicedSockets, as packed by
// EpollUserData.
uint64_t SlotOf(uint64_t userData) { return userData & 0xFFFFFFFFu; }
// High 32 bits: the socket's unique id at registration, compared with the unique id of the socket
// now in that slot.
uint32_t GenerationOf(uint64_t userData) { return static_cast<uint32_t>(userData >> 32); }

// _ThreadLaunched is checked first because _LoopThread holds no meaningful thread before the loop
// starts; true only on the running service thread.
bool IsServiceThread(const std::atomic<bool>& launched, const std::atomic<pthread_t>& loopThread) {
    return launched.load() && pthread_equal(loopThread.load(), pthread_self());
}

} // namespace

// The socket's unique id goes into the high 32 bits and its table slot into the low 32: id 7 in
// slot 3 gives 0x0000000700000003. The slot finds the socket in one step; the id rejects a report
// meant for an earlier socket of the same slot.
uint64_t NetManager::EpollUserData(const BaseSock& socket) {
    return (static_cast<uint64_t>(socket.GetUniqueId()) << 32) | socket.GetSocketNetManIndex();
}

// Adds O_NONBLOCK to the descriptor's existing flags; the result is an ok ErrInfo, or one carrying
// errno of the fcntl that failed.
ErrInfo SetNonBlockingMode(SOCKET handle) {
    const int flags = fcntl(handle, F_GETFL);
    if (flags < 0) return MAKE_ERR_INFO().ApiLastError("NetManager::SetNonBlockingMode() failure; F_GETFL operation failed");
    if (fcntl(handle, F_SETFL, flags | O_NONBLOCK) != 0)
        return MAKE_ERR_INFO().ApiLastError("NetManager::SetNonBlockingMode() failure; F_SETFL operation failed");
    return MAKE_ERR_INFO();
}

// --- construction, start and stop ---------------------------------------------------------------

NetManager::NetManager(const std::wstring& name, bool autoStart)
    : DbgLog(Environment()->DebugLog()), _Name(name), _StatLinePrefix(L"STATISTICS: " + name + L": ") {
    // Without a debug log, both switches keep their initial values.
    if (DbgLog) {
        // Statistics need both the global stream and this manager's own stream not disabled;
        // logging needs a level above 3 plus either the global switch or the per-name one.
        _StatIsOn = DbgLog->GetLogStreamState(L"NetManager-Stat") != IDebugLog::Disabled &&
                    DbgLog->GetLogStreamState(L"NetManager-" + name + L"-Stat") != IDebugLog::Disabled;
        _LogIsOn = DbgLog->GetLogLevel() > 3 &&
                   (DbgLog->IsLogEnabled(L"NetManager") || DbgLog->IsLogEnabled(L"NetManager-" + name));
    }
    Log(DbgLevel::ErrorsOnly,
        wstring_format(L"NetManager \"%ls\" created; statistic is %ls; logging is %ls; watcher %ls", _Name.c_str(),
                       _StatIsOn ? L"ON" : L"OFF", _LogIsOn ? L"ON" : L"OFF", L"EPOLL"));
    // Turns clock ticks into microseconds for the statistics: a clock of 1,000,000,000 ticks per
    // second gives 0.001 µs per tick.
    const double microsecsPerTick = 1000000.0 / static_cast<double>(hrt::GetClockFreq());
    // Built in NetStats order, so _NetStats[static_cast<size_t>(stat)] is the statistic for stat.
    for (const wchar_t* statName : StatNames) {
        auto stat = std::make_unique<DurStatistic>(statName);
        stat->Init(1, microsecsPerTick);
        _NetStats.push_back(std::move(stat));
    }
    // One zeroed counter per NetStatCounters value.
    _NetStatCounters.assign(static_cast<size_t>(NetStatCounters::NetStatCountersCount), 0);
    // The signal handler, wake-up pipe and epoll set must exist before Start, which refuses to run
    // when the system set-up failed.
    InitOs();
    if (autoStart) Start();
}

NetManager::~NetManager() {
    // Stop comes first: a running service thread closes its own sockets through ClearAll before it
    // ends.
    Stop();
    // A manager that never ran (or was stopped from its own thread) may still serve sockets:
    // they must not outlive it holding a reference to it.
    if (GetNumSockets() != 0) ClearAll();
    // The epoll set and the pipe are closed only now, when no thread can be waiting on them.
    TermOs();
    Log(DbgLevel::ErrorsOnly, wstring_format(L"NetManager \"%ls\" destroyed", _Name.c_str()));
}

void NetManager::InitOs() {
    {
        std::lock_guard<std::mutex> lock(SignalMtx);
        // Only the first live manager installs the handler and saves the action it replaces.
        if (++LiveManagers == 1) {
            struct sigaction action{};
            action.sa_handler = OnSigUsr1;
            sigemptyset(&action.sa_mask);
            action.sa_flags = 0;
            sigaction(SIGUSR1, &action, &SavedSigUsr1Action);
        }
    }
    // fds[PipeRd] is the read end and fds[PipeWr] the write end; PipeFd keeps -1 unless both ends
    // were made non-blocking.
    int fds[2] = {-1, -1};
    // On any failure the manager runs without a pipe: KickOutOfWaiting then does nothing, and the
    // loop wakes only for socket events or its wait timeout.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        Log(DbgLevel::ErrorsOnly, wstring_format(L"%ls Can not create pipe", _Name.c_str()));
    } else if (!SetNonBlockingMode(fds[PipeWr]).IsOk() || !SetNonBlockingMode(fds[PipeRd]).IsOk()) {
        // A blocking read end would hang the loop when it drains the pipe.
        close(fds[PipeWr]);
        close(fds[PipeRd]);
        Log(DbgLevel::ErrorsOnly, wstring_format(L"%ls Can not create pipe", _Name.c_str()));
    } else {
        PipeFd[PipeRd] = fds[PipeRd];
        PipeFd[PipeWr] = fds[PipeWr];
    }
    // Comes after the pipe, because the pipe's read end is registered in the new epoll set.
    InitSocketEventWatching();
}

void NetManager::TermOs() {
    // Takes the pipe out of epoll before its ends are closed.
    TermSocketEventWatching();
    if (PipeFd[PipeWr] >= 0) close(PipeFd[PipeWr]);
    if (PipeFd[PipeRd] >= 0) close(PipeFd[PipeRd]);
    PipeFd[PipeWr] = PipeFd[PipeRd] = -1;
    std::lock_guard<std::mutex> lock(SignalMtx);
    // The last manager to go restores the action saved by the first.
    if (--LiveManagers == 0) sigaction(SIGUSR1, &SavedSigUsr1Action, nullptr);
}

void NetManager::InitSocketEventWatching() {
    // On failure EpollHandle stays -1, and no socket can be registered.
    EpollHandle = epoll_create1(EPOLL_CLOEXEC);
    if (EpollHandle < 0) {
        MAKE_ERR_INFO().ApiLastError("Can not setup socket epoll engine");
        EpollHandle = -1;
        return;
    }
    // No pipe: nothing more to register.
    if (PipeFd[PipeRd] < 0) return;
    epoll_event event{};
    event.events = EPOLLIN;
    // EpollPipeId tags the pipe's reports, so the loop never looks for a socket behind them.
    event.data.u64 = EpollPipeId;
    if (epoll_ctl(EpollHandle, EPOLL_CTL_ADD, PipeFd[PipeRd], &event) != 0) {
        MAKE_ERR_INFO().ApiLastError("EPOLL_CTL_ADD pipe handling failed");
        // Unwatched, the pipe could never wake the loop: run without it.
        close(PipeFd[PipeWr]);
        close(PipeFd[PipeRd]);
        PipeFd[PipeWr] = PipeFd[PipeRd] = -1;
    }
}

void NetManager::TermSocketEventWatching() {
    if (EpollHandle < 0) return;
    if (PipeFd[PipeRd] >= 0 && epoll_ctl(EpollHandle, EPOLL_CTL_DEL, PipeFd[PipeRd], nullptr) != 0)
        MAKE_ERR_INFO().ApiLastError("EPOLL_CTL_DEL pipe handling failed");
    close(EpollHandle);
    EpollHandle = -1;
}

bool NetManager::Start() {
    // On the service thread only the current state is reported: taking _StartStopMtx there could
    // wait forever on a Stop that holds it while joining this very thread.
    if (IsServiceThread(_ThreadLaunched, _LoopThread)) return Started.load();
    std::lock_guard<std::mutex> lock(_StartStopMtx);
    if (Started.load()) return true;
    if (!IsOsSetupOk()) return false;
    if (Thread.joinable()) {  // stopped from its own thread: that loop is on its way out
        Thread.join();
        _ThreadLaunched.store(false);
    }
    // Set before the thread exists, so that ServiceLoop's first check of Started finds it true.
    Started.store(true);
    try {
        Thread = std::thread(&NetManager::ServiceLoop, this);
        // ServiceLoop stores the same thread itself; whichever store comes first, both hold the
        // same value.
        _LoopThread.store(Thread.native_handle());
        _ThreadLaunched.store(true);
    } catch (const std::exception& e) {
        // Thread creation threw: the manager stays stopped and Start returns false.
        Started.store(false);
        MAKE_ERR_INFO().StrError(std::string("NetManager: the service thread can not be started: ") + e.what());
    }
    return Started.load();
}

void NetManager::SetWakeInterval(std::chrono::microseconds interval) {
    // A negative interval counts as 0, which turns gathering off; the value is kept in clock ticks
    // so that the loop compares it with hrt::GetClock without converting.
    const auto micros = static_cast<uint64_t>(std::max<int64_t>(0, interval.count()));
    _WakeIntervalTicks.store(hrt::GetClockTicksByMicrosecs(micros), std::memory_order_relaxed);
}

void NetManager::Stop() {
    if (IsServiceThread(_ThreadLaunched, _LoopThread)) {
        // The loop cannot join itself: it ends after this cycle and is joined by the next Start
        // or the destructor.
        Started.store(false);
        return;
    }
    // Under _StartStopMtx, so a Start and a Stop from two threads do not interleave.
    std::lock_guard<std::mutex> lock(_StartStopMtx);
    // Never started, or already joined: nothing to do.
    if (!Thread.joinable()) return;
    Started.store(false);
    // Wakes the loop out of epoll_wait, so that it sees Started false without waiting for its
    // timeout.
    KickOutOfWaiting();
    Thread.join();
    _ThreadLaunched.store(false);
}

// --- sockets ------------------------------------------------------------------------------------

IUdpSockPtr NetManager::CreateUdpSock() {
    // Each new socket enters the table while holding its own lock, so nothing else on it runs
    // before it has a slot; it is returned unopened.
    auto socket = std::make_shared<UdpSock>(*this);
    {
        LOCK_GUARD(guard, socket->GetSockMutex(), L"Create", 5);
        if (_LogIsOn)
            Log(DbgLevel::ConnStatus,
                wstring_format(L"%ls: Create UDP socket (%08X)", _Name.c_str(), socket->GetSockLogId()));
        AddSocketToService(socket);
    }
    return socket;
}

ITcpSockPtr NetManager::CreateTcpSock() {
    auto socket = std::make_shared<TcpSock>(*this);
    {
        LOCK_GUARD(guard, socket->GetSockMutex(), L"Create", 5);
        if (_LogIsOn)
            Log(DbgLevel::ConnStatus,
                wstring_format(L"%ls: Create TCP socket (%08X)", _Name.c_str(), socket->GetSockLogId()));
        AddSocketToService(socket);
    }
    return socket;
}

ITcpListenSockPtr NetManager::CreateTcpListenSock() {
    auto socket = std::make_shared<TcpListenSock>(*this);
    {
        LOCK_GUARD(guard, socket->GetSockMutex(), L"Create", 5);
        if (_LogIsOn)
            Log(DbgLevel::ConnStatus,
                wstring_format(L"%ls: Create server socket (%08X)", _Name.c_str(), socket->GetSockLogId()));
        AddSocketToService(socket);
    }
    return socket;
}

bool NetManager::NotifySocketOpened(BaseSock* socket) {
    // Sets non-blocking mode and registers the handle with write interest allowed; a failure here
    // makes the socket's Open fail.
    if (!InstallSocketEventHandling(socket)) return false;
    {
        // Open may have set another load factor than the socket had when it joined the table.
        LOCK_GUARD(guard, ServicedSocketsMutex, L"NotifySocketOpened", 5);
        const size_t index = socket->GetSocketNetManIndex();
        // The socket may have left the table meanwhile (ClearAll); then its load is not counted
        // again.
        if (index < ServicedSockets.size() && ServicedSockets[index].get() == socket) {
            TotalLoadFactor -= socket->CountedLoad;
            socket->CountedLoad = socket->GetLoadFactor();
            TotalLoadFactor += socket->CountedLoad;
        }
    }
    // A socket that armed a timer in Open makes the loop scan timers before its next wait.
    if (socket->GetTimerDeadline() != std::chrono::steady_clock::time_point{}) {
        _TimersArmed.store(true);
        KickOutOfWaiting();  // the wait in progress may last longer than the deadline
    }
    return true;
}

void NetManager::NotifySocketClosed(BaseSock* socket) {
    // Unregistered before its slot is freed, so a report arriving later either finds no
    // registration or fails the unique-id check.
    UninstallSocketEventHandling(socket);
    RemoveSocketFromService(socket);
}

void NetManager::NotifyPacketsReadyToSend(BaseSock*) {
    // Any non-zero value makes the next FlushSends run; FlushSends swaps it back to 0.
    ReadyToSendFlag.fetch_add(1);
    KickOutOfWaiting();
}

// Adds write readiness to the socket's registration, so the loop calls the socket once the kernel
// takes data again.
void NetManager::NotifySendBlock(BaseSock* socket) { SetupSocketWriteWatching(socket); }

void NetManager::NotifyEventMaskChanged(BaseSock* socket) {
    LOCK_GUARD(guard, socket->GetSockMutex(), L"NotifyEventMaskChanged", 5);
    // Re-registers the socket's current mask, keeping write readiness only if it was being
    // watched.
    if (socket->IsHandleValid()) InvokeEpollCtl(socket, true, socket->IsWriteWatching());
}

void NetManager::KickOutOfWaiting() {
    if (_LogIsOn) Log(DbgLevel::ErrorsOnly, wstring_format(L"%ls: KickOutOfWaiting", _Name.c_str()));
    // No kick is needed on the service thread itself: it is not waiting, and it reaches FlushSends
    // and its Started check before it waits again.
    if (!_ThreadLaunched.load() || pthread_equal(_LoopThread.load(), pthread_self())) return;
    // Without a pipe the loop notices only at its next event or timeout.
    if (PipeFd[PipeWr] < 0) return;
    // Only the first kick since the loop last drained the pipe writes: any number of kicks in
    // between cost one byte and one wake-up.
    if (PipeCounter.fetch_add(1) != 0) return;
    const uint8_t zero = 0;
    // Only EINTR retries; a write failing for another reason is given up.
    while (write(PipeFd[PipeWr], &zero, 1) < 0 && errno == EINTR) {
    }
}

// --- statistics ---------------------------------------------------------------------------------

void NetManager::NotifyStatistics(NetStats stat, uint64_t begin, uint64_t end) {
    // Without statistics nothing is kept; an out-of-range stat is ignored.
    if (!_StatIsOn) return;
    const auto index = static_cast<size_t>(stat);
    if (index >= _NetStats.size()) return;
    std::lock_guard<std::mutex> lock(_NetStatsMtx);
    // Each call adds one duration, from begin to end in clock ticks.
    _NetStats[index]->AddStep(static_cast<int64_t>(begin), static_cast<int64_t>(end));
}

void NetManager::NotifyStatCounter(NetStatCounters counter, uint64_t n) {
    if (!_StatIsOn) return;
    const auto index = static_cast<size_t>(counter);
    if (index >= _NetStatCounters.size()) return;
    std::lock_guard<std::mutex> lock(_NetStatsMtx);
    // Counters only grow here; CheckStatisticsLine zeroes them once written.
    _NetStatCounters[index] += n;
}

void NetManager::SetStatisticsClock(std::function<int64_t()> nowSeconds) {
    std::lock_guard<std::mutex> lock(_NetStatsMtx);
    // The clock _NetStatsMinDetector uses to decide when a statistics line is due.
    _NetStatsMinDetector.SetClock(std::move(nowSeconds));
}

void NetManager::CheckStatisticsLine() {
    if (!_StatIsOn) return;
    {
        std::lock_guard<std::mutex> lock(_NetStatsMtx);
        // Returns until CheckMinue says a new line is due.
        if (!_NetStatsMinDetector.CheckMinue()) return;
    }
    // Asked before taking the statistics mutex, which is never held while taking another lock.
    const size_t sockets = GetNumSockets();
    // Statistics lines are joined with the log's own line separator, or CR LF without a log.
    const std::wstring newLine = DbgLog ? DbgLog->GetNl() : std::wstring(L"\r\n");
    std::wstring text = _StatLinePrefix + L"IoStat: Sockets=" + std::to_wstring(sockets);
    {
        std::lock_guard<std::mutex> lock(_NetStatsMtx);
        for (size_t i = 0; i < _NetStatCounters.size(); ++i) {
            // Zero counters are left out, so a quiet line shows only the socket count.
            if (_NetStatCounters[i] == 0) continue;
            text += CounterLabels[i];
            text += std::to_wstring(_NetStatCounters[i]);
            // Reset once written: each line shows the counts since the line before it.
            _NetStatCounters[i] = 0;
        }
        for (const auto& stat : _NetStats) {
            // Empty statistics are skipped; every other one gets its own line with the same
            // prefix.
            if (stat->IsEmpty()) continue;
            text += newLine;
            text += _StatLinePrefix;
            text += stat->StatDataToString();
        }
    }
    // Written without a level and outside the statistics mutex.
    LogDirect(text);
}

// --- the service loop ---------------------------------------------------------------------------

void NetManager::ServiceLoop() {
    // Also stored by Start, but only after the thread exists: a callback may call Stop sooner.
    _LoopThread.store(pthread_self());
    _ThreadLaunched.store(true);
    // The thread id for log lines only.
    _MyThreadId.store(os::MyThread::GetCurId());
    Log(DbgLevel::ObjsThreads, wstring_format(L"NetManager \"%ls\" started; service thread ID=%u", _Name.c_str(),
                                              _MyThreadId.load()));
    // Realtime class at priority -10; a failure is logged and the loop runs at its normal
    // priority.
    if (const long code = os::MyThread::MakeCurrentThreadRealtime(os::DispatchClass::RealTime, -10); code != 0)
        MAKE_ERR_INFO().ApiError(static_cast<uint32_t>(code), "Can not set realtime priority");

    // Room for MaxEventsPerWait reports per wait.
    std::vector<epoll_event> events(MaxEventsPerWait);
    // Kept across cycles so that a steady-state cycle allocates nothing.
    std::vector<BaseSockPtr> eventSockets;
    std::vector<BaseSockPtr> flushSockets;
    eventSockets.reserve(MaxEventsPerWait);
    // Starts at now, so the first Total statistic measures from the start of the loop.
    uint64_t waitEnd = hrt::GetClock();
    // Consecutive plain-read events, for the log throttling in DispatchEvent; it persists across
    // cycles.
    unsigned readRun = 0;
    // Whether the previous wait returned events: gathering pauses only after such a wait.
    bool hadEvents = false;

    while (Started.load()) {
        if (const uint64_t interval = _WakeIntervalTicks.load(std::memory_order_relaxed); interval != 0 && hadEvents) {
            // Gathering: the next wait begins an interval after the last one ended. Only a kick
            // (Stop, a send from another thread, a new timer) ends the pause sooner; the wait
            // that follows drains the pipe.
            const uint64_t now = hrt::GetClock();
            const uint64_t due = waitEnd + interval;
            if (now < due) {
                // With 200 µs of the interval left, the pause is 0 s and 200000 ns.
                const uint64_t ns = hrt::GetMicrosecsByClockTicks(due - now) * 1000;
                const timespec pause{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
                if (PipeFd[PipeRd] >= 0) {
                    pollfd pipe{PipeFd[PipeRd], POLLIN, 0};
                    // ppoll returns early when the pipe is readable but does not read it, so the
                    // kick also wakes the epoll_wait that follows.
                    ppoll(&pipe, 1, &pause, nullptr);
                } else {
                    nanosleep(&pause, nullptr);
                }
            }
        }
        if (_LogIsOn)
            Log(DbgLevel::Everything, wstring_format(L"%ls: Wait for socket events: serviced == %u sockets",
                                                     _Name.c_str(), static_cast<unsigned>(SlotCount())));
        uint64_t waitBegin = 0;
        if (_StatIsOn) {
            waitBegin = hrt::GetClock();
            // Total covers the previous cycle's processing and gathering pause, from the end of
            // the last wait up to now.
            NotifyStatistics(NetStats::Total, waitEnd, waitBegin);
            CheckStatisticsLine();
        }
        // With timers armed, ServiceTimers first fires the expired ones and the wait lasts only
        // until the nearest deadline; otherwise it lasts WaitTimeoutMs.
        const int waitMs = _TimersArmed.load() ? ServiceTimers() : WaitTimeoutMs;
        int n = epoll_wait(EpollHandle, events.data(), MaxEventsPerWait, waitMs);
        // errno is saved at once, before logging can change it.
        const int waitError = n < 0 ? errno : 0;
        // EINTR (from SIGUSR1, for instance) is not reported; the cycle goes on with n negative.
        if (n < 0 && waitError != EINTR) {
            MAKE_ERR_INFO().ApiError(static_cast<uint32_t>(waitError), "NetManager: epoll_wait() failure");
            // A failure that repeats must not turn the loop into a spin.
            os::MyThread::Sleep(10);
        }
        if (_StatIsOn) {
            const uint64_t previousEnd = waitEnd;
            waitEnd = hrt::GetClock();
            NotifyStatistics(NetStats::Wait, waitBegin, waitEnd);
            if (_LogIsOn)
                Log(DbgLevel::Statistics,
                    wstring_format(L"%ls: Wait for socket events: serviced == %u sockets; num events = %d; just.wait = "
                                   L"%llu mcs; prev.proc = %llu mcs",
                                   _Name.c_str(), static_cast<unsigned>(SlotCount()), n,
                                   static_cast<unsigned long long>((waitEnd - waitBegin) / 1000),
                                   static_cast<unsigned long long>((waitBegin - previousEnd) / 1000)));
        } else {
            waitEnd = hrt::GetClock();
        }
        // A Stop during the wait ends the loop here, before any event of this wait is dispatched.
        if (!Started.load()) break;
        hadEvents = n > 0;
        // Timeout or interruption: there is nothing to dispatch, but sends queued from other
        // threads still get flushed, with n forced to 0.
        if (n <= 0) {
            if (_LogIsOn)
                LogDirect(wstring_format(L"%ls: epoll_wait() has returned %d -- continue (no events to handle)",
                                         _Name.c_str(), n));
            if (ReadyToSendFlag.load() == 0) continue;
            n = 0;
        }
        if (n > MaxEventsPerWait) {
            MAKE_ERR_INFO().StrError("NetManager: epoll_wait() returned more events than possible by its args");
            n = MaxEventsPerWait;
        }
        // The relaxed flag lets the loop skip the mutex while no hook is set.
        if (n > 0 && _EventHookSet.load(std::memory_order_relaxed)) {
            // Run under its mutex: once SetEventHook returns, the old hook is not running and
            // never runs again, so it may refer to things its owner then destroys.
            std::lock_guard<std::mutex> lock(_EventHookMtx);
            // The hook sees the raw epoll reports, the pipe's included, before any dispatch.
            if (_EventHook) _EventHook(events.data(), static_cast<size_t>(n));
        }
        // Looked up under the table lock in one pass; also drains the pipe if it was reported.
        GetServicedSocketsByEpollEvents(events.data(), static_cast<size_t>(n), eventSockets);
        for (int j = 0; j < n; ++j) {
            try {
                DispatchEvent(static_cast<unsigned>(j), events[j], eventSockets[j], readRun);
            } catch (const std::exception& e) {
                // A throwing callback must not end the service thread, and with it the process.
                MAKE_ERR_INFO().StrError(std::string("NetManager: exception from a socket event handler: ") + e.what());
            } catch (...) {
                MAKE_ERR_INFO().StrError("NetManager: unknown exception from a socket event handler");
            }
        }
        // Released here, so that a socket closed during the cycle is not kept alive by the loop.
        eventSockets.clear();
        // Runs every cycle; returns at once unless some socket reported queued data.
        FlushSends(flushSockets);
    }

    // Reached only after Started was cleared: closes every socket still in the table.
    ClearAll();
    Log(DbgLevel::ObjsThreads, wstring_format(L"NetManager \"%ls\" ended", _Name.c_str()));
}

void NetManager::DispatchEvent(unsigned index, const epoll_event& event, const BaseSockPtr& socket, unsigned& readRun) {
    // The pipe was already drained while the sockets were looked up.
    if (event.data.u64 == EpollPipeId) return;
    // Null: the slot is empty or holds another socket than the one that registered.
    if (!socket) {
        if (_LogIsOn)
            LogDirect(wstring_format(L"%ls: epoll_wait() has returned an event with bad socket pointer: indx = %zu",
                                     _Name.c_str(), static_cast<size_t>(SlotOf(event.data.u64))));
        return;
    }
    const uint32_t epollBits = event.events;
    SOCKET handle = socket->GetSystemHandle();
    // Closed after the lookup; the report is dropped.
    if (handle == INVALID_SOCKET) {
        LogDirect(wstring_format(L"%ls: Socket %3d (%08X): Event[%u] = -- (%08X%ls) for INVALID_SOCKET handle",
                                 _Name.c_str(), handle, socket->GetSockLogId(), index, epollBits,
                                 EpollBitsText(epollBits).c_str()));
        return;
    }

    uint32_t bits = 0;
    if (epollBits & (EPOLLHUP | EPOLLRDHUP)) bits |= CLOSE;
    if (epollBits & (EPOLLIN | EPOLLRDNORM)) bits |= READ;
    if (epollBits & (EPOLLOUT | EPOLLWRNORM)) bits |= WRITE;
    // EPOLLPRI too: it stays reported until the urgent data is read, so a socket that was not
    // told about it would be woken for it over and over.
    if (epollBits & (EPOLLPRI | EPOLLRDBAND | EPOLLWRBAND)) bits |= OOB;
    const bool errorCondition = (epollBits & EPOLLERR) != 0;
    // A listening socket's readability means a waiting connection, so it gets ACCEPT as well as
    // READ.
    if ((bits & READ) && socket->GetType() == SocketType::TCP_SERVER) bits |= ACCEPT;
    // Queued sends are served whenever the socket has any event, not only through FlushSends.
    const bool readyToSend = socket->IsReadyToSend();
    if (readyToSend) bits |= IDLE;
    // Write readiness during a non-blocking connect means the connect has finished, either way;
    // SO_ERROR tells which.
    const bool connectPending = (bits & WRITE) && socket->IsConnectInProgress();

    if (connectPending || errorCondition) {
        LOCK_GUARD(guard, socket->GetSockMutex(), L"NetManager: socket error", 5);
        // Read again under the lock: Close may have run since the first read.
        handle = socket->GetSystemHandle();
        if (handle == INVALID_SOCKET) return;
        int code = 0;
        socklen_t length = sizeof(code);
        // When getsockopt itself fails, its errno counts as the socket's error.
        if (getsockopt(handle, SOL_SOCKET, SO_ERROR, &code, &length) != 0) code = errno;
        if (_LogIsOn)
            LogDirect(wstring_format(L"%ls: Socket %3d (%08X): Events[%u] = %08X (%08X%ls)  connect completed: result = %ls",
                                     _Name.c_str(), handle, socket->GetSockLogId(), index, bits, epollBits,
                                     EpollBitsText(epollBits).c_str(), os::SystemErrCodeTextW(code).c_str()));
        // A failure goes to the socket's OnError, and no other bit of this report is delivered.
        if (code != 0) {
            ErrInfo error = MAKE_ERR_INFO().ApiError(static_cast<uint32_t>(code),
                                                     connectPending ? "NetManager: non-blocking connect() failure"
                                                                    : "NetManager: error on socket");
            socket->OnError(error.Silent());
            return;
        }
        // A completed connect replaces every other bit with CONNECT alone; the registrations carry
        // no EPOLLET, so readiness dropped here is reported again at the next wait.
        if (connectPending) bits = CONNECT;
    }

    bool handled = false;
    // A report with none of the mapped bits, such as EPOLLERR alone with SO_ERROR 0, reaches no
    // handler.
    if (bits != 0) handled = socket->HandleSocketEvents(bits);
    // The handler may have armed a timer.
    NoteTimer(*socket);

    if (_LogIsOn) {
        // Of a run of plain reads only the first is written: a stream would flood the log.
        const bool plainRead = bits == READ;
        // Three plain reads in a row log the first only; any other event logs and restarts the
        // count.
        if (!plainRead || readRun == 0)
            Log(DbgLevel::ProcDetails,
                wstring_format(L"%ls: Socket %3d (%08X): Events[%u] = %08X (%08X%ls)  Handled = %u  RTS = %d",
                               _Name.c_str(), handle, socket->GetSockLogId(), index, bits, epollBits,
                               EpollBitsText(epollBits).c_str(), static_cast<unsigned>(handled),
                               static_cast<int>(readyToSend)));
        readRun = plainRead ? readRun + 1 : 0;
    }

    // Once connected with nothing left to send, write readiness is dropped: EPOLLOUT, being
    // level-triggered, would otherwise wake the loop on every wait.
    if (socket->IsWriteWatching() && !socket->IsConnectInProgress() && !socket->IsReadyToSend())
        ClearSocketWriteWatching(socket.get());

    // A socket that wants no events any more (a listener that can not accept) leaves the watch
    // set: its level-triggered readiness would otherwise wake the loop for ever. Its timer, if
    // it has one, brings it back (ServiceTimers).
    if (!handled && socket->GetHandlerEventMask() == 0) {
        LOCK_GUARD(guard, socket->GetSockMutex(), L"NetManager: stop watching", 5);
        // A modify with a mask of 0: the handle stays registered with no events and is marked
        // unwatched.
        if (socket->IsHandleValid()) InvokeEpollCtl(socket.get(), true, false);
    }
}

// Fires the expired timers and returns how long the next wait may last, from 0 to WaitTimeoutMs
// milliseconds.
int NetManager::ServiceTimers() {
    // Cleared before the scan: a socket that arms it meanwhile is either seen by this scan or
    // keeps it set for the next.
    _TimersArmed.store(false);
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    // Nothing later than a full wait matters to it.
    auto next = now + std::chrono::milliseconds(WaitTimeoutMs);
    bool pending = false;
    // Collected under the table lock but fired outside it, so a handler may close its socket or
    // change the table.
    std::vector<BaseSockPtr> expired;
    {
        LOCK_GUARD(guard, ServicedSocketsMutex, L"ServiceTimers", 5);
        for (const BaseSockPtr& socket : ServicedSockets) {
            if (!socket) continue;
            const auto deadline = socket->GetTimerDeadline();
            if (deadline == Clock::time_point{}) continue;
            if (deadline <= now) {
                expired.push_back(socket);
            } else {
                pending = true;
                if (deadline < next) next = deadline;
            }
        }
    }
    for (const BaseSockPtr& socket : expired) {
        try {
            socket->OnTimerEvent();
        } catch (const std::exception& e) {
            MAKE_ERR_INFO().StrError(std::string("NetManager: exception from a socket timer handler: ") + e.what());
        } catch (...) {
            MAKE_ERR_INFO().StrError("NetManager: unknown exception from a socket timer handler");
        }
        // A socket that left the watch set because it wanted nothing may want events again.
        if (!socket->IsWatched() && socket->GetHandlerEventMask() != 0) {
            LOCK_GUARD(guard, socket->GetSockMutex(), L"NetManager: watch again", 5);
            // Checked again under the lock, since another thread may have registered it or closed
            // the handle.
            if (socket->IsHandleValid() && !socket->IsWatched()) InvokeEpollCtl(socket.get(), true, socket->IsWriteWatching());
        }
        // The handler may have armed the timer again.
        const auto deadline = socket->GetTimerDeadline();
        if (deadline != Clock::time_point{}) {
            pending = true;
            if (deadline < next) next = deadline;
        }
    }
    // Kept set only while some deadline is still ahead.
    if (pending) _TimersArmed.store(true);
    // Rounded up: a wait that ends just before the deadline would only spin once more.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
    if (left < 0) return 0;
    return static_cast<int>(left < WaitTimeoutMs ? left : WaitTimeoutMs);
}

void NetManager::NoteTimer(BaseSock& socket) {
    // An armed timer makes the next wait a timed one, through ServiceTimers.
    if (socket.GetTimerDeadline() != std::chrono::steady_clock::time_point{}) _TimersArmed.store(true);
}

// sockets is the loop's scratch vector, kept so that a flush allocates nothing in a steady state.
void NetManager::FlushSends(std::vector<BaseSockPtr>& sockets) {
    // Cleared before collecting: a notification that arrives during the flush is served in the
    // next cycle.
    if (ReadyToSendFlag.exchange(0) == 0) return;
    {
        // Collected under the table lock and served outside it.
        LOCK_GUARD(guard, ServicedSocketsMutex, L"FlushSends", 5);
        for (const BaseSockPtr& socket : ServicedSockets)
            if (socket && socket->IsReadyToSend()) sockets.push_back(socket);
    }
    for (const BaseSockPtr& socket : sockets) {
        try {
            // IDLE alone: send what is queued.
            socket->HandleSocketEvents(IDLE);
            NoteTimer(*socket);
        } catch (const std::exception& e) {
            MAKE_ERR_INFO().StrError(std::string("NetManager: exception from a socket event handler: ") + e.what());
        } catch (...) {
            MAKE_ERR_INFO().StrError("NetManager: unknown exception from a socket event handler");
        }
        if (socket->IsWriteWatching() && !socket->IsConnectInProgress() && !socket->IsReadyToSend())
            ClearSocketWriteWatching(socket.get());
    }
    // Emptied, so the loop keeps no socket alive until the next flush.
    sockets.clear();
}

void NetManager::DrainPipe() {
    if (PipeFd[PipeRd] < 0) return;
    uint8_t buf[32];
    for (;;) {
        const ssize_t n = read(PipeFd[PipeRd], buf, sizeof(buf));
        // The read end is non-blocking: the loop ends when read fails with EAGAIN on an empty
        // pipe, or returns 0.
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    // After the drain: a kick that found the counter non-zero meanwhile is covered by this
    // cycle, whose flush and stop check both come later.
    PipeCounter.store(0);
}

// Bytes waiting in the pipe now; 0 without a pipe or when the ioctl fails.
unsigned NetManager::PendingWakeupBytes() const {
    int n = 0;
    if (PipeFd[PipeRd] < 0 || ioctl(PipeFd[PipeRd], FIONREAD, &n) != 0) return 0;
    return static_cast<unsigned>(n);
}

void NetManager::SetEventHook(EventHook hook) {
    std::lock_guard<std::mutex> lock(_EventHookMtx);
    // The flag lets the loop skip this mutex while no hook is set.
    _EventHookSet.store(static_cast<bool>(hook));
    _EventHook = std::move(hook);
}

// Log goes through DbgLogRecord with a level; LogDirect writes the text whenever a debug log
// exists, with no level.
void NetManager::Log(unsigned level, const std::wstring& text) { DbgLogRecord(DbgLog, level, text); }

void NetManager::LogDirect(const std::wstring& text) {
    if (DbgLog) DbgLog->LogRecord(text);
}

// --- the socket table ---------------------------------------------------------------------------

size_t NetManager::SlotCount() {
    // The table's length, free slots included.
    LOCK_GUARD(guard, ServicedSocketsMutex, L"SlotCount", 5);
    return ServicedSockets.size();
}

NetManager::TableSize NetManager::GetTableSize() {
    LOCK_GUARD(guard, ServicedSocketsMutex, L"GetTableSize", 5);
    return {ServicedSockets.size(), ServSocFreeCounter};
}

size_t NetManager::GetNumSockets() {
    LOCK_GUARD(guard, ServicedSocketsMutex, L"GetNumSockets", 5);
    // Occupied slots: the length minus the free ones.
    return ServicedSockets.size() - ServSocFreeCounter;
}

uint64_t NetManager::GetLoadFactor() {
    LOCK_GUARD(guard, ServicedSocketsMutex, L"GetLoadFactor", 5);
    return TotalLoadFactor;
}

void NetManager::AddSocketToService(const BaseSockPtr& socket) {
    if (!socket) {
        LogDirect(wstring_format(L"%ls: Error: Attempt to add <null> socket to service", _Name.c_str()));
        return;
    }
    // A socket that already has a slot keeps it; the call only writes a log line.
    if (socket->GetSocketNetManIndex() != BaseSock::InvalidNetManIndexValue) {
        LogDirect(wstring_format(L"%ls: Error: Socket %3d (%08X) alredy added to service as %zu", _Name.c_str(),
                                 socket->GetSystemHandle(), socket->GetSockLogId(),
                                 static_cast<size_t>(socket->GetSocketNetManIndex())));
        return;
    }
    LOCK_GUARD(guard, ServicedSocketsMutex, L"AddSocketToService", 5);
    // Grows when SERV_SOCK_KEPT_FREE or fewer slots are free.
    if (ServSocFreeCounter <= SERV_SOCK_KEPT_FREE) {
        const size_t length = ServicedSockets.size();
        const size_t occupied = ServSocFreeCounter < length ? length - ServSocFreeCounter : 0;
        // Rounds length plus one quantum down to a multiple of the quantum: with a quantum of 16,
        // 16 slots become 32 and 20 become 32; the table always grows by at least one slot.
        const size_t newLength = (length + SERV_SOCK_ALLOC_QUANT) / SERV_SOCK_ALLOC_QUANT * SERV_SOCK_ALLOC_QUANT;
        ServicedSockets.resize(newLength);
        // Every slot that holds no socket is free after the resize.
        ServSocFreeCounter = newLength - occupied;
        if (_LogIsOn)
            Log(DbgLevel::ConnStatus,
                wstring_format(L"%ls: Socket %d (%08X) : Socket collection expanded: size = %zu; free = %zu",
                               _Name.c_str(), socket->GetSystemHandle(), socket->GetSockLogId(), newLength,
                               ServSocFreeCounter));
    }
    const size_t length = ServicedSockets.size();
    // The search starts three past the last allocation and wraps around: with 32 slots and the
    // last allocation at 30, it starts at slot 1 (33 mod 32) and takes the first empty slot from
    // there.
    size_t slot = (ServSocLastAllocIndx + 3) % length;
    for (size_t step = 0; step < length && ServicedSockets[slot]; ++step) slot = (slot + 1) % length;
    socket->SetSocketNetManIndex(static_cast<uint32_t>(slot));
    ServicedSockets[slot] = socket;
    ServSocLastAllocIndx = slot;
    --ServSocFreeCounter;
    // The load counted now is kept in CountedLoad, so removal subtracts exactly what was added,
    // even if the socket's load factor changes meanwhile.
    socket->CountedLoad = socket->GetLoadFactor();
    TotalLoadFactor += socket->CountedLoad;
    if (_LogIsOn)
        Log(DbgLevel::ConnStatus,
            wstring_format(L"%ls: Socket %d (%08X) : Added to socket collection: index = #%zu; size = %zu; free = %zu",
                           _Name.c_str(), socket->GetSystemHandle(), socket->GetSockLogId(), slot, length,
                           ServSocFreeCounter));
}

void NetManager::RemoveSocketFromService(BaseSock* socket) {
    if (socket == nullptr) return;
    BaseSockPtr removed;  // released after the table lock, so no socket dies under it
    {
        LOCK_GUARD(guard, ServicedSocketsMutex, L"RemoveSocketFromService", 5);
        const size_t index = socket->GetSocketNetManIndex();
        if (index < ServicedSockets.size()) {
            // Only a slot that still holds this socket is freed; any other index is logged and
            // left alone.
            if (ServicedSockets[index].get() == socket) {
                removed = std::move(ServicedSockets[index]);
                ServicedSockets[index].reset();
                socket->SetSocketNetManIndex(BaseSock::InvalidNetManIndexValue);
                ++ServSocFreeCounter;
                TotalLoadFactor -= socket->CountedLoad;
                socket->CountedLoad = 0;
                if (_LogIsOn)
                    Log(DbgLevel::ConnStatus,
                        wstring_format(L"%ls: Socket %d (%08X) : Removed from socket collection: index = #%zu; size = %zu",
                                       _Name.c_str(), socket->GetSystemHandle(), socket->GetSockLogId(), index,
                                       ServicedSockets.size()));
                bool shrunk = false;
                // Trailing empty slots go while more than SERV_SOCK_KEPT_FREE are free: the table
                // shrinks back after a burst of sockets yet keeps spares.
                while (!ServicedSockets.empty() && !ServicedSockets.back() && ServSocFreeCounter > SERV_SOCK_KEPT_FREE) {
                    ServicedSockets.pop_back();
                    --ServSocFreeCounter;
                    shrunk = true;
                }
                if (shrunk && _LogIsOn)
                    Log(DbgLevel::ConnStatus,
                        wstring_format(L"%ls: Socket %d (%08X) : Socket collection shrinked: size = %zu; free = %zu",
                                       _Name.c_str(), socket->GetSystemHandle(), socket->GetSockLogId(),
                                       ServicedSockets.size(), ServSocFreeCounter));
            } else {
                LogDirect(wstring_format(L"%ls: Error: Socket %3d (%08X) contains invalid indx = %zu (attempt to remove)",
                                         _Name.c_str(), socket->GetSystemHandle(), socket->GetSockLogId(), index));
            }
        } else if (!ServicedSockets.empty()) {
            LogDirect(wstring_format(L"%ls: Error: Socket %3d (%08X) is not under service: indx = %zu (attempt to remove)",
                                     _Name.c_str(), socket->GetSystemHandle(), socket->GetSockLogId(), index));
        }
    }
    // The last reference may go here, running the socket's destructor outside the table lock.
    removed.reset();
}

BaseSockPtr NetManager::GetServicedSocket(size_t index) {
    LOCK_GUARD(guard, ServicedSocketsMutex, L"GetServicedSocket", 5);
    // An out-of-range index gives null, as does an empty slot.
    return index < ServicedSockets.size() ? ServicedSockets[index] : BaseSockPtr();
}

void NetManager::GetAllServicedSockets(std::vector<BaseSockPtr>& out) {
    out.clear();
    LOCK_GUARD(guard, ServicedSocketsMutex, L"GetAllServicedSockets", 5);
    for (const BaseSockPtr& socket : ServicedSockets)
        if (socket) out.push_back(socket);
}

void NetManager::ClearAll() {
    Log(DbgLevel::ObjsThreads, wstring_format(L"NetManager \"%ls\" proceed to stop and cleanup", _Name.c_str()));
    std::vector<BaseSockPtr> sockets;
    {
        LOCK_GUARD(guard, ServicedSocketsMutex, L"ClearAll", 5);
        // Moved out under the table lock, so the sockets are closed without holding it.
        for (BaseSockPtr& socket : ServicedSockets)
            if (socket) sockets.push_back(std::move(socket));
        ServicedSockets.clear();
        ServSocFreeCounter = 0;
        ServSocLastAllocIndx = 0;
        TotalLoadFactor = 0;  // the table is empty
    }
    for (const BaseSockPtr& socket : sockets) {
        {
            // Under the socket's lock, so that no Open can slip in: once out of the table a
            // socket is refused Open and stays closed.
            LOCK_GUARD(guard, socket->GetSockMutex(), L"ClearAll", 5);
            socket->SetSocketNetManIndex(BaseSock::InvalidNetManIndexValue);
        }
        // Without it, so that Close waits for a receiver callback in progress on another thread
        // (a thread that took reading over).
        socket->Close();
    }
}

void NetManager::GetServicedSocketsByEpollEvents(const epoll_event* events, size_t n, std::vector<BaseSockPtr>& out) {
    out.clear();
    // One entry per report, null where no socket matches, so out[j] pairs with events[j].
    out.resize(n);
    bool pipeReady = false;
    {
        LOCK_GUARD(guard, ServicedSocketsMutex, L"GetServicedSocketsByEpollEvents", 5);
        for (size_t j = 0; j < n; ++j) {
            const uint64_t data = events[j].data.u64;
            if (data == EpollPipeId) {
                // Only readability drains the pipe.
                if (events[j].events & (EPOLLIN | EPOLLRDNORM)) pipeReady = true;
                continue;
            }
            const uint64_t slot = SlotOf(data);
            // Rejects a stale report whose slot is out of range, empty, or holds a socket with
            // another unique id.
            if (slot < ServicedSockets.size() && ServicedSockets[slot] &&
                ServicedSockets[slot]->GetUniqueId() == GenerationOf(data))
                out[j] = ServicedSockets[slot];
        }
    }
    // Drained after the table lock is released.
    if (pipeReady) DrainPipe();
}

// --- epoll registration -------------------------------------------------------------------------

bool NetManager::SetSocketNonBlockingMode(BaseSock* socket) {
    const SOCKET handle = socket->GetSystemHandle();
    if (handle == INVALID_SOCKET) {
        MAKE_ERR_INFO().StrError("NetManager::SetSocketNonBlockingMode() failure; socket invalid?");
        return false;
    }
    // A closed handle fails with its own error line; otherwise the result of SetNonBlockingMode.
    return SetNonBlockingMode(handle).IsOk();
}

bool NetManager::InstallSocketEventHandling(BaseSock* socket) {
    if (_LogIsOn)
        Log(DbgLevel::ConnStatus, wstring_format(L"%ls: Socket %d (%08X) : Install event handling (EPOLL/Linux)",
                                                 _Name.c_str(), socket->GetSystemHandle(), socket->GetSockLogId()));
    // Under the socket's lock, so Close cannot free the handle between the mode change and the
    // registration.
    LOCK_GUARD(guard, socket->GetSockMutex(), L"InstallSocketEventHandling", 5);
    if (!SetSocketNonBlockingMode(socket)) return false;
    // An ADD with write allowed: the socket's own mask decides what is watched.
    return InvokeEpollCtl(socket, false, true);
}

void NetManager::UninstallSocketEventHandling(BaseSock* socket) {
    LOCK_GUARD(guard, socket->GetSockMutex(), L"UninstallSocketEventHandling", 5);
    if (!socket->IsHandleValid()) return;
    EpollRequest request;
    request.Action = EPOLL_CTL_DEL;
    request.Event.data.u64 = EpollUserData(*socket);
    // Only a successful removal marks the socket unwatched.
    if (InvokeEpollRequest(socket, request, 0)) socket->SetWatched(false);
}

// Under the socket's lock: a concurrent Close could otherwise free the handle between reading
// and using it, and a reused descriptor number would get this socket's registration.
void NetManager::SetupSocketWriteWatching(BaseSock* socket) {
    LOCK_GUARD(guard, socket->GetSockMutex(), L"SetupSocketWriteWatching", 5);
    if (!socket->IsWriteWatching()) InvokeEpollCtl(socket, true, true);
}

void NetManager::ClearSocketWriteWatching(BaseSock* socket) {
    LOCK_GUARD(guard, socket->GetSockMutex(), L"ClearSocketWriteWatching", 5);
    if (socket->IsWriteWatching()) InvokeEpollCtl(socket, true, false);
}

// Maps the handler mask to epoll bits: READ or ACCEPT to EPOLLIN, WRITE or CONNECT to EPOLLOUT,
// CLOSE to EPOLLRDHUP|EPOLLHUP, OOB to EPOLLPRI. write false strips WRITE but keeps CONNECT:
// READ|WRITE|CLOSE then gives EPOLLIN|EPOLLRDHUP|EPOLLHUP.
bool NetManager::InvokeEpollCtl(BaseSock* socket, bool modify, bool write) {
    if (!socket->IsHandleValid()) return false;
    EpollRequest request;
    request.Action = modify ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    request.Event.data.u64 = EpollUserData(*socket);
    uint32_t mask = socket->GetHandlerEventMask();
    if (!write) mask &= ~static_cast<uint32_t>(WRITE);
    // What the registration really holds: a socket that never asks for write readiness must
    // not look as if it had to be switched back after its first event.
    socket->SetWriteWatching((mask & WRITE) != 0);
    uint32_t bits = 0;
    if (mask & (ACCEPT | READ)) bits |= EPOLLIN;
    if (mask & (WRITE | CONNECT)) bits |= EPOLLOUT;
    if (mask & CLOSE) bits |= EPOLLRDHUP | EPOLLHUP;
    if (mask & OOB) bits |= EPOLLPRI;
    request.Event.events = bits;
    if (!InvokeEpollRequest(socket, request, mask)) return false;
    // A registration without bits counts as unwatched, which is what makes ServiceTimers register
    // the socket again.
    socket->SetWatched(bits != 0);
    return true;
}

bool NetManager::InvokeEpollRequest(BaseSock* socket, EpollRequest& request, uint32_t mask) {
    const SOCKET handle = socket->GetSystemHandle();
    if (handle == INVALID_SOCKET) return false;
    // A removal passes no event.
    const bool ok = epoll_ctl(EpollHandle, static_cast<int>(request.Action), handle,
                              request.Action == EPOLL_CTL_DEL ? nullptr : &request.Event) == 0;
    const int code = ok ? 0 : errno;
    // Successes are logged only with logging on; failures are always reported, except those of a
    // removal.
    if (_LogIsOn || (!ok && request.Action != EPOLL_CTL_DEL)) {
        const std::wstring text =
            wstring_format(L"%ls: Socket %3d (%08X): epoll_ctl() %ls: Mask = %08X (%08X%ls) Op = %ls", _Name.c_str(),
                           handle, socket->GetSockLogId(), ok ? L"OK" : L"FAILURE", request.Event.events, mask,
                           EpollBitsText(request.Event.events).c_str(), EpollActionText(request.Action));
        if (ok)
            Log(DbgLevel::ProcDetails, text);
        else
            MAKE_ERR_INFO().ApiError(static_cast<uint32_t>(code), text);
    }
    // The caller reports the failure with this code.
    errno = code;
    return ok;
}

// --- factory ------------------------------------------------------------------------------------

INetManager* NetFactory::CreateNetManager(const std::wstring& name, bool autoStart, unsigned numThreads) {
    // More than one thread gives a pool of managers; 0 or 1 gives a single NetManager.
    if (numThreads > 1) return CreateNetManagerMulti(name, autoStart, numThreads);
    return new NetManager(name, autoStart);
}

} // namespace Network
