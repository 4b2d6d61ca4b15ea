/*
 * Implements the error record: the payload is made on the first setter call, copies share it and
 * hand on the duty to log, and the destructor writes the full text to the process debug log unless
 * the record is silent. Every setter funnels into Set after turning UTF-8 or wide text into a wide
 * string, AddError appends lines using the log's own separator, operator+= merges two records, and
 * GetCause and FormatErrorText read the payload back. ErrorState sits on top, feeding repeated
 * outcomes through a MinuteDetector under its mutex to decide whether a failure is reported or
 * silenced.
 */
#include "diag/ErrInfo.h"

#include <cerrno>

#include "diag/IEnvironment.h"
#include "diag/SysErrors.h"
#include "util/StdStringFormat.h"
#include "util/utfconv.h"

// Returned by reference from GetErrorStr for a successful record, which has no payload to point
// into.
const std::wstring ErrInfo::_EmptyString;

namespace {

// A null text gives an empty string rather than a conversion of null.
std::wstring Widen(const char* utf8) { return utf8 ? text::UTF8_UTF16(utf8) : std::wstring(); }

// Location texts come from the compiler and are ASCII: widened character by character.
void AppendNarrow(std::wstring& out, const char* text) {
    if (!text) return;
    // Going through unsigned char maps bytes above 127 to 128–255 instead of negative values.
    for (; *text; ++text) out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*text)));
}

// The log is looked up on each call and never cached here.
IDebugLogPtr ProcessLog() { return Environment()->DebugLog(); }

} // namespace

ErrInfo::ErrInfo(const ErrInfo& other) noexcept
    : _DataPtr(other._DataPtr),
      FunctionName(other.FunctionName),
      FileName(other.FileName),
      FileLine(other.FileLine),
      SilentOnDestroy(other.SilentOnDestroy) {
    // The source is silenced so that only the copy logs: a failed record returned and stored by
    // the caller yields a single log line.
    other.SilentOnDestroy = true;
}

ErrInfo& ErrInfo::operator=(const ErrInfo& other) noexcept {
    // Without this guard the last assignment would silence this record itself.
    if (this == &other) return *this;
    // The record overwritten here keeps no duty of its own: the new content is what counts.
    _DataPtr = other._DataPtr;
    FunctionName = other.FunctionName;
    FileName = other.FileName;
    FileLine = other.FileLine;
    SilentOnDestroy = other.SilentOnDestroy;
    other.SilentOnDestroy = true;
    return *this;
}

ErrInfo::~ErrInfo() {
    // A successful record has nothing to write, and a silent one has handed its duty on.
    if (!_DataPtr || SilentOnDestroy) return;
    try {
        // The environment lookup and text formatting may throw; the catch keeps that inside the
        // destructor.
        DbgLogRecord(ProcessLog(), DbgLevel::ErrorsOnly, GetErrorText());
    } catch (...) {
        // Nothing may leave a destructor; losing the record is all that can happen here.
    }
}

ErrInfo& ErrInfo::Silent() noexcept {
    SilentOnDestroy = true;
    // Nested records live in the shared payload and would each log when it is freed, so they are
    // silenced too.
    if (_DataPtr)
        for (ErrInfo& nested : _DataPtr->NestedErrors) nested.Silent();
    return *this;
}

ErrData& ErrInfo::Data() { return *DataPtr(); }

const ErrDataPtr& ErrInfo::DataPtr() {
    // Even a read through Data() makes the payload, so calling it turns a successful record into a
    // failed one.
    if (!_DataPtr) _DataPtr = std::make_shared<ErrData>();
    return _DataPtr;
}

ErrInfo& ErrInfo::Set(ErrType type, const uint32_t* code, std::wstring&& text) {
    ErrData& data = Data();
    data.ErrorType = type;
    // A null code keeps the previous one: StrError after ApiError changes the kind to EIT_STRING
    // but keeps the code.
    if (code) data.ErrorCode = *code;
    // The text replaces any earlier one; AddError is the way to append.
    data.ErrorStr = std::move(text);
    return *this;
}

