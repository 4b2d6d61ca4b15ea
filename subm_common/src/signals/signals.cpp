/*
 * Keeps a process-wide registry that maps each signal number to one SignalHandler and routes every
 * registered signal through a shared entry function installed with sigaction. It also names
 * signals and changes or logs the calling thread's signal mask. Collection is the shared state.
 * signals_cpp_startup must run before registration does anything: until then Get returns null, so
 * Register gives nullptr or 0 and Unregister does nothing. Cleanup clears Collection before
 * deleting it.
 */
#include "signals/signals.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <new>
#include <string>

#include "diag/IEnvironment.h"
#include "signals/SignalSafeText.h"

namespace os {

namespace {

// Indexed by signal number minus one, so the order has to follow the platform's numbering from 1.
constexpr const char* SignalNames[] = {
    "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",  "SIGTRAP", "SIGABRT", "SIGBUS",    "SIGFPE",
    "SIGKILL", "SIGUSR1",   "SIGSEGV", "SIGUSR2", "SIGPIPE", "SIGALRM", "SIGTERM",   "SIGSTKFLT",
    "SIGCHLD", "SIGCONT",   "SIGSTOP", "SIGTSTP", "SIGTTIN", "SIGTTOU", "SIGURG",    "SIGXCPU",
    "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGWINCH", "SIGIO",  "SIGPWR",  "SIGSYS"};
constexpr int NamedSignals = static_cast<int>(sizeof(SignalNames) / sizeof(SignalNames[0]));

// Constant-initialised, so that it is valid for static initialisers and signal handlers alike.
constinit SignalHandlerCollection* Collection = nullptr;

// Writes text with the caller's stack to the process log, if there is one.
void LogWithStack(const std::wstring& text) {
    // With no process log, the text is dropped.
    if (IDebugLogPtr log = Environment()->DebugLog()) log->LogBacktrace(text);
}

// A null table, a zero count or only unused or invalid entries leave the mask unchanged.
// pthread_sigmask returns its error number rather than setting errno, which is why rc is reported.
void BlockUnblockListOfSignals(const int* table, size_t count, bool block) {
    sigset_t set;
    sigemptyset(&set);
    bool any = false;
    for (size_t i = 0; table && i < count; ++i) {
        // sigaddset refuses numbers that are no signal: those are skipped like the unused slot.
        if (table[i] != SignalUnused && sigaddset(&set, table[i]) == 0) any = true;
    }
    if (!any) return;
    const int rc = pthread_sigmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
    if (rc != 0) {
        ErrInfo err = MAKE_ERR_INFO().ApiError(static_cast<uint32_t>(rc),
                                               "BlockUnblockListOfSignals(): cannot set thread signal mask");
        LogWithStack(err.GetErrorText());
        err.Silent();
    }
}

} // namespace

const char* GetSignalName(int signal) {
    // Example: 11 is in 1..NamedSignals and gives SignalNames[10], "SIGSEGV". Zero and negative
    // numbers fall through to the later checks.
    if (signal >= 1 && signal <= NamedSignals) return SignalNames[signal - 1];
    if (signal == SignalUnused) return "SIGUNUSED";
    return "*UNKNOWN*";
}

char* GetSignalName(int signal, char* buffer) {
    // Without stdio: this runs in signal handlers. The longest text, "-2147483648(SIGSTKFLT)",
    // takes 23 bytes with its terminator.
    SignalSafeText text(buffer, 24);
    text.AppendDecimal(signal);
    text.Append("(");
    text.Append(GetSignalName(signal));
    text.Append(")");
    text.Terminate();
    return buffer;
}

// --- registry ---------------------------------------------------------------------------------

SignalHandler::~SignalHandler() { Unregister(); }

SignalHandler* SignalHandler::Register(int signal) {
    SignalHandlerCollection* collection = SignalHandlerCollection::Get();
    return collection ? collection->Register(this, signal) : nullptr;
}

size_t SignalHandler::Register(const int* table, size_t count) {
    SignalHandlerCollection* collection = SignalHandlerCollection::Get();
    if (!collection || !table) return 0;
    for (size_t i = 0; i < count; ++i) {
        if (table[i] != SignalUnused) collection->Register(this, table[i]);
    }
    // Returns count as given, counting the skipped unused slots too and whatever each registration
    // did.
    return count;
}

void SignalHandler::Unregister(int signal) {
    if (SignalHandlerCollection* collection = SignalHandlerCollection::Get()) collection->Unregister(this, signal);
}

void SignalHandler::Unregister() {
    if (SignalHandlerCollection* collection = SignalHandlerCollection::Get()) collection->Unregister(this);
}

SignalHandlerCollection* SignalHandlerCollection::Get() { return Collection; }

SignalHandler* SignalHandlerCollection::Register(SignalHandler* handler, int signal) {
    // On a signal not yet held with a non-null handler, the entry is added, the entry function is
    // installed and nullptr is returned. On a held signal, a handler replaces the holder and the
    // previous holder is returned. A null handler drops the entry and restores the default action.
    // A null handler for a signal not held changes nothing.
    if (signal == SignalUnused) return nullptr;
    auto it = _handlers.find(signal);
    if (it == _handlers.end()) {
        if (!handler) return nullptr;
        _handlers.emplace(signal, handler);
        // A signal whose handler could not be installed is not held: the entry would claim a
        // take-over that never happened.
        if (!set_signal_handler(signal, &EntryFunction).IsOk()) _handlers.erase(signal);
        return nullptr;
    }
    SignalHandler* previous = it->second;
    if (handler) {
        it->second = handler;
    } else {
        _handlers.erase(it);
        set_signal_handler(signal, nullptr);
    }
    return previous;
}

void SignalHandlerCollection::Unregister(SignalHandler* handler, int signal) {
    auto it = _handlers.find(signal);
    // Only the handler that holds the signal can release it; any other call is logged with the
    // caller's stack and leaves the entry in place.
    if (it == _handlers.end() || it->second != handler) {
        char name[SignalNameBufferSize];
        std::string text = "SignalHandlerCollection::Unregister(): signal handler not found for remove; signal = ";
        text += GetSignalName(signal, name);
        LogWithStack(std::wstring(text.begin(), text.end()));
        return;
    }
    _handlers.erase(it);
    set_signal_handler(signal, nullptr);
}

void SignalHandlerCollection::Unregister(SignalHandler* handler) {
    for (auto it = _handlers.begin(); it != _handlers.end();) {
        if (it->second != handler) {
            ++it;
            continue;
        }
        const int signal = it->first;
        // erase returns the next iterator, so the loop keeps walking while it removes entries.
        it = _handlers.erase(it);
        set_signal_handler(signal, nullptr);
    }
}

ErrInfo SignalHandlerCollection::set_signal_handler(int signal, void (*function)(int)) {
    ErrInfo err = MAKE_ERR_INFO();
    if (signal == SignalUnused) return err;
    struct sigaction action {};
    // A null function restores the default action.
    action.sa_handler = function ? function : SIG_DFL;
    // The full mask blocks every other signal while the entry function runs. Flags 0 means a plain
    // one-argument handler without SA_RESTART, so interrupted calls fail with EINTR.
    sigfillset(&action.sa_mask);
    action.sa_flags = 0;
    if (sigaction(signal, &action, nullptr) != 0) {
        const int code = errno;
        char name[SignalNameBufferSize];
        std::string text = "SignalHandlerCollection::set_signal_handler(): sigaction() error - handler not set; signal = ";
        text += GetSignalName(signal, name);
        err.ApiError(static_cast<uint32_t>(code), text);
        LogWithStack(err.GetErrorText());
        err.Silent();
    }
    return err;
}

void SignalHandlerCollection::EntryFunction(int signal) {
    // Handlers may call functions that set errno; restoring it keeps the interrupted code's value
    // intact.
    const int savedErrno = errno;
    // Reads Collection once, so the lookup uses one pointer even if it is cleared meanwhile.
    if (SignalHandlerCollection* collection = Collection) {
        auto it = collection->_handlers.find(signal);
        if (it != collection->_handlers.end() && it->second) it->second->HandleSignal(signal);
    }
    errno = savedErrno;
}

namespace impl {

void signals_cpp_startup() {
    // A second call keeps the existing registry. Failing to allocate it aborts the process.
    if (Collection) return;
    Collection = new (std::nothrow) SignalHandlerCollection();
    if (!Collection) std::abort();
}

void signals_cpp_cleanup() {
    SignalHandlerCollection* collection = Collection;
    // Clearing the pointer first makes Get and the entry function see null rather than a registry
    // being deleted.
    Collection = nullptr;
    delete collection;
}

} // namespace impl

// --- thread signal masks ----------------------------------------------------------------------

void BlockSignals(const int* table, size_t count) { BlockUnblockListOfSignals(table, count, true); }

void UnblockSignals(const int* table, size_t count) { BlockUnblockListOfSignals(table, count, false); }

void BlockSignal(int signal) { BlockUnblockListOfSignals(&signal, 1, true); }

void UnblockSignal(int signal) { BlockUnblockListOfSignals(&signal, 1, false); }

void BlockAllSignals() { BlockSignals(BlockableSignals, std::size(BlockableSignals)); }

void UnblockQuitSignals() { UnblockSignals(QuitSignals, std::size(QuitSignals)); }

void WriteLogSignalMask() {
    sigset_t mask;
    sigemptyset(&mask);
    // A null set with SIG_BLOCK only reads the current mask.
    const int rc = pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    if (rc != 0) {
        ErrInfo err = MAKE_ERR_INFO().ApiError(static_cast<uint32_t>(rc),
                                               "pthread_sigmask() returned error in WriteLogSignalMask()");
        LogWithStack(err.GetErrorText());
        err.Silent();
        return;
    }
    std::string text = "blocked signals: ";
    bool any = false;
    // Only signals 1..NamedSignals are listed. Example output: "blocked signals: SIGINT, SIGTERM "
    // with a trailing space, or "blocked signals: none.".
    for (int signal = 1; signal <= NamedSignals; ++signal) {
        if (sigismember(&mask, signal) != 1) continue;
        if (any) text += ", ";
        text += GetSignalName(signal);
        any = true;
    }
    text += any ? " " : "none.";
    DbgLogRecord(Environment()->DebugLog(), DbgLevel::ErrorsOnly, text);
}

// kill returns 0 or -1 with errno. The signal goes to the process, so any thread that does not
// block it may take it.
int SendSignalToSelf(int signal) { return kill(getpid(), signal); }

} // namespace os
