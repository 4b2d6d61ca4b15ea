/*
 * Runs a local audio clock. A step converts the speed-scaled monotonic time into output samples
 * and, while a source holds the clock locked, maps them through the source-to-local ratio. It then
 * notifies every target once per period, catching up on missed periods or restarting when too far
 * behind. OnSync notifications from a source build the first and last positions that the ratio is
 * taken from. The clock thread, or ManualSyncTact in manual mode, drives ProcessStep, and setters
 * change rate or speed under the locks and then Wake the sleeping thread.
 */
#include "rtp/SyncManager.h"

#include <chrono>

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "diag/IEnvironment.h"
#include "util/MulDiv64.h"
#include "util/StdStringFormat.h"
#include "util/hrt.h"
#include "util/myhirestimer.h"

namespace Network {

namespace {

// Formats only when the level lets the record through: the clock step must not pay for records
// nobody writes.
template <class... Args>
void LogAt(const IDebugLogPtr& log, unsigned level, const wchar_t* format, Args... args) {
    if (log && log->GetLogLevel() >= static_cast<int>(level)) log->LogRecord(cmn::detail::WideFormat(format, args...));
}

// An empty log id falls back to the given name, so every log record and statistic name carries
// some id.
ComponentInfo NameOr(const ComponentInfo& compInfo, const wchar_t* fallback) {
    return compInfo.LogId.empty() ? ComponentInfo(fallback) : compInfo;
}

} // namespace

ISyncManager* RtpFactory::CreateSyncManager(const ComponentInfo& compInfo, bool isLogOn) {
    return new SyncManager(compInfo, isLogOn);
}

// The clock thread is only constructed here; it runs after Start in automatic mode. Tests may swap
// the log, the monotonic clock and the statistics' wall clock.
SyncManager::SyncManager(const ComponentInfo& compInfo, bool isLogOn, SyncManagerSeams seams)
    : CompInfo(NameOr(compInfo, L"SyncManager")),
      IsLogOn(isLogOn),
      DebugLog(seams.Log ? std::move(seams.Log) : Environment()->DebugLog()),
      Clock(std::move(seams.Clock)),
      StopEvent(CreateEvent(nullptr, true, false, nullptr)),
      Thread([this] { return ThreadBody(); }),
      OutSyncWait(L"STATISTICS: " + CompInfo.LogId + L".OutSyncWait"),
      OutSyncDur(L"STATISTICS: " + CompInfo.LogId + L".OutSyncDur") {
    if (seams.WallSeconds) MinDetector.SetClock(std::move(seams.WallSeconds));
    // The duration statistics are fed raw clock ticks; this factor turns them into milliseconds
    // for the log.
    const double toMillisecs = 1000.0 / static_cast<double>(hrt::GetClockFreq());
    OutSyncWait.Init(1, toMillisecs);
    OutSyncDur.Init(1, toMillisecs);
    LogAt(DebugLog, DbgLevel::ObjsThreads, L"%ls: Object created", CompInfo.LogId.c_str());
}

// Stop ends the thread only in automatic mode; the second StopThread covers the other case before
// the event it waits on is closed.
SyncManager::~SyncManager() {
    Stop();
    Thread.StopThread();
    CloseHandle(StopEvent);
    LogAt(DebugLog, DbgLevel::ObjsThreads, L"%ls: Object destroyed", CompInfo.LogId.c_str());
}

ErrInfo SyncManager::AddTarget(ISyncTarget* t) {
    SyncTargets.Add(t);
    return MAKE_ERR_INFO();
}

ErrInfo SyncManager::DelTarget(ISyncTarget* t) {
    if (!SyncTargets.Del(t)) return MAKE_ERR_INFO().StrError(L"Sync target not found");
    return MAKE_ERR_INFO();
}

// Unlike SetSyncFreq, this keeps any input and output state that is already collected.
ErrInfo SyncManager::Init(const SyncManagerInfo& info) {
    // A zero period would make every step due forever: the clock thread would never sleep.
    if (info.Freq <= 0 || info.Period <= 0) return MAKE_ERR_INFO().StrError(L"Invalid sync frequency");
    {
        LOCK_GUARD(outGuard, OutMutex, L"Init", 5);
        LOCK_GUARD(inGuard, InMutex, L"Init", 5);
        OutFreq = info.Freq;
        OutPeriod = info.Period;
    }
    Wake();
    LogAt(DebugLog, DbgLevel::ProcDetails, L"%ls: Init; Sync freq = %u/%u", CompInfo.LogId.c_str(),
          static_cast<unsigned>(info.Period), static_cast<unsigned>(info.Freq));
    return MAKE_ERR_INFO();
}

// Clock ticks and source positions are kept in output samples, so a new rate makes them
// meaningless: both sides restart. The same rate is a no-op and keeps the clock running.
ErrInfo SyncManager::SetSyncFreq(int freq, int period) {
    if (freq <= 0 || period <= 0) return MAKE_ERR_INFO().StrError(L"Invalid sync frequency");
    {
        LOCK_GUARD(outGuard, OutMutex, L"SetSyncFreq", 5);
        LOCK_GUARD(inGuard, InMutex, L"SetSyncFreq", 5);
        if (freq == OutFreq && period == OutPeriod) return MAKE_ERR_INFO();
        OutFreq = freq;
        OutPeriod = period;
        ClearInput();
        ClearOutput();
    }
    Wake();
    LogAt(DebugLog, DbgLevel::ProcDetails, L"%ls: Set; Sync freq = %u/%u", CompInfo.LogId.c_str(),
          static_cast<unsigned>(period), static_cast<unsigned>(freq));
    return MAKE_ERR_INFO();
}

int SyncManager::GetSyncFreq() {
    LOCK_GUARD(guard, OutMutex, L"GetSyncFreq", 5);
    return OutFreq;
}

// Start and Stop decide from the type whether a thread exists, so changing it while running would
// leave a thread unjoined or missing.
ErrInfo SyncManager::SetSyncType(SyncType type) {
    if (Started.load()) return MAKE_ERR_INFO().StrError(L"Stop before changing sync type");
    SynchroType.store(type);
    return MAKE_ERR_INFO();
}

// Re-anchors at now. Example: anchors scaled 1000 and raw 500, speed 2, now 1500: the scaled
// anchor becomes 1000 + 1000·2 = 3000 and the raw anchor 1500, so scaled time goes on from 3000 at
// the new speed.
ErrInfo SyncManager::SetSpeed(double speed) {
    if (!std::isfinite(speed) || speed < 0) return MAKE_ERR_INFO().StrError(L"Invalid speed");
    const int64_t now = ClockNow();
    std::unique_lock<std::mutex> lock(SpeedMutex);
    SpeedScaledAnchor += static_cast<int64_t>(static_cast<long double>(now - SpeedRawAnchor) * Speed);
    SpeedRawAnchor = now;
    Speed = speed;
    lock.unlock();
    Wake();
    return MAKE_ERR_INFO();
}

double SyncManager::GetSpeed() {
    std::lock_guard<std::mutex> lock(SpeedMutex);
    return Speed;
}

// The event is reset before Started is set, so a step cannot see a stale stop request.
ErrInfo SyncManager::Start() {
    if (Started.load()) return MAKE_ERR_INFO();
    ResetEvent(StopEvent);
    {
        LOCK_GUARD(outGuard, OutMutex, L"Start", 5);
        LOCK_GUARD(inGuard, InMutex, L"Start", 5);
        ClearInput();
        ClearOutput();
    }
    Started.store(true);
    // A failed thread start rolls Started back so that a later Start can try again.
    if (SynchroType.load() == Automatic && !Thread.StartThread(1)) {
        Started.store(false);
        return MAKE_ERR_INFO().StrError(L"Can not start sync thread");
    }
    return MAKE_ERR_INFO();
}

ErrInfo SyncManager::Stop() {
    // The exchange lets only one caller do the stop work. The event is set before Wake, so the
    // woken thread sees it and leaves its loop.
    if (!Started.exchange(false)) return MAKE_ERR_INFO();
    SetEvent(StopEvent);
    Wake();
    if (SynchroType.load() == Automatic) Thread.StopThread();
    return MAKE_ERR_INFO();
}

// The flag survives a notify that arrives before the thread waits: the wait predicate sees it and
// returns at once.
void SyncManager::Wake() {
    {
        std::lock_guard<std::mutex> lock(WakeMutex);
        WakeFlag = true;
    }
    WakeCv.notify_one();
}

void SyncManager::ManualSyncTact() {
    if (SynchroType.load() == Manual) ProcessStep();
}

InSyncInfo SyncManager::GetSyncInfo() {
    LOCK_GUARD(guard, OutMutex, L"GetSyncInfo", 5);
    return SyncInfo;
}

// Positions are scaled by the first notification's rate only; later rates are not looked at while
// input lasts.
void SyncManager::OnSync(ISyncSource*, int64_t pos, int freq) {
    // The arrival time is taken before the lock, which another source or the clock step may hold.
    const int64_t now = ScaledNow();
    LOCK_GUARD(guard, InMutex, L"OnSync", 5);
    // A negative rate is no more usable than none.
    if (freq <= 0 || pos <= 0) {
        ClearInput();
        return;
    }
    const int64_t local = ToSamples(now);
    // More than two seconds of local samples since the last notification drops the input, and this
    // notification is dropped too, so the next one starts a fresh measurement.
    if (InFreq != 0 && local - InLastLocalTick > 2 * static_cast<int64_t>(OutFreq)) {
        ClearInput();
        return;
    }
    if (InFreq == 0) {
        InFreq = freq;
        // Example: pos 96000 at 48000 Hz with OutFreq 16000 gives 32000 output samples.
        InFirstSrcTick = MulDiv64(pos, OutFreq, InFreq);
        InFirstLocalTick = local;
    }
    ++InPackets;
    InLastSrcTick = MulDiv64(pos, OutFreq, InFreq);
    InLastLocalTick = local;
}

InSyncInfo SyncManager::GetInSyncInfo(int64_t local) {
    LOCK_GUARD(guard, InMutex, L"GetInSyncInfo", 5);
    // A source that fell silent no longer paces the clock, even before it speaks again.
    if (InFreq != 0 && local - InLastLocalTick > 2 * static_cast<int64_t>(OutFreq)) ClearInput();
    InSyncInfo info;
    // The ratio is trusted only after five notifications and a source span of at least a fifth of
    // InFreq (9600 for 48000). Mul/Div is source samples over local samples.
    if (InFreq != 0 && InPackets > 4 && InLastSrcTick - InFirstSrcTick >= InFreq / 5) {
        info.Mul = InLastSrcTick - InFirstSrcTick;
        info.Div = InLastLocalTick - InFirstLocalTick;
    }
    return info;
}

void SyncManager::ClearInput() {
    InFreq = 0;
    InPackets = 0;
    InFirstSrcTick = InLastSrcTick = 0;
    InFirstLocalTick = InLastLocalTick = 0;
}

void SyncManager::ClearOutput() {
    SyncInfo = InSyncInfo();
    // Both at -1 make the next step take the current time as base and notify at once.
    OutLastTick = -1;
    OutBaseLocalTick = -1;
}

int64_t SyncManager::ClockNow() const {
    return Clock ? Clock() : static_cast<int64_t>(hrt::GetClock());
}

int64_t SyncManager::ScaledNow() {
    const int64_t now = ClockNow();
    std::lock_guard<std::mutex> lock(SpeedMutex);
    // Speed 1 takes the exact integer path, with no rounding through long double.
    if (Speed == 1.0) return SpeedScaledAnchor + (now - SpeedRawAnchor);
    const long double scaled = static_cast<long double>(SpeedScaledAnchor) +
                               static_cast<long double>(now - SpeedRawAnchor) * Speed;
    // Only an absurd speed gets here; the clock then stops at the end of its range.
    constexpr long double limit = static_cast<long double>(std::numeric_limits<int64_t>::max() / 2);
    return scaled < limit ? static_cast<int64_t>(scaled) : static_cast<int64_t>(limit);
}

// The clock reading in samples of OutFreq: ticks times OutFreq over the clock rate.
int64_t SyncManager::ToSamples(int64_t ns) const {
    return MulDiv6432(ns, static_cast<uint32_t>(OutFreq), static_cast<uint32_t>(hrt::GetClockFreq()));
}

// Loops so that each overdue period is emitted in the same call. Example: period 160, last tick
// 1600 and t 2000 emit 1760 and 1920, then due 2080 exceeds t and the step returns with a wait.
bool SyncManager::ProcessStep(int64_t* waitTicks) {
    for (;;) {
        if (waitTicks) *waitTicks = MaxSleepTicks;
        if (WaitForSingleObject(StopEvent, 0) == WAIT_OBJECT_0) return false;
        if (!Started.load()) return true;

        LOCK_GUARD(guard, OutMutex, L"ProcessStep", 5);
        if (OutFreq <= 0 || OutPeriod <= 0) return true;
        const int64_t scaledNow = ScaledNow();
        const int64_t local = ToSamples(scaledNow);
        // A lock change rebases so that clock time stays continuous. Locking adds the free-running
        // last tick as local samples. Unlocking first converts the scaled last tick back to local
        // samples by Div/Mul.
        if (OutBaseLocalTick >= 0 && OutLastTick >= 0) {
            const InSyncInfo in = GetInSyncInfo(local);
            if (in.IsSyncLocked() != SyncInfo.IsSyncLocked()) {
                // Move the base to the last notification, so the clock goes on from there.
                if (in.IsSyncLocked())
                    OutBaseLocalTick += OutLastTick;
                else
                    OutBaseLocalTick += MulDiv64(OutLastTick, SyncInfo.Div, SyncInfo.Mul);
                OutLastTick = 0;
                LogAt(DebugLog, DbgLevel::ErrorsOnly, in.IsSyncLocked() ? L"%ls: Sync LOCK" : L"%ls: Sync FAIL",
                      CompInfo.LogId.c_str());
            }
            // While locked, the ratio is replaced on each step, so the clock follows the newest
            // measurement.
            SyncInfo = in;
        }

        if (OutBaseLocalTick < 0) OutBaseLocalTick = local;
        int64_t t = local - OutBaseLocalTick;
        if (SyncInfo.IsSyncLocked()) t = MulDiv64(t, SyncInfo.Mul, SyncInfo.Div);

        if (OutLastTick < 0) {
            OutLastTick = t;
        } else {
            const int64_t due = OutLastTick + OutPeriod;
            if (t < due) {
                if (waitTicks) *waitTicks = TicksUntil(due, scaledNow);
                return true;
            }
            // More than MaxLatePeriods periods behind, catching up would flood the targets, so the
            // clock restarts and its position returns to 0.
            if (t - due > MaxLatePeriods * OutPeriod) {
                {
                    // OutMutex is already held, so InMutex is taken second, in the declared order.
                    LOCK_GUARD(inGuard, InMutex, L"ProcessStep", 5);
                    ClearInput();
                }
                OutLastPos = 0;
                ClearOutput();
                LogAt(DebugLog, DbgLevel::ErrorsOnly, L"%ls: Sync FAIL. Internal sync timeout.", CompInfo.LogId.c_str());
                // The notification at 0 below starts the new time base, so the next one is a
                // full period later rather than at once.
                OutBaseLocalTick = local;
                OutLastTick = 0;
            } else {
                OutLastTick = due;
            }
        }

        if (IsLogOn) {
            const int64_t now = ClockNow();
            OutSyncWait.End(now);
            OutSyncDur.Begin(now);
        }
        // Targets are called on a snapshot while OutMutex is held, so a target added or deleted
        // during the round does not change this round.
        const auto targets = SyncTargets.Snapshot();
        for (ISyncTarget* target : *targets) target->OnSync(this, OutLastPos, OutFreq);
        OutLastPos += OutPeriod;
        if (IsLogOn) {
            const int64_t now = ClockNow();
            OutSyncDur.End(now);
            if (MinDetector.CheckMinue()) {
                OutSyncWait.Log(DebugLog);
                OutSyncDur.Log(DebugLog);
            }
            OutSyncWait.Begin(now);
        }
    }
}

// 128-bit products keep due·Div and localDue·freq from overflowing. Example: OutFreq 48000, clock
// rate 1e9 and local due 48001 give ceil(48001e9/48000) = 1000020834 ticks.
int64_t SyncManager::TicksUntil(int64_t due, int64_t scaledNow) {
    // The local sample at which the clock reaches due (rounded up: never wake before it), then
    // the first scaled clock tick that converts to it.
    __int128 localDue = due;
    if (SyncInfo.IsSyncLocked())
        localDue = (localDue * SyncInfo.Div + SyncInfo.Mul - 1) / SyncInfo.Mul;
    localDue += OutBaseLocalTick;
    const __int128 freq = static_cast<__int128>(hrt::GetClockFreq());
    const __int128 scaledDue = (localDue * freq + OutFreq - 1) / OutFreq;
    const __int128 left = scaledDue - scaledNow;
    if (left <= 0) return 0;
    const double speed = GetSpeed();
    // Scaled ticks are divided by speed to get real ticks. A speed of 0 never reaches a due time,
    // so the sleep is the maximum.
    const long double real = speed > 0 ? static_cast<long double>(left) / speed : static_cast<long double>(MaxSleepTicks);
    return real >= MaxSleepTicks ? MaxSleepTicks : static_cast<int64_t>(real + 0.999L);
}

int SyncManager::ThreadBody() {
    int32_t freq = 0, period = 0;
    {
        LOCK_GUARD(guard, OutMutex, L"ThreadBody", 5);
        freq = OutFreq;
        period = OutPeriod;
    }
    LogAt(DebugLog, DbgLevel::ObjsThreads, L"%ls: Sync thread started; Sync freq = %u/%u; service thread ID=%ls",
          CompInfo.LogId.c_str(), static_cast<unsigned>(period), static_cast<unsigned>(freq),
          std::to_wstring(os::MyThread::GetCurId()).c_str());
    // A failed priority change is recorded in an error but not returned; the thread runs on at its
    // normal priority.
    if (const long code = os::MyThread::MakeCurrentThreadRealtime(os::DispatchClass::RealTime, -10); code != 0)
        MAKE_ERR_INFO().ApiError(static_cast<uint32_t>(code), "Can not set realtime priority");
    // Sleeps to the next due time (at most MaxSleepTicks, so that a new rate, a start or a
    // stop is seen soon) rather than polling.
    int64_t wait = 0;
    while (ProcessStep(&wait)) {
        // A zero wait means a period is already due, so the loop steps again without sleeping.
        if (wait <= 0) continue;
        // steady_clock is CLOCK_MONOTONIC: the wait ends on the same hrtimer clock_nanosleep
        // would use, and Wake() cuts it short.
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::nanoseconds(hrt::GetUnitsByClockTicks(static_cast<uint64_t>(wait), 1000000000));
        std::unique_lock<std::mutex> lock(WakeMutex);
        WakeCv.wait_until(lock, until, [this] { return WakeFlag; });
        // Cleared after each wait so that only a Wake made after it can cut the next sleep short.
        WakeFlag = false;
    }
    LogAt(DebugLog, DbgLevel::ObjsThreads, L"%ls: Sync thread ended", CompInfo.LogId.c_str());
    return 0;
}

} // namespace Network
