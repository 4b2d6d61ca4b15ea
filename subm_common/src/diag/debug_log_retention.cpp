// The debug log's housekeeping: finished files put on disk and closed, and the retention pass
// that keeps the log folder within its size and age limits, on one thread of the log's own.
#include "diag/debug_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fs/dirlist.h"
#include "fs/fsapi.h"
#include "util/DateTime.h"
#include "util/utfconv.h"

namespace {

// The age rule pauses this long after each deletion, so that a large backlog of old files goes
// gradually. The size rule does not: while the folder is over its limit, the disk is filling.
constexpr std::chrono::milliseconds DeletePause{100};
// Steps in which the pass's pauses look at the shutdown flag.
constexpr std::chrono::milliseconds CleanerPollStep{10};
// Finished files the housekeeping thread may have waiting; beyond that the writer closes them
// itself, so that a flood of tiny segments slows the writer rather than piling up descriptors.
constexpr size_t MaxPendingCloses = 16;

} // namespace

void CDebugLog::_StartCleaner() {
    if (!_writeToDisk || _blockCleaner.load()) return;
    if (!_housekeepingThread.joinable()) {
        _cleanerActive = true;
        _DeleteOldFiles();
        _cleanerActive = false;
        return;
    }
    {
        std::lock_guard<std::mutex> lock(_housekeepingMutex);
        _retentionRequested = true;
        _cleanerActive = true;
    }
    _housekeepingWake.notify_one();
}

void CDebugLog::_SyncAndClose(int fd) {
    if (_housekeepingThread.joinable()) {
        std::lock_guard<std::mutex> lock(_housekeepingMutex);
        if (!_stopHousekeeping && _toClose.size() < MaxPendingCloses) {
            _toClose.push_back(fd);
            _housekeepingWake.notify_one();
            return;
        }
    }
    ::fsync(fd);
    ::close(fd);
}

// Waiting for the disk would stall the writing thread for as long as the disk takes, while
// records pile up behind it: finished files are put on disk here. Retention runs here as well,
// after the closes, so that the files it looks at are no longer held open by this log.
void CDebugLog::_HousekeepingThreadBody() {
    std::vector<int> closing;
    std::unique_lock<std::mutex> lock(_housekeepingMutex);
    for (;;) {
        _housekeepingWake.wait(lock, [this] { return _stopHousekeeping || _retentionRequested || !_toClose.empty(); });
        closing.swap(_toClose);
        const bool pass = _retentionRequested && !_blockCleaner.load();
        _retentionRequested = false;
        const bool stop = _stopHousekeeping;
        lock.unlock();
        for (const int fd : closing) {
            ::fsync(fd);
            ::close(fd);
        }
        closing.clear();
        if (pass) _DeleteOldFiles();
        lock.lock();
        if (!_retentionRequested) _cleanerActive = false;
        if (stop && _toClose.empty()) break;
    }
    _cleanerActive = false;
}

void CDebugLog::_StopHousekeeping() {
    if (!_housekeepingThread.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(_housekeepingMutex);
        _stopHousekeeping = true;
    }
    _housekeepingWake.notify_one();
    _housekeepingThread.join();
}

void CDebugLog::RunRetentionPass() {
    if (_cleanerActive.exchange(true, std::memory_order_acq_rel)) return;
    _DeleteOldFiles();
    _cleanerActive = false;
}

namespace {

// Names of this log's segments, and nothing else: the log name exactly as it is (letter case
// included), a hyphen, the opening moment as the log writes it ("YYYY-MM-DD HH_MM_SS.mmm") and
// ".log". Another program's log ("name-2-...", "NAME-...") in a shared folder is not ours.
class SegmentNameFilter final : public fs::Dir::INameFilter {
public:
    explicit SegmentNameFilter(std::wstring logName) : _prefix(std::move(logName) + L'-') {}

