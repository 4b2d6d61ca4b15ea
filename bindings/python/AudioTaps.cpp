/*
 * Moves audio cycles from the library's audio thread to one Python reader without a lock.
 * CopyUnits reorders a cycle's per-channel buffers into [unit][channel][frame]. AudioRing keeps
 * whole cycles in fixed slots chosen by ever-growing head and tail counters, and AudioFill appends
 * cycles into one caller-owned array until it is full. After each write the writer publishes its
 * counter with a release store and posts a Wakeup semaphore. The reader, waiting in WaitFront or
 * WaitDone, loads that counter with acquire before it touches the samples.
 */
#include "AudioTaps.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <utility>

namespace pyqm412 {

// Output channel k = i*2+ch starts k*frameStride floats into dst. With units {3} and a stride of
// 192, record[6] lands at dst[0] and record[7] at dst[192].
void CopyUnits(const Ostrel::SDK::buffer_ptrs& record, const UnitList& units, size_t count, float* dst,
               size_t frameStride) {
    for (size_t i = 0; i < units.size(); ++i) {
        for (size_t ch = 0; ch < 2; ++ch) {
            float* out = dst + (i * 2 + ch) * frameStride;
            const size_t buffer = size_t(units[i]) * 2 + ch;
            // An index past the record's size reads as silence instead of going past the record's
            // end.
            const float* in = buffer < record.size() ? record[buffer] : nullptr;
            if (in)
                std::memcpy(out, in, count * sizeof(float));
            else
                std::memset(out, 0, count * sizeof(float));
        }
    }
}

Wakeup::Wakeup() { sem_init(&_sem, 0, 0); }

Wakeup::~Wakeup() { sem_destroy(&_sem); }

void Wakeup::Post() {
    // Past the semaphore's limit (years of unread cycles) a post fails harmlessly: the reader
    // still finds the count non-zero.
    sem_post(&_sem);
}

bool Wakeup::Wait(std::chrono::milliseconds limit) {
    // sem_clockwait wants an absolute deadline, so the limit is added to the current monotonic
    // time; a negative limit becomes an immediate poll.
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    const long long ms = limit.count() < 0 ? 0 : limit.count();
    until.tv_sec += static_cast<time_t>(ms / 1000);
    until.tv_nsec += static_cast<long>((ms % 1000) * 1000000);
    // Carry into seconds: 900,000,000 ns plus a 300 ms limit gives 1,200,000,000 ns, which becomes
    // one more second and 200,000,000 ns.
    if (until.tv_nsec >= 1000000000) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000;
    }
    for (;;) {
        // A signal that interrupts the wait retries against the same absolute deadline, so retries
        // do not stretch the total wait.
        if (sem_clockwait(&_sem, CLOCK_MONOTONIC, &until) == 0) return true;
        if (errno != EINTR) return false;
    }
}

AudioRing::AudioRing(UnitList units, size_t maxFrames, size_t capacity)
    : _units(std::move(units)),
      _maxFrames(maxFrames),
      _capacity(capacity ? capacity : 1),
      _slotFloats(_units.size() * 2 * maxFrames),
      _samples(_slotFloats * _capacity),
      _frames(_capacity, 0) {}

void AudioRing::Push(const Ostrel::SDK::buffer_ptrs& record, size_t frames) {
    const uint64_t head = _head.load(std::memory_order_relaxed);
    // head - tail is the number of unread cycles; with capacity 4, head 9 and tail 5 mean the ring
    // is full.
    if (frames > _maxFrames || head - _tail.load(std::memory_order_acquire) >= _capacity) {
        _overflows.fetch_add(1, std::memory_order_acq_rel);
        _wakeup.Post();  // a reader that waits should learn of it
        return;
    }
    CopyUnits(record, _units, frames, Slot(head), _maxFrames);
    // The frame count is written before head is released, so a reader that sees the new head also
    // sees the count.
    _frames[head % _capacity] = frames;
    _head.store(head + 1, std::memory_order_release);
    _wakeup.Post();
}

void AudioRing::End() {
    _ended.store(true, std::memory_order_release);
    _wakeup.Post();
}

size_t AudioRing::WaitFront(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const uint64_t tail = _tail.load(std::memory_order_relaxed);
        // Only reports the oldest cycle's length; the slot stays the reader's until PopFront
        // advances tail.
        if (_head.load(std::memory_order_acquire) != tail) return _frames[tail % _capacity];
        if (Ended()) return 0;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return 0;
        _wakeup.Wait(left);
    }
}

void AudioRing::PopFront(float* dst) {
    const uint64_t tail = _tail.load(std::memory_order_relaxed);
    if (_head.load(std::memory_order_acquire) == tail) return;
    const size_t frames = _frames[tail % _capacity];
    const float* slot = Slot(tail);
    for (size_t c = 0; c < _units.size() * 2; ++c)
        std::memcpy(dst + c * frames, slot + c * _maxFrames, frames * sizeof(float));
    // Tail advances only after the copy, so Push cannot reuse the slot while it is being read.
    _tail.store(tail + 1, std::memory_order_release);
}

AudioFill::AudioFill(UnitList units, float* dst, size_t frames)
    : _units(std::move(units)), _dst(dst), _frames(frames) {}

void AudioFill::Push(const Ostrel::SDK::buffer_ptrs& record, size_t frames) {
    const size_t filled = _filled.load(std::memory_order_relaxed);
    // Once full, later cycles are ignored.
    if (filled >= _frames) return;
    const size_t count = std::min(frames, _frames - filled);
    // Each channel of the destination is the whole recording long; this cycle continues it.
    CopyUnits(record, _units, count, _dst + filled, _frames);
    // Release after the copy: WaitDone's acquire load of _filled then sees every sample written so
    // far.
    _filled.store(filled + count, std::memory_order_release);
    // Posts only on completion, because WaitDone waits for nothing else.
    if (filled + count >= _frames) _wakeup.Post();
}

bool AudioFill::WaitDone(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    // Rechecks after each wake, since the semaphore's count may hold posts from earlier cycles.
    while (_filled.load(std::memory_order_acquire) < _frames) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        _wakeup.Wait(left);
    }
    return true;
}

} // namespace pyqm412
