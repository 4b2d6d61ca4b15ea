// The debug log itself: accepting records from any thread, the writing thread, the log files
// with their header blocks and segments, and the stream switches.
#include "diag/debug_log.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>

#include "diag/debug_log_record.h"
#include "fs/filenamehelpers.h"
#include "fs/getrunningmodule.h"
#include "util/DateTime.h"
#include "util/buildinfo.h"
#include "util/utfconv.h"

namespace {

using debug_log_detail::KernelThreadId;
using debug_log_detail::TrimTrailingNuls;

// After a burst the writer gives back buffers larger than this.
constexpr size_t KeepBufferCapacity = size_t{4} << 20;
// Cap on the frames _AcceptBacktrace asks backtrace() for; a deeper stack loses its outermost
// frames, since backtrace() fills the array starting from the innermost one.
constexpr size_t MaxBacktraceFrames = 256;
// How long the writer lets records gather after a write before it looks again: bounds how late a
// record reaches the file under load, and saves the callers a wake-up call per record.
constexpr std::chrono::milliseconds GatherTime{1};
// Header parameter lines are cut to this many wide characters, so a very long folder path cannot
// swell the header block of every segment.
constexpr size_t MaxParameterLine = 511;

// Queued right after the record that reaches the per-minute limit, with that record's prefix; it
// is not counted against the limit itself.
constexpr std::string_view SuspendNotice =
    "*** Log writing process suspended, too many messages per minute ***";

// Repeats write() until every byte is out, retrying on EINTR and stopping on an error or a zero
// return. Returns the bytes actually written, so callers add only those to the file size. It uses
// only write() and errno, so LogRecordDirect can call it from a signal handler.
size_t WriteFully(int fd, const char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    return done;
}

// dladdr() on an address inside this function names the binary that holds this code; the result is
// its last path component, converted from UTF-8. Empty when dladdr() fails or gives no file name.
std::wstring LibraryFileName() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&LibraryFileName), &info) == 0 || info.dli_fname == nullptr) {
        return std::wstring();
    }
    return fs::GetLastName(text::UTF8_UTF16(info.dli_fname));
}

} // namespace

// --- construction and destruction -------------------------------------------------------------

IDebugLogPtr IDebugLog::Create(const std::wstring& name) { return std::make_shared<CDebugLog>(name); }

// Null parameters give the settings-file form with an empty name, which _ReadLogSettings resolves.
IDebugLogPtr IDebugLog::Create(const CreateParameters* parameters) {
    if (parameters == nullptr) return std::make_shared<CDebugLog>(std::wstring());
    return std::make_shared<CDebugLog>(*parameters);
}

// The settings file is looked for in the folder of the running module.
CDebugLog::CDebugLog(const std::wstring& name) : CDebugLog(name, fs::GetFileParentPath(fs::GetRunningModuleNameW())) {}

// _InitDefaults must run first: it sets _WorkingPath, which programFolder then overrides. Settings
// are read before _Start because the threads it starts read the configuration without locks.
CDebugLog::CDebugLog(const std::wstring& name, const std::wstring& programFolder) {
    _InitDefaults();
    _WorkingPath = programFolder;
    _logname = name;
    _ReadLogSettings();
    _Start();
}

// A segment size of 0 turns segmentation off: one file, opened for appending, that is only
// replaced on request. In queued mode _postLogFileReopen is forced on; only synchronous mode may
// check the size before writing instead of after. The folder is completed before _Start opens the
// first file in it.
CDebugLog::CDebugLog(const CreateParameters& p) {
    _InitDefaults();
    _folder = p._LogFolderPath;
    _logname = p._LogName.empty() ? LibraryFileName() : p._LogName;
    _segmentBytes = p._LogSegmentSize;
    _segmented = p._LogSegmentSize != 0;
    _maxStoredBytes = p._TotalBytesLimit;
    _maxDaysToStore = p._MaxDaysKeepFile;
    _logLevel = p._LoggingLevel;
    _timeLogging = p._TimeLogging;
    _threadIdLogging = p._ThreadIdLogging;
    _useFilesFilter = p._UseFilesFilter;
    _entriesPerMin = p._EntriesPerMinute;
    _writeToDisk = p._WriteToDisk;
    _stackDumpInDebug = p._StackDumpInDebug;
    if (p._OnLogFileOpenCb) _onLogOpenCallbacks.push_back(p._OnLogFileOpenCb);
    _initialLogRecordCb = p._InitialRecordCb;
    _finalLogRecordCb = p._FinalRecordCb;
    _syncLog = p._SyncLog;
    _postLogFileReopen = !p._SyncLog || p._PostLogFileReopen;
    _CheckAndMakeFolderName();
    _Start();
}

