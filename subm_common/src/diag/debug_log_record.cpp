#include "diag/debug_log_record.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <ctime>

#include "util/DateTime.h"
#include "util/mythread.h"
#include "util/utfconv.h"

namespace {

using debug_log_detail::MaxPrefixSize;

// Seconds from 1970-01-01 to 1972-01-01, where the calendar helpers count from.
constexpr int64_t EpochTo1972Seconds = 730 * 86400;

// Per-thread prefix pieces: the local-time text changes once a second and the thread id never,
// so neither is recomputed per record. Plain data, so access needs no initialisation guard.
struct PrefixCache {
    int64_t Second;
    bool TimeValid;
    bool TidValid;
    char TimeText[20];  // "YYYY/MM/DD HH:MM:SS."
    char TidText[9];    // eight hex digits and a blank
};
thread_local PrefixCache t_prefix;

// The local time's offset from UTC in seconds, as the last local-time conversion found it. The
// direct (crash) path formats its time from it, since converting to local time is not safe in a
// signal handler.
std::atomic<int64_t> g_utcOffsetSeconds{0};

void PutThreadId(uint32_t id, char* out) {
    for (int i = 7; i >= 0; --i, id >>= 4) out[i] = "0123456789ABCDEF"[id & 0xF];
    out[8] = ' ';
}

} // namespace

namespace debug_log_detail {

int KernelThreadId() { return static_cast<int>(::syscall(SYS_gettid)); }

size_t FormatPrefixSignalSafe(char* out, bool timeLogging, bool threadIdLogging) {
    size_t size = 0;
    if (timeLogging) {
        timespec ts{};
        ::clock_gettime(CLOCK_REALTIME, &ts);
        const int64_t local = static_cast<int64_t>(ts.tv_sec) + g_utcOffsetSeconds.load(std::memory_order_relaxed);
        DateTime::UnpackedValue moment;
        moment.SetTotalMillisecondsFromInteger((local - EpochTo1972Seconds) * 1000 + ts.tv_nsec / 1000000);
        char text[DateTime::DateTimeTextSize];
        moment.FormatDateTime(text, '/', ':', ' ');
        std::memcpy(out, text, 23);
        out[23] = ' ';
        size = 24;
    }
    if (threadIdLogging) {
        PutThreadId(static_cast<uint32_t>(KernelThreadId()), out + size);
        size += 9;
    }
    return size;
}

} // namespace debug_log_detail

CDebugLog::RecordBuilder::RecordBuilder(bool timeLogging, bool threadIdLogging) {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    _epochSeconds = ts.tv_sec;
    if (timeLogging) {
        PrefixCache& c = t_prefix;
        if (!c.TimeValid || c.Second != ts.tv_sec) {
            std::tm tm{};
            const time_t t = ts.tv_sec;
            if (::localtime_r(&t, &tm) == nullptr) {
                tm = std::tm{};
            } else {
                g_utcOffsetSeconds.store(tm.tm_gmtoff, std::memory_order_relaxed);
            }
            char buf[DateTime::DateTimeTextSize];
            DateTime::UnpackedValue(tm).FormatDateTime(buf, '/', ':', ' ');
            std::memcpy(c.TimeText, buf, 19);
            c.TimeText[19] = '.';
            c.Second = ts.tv_sec;
            c.TimeValid = true;
        }
        std::memcpy(_prefix, c.TimeText, 20);
        const unsigned ms = static_cast<unsigned>(ts.tv_nsec / 1000000);
        _prefix[20] = static_cast<char>('0' + ms / 100);
        _prefix[21] = static_cast<char>('0' + ms / 10 % 10);
        _prefix[22] = static_cast<char>('0' + ms % 10);
        _prefix[23] = ' ';
        _prefixSize = 24;
    }
    if (threadIdLogging) {
        PrefixCache& c = t_prefix;
        if (!c.TidValid) {
            PutThreadId(os::MyThread::GetCurId(), c.TidText);
            c.TidValid = true;
        }
        std::memcpy(_prefix + _prefixSize, c.TidText, 9);
        _prefixSize += 9;
    }
}

void CDebugLog::RecordBuilder::AppendWide(const wchar_t* s, size_t n) {
    Reserve(n * 4);
    char* out = _buf + _size;
    size_t i = 0;
#if defined(__SSE2__)
    // Log texts are mostly ASCII: narrow eight characters at a time while they are.
    const __m128i high = _mm_set1_epi32(~0x7F);
    while (i + 8 <= n) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 4));
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(_mm_or_si128(a, b), high), _mm_setzero_si128())) != 0xFFFF) {
            break;
        }
        const __m128i words = _mm_packs_epi32(a, b);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(words, words));
        out += 8;
        i += 8;
    }
#endif
    while (i < n) {
        const uint32_t c = static_cast<uint32_t>(s[i]);
        if (c < 0x80) {
            *out++ = static_cast<char>(c);
            ++i;
            continue;
        }
        uint32_t cp = c;
        ++i;
        if (c >= 0xD800 && c <= 0xDBFF && i < n) {
            const uint32_t low = static_cast<uint32_t>(s[i]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        } else if (c > 0x10FFFF) {
            cp = 0xFFFD;
        }
        out += text::EncodeUTF8(cp, out);
    }
    _size = static_cast<size_t>(out - _buf);
}

void CDebugLog::RecordBuilder::AppendUtf8(const char* s, size_t n) {
    if (text::IsValidUTF8(std::string_view(s, n))) {
        Append(s, n);
        return;
    }
    Reserve(n * 3);
    size_t i = 0;
    while (i < n) {
        // The sequence that starts here is the shortest piece that validates: a longer valid
        // sequence has no valid shorter beginning.
        size_t len = 0;
        for (size_t candidate = 1; candidate <= 4 && i + candidate <= n; ++candidate) {
            if (text::IsValidUTF8(std::string_view(s + i, candidate))) {
                len = candidate;
                break;
            }
        }
        if (len != 0) {
            std::memcpy(_buf + _size, s + i, len);
            _size += len;
            i += len;
        } else {
            std::memcpy(_buf + _size, "\xEF\xBF\xBD", 3);
            _size += 3;
            ++i;
        }
    }
}

void CDebugLog::RecordBuilder::Reserve(size_t extra) {
    // Room for the record end and a following record's prefix is kept as well.
    const size_t need = _size + extra + MaxPrefixSize + 2;
    if (need <= _capacity) return;
    size_t capacity = _capacity * 2;
    if (capacity < need) capacity = need;
    std::string grown(capacity, '\0');
    std::memcpy(grown.data(), _buf, _size);
    _heap.swap(grown);
    _buf = _heap.data();
    _capacity = capacity;
}