ErrInfo& ErrInfo::StrError(const char* text) { return Set(EIT_STRING, nullptr, Widen(text)); }
ErrInfo& ErrInfo::StrError(const std::string& text) { return Set(EIT_STRING, nullptr, text::UTF8_UTF16(text)); }
ErrInfo& ErrInfo::StrError(const wchar_t* text) { return Set(EIT_STRING, nullptr, text ? text : L""); }
ErrInfo& ErrInfo::StrError(const std::wstring& text) { return Set(EIT_STRING, nullptr, std::wstring(text)); }

ErrInfo& ErrInfo::ApiError(uint32_t code, const char* text) { return Set(EIT_API, &code, Widen(text)); }
ErrInfo& ErrInfo::ApiError(uint32_t code, const std::string& text) {
    return Set(EIT_API, &code, text::UTF8_UTF16(text));
}
ErrInfo& ErrInfo::ApiError(uint32_t code, const wchar_t* text) { return Set(EIT_API, &code, text ? text : L""); }
ErrInfo& ErrInfo::ApiError(uint32_t code, const std::wstring& text) {
    return Set(EIT_API, &code, std::wstring(text));
}

// errno is read before the text is converted: the conversion may not touch it, but nothing
// between the failure and this point should have the chance to.
ErrInfo& ErrInfo::ApiLastError(const char* text) {
    // The code is taken first, before the text conversion runs.
    const auto code = static_cast<uint32_t>(os::GetLastSysErrCode());
    return Set(EIT_API, &code, Widen(text));
}
ErrInfo& ErrInfo::ApiLastError(const std::string& text) {
    const auto code = static_cast<uint32_t>(os::GetLastSysErrCode());
    return Set(EIT_API, &code, text::UTF8_UTF16(text));
}
ErrInfo& ErrInfo::ApiLastError(const wchar_t* text) {
    const auto code = static_cast<uint32_t>(os::GetLastSysErrCode());
    return Set(EIT_API, &code, text ? text : L"");
}
ErrInfo& ErrInfo::ApiLastError(const std::wstring& text) {
    const auto code = static_cast<uint32_t>(os::GetLastSysErrCode());
    return Set(EIT_API, &code, std::wstring(text));
}

ErrInfo& ErrInfo::HResError(uint32_t code, const char* text) { return Set(EIT_HRES, &code, Widen(text)); }
ErrInfo& ErrInfo::HResError(uint32_t code, const std::string& text) {
    return Set(EIT_HRES, &code, text::UTF8_UTF16(text));
}
ErrInfo& ErrInfo::HResError(uint32_t code, const wchar_t* text) { return Set(EIT_HRES, &code, text ? text : L""); }
ErrInfo& ErrInfo::HResError(uint32_t code, const std::wstring& text) {
    return Set(EIT_HRES, &code, std::wstring(text));
}

ErrInfo& ErrInfo::GenericError(uint32_t code, const char* text) { return Set(EIT_CUSTOM_CODE, &code, Widen(text)); }
ErrInfo& ErrInfo::GenericError(uint32_t code, const std::string& text) {
    return Set(EIT_CUSTOM_CODE, &code, text::UTF8_UTF16(text));
}
ErrInfo& ErrInfo::GenericError(uint32_t code, const wchar_t* text) {
    return Set(EIT_CUSTOM_CODE, &code, text ? text : L"");
}
ErrInfo& ErrInfo::GenericError(uint32_t code, const std::wstring& text) {
    return Set(EIT_CUSTOM_CODE, &code, std::wstring(text));
}

ErrInfo& ErrInfo::AddError(const char* text) { return AddError(Widen(text)); }
ErrInfo& ErrInfo::AddError(const std::string& text) { return AddError(text::UTF8_UTF16(text)); }
ErrInfo& ErrInfo::AddError(const wchar_t* text) { return AddError(std::wstring(text ? text : L"")); }