// NewLineString is CR LF followed by 37 spaces, the indent that GetNl() continuation lines get.
// The rate-limit window starts at the next minute, so the minute of construction counts from
// construction onwards.
void CDebugLog::_InitDefaults() {
    NewLineString = L"\r\n" + std::wstring(37, L' ');
    _WorkingPath = fs::GetFileParentPath(fs::GetRunningModuleNameW());
    _nextTimeToCancelLim = _CurrentMinute(static_cast<int64_t>(std::time(nullptr))) + 1;
}

// The housekeeping thread is started first so that it exists before any file is closed or any
// retention pass is requested; if it cannot start, the log runs without it. When the writing
// thread starts, it opens the first file itself. If it cannot start, the log falls back to
// synchronous mode and opens the file here, under _syncMutex.
void CDebugLog::_Start() {
    if (_writeToDisk) {
        try {
            _housekeepingThread = std::thread(&CDebugLog::_HousekeepingThreadBody, this);
        } catch (const std::exception&) {
            // Without it the writer closes its files and runs retention itself.
        }
    }
    if (!_syncLog) {
        try {
            _writingThread = std::thread(&CDebugLog::_WritingThreadBody, this);
            return;
        } catch (const std::exception&) {
            // No thread to write for the callers: they write themselves.
            _syncLog = true;
        }
    }
    if (_writeToDisk) {
        std::lock_guard<std::recursive_mutex> sync(_syncMutex);
        _OpenLog();
        _StartCleaner();
    }
}

// _blockCleaner is set first, so that a running retention pass stops early and no new one begins.
// The stop flag is set under _mutex so that the writer's wait predicates see it. The writer then
// drains the queue, honours any pending file request and closes the file before join() returns. In
// synchronous mode there is no writer, so the file is closed here.
CDebugLog::~CDebugLog() {
    _blockCleaner = true;
    if (_writingThread.joinable()) {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _reqStopWrtThre = true;
        }
        _cvQueueEmpty.notify_one();
        _writingThread.join();
    } else if (_writeToDisk) {
        std::lock_guard<std::recursive_mutex> sync(_syncMutex);
        _CloseLog();
    }
    // After the file side: its last file still has to be put on disk and closed.
    _StopHousekeeping();
}

// --- settings and stream switches -------------------------------------------------------------

int CDebugLog::SetLogLevel(int level) { return _logLevel.exchange(level); }

// A relaxed load is enough: the level is a standalone filter value and no other data is read on
// the strength of it.
int CDebugLog::GetLogLevel() { return _logLevel.load(std::memory_order_relaxed); }

// The minute is taken before the lock because _CurrentMinute may call a test clock. A nonzero
// limit restarts the count for a window ending at the next minute. Setting 0 leaves the counters
// as they are; _Accept skips limiting while the limit is 0.
unsigned CDebugLog::SetEntriesPerMinLimit(unsigned limit) {
    const uint64_t minute = _CurrentMinute(static_cast<int64_t>(std::time(nullptr)));
    std::lock_guard<std::mutex> lock(_mutex);
    const unsigned previous = _entriesPerMin;
    _entriesPerMin = limit;
    if (limit != 0) {
        _nextTimeToCancelLim = minute + 1;
        _countTimLimLogEntries = 0;
    }
    return previous;
}

unsigned CDebugLog::GetEntriesPerMinLimit() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _entriesPerMin;
}

// The clock is stored before the minute is read, so the new clock sets the window. The count
// restarts, so a test starts from zero.
void CDebugLog::SetMinuteClock(MinuteClock clock) {
    _minuteClock = clock;
    const uint64_t minute = _CurrentMinute(static_cast<int64_t>(std::time(nullptr)));
    std::lock_guard<std::mutex> lock(_mutex);
    _nextTimeToCancelLim = minute + 1;
    _countTimLimLogEntries = 0;
}

// With a test clock set, epochSeconds is ignored. Otherwise, for example, 3600 seconds gives
// minute 60 and 3659 seconds still gives minute 60.
uint64_t CDebugLog::_CurrentMinute(int64_t epochSeconds) const {
    if (const MinuteClock clock = _minuteClock.load(std::memory_order_relaxed)) return clock();
    return static_cast<uint64_t>(epochSeconds) / 60;
}

