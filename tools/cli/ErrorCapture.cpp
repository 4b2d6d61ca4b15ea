/*
 * Picks the library's failure reasons out of the process debug log so the tool can report them.
 * PlaceProcessLog sets where that log goes and must run before anything uses the library. An
 * ErrorCapture registers itself as the log's observer when built and unregisters after a last
 * flush when destroyed. Each record reaches OnLogRecord on the log's writing thread, which keeps
 * only the ErrStr text, flattened to one line and stored once as UTF-8 under the mutex. Take
 * flushes, then hands over and empties that list, and TakeText joins it for one message.
 */
#include "ErrorCapture.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "diag/IEnvironment.h"
#include "Text.h"

namespace cli {

namespace {

// An error record reads "... ErrStr=<text> Method=<function> File=<file> Line=<n>"; the text may
// span lines.
std::wstring ErrorText(const std::wstring& record) {
    // The text runs from the first " ErrStr=" to the last " Method=", so a " Method=" inside the
    // text does not cut it short. For example, "x ErrStr=bad\r\n  port Method=f" gives "bad;
    // port".
    static const std::wstring Start = L" ErrStr=";
    static const std::wstring End = L" Method=";
    const size_t from = record.find(Start);
    if (from == std::wstring::npos) return {};
    size_t to = record.rfind(End);
    // With no " Method=", or with one only before the start, the text runs to the end of the
    // record.
    if (to == std::wstring::npos || to < from) to = record.size();
    std::wstring text = record.substr(from + Start.size(), to - from - Start.size());
    // Continuation lines of one record become one sentence.
    std::wstring out;
    bool pendingBreak = false;
    for (wchar_t c : text) {
        // A run of CR and LF becomes a single pending break, and the spaces or tabs that open the
        // next line are dropped. A break at the very end adds nothing, because "; " is written
        // only before a following character.
        if (c == L'\r' || c == L'\n') {
            pendingBreak = true;
            continue;
        }
        if (pendingBreak) {
            if (c == L' ' || c == L'\t') continue;
            out += L"; ";
            pendingBreak = false;
        }
        out.push_back(c);
    }
    return out;
}

} // namespace

void PlaceProcessLog(const std::string& folder) {
    IDebugLog::CreateParameters p;
    p._LogName = L"qm412";
    if (!folder.empty()) {
        std::error_code ec;
        // Relative to where the user is, not to where the program is.
        const std::filesystem::path absolute = std::filesystem::absolute(folder, ec);
        // When the folder cannot be made absolute, it is used as given.
        p._LogFolderPath = ec ? std::filesystem::path(folder).wstring() : absolute.wstring();
    } else {
        // Only a settings file the library can use counts: without one it would write its log
        // into the current folder.
        const std::filesystem::path settings = IDebugLog::SettingsFilePath();
        std::error_code ec;
        // Returning here leaves the parameters unset, so the library follows its readable settings
        // file.
        if (std::filesystem::is_regular_file(settings, ec) && ::access(settings.c_str(), R_OK) == 0) return;
        // Records are still produced and reach the observer, but no log file is written.
        p._WriteToDisk = false;
    }
    Environment::SetProcessLogParameters(p);
}

ErrorCapture::ErrorCapture() : _log(Environment()->DebugLog()) {
    if (_log) _log->SetSniffer(this);
}

ErrorCapture::~ErrorCapture() {
    if (_log) {
        _log->Flush(std::chrono::seconds(1));
        _log->SetSniffer(nullptr);
    }
}

void ErrorCapture::OnLogRecord(const std::wstring& record) {
    const std::wstring text = ErrorText(record);
    if (text.empty()) return;
    // Parsing touches no shared state, so the lock covers only the list.
    std::lock_guard<std::mutex> lock(_mutex);
    std::string utf8 = ToUtf8(text);
    // The linear search keeps each distinct text once, in the order it first appeared.
    if (std::find(_texts.begin(), _texts.end(), utf8) == _texts.end()) _texts.push_back(std::move(utf8));
}

std::vector<std::string> ErrorCapture::Take() {
    // Flush runs before the lock is taken because the records it pushes through arrive in
    // OnLogRecord, which needs the same mutex.
    if (_log) _log->Flush(std::chrono::seconds(1));
    std::lock_guard<std::mutex> lock(_mutex);
    std::vector<std::string> out;
    out.swap(_texts);
    return out;
}

std::string ErrorCapture::TakeText(const std::string& fallback) {
    const std::vector<std::string> texts = Take();
    // The fallback is used only when no error text at all arrived since the last Take.
    if (texts.empty()) return fallback;
    std::string out;
    for (const std::string& t : texts) {
        if (!out.empty()) out += "; ";
        out += t;
    }
    return out;
}

std::string ErrorCapture::LogFilePath() { return _log ? ToUtf8(_log->GetCurrentLogFilePath()) : std::string(); }

} // namespace cli