ErrInfo& ErrInfo::AddError(const std::wstring& text) {
    ErrData& data = Data();
    // An existing kind is kept, so an API error stays EIT_API after extra lines are added.
    if (data.ErrorType == EIT_UNDEF) data.ErrorType = EIT_STRING;
    // The first text goes in without a separator.
    if (data.ErrorStr.empty()) {
        data.ErrorStr = text;
        return *this;
    }
    // The log's own separator keeps the extra lines indented under the record in the log file.
    const IDebugLogPtr log = ProcessLog();
    // Without a process log the separator falls back to CR LF.
    data.ErrorStr += log ? log->GetNl() : std::wstring(L"\r\n");
    data.ErrorStr += text;
    return *this;
}

ErrInfo& ErrInfo::operator+=(const ErrInfo& other) {
    // A successful other adds nothing.
    if (other.IsOk()) return *this;
    if (IsOk()) {
        // Becomes other, but keeps its own duty to log: the combined record stays loggable.
        const bool silent = SilentOnDestroy;
        *this = other;
        // The result is silent only if both records were: this record loud and other silent gives
        // a loud result.
        SilentOnDestroy = SilentOnDestroy && silent;
        return *this;
    }
    // _DataPtr is non-null here because this record is not Ok.
    _DataPtr->NestedErrors.push_back(other);  // the copy silences other
    return *this;
}

ErrInfo& ErrInfo::SetCause(ErrCause cause) {
    Data().Cause = cause;
    if (_DataPtr->ErrorType == EIT_UNDEF) _DataPtr->ErrorType = EIT_STRING;
    return *this;
}

namespace {

// A cause set by a record or, depth first, by one of its nested records.
ErrCause SetCauseOf(const ErrData& data) noexcept {
    // Nested records are asked through their full GetCause, so deeper levels and system codes
    // count; Internal is skipped because GetCause returns it when nothing specific is found,
    // letting a later nested record's specific cause win.
    if (data.Cause != ErrCause::None) return data.Cause;
    for (const ErrInfo& nested : data.NestedErrors) {
        const ErrCause cause = nested.IsOk() ? ErrCause::None : nested.GetCause();
        if (cause != ErrCause::None && cause != ErrCause::Internal) return cause;
    }
    return ErrCause::None;
}

// A system error code found in a record or its nested records, 0 when none.
uint32_t ApiCodeOf(const ErrInfo& err) noexcept {
    // Only this record's own kind is checked; the caller walks the nested records.
    if (err.GetErrorType() == EIT_API) return err.GetErrorCode();
    return 0;
}

} // namespace

ErrCause ErrInfo::GetCause() const noexcept {
    if (!_DataPtr) return ErrCause::None;
    const ErrCause set = SetCauseOf(*_DataPtr);
    if (set != ErrCause::None) return set;
    uint32_t code = ApiCodeOf(*this);
    // The first nested record with an API code is used, one level deep, only when this record
    // itself has none.
    for (const ErrInfo& nested : _DataPtr->NestedErrors)
        if (code == 0) code = ApiCodeOf(nested);
    // Example: a nested record with code EACCES gives PortInUse; code ENOENT gives NetworkError.
    if (code == EADDRINUSE || code == EACCES) return ErrCause::PortInUse;
    if (code != 0) return ErrCause::NetworkError;
    // A failed record with no cause and no API code anywhere falls through to here.
    return ErrCause::Internal;
}

std::wstring ErrInfo::GetReasonText() const {
    std::list<std::wstring> texts;
    GetErrorsStrList(texts);
    std::wstring out;
    const IDebugLogPtr log = ProcessLog();
    const std::wstring nl = log ? log->GetNl() : std::wstring(L"\r\n");
    // Taken by value so the separator can be replaced in place.
    for (std::wstring text : texts) {
        if (text.empty()) continue;
        // Extra lines were joined with the log's line separator.
        for (size_t at = text.find(nl); !nl.empty() && at != std::wstring::npos; at = text.find(nl, at))
            text.replace(at, nl.size(), L"; ");
        // Empty texts were skipped above, so no doubled "; " appears.
        if (!out.empty()) out += L"; ";
        out += text;
    }
    return out;
}