// set::insert reports true only when the id was not yet present, so each id counts as first
// exactly once per log.
bool CDebugLog::_FirstQuery(const std::wstring& id) { return _initializedIds.insert(id).second; }

// An id that is not listed counts as disabled. The first query of each id is logged once, after
// _streamsMtx is released, so the record path never runs while that lock is held.
bool CDebugLog::IsLogEnabled(const std::wstring& id) {
    bool enabled = false;
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(_streamsMtx);
        const auto it = _logStates.find(id);
        enabled = it != _logStates.end() && it->second;
        first = _FirstQuery(id);
    }
    if (first) {
        LogRecord(L"IsLogEnabled() check for log-id = \"" + id + L"\"; logging is " + (enabled ? L"ON" : L"OFF"));
    }
    return enabled;
}

// Same pattern as IsLogEnabled, but keeps "not listed" apart from "listed and off".
IDebugLog::LogStreamState CDebugLog::GetLogStreamState(const std::wstring& id) {
    LogStreamState state = NotSet;
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(_streamsMtx);
        const auto it = _logStates.find(id);
        if (it != _logStates.end()) state = it->second ? Enabled : Disabled;
        first = _FirstQuery(id);
    }
    if (first) {
        std::wstring text = L"GetLogStreamState() check for log-id = \"" + id + L"\"";
        if (state == NotSet) {
            text += L"; not found in log_settings; logging is not set";
        } else {
            text += L"; found in log_settings; logging is ";
            text += state == Enabled ? L"ON" : L"OFF";
        }
        LogRecord(text);
    }
    return state;
}

// try_emplace inserts only a missing id; the new entry already holds enabled, and the call returns
// false. An existing id has its value replaced, and the old value is returned.
bool CDebugLog::SetLogEnabled(const std::wstring& id, bool enabled) {
    std::lock_guard<std::mutex> lock(_streamsMtx);
    auto [it, inserted] = _logStates.try_emplace(id, enabled);
    if (inserted) return false;
    const bool previous = it->second;
    it->second = enabled;
    return previous;
}

bool CDebugLog::StackDumpInDebugEnabled() { return _stackDumpInDebug; }

// --- accepting records ------------------------------------------------------------------------

void CDebugLog::LogRecord(const wchar_t* text) {
    if (text) LogRecord(text, std::wcslen(text));
}

// Trailing NULs are trimmed, so a length that includes a terminator gives the same record. Text
// that is empty after trimming writes nothing.
void CDebugLog::LogRecord(const wchar_t* text, size_t length) {
    if (!text) return;
    length = TrimTrailingNuls(text, length);
    if (length == 0) return;
    RecordBuilder r(_timeLogging, _threadIdLogging);
    r.BeginRecord();
    r.AppendWide(text, length);
    r.EndRecord();
    _Accept(r, true);
}

void CDebugLog::LogRecord(const std::wstring& text) { LogRecord(text.data(), text.size()); }

void CDebugLog::LogRecord(const char* utf8) {
    if (utf8) LogRecord(utf8, std::strlen(utf8));
}

void CDebugLog::LogRecord(const char* utf8, size_t length) {
    if (!utf8) return;
    length = TrimTrailingNuls(utf8, length);
    if (length == 0) return;
    RecordBuilder r(_timeLogging, _threadIdLogging);
    r.BeginRecord();
    r.AppendUtf8(utf8, length);
    r.EndRecord();
    _Accept(r, true);
}

void CDebugLog::LogRecord(const std::string& utf8) { LogRecord(utf8.data(), utf8.size()); }

// A null part leaves its field empty but keeps its label, so even three nulls produce a record.
// Unlike the text forms, nothing is trimmed.
void CDebugLog::LogRecord(const wchar_t* id, const wchar_t* subId, const wchar_t* msg) {
    RecordBuilder r(_timeLogging, _threadIdLogging);
    r.BeginRecord();
    r.Append("ID=", 3);
    if (id) r.AppendWide(id, std::wcslen(id));
    r.Append(" SUB_ID=", 8);
    if (subId) r.AppendWide(subId, std::wcslen(subId));
    r.Append(" MSG=", 5);
    if (msg) r.AppendWide(msg, std::wcslen(msg));
    r.EndRecord();
    _Accept(r, true);
}

