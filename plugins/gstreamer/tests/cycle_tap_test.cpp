// The element's audio queue on its own: what the audio thread hands in comes out whole and in
// order, or is counted as dropped; nothing else. Runs under the sanitizers too.
#include <poll.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "CycleTap.h"

namespace {

using qm412gst::CycleTap;

constexpr uint32_t Frames = 192;

// A zero timeout makes poll report only whether the wake descriptor is signalled right now,
// without blocking the test.
bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

// Left carries +n, right -n, so a torn or swapped cycle shows.
void PushNumbered(CycleTap& tap, int n, size_t frames = Frames) {
    std::vector<float> l(frames, static_cast<float>(n)), r(frames, -static_cast<float>(n));
    tap.Push(l.data(), r.data(), frames, n);
}

TEST(CycleTap, KeepsNothingWhileInactiveAndNothingFromBeforeItsActivation) {
    // The third argument bounds the queue in cycles: the next test builds it with 3, and pushes 1
    // to 5 keep only 1 to 3.
    CycleTap tap(0, Frames, 4);
    ASSERT_GE(tap.WaitFd(), 0);
    PushNumbered(tap, 1);
    size_t frames = 0;
    int64_t at = 0;
    EXPECT_FALSE(tap.Peek(frames, at));
    EXPECT_EQ(tap.Dropped(), 0u) << "ignoring while inactive is no loss";
    EXPECT_FALSE(Readable(tap.WaitFd()));

    // The time given here is what ActiveSinceNs returns afterwards.
    tap.SetActive(true, 100);
    EXPECT_EQ(tap.ActiveSinceNs(), 100);
    PushNumbered(tap, 2);
    EXPECT_TRUE(Readable(tap.WaitFd()));
    // After ClearWake the descriptor stays quiet until another push, so a reader can poll it again
    // without spinning.
    tap.ClearWake();
    EXPECT_FALSE(Readable(tap.WaitFd()));
    ASSERT_TRUE(tap.Peek(frames, at));
    EXPECT_EQ(frames, Frames);
    // The stamp Peek reports is the last argument of Push, here the cycle number 2.
    EXPECT_EQ(at, 2);
}

TEST(CycleTap, AFullQueueOrAnOversizedCycleIsDroppedAndCounted) {
    CycleTap tap(0, Frames, 3);
    tap.SetActive(true, 0);
    for (int n = 1; n <= 5; ++n) PushNumbered(tap, n);
    PushNumbered(tap, 6, Frames + 1);
    // Five pushes into three slots drop two, and the cycle one frame longer than Frames drops one
    // more: 3.
    EXPECT_EQ(tap.Dropped(), 3u);
    std::vector<float> out(2 * Frames);
    size_t frames = 0;
    int64_t at = 0;
    for (int want = 1; want <= 3; ++want) {
        ASSERT_TRUE(tap.Peek(frames, at));
        EXPECT_EQ(at, want) << "the oldest cycles stay, the newest are dropped";
        tap.PopInto(out.data());
        // PopInto writes interleaved frames, so out[0] is the left sample and out[1] the right
        // one.
        EXPECT_EQ(out[0], static_cast<float>(want));
        EXPECT_EQ(out[1], -static_cast<float>(want));
    }
    EXPECT_FALSE(tap.Peek(frames, at));
    // A shorter cycle keeps its length.
    PushNumbered(tap, 7, 10);
    ASSERT_TRUE(tap.Peek(frames, at));
    EXPECT_EQ(frames, 10u);
}

TEST(CycleTap, CyclesCrossThreadsWholeAndInOrder) {
    CycleTap tap(0, Frames, 16);
    tap.SetActive(true, 0);
    constexpr int Count = 20000;
    std::atomic<bool> done{false};
    // 20000 cycles through 16 slots while the main thread drains, so drops are allowed; order and
    // wholeness are not negotiable.
    std::thread producer([&] {
        std::vector<float> l(Frames), r(Frames);
        for (int n = 1; n <= Count; ++n) {
            for (uint32_t i = 0; i < Frames; ++i) {
                l[i] = static_cast<float>(n);
                r[i] = -static_cast<float>(n);
            }
            tap.Push(l.data(), r.data(), Frames, n);
        }
        done = true;
    });
    std::vector<float> out(2 * Frames);
    uint64_t popped = 0;
    int64_t last = 0;
    bool whole = true;
    for (;;) {
        size_t frames = 0;
        int64_t at = 0;
        if (!tap.Peek(frames, at)) {
            // Peek again after seeing done: the producer may have pushed between the first Peek
            // and setting done, and breaking then would leave cycles unpopped and fail the count
            // at the end.
            if (done && !tap.Peek(frames, at)) break;
            // Sleeps at most 10 ms on the descriptor, then clears the wake before looking at the
            // queue again.
            pollfd p{tap.WaitFd(), POLLIN, 0};
            poll(&p, 1, 10);
            tap.ClearWake();
            continue;
        }
        tap.PopInto(out.data());
        ++popped;
        EXPECT_GT(at, last);
        last = at;
        for (uint32_t i = 0; i < Frames; ++i)
            whole = whole && out[2 * i] == static_cast<float>(at) && out[2 * i + 1] == -static_cast<float>(at);
    }
    producer.join();
    EXPECT_TRUE(whole) << "a cycle was torn or mixed with another";
    // Every pushed cycle was either popped or counted as dropped, none lost silently.
    EXPECT_EQ(popped + tap.Dropped(), static_cast<uint64_t>(Count));
}

} // namespace
