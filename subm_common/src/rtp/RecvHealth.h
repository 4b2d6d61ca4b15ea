// Health counters of the receive channels of one RTP manager. The receive path only adds to them
// (no lock of their own, no allocation); any thread may read a channel's counters as one
// consistent record while packets flow.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace Network {

// One channel's counters, as read.
struct RecvChanHealth {
    uint64_t Received = 0;  // accepted into the receive buffer
    uint64_t Lost = 0;      // read positions that found no packet while locked
    uint64_t Late = 0;      // late or duplicate: outside the receive window
    uint64_t Refused = 0;   // malformed, of the wrong type, or from a foreign sender
    uint64_t Relocks = 0;   // locks after the first
    uint64_t Cycles = 0;    // read cycles
    uint64_t Silent = 0;    // read cycles that gave this channel silence
    uint32_t Delay = 0;     // packets between the read position and the newest packet
    uint64_t LastPacketTick = 0;  // high-resolution clock at the last accepted packet; 0: none
};

class RecvHealthBoard {
public:
    enum Field : size_t { Received, Lost, Late, Refused, Relocks, Cycles, Silent, Delay, LastPacketTick, Fields };

    explicit RecvHealthBoard(size_t channels) : _count(channels), _blocks(new Block[channels]) {}
    size_t Size() const noexcept { return _count; }

    // Writers of a channel's record are serialised by the caller (the manager's receive lock);
    // a reader that meets a write in progress reads again. Between Begin and End: Add and Set.
    // No fences (the thread sanitizer cannot follow them): every value is stored with release,
    // so a reader that sees a new value also sees the odd sequence number stored before it.
    void Begin(size_t chan) noexcept {
        Block& b = _blocks[chan];
        b.Seq.store(b.Seq.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    void End(size_t chan) noexcept {
        Block& b = _blocks[chan];
        b.Seq.store(b.Seq.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }
    void Add(size_t chan, Field field, uint64_t n = 1) noexcept {
        _blocks[chan].Values[field].fetch_add(n, std::memory_order_release);
    }
    void Set(size_t chan, Field field, uint64_t value) noexcept {
        _blocks[chan].Values[field].store(value, std::memory_order_release);
    }
    // Outside Begin/End, from any thread (a counter that is not worth the receive lock): always
    // counted, only not ordered with the rest of the record.
    void AddLoose(size_t chan, Field field, uint64_t n = 1) noexcept { Add(chan, field, n); }

    RecvChanHealth Read(size_t chan) const noexcept {
        const Block& b = _blocks[chan];
        uint64_t v[Fields];
        for (int attempt = 0;; ++attempt) {
            const uint32_t before = b.Seq.load(std::memory_order_acquire);
            // Acquire loads: the second reading of the sequence number cannot move before them.
            for (size_t i = 0; i < Fields; ++i) v[i] = b.Values[i].load(std::memory_order_acquire);
            const uint32_t after = b.Seq.load(std::memory_order_relaxed);
            // A writer holds a record for a few instructions; after many tries take what was
            // read rather than spin on a reader's thread.
            if ((before == after && (before & 1) == 0) || attempt >= 1000) break;
        }
        RecvChanHealth out;
        out.Received = v[Received];
        out.Lost = v[Lost];
        out.Late = v[Late];
        out.Refused = v[Refused];
        out.Relocks = v[Relocks];
        out.Cycles = v[Cycles];
        out.Silent = v[Silent];
        out.Delay = static_cast<uint32_t>(v[Delay]);
        out.LastPacketTick = v[LastPacketTick];
        return out;
    }

private:
    struct Block {
        std::atomic<uint32_t> Seq{0};
        std::atomic<uint64_t> Values[Fields]{};
    };
    const size_t _count;
    std::unique_ptr<Block[]> _blocks;
};

using RecvHealthBoardPtr = std::shared_ptr<RecvHealthBoard>;

} // namespace Network