// In synchronous mode the caller writes at once under _syncMutex, and the per-minute limit applies
// only on the queued path below.
void CDebugLog::_Accept(const RecordBuilder& r, bool rateLimited) {
    if (_syncLog) {
        std::lock_guard<std::recursive_mutex> sync(_syncMutex);
        _WriteRecords(r.Data(), r.Lengths(), r.Count());
        return;
    }
    // The minute comes from the record's own timestamp and is computed outside the lock.
    const uint64_t minute = rateLimited ? _CurrentMinute(r.EpochSeconds()) : 0;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        bool notice = false;
        if (rateLimited && _entriesPerMin != 0) {
            // Example with a limit of 3, minute 100 and the window ending at 101: the first three
            // records are accepted, and the third adds the notice. Further records are dropped
            // until minute 101 resets the count.
            if (minute >= _nextTimeToCancelLim) {
                _nextTimeToCancelLim = minute + 1;
                _countTimLimLogEntries = 0;
            }
            // A dropped record disappears without a trace; the notice has already told the file.
            if (_countTimLimLogEntries >= _entriesPerMin) return;
            notice = ++_countTimLimLogEntries == _entriesPerMin;
        }
        // A builder may hold several records (a backtrace does), so every record length is copied
        // to keep the record boundaries for segment cutting and the sniffer.
        _queueBytes.append(r.Data(), r.Size());
        _queueLengths.insert(_queueLengths.end(), r.Lengths(), r.Lengths() + r.Count());
        if (notice) {
            const std::string_view prefix = r.Prefix();
            _queueBytes.append(prefix);
            _queueBytes.append(SuspendNotice);
            _queueBytes.append("\r\n", 2);
            _queueLengths.push_back(static_cast<uint32_t>(prefix.size() + SuspendNotice.size() + 2));
        }
        // Counts _Accept calls, not records. Flush and WaitForWriterFromSignal compare written
        // batches against it.
        ++_acceptedBatches;
        _acceptedSignalSafe.store(_acceptedBatches, std::memory_order_release);
        // The notify is needed only when the writer sleeps on an empty queue; while it gathers,
        // callers add records without any wake-up.
        if (_writerWaiting) {
            _writerWaiting = false;
            wake = true;
        }
    }
    if (wake) _cvQueueEmpty.notify_one();
}

// The target is read under _mutex together with the queue state. The writer raises _writtenBatches
// only at the top of its next loop, after the write, so a true result means the records are in the
// file.
bool CDebugLog::Flush(std::chrono::milliseconds timeout) {
    if (_syncLog || !_writingThread.joinable()) return true;  // written by the callers themselves
    std::unique_lock<std::mutex> lock(_mutex);
    const uint64_t target = _acceptedBatches;
    return _cvWritten.wait_for(lock, timeout, [&] { return _writtenBatches >= target; });
}

// The writing thread cannot wait for itself, so it gets false at once.
bool CDebugLog::WaitForWriterFromSignal(unsigned milliseconds) {
    if (_syncLog || !_writingThread.joinable()) return true;  // written by the callers themselves
    if (_writerThreadId.load(std::memory_order_relaxed) == KernelThreadId()) return false;
    const uint64_t target = _acceptedSignalSafe.load(std::memory_order_acquire);
    // Plain polling: a signal handler may neither lock nor wait on a condition.
    constexpr long StepNs = 1000000;
    // Polls in 1 ms steps; 0 milliseconds checks once. For example, 5 allows up to six checks and
    // about 5 ms of sleep.
    for (unsigned waited = 0;; ++waited) {
        if (_writtenSignalSafe.load(std::memory_order_acquire) >= target) return true;
        if (waited >= milliseconds) return false;
        timespec step{0, StepNs};
        ::nanosleep(&step, nullptr);
    }
}

// --- backtraces and direct records ------------------------------------------------------------

void CDebugLog::LogBacktrace(const wchar_t* text) {
    if (text) LogBacktrace(text, std::wcslen(text));
}

// Unlike LogRecord, an empty text still produces a record, followed by the frames.
void CDebugLog::LogBacktrace(const wchar_t* text, size_t length) {
    if (!text) return;
    RecordBuilder r(_timeLogging, _threadIdLogging);
    r.BeginRecord();
    r.AppendWide(text, TrimTrailingNuls(text, length));
    r.EndRecord();
    _AcceptBacktrace(r);
}

void CDebugLog::LogBacktrace(const std::wstring& text) { LogBacktrace(text.data(), text.size()); }

