// The debug log's settings file beside the program: found, read key by key, written with the
// defaults when it does not exist, and the rules that turn its folder into the log folder.
#include "diag/debug_log.h"

#include <cerrno>
#include <string>

#include "diag/SysErrors.h"
#include "fs/binary_files.h"
#include "fs/filenamehelpers.h"
#include "fs/fsapi.h"
#include "fs/getrunningmodule.h"
#include "json/json_object.h"

namespace {

// Backslashes become slashes, repeated slashes one, then the path is simplified; no trailing
// slash remains (the root stays "/").
std::wstring NormaliseFolder(std::wstring path) {
    for (auto& c : path) {
        if (c == L'\\') c = L'/';
    }
    std::wstring collapsed;
    for (const wchar_t c : path) {
        if (!(c == L'/' && !collapsed.empty() && collapsed.back() == L'/')) collapsed += c;
    }
    fs::EnsureNormalizedFilePath(collapsed);
    if (collapsed.size() > 1) fs::EnsureNoTrailingSlash(collapsed);
    return collapsed;
}

} // namespace

namespace {

// A settings file is a few hundred bytes; anything far larger is not one, and reading it whole
// would only cost memory.
constexpr uint64_t MaxSettingsFileBytes = uint64_t{1} << 20;

// Reads the file whole. Returns 0 when it was read (content empty when it is too large or could
// not be read in full), otherwise the system code of the failure to open it or to learn its
// size: only a regular file has one, so a FIFO or a device at the path is refused (and, opened
// non-blocking, never waited for).
int64_t ReadSettingsBytes(const std::wstring& path, std::string& content) {
    content.clear();
    fs::FsPointer fs;
    fs::FilePtr file(fs->OpenFile(path, fs::openRead));
    if (!file) return fs->GetLastError() != 0 ? fs->GetLastError() : EIO;
    const uint64_t size = file->GetSize();
    if (size == ~uint64_t{0}) return file->GetLastError() != 0 ? file->GetLastError() : EINVAL;
    if (size > MaxSettingsFileBytes) return 0;
    content.resize(static_cast<size_t>(size));
    size_t read = 0;
    if (!file->Read(content.data(), content.size(), read) || read != content.size()) content.clear();
    return 0;
}

// The switch of one "LogStates" element: {"id": value}, where a literal or an integer gives the
// value as a boolean and anything else false. Any other shape gives the placeholder id, off.
IDebugLog::LogStatesData LogStateOf(const JSON::Value& element) {
    if (element.Type() == JSON::typeObject && element.ObjectSize() == 1) {
        const JSON::MyObject_t members = element.GetMap();
        const auto& [id, value] = *members.begin();
        bool enabled = false;
        if (value.Type() == JSON::typeLiteral || value.Type() == JSON::typeIntNumber) enabled = static_cast<bool>(value);
        return {id, enabled};
    }
    return {L"TestLogStreamId", false};
}

} // namespace

std::wstring CDebugLog::_GetDefaultLogFolderLocation() { return L"/var/log/"; }

namespace {

std::wstring SettingsFileIn(const std::wstring& programFolder, const std::wstring& name) {
    std::wstring path = programFolder;
    path += L'/';
    path += name.empty() ? fs::GetRunningModuleNameExtW() : name;
    path += L".log_settings.json";
    fs::EnsureNormalizedFilePath(path);
    return path;
}

} // namespace

std::wstring IDebugLog::SettingsFilePath(const std::wstring& name) {
    return SettingsFileIn(fs::GetFileParentPath(fs::GetRunningModuleNameW()), name);
}

