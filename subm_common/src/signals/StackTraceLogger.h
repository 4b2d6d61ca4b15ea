// The crash handler: when the process receives a fatal signal (SIGILL, SIGTRAP, SIGBUS, SIGSEGV,
// SIGFPE, SIGABRT), writes one crash record and the faulting thread's stack to the debug log,
// then lets the signal end the process as it would have without the handler.
//
// The process environment makes one logger for its log and arms it when that log asks for stack
// dumps ("StackDumpInDebug"). Everything the handler does after a fatal signal is written for
// signal context: it waits (polling, bounded) for the log's writing thread to write what was
// accepted before the crash, then writes through the log's direct path only, formats into static
// storage, and takes the local time from an offset cached beforehand. It runs on an alternate
// stack, so that a used-up stack is recorded too. What is not safe in signal context remains
// where the system offers no safe form: the stack capture and the symbol lookup (both may take
// the dynamic loader's lock) and the standard library's demangler (which allocates). A watchdog
// alarm ends the process should the crash have left such a lock held.
#pragma once

#include <memory>

#include "diag/debug_log.h"
#include "signals/ProcessDumper.h"

class IStackTraceLogger;
using IStackTraceLoggerPtr = std::shared_ptr<IStackTraceLogger>;

class IStackTraceLogger {
public:
    virtual ~IStackTraceLogger() = default;

    // Writes the calling thread's stack to the log as one direct record.
    virtual void Backtrace() = 0;
    // Arms the crash handler for this logger: installs it for the traced signals and sets the
    // signals of os::CrashIgnoredSignals to "ignore". Arming a second logger moves the handler
    // over to it. The calling thread (normally the main thread) gets an alternate signal stack,
    // so that its stack overflowing is recorded too; other threads have one only when they set
    // it up themselves (sigaltstack).
    virtual void Init() = 0;

    // A logger that writes to the process environment's log; empty when out of memory.
    static IStackTraceLoggerPtr Create();
    // A logger that writes to log. The environment makes its logger this way, so that the
    // crash handler never has to ask the environment (and take its lock) in signal context.
    static IStackTraceLoggerPtr Create(IDebugLogPtr log);
};

class StackTraceLogger final : public IStackTraceLogger {
public:
    explicit StackTraceLogger(IDebugLogPtr log = nullptr);
    // When armed, restores the dispositions that arming replaced.
    ~StackTraceLogger() override;
    StackTraceLogger(const StackTraceLogger&) = delete;
    StackTraceLogger& operator=(const StackTraceLogger&) = delete;

    void Backtrace() override;
    void Init() override;

private:
    friend struct CrashHandlerAccess;

    IDebugLogPtr _Log() const;  // _Debug_log, else the environment's log
    // The crash record, then the stack, both direct; runs in signal context.
    void _WriteCrash(const char* record, size_t length);

    ProcessDumper_LINUX _ProcessDumper;
    IDebugLogPtr _Debug_log;  // empty: the environment's log, looked up at each write
};

namespace os::impl {
// What the process environment does for signals when it is made: starts the signal handler
// registry, makes the stack-trace logger for log and arms it when log->StackDumpInDebugEnabled().
// Returns the logger (empty when out of memory).
IStackTraceLoggerPtr StartCrashSignalHandling(const IDebugLogPtr& log);
// The environment's counterpart at its end, after it has released the logger.
void EndCrashSignalHandling();
} // namespace os::impl