void CDebugLog::LogBacktrace(const char* utf8) {
    if (utf8) LogBacktrace(utf8, std::strlen(utf8));
}

void CDebugLog::LogBacktrace(const char* utf8, size_t length) {
    if (!utf8) return;
    RecordBuilder r(_timeLogging, _threadIdLogging);
    r.BeginRecord();
    r.AppendUtf8(utf8, TrimTrailingNuls(utf8, length));
    r.EndRecord();
    _AcceptBacktrace(r);
}

void CDebugLog::LogBacktrace(const std::string& utf8) { LogBacktrace(utf8.data(), utf8.size()); }

// Each frame becomes a record of its own in the same builder, so the text and its frames go into
// the queue as one batch. backtrace_symbols() returns a single malloc'd block, released with
// free(). When it fails, only the text record is logged.
void CDebugLog::_AcceptBacktrace(RecordBuilder& r) {
    void* frames[MaxBacktraceFrames];
    const int count = ::backtrace(frames, static_cast<int>(MaxBacktraceFrames));
    if (count > 0) {
        char** symbols = ::backtrace_symbols(frames, count);
        if (symbols) {
            for (int i = 0; i < count; ++i) {
                r.BeginRecord();
                r.AppendUtf8(symbols[i], std::strlen(symbols[i]));
                r.EndRecord();
            }
            std::free(symbols);
        }
    }
    // Not rate limited: a trace is never cut off partway by the per-minute limit.
    _Accept(r, false);
}

void CDebugLog::LogRecordDirect(const char* utf8) {
    if (utf8) LogRecordDirect(utf8, std::strlen(utf8));
}

// Runs in signal handlers: system calls and arithmetic only.
void CDebugLog::LogRecordDirect(const char* utf8, size_t length) {
    // Writes nothing when no file is open. The queue is bypassed, so the line may land ahead of
    // records that were accepted earlier but are still queued.
    if (!utf8) return;
    length = TrimTrailingNuls(utf8, length);
    if (length == 0) return;
    const int fd = _file.load();
    if (fd < 0) return;
    char prefix[debug_log_detail::MaxPrefixSize];
    const size_t prefixSize = debug_log_detail::FormatPrefixSignalSafe(prefix, _timeLogging, _threadIdLogging);
    // One call, so that the line is not split by the writing thread's writes.
    iovec parts[3] = {{prefix, prefixSize},
                      {const_cast<char*>(utf8), length},
                      {const_cast<char*>("\r\n"), 2}};
    const size_t total = prefixSize + length + 2;
    ssize_t n;
    do {
        n = ::writev(fd, parts, 3);
    } while (n < 0 && errno == EINTR);
    // A negative result is treated as nothing written.
    size_t done = n > 0 ? static_cast<size_t>(n) : 0;
    if (n > 0 && done < total) {
        // Rare partial write: finish the pieces one by one.
        size_t skip = done;
        // skip walks past the pieces already written in full. Example: prefix 30, text 100, total
        // 132, writev wrote 50: the prefix is skipped (skip becomes 20), the text is written from
        // offset 20 (80 bytes), then the CR LF in full.
        for (const iovec& part : parts) {
            if (skip >= part.iov_len) {
                skip -= part.iov_len;
                continue;
            }
            done += WriteFully(fd, static_cast<const char*>(part.iov_base) + skip, part.iov_len - skip);
            skip = 0;
        }
    }
    // The size counter includes these bytes, so the next segment check sees them; this path never
    // opens a new file itself.
    _curlogsize.fetch_add(done, std::memory_order_relaxed);
}

// --- observers and files ----------------------------------------------------------------------

void CDebugLog::SetSniffer(IDebugLogSniffer* sniffer) {
    // The flag is set under the same lock. The writer checks the flag first without the lock, then
    // checks _sniffer again under it.
    std::lock_guard<std::mutex> lock(_snifferMutex);
    _sniffer = sniffer;
    _hasSniffer = sniffer != nullptr;
}

// An empty function is ignored, so _OpenLog never calls an empty target.
void CDebugLog::AddLogOpenCallback(std::function<void()> callback) {
    if (!callback) return;
    std::lock_guard<std::mutex> lock(_callbacksMtx);
    _onLogOpenCallbacks.push_back(std::move(callback));
}