void CDebugLog::_ReadLogSettings() {
    if (_logname.empty()) _logname = fs::GetRunningModuleNameExtW();
    const std::wstring path = SettingsFileIn(_WorkingPath, _logname);

    std::string content;
    int64_t code = ReadSettingsBytes(path, content);
    // Only a file that is not there is replaced by the defaults. One that is there but cannot be
    // read (another user's, a FIFO, a directory) belongs to someone else: it stays as it is.
    if (code == ENOENT) {
        _CreateDefaultSettingsFile(path);
        code = ReadSettingsBytes(path, content);
    }
    if (code != 0 && code != ENOENT) {
        std::wstring reason = L"Log settings file \"";
        reason += path;
        reason += L"\" cannot be read (";
        reason += os::SystemErrCodeTextW(code);
        reason += L"); it is left as it is and the defaults apply";
        LogRecord(reason);
    }
    // No settings at all: the log keeps its defaults and writes into the current directory.
    if (content.empty()) return;

    JSON::Value root;
    try {
        if (!JSON::Value::Parse(std::string_view(content), root)) root = JSON::Value();
    } catch (const std::exception&) {
        root = JSON::Value();
    }

    std::wstring folder = root.TryGet<JSON::MyString_t>(L"LogFolderPath", _GetDefaultLogFolderLocation());
    fs::EnsureTrailingSlash(folder);
    folder += _logname;
    folder += L".logs";
    _folder = folder;
    _CheckAndMakeFolderName();
    // One level only; an existing folder is fine, and a missing parent leaves the log without
    // files rather than creating a tree the user did not ask for.
    fs::FsPointer()->CreateDir(_folder);
    _folder = NormaliseFolder(_folder);

    _segmentBytes = root.TryGet<uint64_t>(L"LogSegmentSize", _DefLogSegmentSize);
    _segmented = _segmentBytes != 0;
    if (_segmented && _segmentBytes < MinSettingsSegmentBytes) {
        LogRecord(L"LogSegmentSize " + std::to_wstring(_segmentBytes) + L" is below the smallest useful segment; " +
                  std::to_wstring(MinSettingsSegmentBytes) + L" bytes are used");
        _segmentBytes = MinSettingsSegmentBytes;
    }
    _maxStoredBytes = root.TryGet<uint64_t>(L"TotalBytesLimit", _DefTotalBytesLimit);
    _maxDaysToStore = root.TryGet<uint32_t>(L"MaxDaysKeepAlive", _DefMaxDaysAlive);
    _logLevel = root.TryGet<int32_t>(L"LoggingLevel", _DefLogLevel);
    _timeLogging = root.TryGet<bool>(L"TimeLogging", _DefTimeLogging);
    _threadIdLogging = root.TryGet<bool>(L"ThreadIdLogging", _DefThreadIdLogging);
    _useFilesFilter = root.TryGet<bool>(L"UseFilesFilter", _DefUseFilesFilter);
    _entriesPerMin = root.TryGet<uint32_t>(L"EntriesPerMinute", _DefEntriesPerMin);
    _writeToDisk = root.TryGet<bool>(L"WriteToDisk", _DefWriteToDisk);
    _stackDumpInDebug = root.TryGet<bool>(L"StackDumpInDebug", _DefStackDumpInDebug);

    const JSON::Value* states = root.Type() == JSON::typeObject ? root.Find(L"LogStates") : nullptr;
    if (states != nullptr && states->Type() == JSON::typeArray) {
        std::lock_guard<std::mutex> lock(_streamsMtx);
        for (size_t i = 0; i < states->ArraySize(); ++i) {
            const LogStatesData state = LogStateOf((*states)[static_cast<uint64_t>(i)]);
            if (!state.Id.empty()) _logStates[state.Id] = state.Enabled;
        }
    }
}

void CDebugLog::_CreateDefaultSettingsFile(const std::wstring& path) {
    std::string text;
    try {
        JSON::Value root;
        root[L"LogFolderPath"] = _GetDefaultLogFolderLocation();
        root[L"LogSegmentSize"] = _DefLogSegmentSize;
        root[L"TotalBytesLimit"] = _DefTotalBytesLimit;
        root[L"MaxDaysKeepAlive"] = _DefMaxDaysAlive;
        root[L"LoggingLevel"] = _DefLogLevel;
        root[L"TimeLogging"] = _DefTimeLogging;
        root[L"ThreadIdLogging"] = _DefThreadIdLogging;
        root[L"UseFilesFilter"] = _DefUseFilesFilter;
        root[L"EntriesPerMinute"] = _DefEntriesPerMin;
        root[L"WriteToDisk"] = _DefWriteToDisk;
        JSON::Value& states = root[L"LogStates"];
        states.SetTypeArray();
        {
            std::lock_guard<std::mutex> lock(_streamsMtx);
            uint64_t i = 0;
            for (const auto& [id, enabled] : _logStates) states[i++][id] = enabled;
            if (i == 0) states[i][L"TestLogStreamId"] = false;
        }
        root.GetStringUTF8(text);
    } catch (const std::exception&) {
        return;
    }
    // Written under a name of its own and then renamed into place, so that a process reading the
    // file meanwhile (another instance of the same program) sees all of it or none, and a failure
    // leaves no file behind.
    std::wstring temporary = path;
    temporary += L'.';
    temporary += std::to_wstring(::getpid());
    temporary += L".tmp";
    fs::FsPointer fs;
    if (!fs::WriteWholeFile(temporary, text.data(), text.size()).Silent().IsOk() || !fs->MovFile(temporary, path)) {
        fs->DelFile(temporary);
    }
}

void CDebugLog::_CheckAndMakeFolderName() {
    std::wstring folder = _folder;
    for (auto& c : folder) {
        if (c == L'\\') c = L'/';
    }
    while (folder.size() > 1 && folder.back() == L'/') folder.pop_back();
    if (folder.empty() || folder == L".") {
        folder = _WorkingPath;
    } else if (folder[0] != L'/') {
        folder = _WorkingPath + L"/" + folder;
    }
    _folder = NormaliseFolder(folder);
}
