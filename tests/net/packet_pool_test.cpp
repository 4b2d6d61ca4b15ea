// The packet pool: a fixed set of packets that deleting gives back, from any thread, and that
// lives as long as any of its packets.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "net/INet.h"

namespace {

using namespace Network;

TEST(PacketPool, GivesItsPacketsOutOnceAndTakesThemBackOnDelete) {
    // A pool of three packets whose buffers each hold at least 1472 bytes.
    PacketPoolPtr pool = PacketPool::Create(3, 1472);
    std::vector<PacketUniqPtr> out;
    for (int i = 0; i < 3; ++i) out.push_back(pool->Take());
    for (const PacketUniqPtr& p : out) {
        ASSERT_TRUE(p);
        EXPECT_GE(p->GetBufSize(), 1472u);
    }
    EXPECT_NE(out[0].get(), out[1].get());
    // With all three packets out, Take returns an empty pointer instead of making a fourth packet.
    EXPECT_FALSE(pool->Take()) << "a fourth packet from a pool of three";
    EXPECT_EQ(pool->Available(), 0u);

    // A packet used like any other, given back through its Packet pointer.
    out[1]->SetDataSize(1200);
    // The buffer address is kept so the packet taken back can be checked against it.
    const uint8_t* bytes = out[1]->GetDataPtr();
    // Resetting the PacketUniqPtr deletes the packet, which puts it back into the pool, so
    // Available goes from 0 to 1.
    out[1].reset();
    EXPECT_EQ(pool->Available(), 1u);
    PacketUniqPtr again = pool->Take();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->GetBufSize() >= 1472u && again->GetDataPtr() == bytes, true) << "the same buffer, not a new one";
}

TEST(PacketPool, OutlivesItsOwnerWhilePacketsAreOut) {
    PacketPoolPtr pool = PacketPool::Create(2, 64);
    std::weak_ptr<PacketPool> watch = pool;
    PacketUniqPtr kept = pool->Take();
    // The second packet is handed to a shared PacketPtr, so both kinds of owner are covered.
    PacketPtr shared(pool->Take());
    // The only pool pointer is dropped, but the pool must stay alive while either packet is still
    // out.
    pool.reset();
    EXPECT_FALSE(watch.expired());
    kept->SetDataSize(64);
    kept.reset();
    EXPECT_FALSE(watch.expired());
    shared.reset();
    // The pool goes away only when the last packet out is given back.
    EXPECT_TRUE(watch.expired());
}

TEST(PacketPool, TakeAndGiveBackFromManyThreadsAtOnce) {
    constexpr int Threads = 4, Rounds = 20000;
    // Six packets shared by four threads, so a Take may come back empty; such rounds are skipped.
    PacketPoolPtr pool = PacketPool::Create(6, 32);
    std::atomic<int> empty{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < Rounds; ++i) {
                PacketUniqPtr p = pool->Take();
                if (!p) {
                    ++empty;
                    continue;
                }
                p->SetDataSize(1);
                // Each thread stamps the packet with its own index and yields before checking it,
                // so that another thread holding the same packet at the same time would overwrite
                // the stamp.
                p->GetDataPtr()[0] = static_cast<uint8_t>(t);
                std::this_thread::yield();
                ASSERT_EQ(p->GetDataPtr()[0], static_cast<uint8_t>(t)) << "a packet given to two threads at once";
            }
        });
    for (std::thread& th : threads) th.join();
    // Once every thread has joined, all six packets are back.
    EXPECT_EQ(pool->Available(), 6u);
}

} // namespace