// In synchronous mode the switch happens now, and the path returned is the file before it.
std::wstring CDebugLog::ProceedToWriteNextLogFile() {
    if (_syncLog) {
        std::lock_guard<std::recursive_mutex> sync(_syncMutex);
        const std::wstring current = GetCurrentLogFilePath();
        if (_writeToDisk) _CheckSizeAndReopenLog(true);
        return current;
    }
    bool wake = false;
    std::wstring current;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        current = _path;
        // Repeated requests before the writer acts are merged, and the first cut is kept. The cut
        // counts queued records, which the writer receives whole, so it is an index into the
        // writer's batch.
        if (!_nextFileRequest) {
            // Records accepted so far still go to the current file.
            _nextFileRequest = true;
            _nextFileCut = _queueLengths.size();
            wake = true;  // also while the writer lets records gather
            _writerWaiting = false;
        }
    }
    if (wake) _cvQueueEmpty.notify_one();
    return current;
}

std::wstring CDebugLog::GetCurrentLogFilePath() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _path;
}

// The writing thread opens the first file itself, then loops until the destructor's stop request.
void CDebugLog::_WritingThreadBody() {
    // Stored before the file is opened, so a crash handler running on this thread during the open
    // or a callback recognises it.
    _writerThreadId = KernelThreadId();
    if (_writeToDisk) {
        _OpenLog();
        _StartCleaner();
    }
    std::string bytes;
    std::vector<uint32_t> lengths;
    bool wrote = false;
    uint64_t taken = 0;  // _acceptedBatches when the queue was last taken
    for (;;) {
        bool requested = false;
        size_t cut = 0;
        {
            std::unique_lock<std::mutex> lock(_mutex);
            // What was taken last time has been written by now.
            if (_writtenBatches != taken) {
                _writtenBatches = taken;
                _cvWritten.notify_all();
            }
            // The writer only gathers after a non-empty write; an idle writer sleeps in the loop
            // below instead.
            if (wrote) {
                // Records come in runs. Rather than have every caller of a run wake this thread,
                // let the run gather for a moment; callers see no waiting writer meanwhile.
                _cvQueueEmpty.wait_for(lock, GatherTime, [this] { return _reqStopWrtThre || _nextFileRequest; });
            }
            // The loop guards against spurious wake-ups.
            while (_queueLengths.empty() && !_reqStopWrtThre && !_nextFileRequest) {
                _writerWaiting = true;
                _cvQueueEmpty.wait(lock);
            }
            _writerWaiting = false;
            // Everything accepted up to this snapshot is in the buffers being swapped out.
            taken = _acceptedBatches;
            // The swap gives the queue the writer's emptied buffers, whose capacity was kept, so
            // callers rarely reallocate.
            bytes.swap(_queueBytes);
            lengths.swap(_queueLengths);
            requested = _nextFileRequest;
            cut = _nextFileCut;
            _nextFileRequest = false;
            // The thread exits only after a drained queue, a stop request and no pending file
            // request, so a last new-file request is still carried out.
            if (lengths.empty() && !requested && _reqStopWrtThre) break;
        }
        wrote = !lengths.empty();
        if (requested) {
            size_t cutBytes = 0;
            // Sums the lengths of the records before the cut to find its byte offset. Example:
            // lengths 40, 60, 50 and a cut of 2 give 100.
            for (size_t i = 0; i < cut; ++i) cutBytes += lengths[i];
            _WriteRecords(bytes.data(), lengths.data(), cut);
            if (_writeToDisk) _CheckSizeAndReopenLog(true);
            _WriteRecords(bytes.data() + cutBytes, lengths.data() + cut, lengths.size() - cut);
        } else {
            _WriteRecords(bytes.data(), lengths.data(), lengths.size());
        }
        _writtenSignalSafe.store(taken, std::memory_order_release);
        bytes.clear();
        lengths.clear();
        // Only the byte buffer's capacity is checked, but both buffers are released after a burst.
        if (bytes.capacity() > KeepBufferCapacity) {
            std::string().swap(bytes);
            std::vector<uint32_t>().swap(lengths);
        }
    }
    if (_writeToDisk) _CloseLog();
}

