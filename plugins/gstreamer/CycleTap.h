// One element's tap on a device's audio: a bounded single-producer, single-consumer queue of
// audio cycles of one tuner unit, filled on the library's audio thread and emptied by the
// element's streaming thread.
//
// Threads: Push runs on the audio thread only and never blocks, locks or allocates: when the
// queue is full the cycle is dropped and counted. Pop, WaitFd and ClearWake belong to the
// streaming thread; Wake, SetActive and the counters may be used from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace qm412gst {

class CycleTap {
public:
    // unit: 0-based tuner unit; capacity cycles of at most cycleSamples frames each.
    CycleTap(uint32_t unit, uint32_t cycleSamples, uint32_t capacity);
    ~CycleTap();
    CycleTap(const CycleTap&) = delete;
    CycleTap& operator=(const CycleTap&) = delete;

    uint32_t Unit() const { return _unit; }
    uint32_t Capacity() const { return _capacity; }
    uint32_t CycleSamples() const { return _cycleSamples; }

    // While inactive, Push ignores cycles without counting them (a live source keeps no audio
    // from before it plays). nowNs: the monotonic clock at activation; cycles that arrived
    // before it are stale, and the consumer skips them (see ActiveSinceNs).
    void SetActive(bool active, int64_t nowNs);
    int64_t ActiveSinceNs() const { return _activeSinceNs.load(std::memory_order_acquire); }

    // Audio thread: one cycle of the two channels of this tap's unit, stamped with the monotonic
    // clock (ns) when it arrived.
    void Push(const float* left, const float* right, size_t samples, int64_t arrivalNs);

    // Streaming thread: the oldest cycle, interleaved into out (room for 2 * CycleSamples()
    // floats). False when empty.
    bool Peek(size_t& samples, int64_t& arrivalNs) const;
    void PopInto(float* out);
    // Whether every sample of the oldest cycle is zero (call after a successful Peek).
    bool PeekIsSilent() const;
    void Discard();

    // A descriptor that becomes readable when a cycle was pushed or Wake was called.
    int WaitFd() const { return _eventFd; }
    void Wake();
    void ClearWake();

    uint64_t Dropped() const { return _dropped.load(std::memory_order_relaxed); }

private:
    const uint32_t _unit;
    const uint32_t _cycleSamples;
    const uint32_t _capacity;
    std::unique_ptr<float[]> _samples;     // capacity * cycleSamples * 2, interleaved per slot
    std::unique_ptr<size_t[]> _counts;     // frames in each slot
    std::unique_ptr<int64_t[]> _arrivals;  // arrival time of each slot
    std::atomic<uint64_t> _head{0};        // next slot to write; written by the audio thread only
    std::atomic<uint64_t> _tail{0};        // next slot to read; written by the streaming thread only
    std::atomic<bool> _active{false};
    std::atomic<int64_t> _activeSinceNs{0};
    std::atomic<uint64_t> _dropped{0};     // cycles lost to a full queue or an oversized cycle
    int _eventFd = -1;
};

} // namespace qm412gst
