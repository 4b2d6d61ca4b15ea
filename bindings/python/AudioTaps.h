// What the library's audio thread hands its blocks to while Python reads them: a bounded ring
// for streaming and a fill buffer for recording. Threads: Push runs on the library's audio thread
// (one writer); everything else on the one Python thread that reads. Push never blocks, never
// allocates, takes no lock and never touches the Python interpreter (no GIL): memory is set aside
// before the audio starts, and the reader is woken by a semaphore post.
#pragma once

#include <semaphore.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sdk412.h"

namespace pyqm412 {

// The tuner units a tap copies, as indexes into the record buffers' units (unit u has its left
// channel at record[2u] and its right at record[2u+1]).
using UnitList = std::vector<uint32_t>;

// Copies the first count frames of the selected units of one cycle into dst laid out
// [unit][channel][frame], frameStride floats apart per channel. A unit the cycle has no buffer
// for reads as silence: what the device describes never moves a write outside dst.
void CopyUnits(const Ostrel::SDK::buffer_ptrs& record, const UnitList& units, size_t count, float* dst,
               size_t frameStride);

// A wake-up for the reader that the writer may post from the audio thread.
class Wakeup {
public:
    Wakeup();
    ~Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;
    void Post();                                 // any thread; never blocks
    bool Wait(std::chrono::milliseconds limit);  // false when the limit passed first

private:
    sem_t _sem;
};

// A bounded ring of whole audio cycles. When the reader falls behind and the ring is full, the
// newest cycle is dropped and counted in Overflows(): the audio thread never waits for Python.
class AudioRing {
public:
    // capacity cycles of at most maxFrames frames each, for units.
    AudioRing(UnitList units, size_t maxFrames, size_t capacity);

    // Audio thread. A cycle longer than maxFrames cannot be kept whole and counts as overflow.
    void Push(const Ostrel::SDK::buffer_ptrs& record, size_t frames);
    // Reader. Wakes a waiting reader, which then finds the ring ended once it is empty.
    void End();

    // Reader: the oldest cycle's frames, waiting up to limit for one; 0 when none came in time
    // or the ring ended and is empty (see Ended).
    size_t WaitFront(std::chrono::milliseconds limit);
    // Reader: copies the oldest cycle (frames as WaitFront said) into dst, [unit][channel][frame],
    // and frees its slot.
    void PopFront(float* dst);
    bool Ended() const { return _ended.load(std::memory_order_acquire); }

    const UnitList& Units() const { return _units; }
    size_t Capacity() const { return _capacity; }
    uint64_t Pushed() const { return _head.load(std::memory_order_acquire); }
    uint64_t Overflows() const { return _overflows.load(std::memory_order_acquire); }

private:
    float* Slot(uint64_t index) { return _samples.data() + (index % _capacity) * _slotFloats; }

    const UnitList _units;
    const size_t _maxFrames;
    const size_t _capacity;
    const size_t _slotFloats;             // units * 2 * maxFrames
    std::vector<float> _samples;          // every slot, allocated once
    std::vector<size_t> _frames;          // frames per slot; a slot belongs to whoever its index says
    std::atomic<uint64_t> _head{0};       // cycles written; only the audio thread advances it
    std::atomic<uint64_t> _tail{0};       // cycles read; only the reader advances it
    std::atomic<uint64_t> _overflows{0};  // cycles dropped because the ring was full
    std::atomic<bool> _ended{false};
    Wakeup _wakeup;
};

// A fixed number of frames of the selected units, written by the audio thread straight into a
// buffer the reader owns (for a record call), then done.
class AudioFill {
public:
    // dst: units * 2 * frames floats, [unit][channel][frame]; must outlive the audio.
    AudioFill(UnitList units, float* dst, size_t frames);

    void Push(const Ostrel::SDK::buffer_ptrs& record, size_t frames);  // audio thread
    // Reader: true once every frame is written; false when limit passed first.
    bool WaitDone(std::chrono::milliseconds limit);
    size_t Filled() const { return _filled.load(std::memory_order_acquire); }

private:
    const UnitList _units;
    float* const _dst;
    const size_t _frames;
    std::atomic<size_t> _filled{0};  // only the audio thread advances it
    Wakeup _wakeup;
};

} // namespace pyqm412