// Writes runs of records with one write each. A run ends with the first record that takes the
// file past its segment size, so the segments come out as if every record were checked alone.
void CDebugLog::_WriteRecords(const char* data, const uint32_t* lengths, size_t count) {
    // Without disk output, records only reach the sniffer.
    if (!_writeToDisk) {
        _Sniff(data, lengths, count);
        return;
    }
    size_t i = 0;
    while (i < count) {
        // In the check-before mode each run starts in a file that is already below its segment
        // size.
        if (!_postLogFileReopen) _CheckSizeAndReopenLog(false);
        const uint64_t size = _curlogsize.load(std::memory_order_relaxed);
        size_t bytes = 0;
        size_t j = i;
        do {
            bytes += lengths[j++];
        } while (j < count && !(_segmented && size + bytes > _segmentBytes));
        _WriteBytes(data, bytes);
        _Sniff(data, lengths + i, j - i);
        data += bytes;
        i = j;
        // In the default check-after mode, a file that has just passed its segment size is
        // replaced before the next run.
        if (_postLogFileReopen) _CheckSizeAndReopenLog(false);
    }
}

// With no open file (a failed open), the bytes are dropped, and only bytes actually written are
// counted.
void CDebugLog::_WriteBytes(const char* data, size_t size) {
    const int fd = _file.load(std::memory_order_relaxed);
    if (fd < 0) return;
    _curlogsize.fetch_add(WriteFully(fd, data, size), std::memory_order_relaxed);
}

