// How the debug log formats its records (used by the log's own sources only): the line prefix of
// local time and thread id, the text as UTF-8, the CR LF end; several records of one call (the
// suspension notice, stack frames) back to back with their lengths; and the prefix of the direct
// path, formatted without anything that is unsafe in a signal handler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "diag/debug_log.h"

namespace debug_log_detail {

// Longest record prefix: "YYYY/MM/DD HH:MM:SS.mmm " and "XXXXXXXX ".
constexpr size_t MaxPrefixSize = 24 + 9;
// Records up to this size are formatted on the caller's stack, without allocating.
constexpr size_t StackRecordSize = 2048;

inline size_t TrimTrailingNuls(const wchar_t* text, size_t n) {
    while (n && text[n - 1] == L'\0') --n;
    return n;
}
inline size_t TrimTrailingNuls(const char* text, size_t n) {
    while (n && text[n - 1] == '\0') --n;
    return n;
}

// The calling thread's kernel id; a plain system call, so usable in signal handlers.
int KernelThreadId();

// The record prefix for now into out (MaxPrefixSize bytes); returns its length. Async-signal-safe:
// the local time comes from the offset to UTC that the last ordinary record's conversion found.
size_t FormatPrefixSignalSafe(char* out, bool timeLogging, bool threadIdLogging);

} // namespace debug_log_detail

// One or more formatted records, UTF-8, back to back, with their lengths. The prefix of the first
// record is kept, so that follow-up records (the suspension notice, stack frames) carry the same
// time and thread id.
class CDebugLog::RecordBuilder {
public:
    RecordBuilder(bool timeLogging, bool threadIdLogging);
    RecordBuilder(const RecordBuilder&) = delete;
    RecordBuilder& operator=(const RecordBuilder&) = delete;

    int64_t EpochSeconds() const { return _epochSeconds; }
    std::string_view Prefix() const { return std::string_view(_prefix, _prefixSize); }
    const char* Data() const { return _buf; }
    size_t Size() const { return _size; }
    size_t Count() const { return _count; }
    const uint32_t* Lengths() const { return _count <= 1 ? &_single : _many.data(); }

    void BeginRecord() {
        _recordStart = _size;
        Append(_prefix, _prefixSize);
    }
    void EndRecord() {
        Append("\r\n", 2);
        const auto length = static_cast<uint32_t>(_size - _recordStart);
        if (_count == 0) {
            _single = length;
        } else {
            if (_count == 1) _many.push_back(_single);
            _many.push_back(length);
        }
        ++_count;
    }

    // Wide text as UTF-8. Surrogate pairs combine as elsewhere in the library; a value beyond
    // U+10FFFF, which has no encoding, becomes U+FFFD rather than costing the record.
    void AppendWide(const wchar_t* s, size_t n);
    void AppendWide(std::wstring_view s) { AppendWide(s.data(), s.size()); }

    // UTF-8 text as it is; a byte that does not belong to a valid sequence becomes U+FFFD, so a
    // damaged text still leaves its readable part in the log.
    void AppendUtf8(const char* s, size_t n);

    void Append(const char* s, size_t n) {
        Reserve(n);
        std::memcpy(_buf + _size, s, n);
        _size += n;
    }

private:
    void Reserve(size_t extra);

    int64_t _epochSeconds = 0;
    char _prefix[debug_log_detail::MaxPrefixSize];
    size_t _prefixSize = 0;
    size_t _recordStart = 0;
    // Lengths of the records: one needs no allocation, only backtraces have more.
    size_t _count = 0;
    uint32_t _single = 0;
    std::vector<uint32_t> _many;
    char _stack[debug_log_detail::StackRecordSize];
    std::string _heap;
    char* _buf = _stack;
    size_t _size = 0;
    size_t _capacity = debug_log_detail::StackRecordSize;
};