size_t ErrInfo::GetErrorsStrList(std::list<std::wstring>& list) const {
    list.clear();
    if (!_DataPtr) return 0;
    list.push_back(_DataPtr->ErrorStr);
    // Only one level deep: the texts of nested records' own nested records are not included.
    for (const ErrInfo& nested : _DataPtr->NestedErrors) list.push_back(nested.GetErrorStr());
    return list.size();
}

std::wstring ErrInfo::FormatErrorText(int mode) const {
    std::wstring out;
    if (!_DataPtr) return out;
    const ErrData& data = *_DataPtr;
    // A text-only record prints no kind or code.
    if (data.ErrorType != EIT_STRING) {
        // The code is shown in decimal and hex: code 13 prints as "ErrCode=13/Dh".
        out += wstring_format(L" ErrType=%u ErrCode=%u/%Xh", static_cast<unsigned>(data.ErrorType), data.ErrorCode,
                              data.ErrorCode);
        if (data.ErrorType == EIT_API) {
            out += L" (";
            out += os::SystemErrCodeTextW(data.ErrorCode);
            out += L")";
        }
    }
    if (!data.ErrorStr.empty()) {
        out += L" ErrStr=";
        out += data.ErrorStr;
    }
    // Only mode 0 appends the location; GetErrorTextShort passes 1.
    if (mode == 0) {
        out += L" Method=";
        AppendNarrow(out, FunctionName);
        out += L" File=";
        AppendNarrow(out, FileName);
        out += L" Line=";
        out += std::to_wstring(FileLine);
    }
    return out;
}

// what() returns narrow text, so the wide text is stored as UTF-8.
ErrException::ErrException(const std::wstring& text) : ErrStr(text::UTF16_UTF8(text)) {}

ErrException::ErrException(const ErrInfo& err) : ErrStr(text::UTF16_UTF8(err.GetErrorText())) {}

// --- ErrorState ------------------------------------------------------------------------------

ErrorState::ErrorState(const std::wstring& info) : InfoStr(info), MinDetector(std::make_unique<MinuteDetector>(1)) {}

void ErrorState::SetInfoStr(const std::wstring& info) {
    std::lock_guard<std::mutex> lock(Mutex);
    InfoStr = info;
}

// Example: failures at 10:00:05 and 10:00:30 give an "Ok->Error" line, then silence; one at
// 10:01:02 gives "Error->Error, ErrCount = 3"; the next success logs "Error->OK" with the count 3.
ErrInfo& ErrorState::SetState(ErrInfo& err) {
    if (err.IsOk()) {
        // Success while Ok, the common case, takes no lock.
        if (ErrCount.load() == 0) return err;
        std::lock_guard<std::mutex> lock(Mutex);
        const uint32_t count = ErrCount.load();
        if (count != 0) {
            // Logged when this record goes out of scope, at the end of this block.
            ErrInfo transition("SetState", __FILE__, __LINE__);
            transition.StrError(wstring_format(L"ErrState: Error->OK, Info='%ls', ErrCount = %u", InfoStr.c_str(), count));
            ErrCount.store(0);
        }
        return err;
    }
    std::lock_guard<std::mutex> lock(Mutex);
    // Load and store rather than fetch_add: every writer holds Mutex, so no increment is lost.
    const uint32_t count = ErrCount.load() + 1;
    ErrCount.store(count);
    if (count == 1) {
        // The first failure starts a new minute window for the reminders.
        MinDetector->ResetMinue();
        err.AddError(wstring_format(L"ErrState: Ok->Error, Info='%ls', ErrCount = %u", InfoStr.c_str(), count));
    } else if (MinDetector->CheckMinue()) {
        err.AddError(wstring_format(L"ErrState: Error->Error, Info='%ls', ErrCount = %u", InfoStr.c_str(), count));
    } else {
        // A silenced failure is still counted, so the next reminder or the "Error->OK" line
        // reports it.
        err.Silent();
    }
    return err;
}

// Replacing the clock under the lock keeps it from changing during a SetState call.
void ErrorState::SetClockForTest(std::function<int64_t()> nowSeconds) {
    std::lock_guard<std::mutex> lock(Mutex);
    MinDetector->SetClock(std::move(nowSeconds));
}