// _sniffer may be cleared between the flag check and the lock, so it is tested again for every
// record. Each record is converted from UTF-8 for the observer.
void CDebugLog::_Sniff(const char* data, const uint32_t* lengths, size_t count) {
    if (!_hasSniffer.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(_snifferMutex);
    for (size_t i = 0; i < count && _sniffer; ++i) {
        _sniffer->OnLogRecord(text::UTF8_UTF16(std::string_view(data, lengths[i])));
        data += lengths[i];
    }
}

// Header and footer lines go straight to the current file, bypassing the queue, the limit and the
// segment check, but they still count toward the size and reach the sniffer.
void CDebugLog::_WriteInternalRecord(std::wstring_view text) {
    RecordBuilder r(_timeLogging, _threadIdLogging);
    r.BeginRecord();
    r.AppendWide(text);
    r.EndRecord();
    _WriteBytes(r.Data(), r.Size());
    const uint32_t length = static_cast<uint32_t>(r.Size());
    _Sniff(r.Data(), &length, 1);
}

// _withinreop blocks nesting. In synchronous mode an open callback that logs re-enters here on the
// same thread (the mutex is recursive) and would otherwise start another reopen.
void CDebugLog::_CheckSizeAndReopenLog(bool requested) {
    if (_withinreop) return;
    // Without a request, only a segmented file past its segment size is replaced.
    if (!requested && !(_segmented && _curlogsize.load(std::memory_order_relaxed) > _segmentBytes)) return;
    _withinreop = true;
    _CloseLog();
    _OpenLog();
    // Every new file is followed by a request for a retention pass.
    _StartCleaner();
    _withinreop = false;
}

// The name is folder/logname.log, and segments get "-" and a timestamp before .log. Example: if
// the last file opened at 1000 ms and the clock still reads 1000 ms, this file gets 1001 ms. The
// milliseconds are part of the formatted text. A failed localtime_r gives an all-zero date.
std::wstring CDebugLog::_ComposeFileName() {
    std::wstring name = _folder.empty() ? _logname : _folder + L"/" + _logname;
    if (_segmented) {
        // Each file gets a later moment than the one before, so two segments opened within one
        // millisecond do not share (and truncate) one name.
        timespec ts{};
        ::clock_gettime(CLOCK_REALTIME, &ts);
        int64_t ms = static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
        if (ms <= _lastOpenMs) ms = _lastOpenMs + 1;
        _lastOpenMs = ms;
        const time_t t = static_cast<time_t>(ms / 1000);
        std::tm tm{};
        if (::localtime_r(&t, &tm) == nullptr) tm = std::tm{};
        DateTime::UnpackedValue moment(tm);
        moment = DateTime::UnpackedValue(moment.Year(), moment.Month(), moment.Day(), moment.Hour(), moment.Minute(),
                                         moment.Second(), static_cast<uint16_t>(ms % 1000));
        wchar_t buf[DateTime::DateTimeTextSize];
        moment.FormatDateTime(buf, L'-', L'_', L' ');
        name += L'-';
        name += buf;
    }
    name += L".log";
    return name;
}

void CDebugLog::_OpenLog() {
    // A segment is a new file: another process of the same program may have opened one of the
    // same name in the same millisecond, and neither may write over the other. A name that is
    // taken is passed over for the next millisecond's.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (_segmented ? O_EXCL : O_APPEND);
    std::wstring path;
    int fd = -1;
    // Up to 100 attempts, each with a freshly composed and therefore later name.
    for (int attempt = 0; attempt < 100; ++attempt) {
        path = _ComposeFileName();
        const std::string narrow = text::UTF16_UTF8(path);
        do {
            fd = ::open(narrow.c_str(), flags, 0644);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0) {
            // The lock tells retention (of any process) that this file is in use. Between the
            // open and the lock a pass may have deleted the new file: then it takes another name.
            int rc;
            do {
                rc = ::flock(fd, LOCK_SH);
            } while (rc != 0 && errno == EINTR);
            struct stat st{};
            // A link count of 0 means the file was unlinked after the open.
            if (rc == 0 && ::fstat(fd, &st) == 0 && st.st_nlink == 0) {
                ::close(fd);
                fd = -1;
                continue;
            }
            break;
        }
        // Only a name clash on a segment is retried; any other error leaves the log without a
        // file.
        if (errno != EEXIST || !_segmented) break;
    }
    uint64_t size = 0;
    if (fd >= 0) {
        // Existing content of an appended file counts toward its size.
        const off_t end = ::lseek(fd, 0, SEEK_END);
        size = end > 0 ? static_cast<uint64_t>(end) : 0;
    }
    {
        // _path is read by other threads through GetCurrentLogFilePath, so it is set under _mutex,
        // and it is empty when the open failed.
        std::lock_guard<std::mutex> lock(_mutex);
        _path = fd >= 0 ? path : std::wstring();
    }
    _curlogsize = size;
    // _file is published after the size, so LogRecordDirect never adds to the size of a different
    // file.
    _file = fd;
    // After a failed open there is no header, and writes are dropped until the next reopen.
    if (fd < 0) return;

    auto parameter = [](std::wstring line) {
        if (line.size() > MaxParameterLine) line.resize(MaxParameterLine);
        return line;
    };
    _WriteInternalRecord(L"------------------------<<< BUILD VER >>>------------------------");
    _WriteInternalRecord(build::wversion_string);
    _WriteInternalRecord(L"----------------------<<< LOG PARAMETERS >>>---------------------");
    _WriteInternalRecord(parameter(L"App Folder Path : " + _WorkingPath));
    _WriteInternalRecord(parameter(L"Log Folder Path : " + _folder));
    _WriteInternalRecord(parameter(L"Debug Log Name  : " + _logname));
    _WriteInternalRecord(parameter(L"Logger severity level      : " +
                                   std::to_wstring(static_cast<uint32_t>(_logLevel.load()))));
    _WriteInternalRecord(parameter(L"Max days to keep files     : " + std::to_wstring(_maxDaysToStore)));
    _WriteInternalRecord(parameter(L"Max total bytes in files   : " + std::to_wstring(_maxStoredBytes)));
    _WriteInternalRecord(parameter(L"Max bytes per log file     : " + std::to_wstring(_segmentBytes)));
    // _entriesPerMin can change at any time, so it is read under _mutex.
    unsigned perMinute;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        perMinute = _entriesPerMin;
    }
    _WriteInternalRecord(parameter(L"Max log records per minute : " + std::to_wstring(perMinute)));
    _WriteInternalRecord(L"------------------------<<< BEGIN LOG >>>------------------------");
    // An empty initial record is skipped.
    if (_initialLogRecordCb) {
        const std::wstring first = _initialLogRecordCb();
        if (!first.empty()) _WriteInternalRecord(first);
    }

    // The callbacks are copied under the lock and called outside it, so a callback may register
    // another callback without deadlock; one added during the loop runs from the next open on.
    std::vector<std::function<void()>> callbacks;
    {
        std::lock_guard<std::mutex> lock(_callbacksMtx);
        callbacks = _onLogOpenCallbacks;
    }
    for (const auto& callback : callbacks) callback();
}

// The footer is written while the file is still set. _file is then cleared before the descriptor
// goes to _SyncAndClose, which may close it on another thread, so direct writes stop using it.
void CDebugLog::_CloseLog() {
    const int fd = _file.load();
    if (fd < 0) return;
    // Unlike the initial record, the final callback's result is written even when it is empty.
    if (_finalLogRecordCb) _WriteInternalRecord(_finalLogRecordCb());
    _WriteInternalRecord(L"-------------------------<<< END LOG >>>-------------------------");
    _file = -1;
    _curlogsize = 0;
    _SyncAndClose(fd);
    std::lock_guard<std::mutex> lock(_mutex);
    _path.clear();
}
