/*
 * A fixed-size ring of audio cycles between one producer and one consumer. Push copies the two
 * channels interleaved into slot head % capacity, then publishes it by advancing _head. Peek reads
 * the oldest slot's frame count and arrival time; the consumer then calls PopInto or Discard, and
 * either one frees the slot by advancing _tail. Head and tail are free-running counters whose
 * difference is the fill level. Each accepted cycle also bumps the eventfd so a poll on WaitFd
 * returns; ClearWake drains it.
 */
#include "CycleTap.h"

#include <errno.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>

namespace qm412gst {

CycleTap::CycleTap(uint32_t unit, uint32_t cycleSamples, uint32_t capacity)
    : _unit(unit),
      _cycleSamples(cycleSamples),
      _capacity(capacity),
      _samples(new float[static_cast<size_t>(capacity) * cycleSamples * 2]()),
      _counts(new size_t[capacity]()),
      _arrivals(new int64_t[capacity]()),
      _eventFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

CycleTap::~CycleTap() {
    if (_eventFd >= 0) close(_eventFd);
}

void CycleTap::SetActive(bool active, int64_t nowNs) {
    if (active) _activeSinceNs.store(nowNs, std::memory_order_release);
    _active.store(active, std::memory_order_release);
}

void CycleTap::Push(const float* left, const float* right, size_t samples, int64_t arrivalNs) {
    if (!_active.load(std::memory_order_acquire)) return;
    const uint64_t head = _head.load(std::memory_order_relaxed);
    const uint64_t tail = _tail.load(std::memory_order_acquire);
    // Full means head - tail has reached capacity: with capacity 8, head 10 and tail 2 the cycle
    // is dropped. A cycle longer than cycleSamples frames would overrun its slot, so it is dropped
    // too.
    if (head - tail >= _capacity || samples > _cycleSamples || !left || !right) {
        _dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const size_t slot = head % _capacity;
    float* out = &_samples[slot * _cycleSamples * 2];
    for (size_t i = 0; i < samples; ++i) {
        out[2 * i] = left[i];
        out[2 * i + 1] = right[i];
    }
    _counts[slot] = samples;
    _arrivals[slot] = arrivalNs;
    // The release store makes the slot's samples, count and arrival visible before the acquire
    // load of _head in Peek can see the new slot.
    _head.store(head + 1, std::memory_order_release);
    Wake();
}

// PopInto, PeekIsSilent and Discard do not test for emptiness, so each must follow a Peek that
// returned true.
bool CycleTap::Peek(size_t& samples, int64_t& arrivalNs) const {
    const uint64_t tail = _tail.load(std::memory_order_relaxed);
    if (_head.load(std::memory_order_acquire) == tail) return false;
    const size_t slot = tail % _capacity;
    samples = _counts[slot];
    arrivalNs = _arrivals[slot];
    return true;
}

void CycleTap::PopInto(float* out) {
    const uint64_t tail = _tail.load(std::memory_order_relaxed);
    const size_t slot = tail % _capacity;
    std::memcpy(out, &_samples[slot * _cycleSamples * 2], _counts[slot] * 2 * sizeof(float));
    // The release store tells Push the slot may be reused, only after the memcpy has read it.
    _tail.store(tail + 1, std::memory_order_release);
}

bool CycleTap::PeekIsSilent() const {
    const size_t slot = _tail.load(std::memory_order_relaxed) % _capacity;
    const float* in = &_samples[slot * _cycleSamples * 2];
    for (size_t i = 0; i < _counts[slot] * 2; ++i)
        if (in[i] != 0.0f) return false;
    return true;
}

void CycleTap::Discard() {
    _tail.store(_tail.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

void CycleTap::Wake() {
    if (_eventFd < 0) return;
    const uint64_t one = 1;
    // Non-blocking: a counter that cannot grow further is still readable, which is all we need.
    while (write(_eventFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void CycleTap::ClearWake() {
    if (_eventFd < 0) return;
    uint64_t value = 0;
    // In non-semaphore mode a read returns the counter and resets it to zero; when it is already
    // zero the non-blocking read fails with EAGAIN and the loop ends.
    while (read(_eventFd, &value, sizeof value) < 0 && errno == EINTR) {
    }
}

} // namespace qm412gst