    bool Accept(const std::wstring& name) const override {
        static constexpr std::wstring_view Shape = L"####-##-## ##_##_##.###.log";
        if (name.size() != _prefix.size() + Shape.size() || name.compare(0, _prefix.size(), _prefix) != 0) return false;
        for (size_t i = 0; i < Shape.size(); ++i) {
            const wchar_t c = name[_prefix.size() + i];
            if (Shape[i] == L'#' ? !(c >= L'0' && c <= L'9') : c != Shape[i]) return false;
        }
        return true;
    }

private:
    std::wstring _prefix;
};

// The day number of the date YYYY-MM-DD that a segment name carries 27 characters before its
// end; false when there is none there.
bool SegmentDay(const std::wstring& path, int64_t& dayNumber) {
    if (path.size() < 27) return false;
    DateTime::UnpackedValue date;
    if (!date.SetDateFromString(std::wstring_view(path).substr(path.size() - 27, 10), L'-')) return false;
    if (date.Month() < 1 || date.Month() > 12) return false;
    dayNumber = date.GetDateAsInteger();
    return true;
}

int64_t Today() {
    DateTime::UnpackedValue now;
    now.SetCurrentLocalTime();
    return now.GetDateAsInteger();
}

enum class Removal { Removed, InUse };

// Deletes path unless a log (of any process) holds it open, which it shows by its lock. The
// lock taken here is held across the deletion, so a log cannot take the file up meanwhile; a
// log that opens a file checks afterwards that it was not deleted under it. A file that cannot
// be opened to check (a symbolic link, a file without read permission) is deleted as it is:
// no log writes to such a file.
Removal RemoveUnlessInUse(const std::wstring& path) {
    const std::string narrow = text::UTF16_UTF8(path);
    int fd;
    do {
        fd = ::open(narrow.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
        int rc;
        do {
            rc = ::flock(fd, LOCK_EX | LOCK_NB);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            ::close(fd);
            return Removal::InUse;
        }
    }
    fs::FsPointer()->DelFile(path);  // a file that will not go is still counted as gone
    if (fd >= 0) ::close(fd);
    return Removal::Removed;
}

} // namespace

void CDebugLog::_DeleteOldFiles() {
    if (_blockCleaner.load()) return;
    std::map<std::wstring, fs::FileDescription> found;
    fs::Dir::MapContainerWrapper container(found);
    const fs::Dir::AddAllNamesFilter all;
    const SegmentNameFilter ours(_logname);
    const fs::Dir::INameFilter& filter = _useFilesFilter ? static_cast<const fs::Dir::INameFilter&>(ours) : all;
    // A listing that stops early still names files that exist; a missing folder names none.
    fs::Dir::List(_folder, filter, container, fs::Dir::listFiles).Silent();

    struct Entry {
        std::wstring Path;
        uint64_t Size;
        bool Kept;  // in use by a log, or young enough
    };
    std::vector<Entry> files;  // oldest first
    uint64_t total = 0;
    for (const auto& [path, entry] : found) {
        files.push_back({path, entry.FileSize, false});
        total += entry.FileSize;
    }
    size_t remaining = files.size();

    if (_maxStoredBytes != 0) {
        for (Entry& file : files) {
            if (_blockCleaner.load() || remaining <= 1 || total <= _maxStoredBytes) break;
            if (RemoveUnlessInUse(file.Path) == Removal::InUse) {
                file.Kept = true;
                continue;
            }
            total -= file.Size;
            file.Size = 0;
            file.Path.clear();
            --remaining;
        }
    }
    if (_maxDaysToStore != 0) {
        const int64_t threshold = Today() - static_cast<int64_t>(_maxDaysToStore);
        for (Entry& file : files) {
            if (_blockCleaner.load() || remaining <= 1) break;
            if (file.Path.empty()) continue;  // deleted by the size rule
            int64_t day = 0;
            if (!SegmentDay(file.Path, day) || day >= threshold) break;
            if (RemoveUnlessInUse(file.Path) == Removal::InUse) continue;
            total -= file.Size;
            file.Path.clear();
            --remaining;
            for (auto waited = std::chrono::milliseconds(0); waited < DeletePause && !_blockCleaner.load();
                 waited += CleanerPollStep) {
                std::this_thread::sleep_for(CleanerPollStep);
            }
        }
    }
}
