// The read pass of UDP sockets on 127.0.0.1: sockets of one manager are read in short turns, so
// that a socket with a backlog cannot keep the others waiting; datagrams come from the socket's
// packet pool when it has one.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/INet.h"
#include "support/udp_loopback.h"

namespace {

using namespace Network;
using namespace std::chrono_literals;

// Holds the service thread inside a callback until released.
class HoldingReceiver : public IUdpReceiver {
public:
    void OnDatagramReceived(IUdpSock*, PacketUniqPtr, const SockAddr&) override {
        std::unique_lock<std::mutex> lock(M);
        ++Calls;
        Entered = true;
        Cv.notify_all();
        Cv.wait(lock, [this] { return Released; });
    }
    void OnError(IUdpSock*, ErrInfo e) override { e.Silent(); }
    void OnClose(IUdpSock*, ErrInfo e) override { e.Silent(); }
    bool WaitEntered() {
        std::unique_lock<std::mutex> lock(M);
        return Cv.wait_for(lock, 10s, [this] { return Entered; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(M);
        Released = true;
        Cv.notify_all();
    }
    std::mutex M;
    std::condition_variable Cv;
    bool Entered = false, Released = false;
    size_t Calls = 0;
};

// Notes which socket delivered each datagram, and whether it was a pooled packet.
class OrderReceiver : public IUdpReceiver {
public:
    void OnDatagramReceived(IUdpSock* socket, PacketUniqPtr packet, const SockAddr&) override {
        std::lock_guard<std::mutex> lock(M);
        Order.push_back(socket);
        Sizes.push_back(packet->GetDataSize());
        if (Pool) FewestInPool = std::min(FewestInPool, Pool->Available());
        Cv.notify_all();
    }
    void OnError(IUdpSock*, ErrInfo e) override { e.Silent(); }
    void OnClose(IUdpSock*, ErrInfo e) override { e.Silent(); }
    bool WaitFor(size_t n) {
        std::unique_lock<std::mutex> lock(M);
        return Cv.wait_for(lock, 10s, [&] { return Order.size() >= n; });
    }
    std::mutex M;
    std::condition_variable Cv;
    std::vector<IUdpSock*> Order;
    std::vector<size_t> Sizes;
    PacketPool* Pool = nullptr;
    size_t FewestInPool = ~size_t{0};
};

TEST(UdpSockRead, SocketsOfOneManagerAreReadInTurnsOfReadsPerPass) {
    std::unique_ptr<INetManager> net(NetFactory::CreateNetManager(L"udp-read", true, 1));
    HoldingReceiver holder;
    OrderReceiver order;
    UdpSockInfo holdSettings;
    holdSettings.Receiver = &holder;
    const IUdpSockPtr hold = test_support::OpenOnLoopback(*net, holdSettings);
    UdpSockInfo settings;
    settings.Receiver = &order;
    settings.ReadsPerPass = 4;
    settings.RecvPool = PacketPool::Create(8, 1472);
    order.Pool = settings.RecvPool.get();
    const IUdpSockPtr a = test_support::OpenOnLoopback(*net, settings);
    const IUdpSockPtr b = test_support::OpenOnLoopback(*net, settings);
    ASSERT_TRUE(hold && a && b);

    // Both sockets get a backlog while the service thread is held elsewhere.
    test_support::UdpPeer peer;
    ASSERT_TRUE(peer.SendTo(hold->GetUdpSockInfo().RecvAddr.GetPort(), "hold"));
    ASSERT_TRUE(holder.WaitEntered());
    constexpr size_t Each = 100;
    for (size_t i = 0; i < Each; ++i) {
        ASSERT_TRUE(peer.SendTo(a->GetUdpSockInfo().RecvAddr.GetPort(), std::string(100 + i, 'a')));
        ASSERT_TRUE(peer.SendTo(b->GetUdpSockInfo().RecvAddr.GetPort(), std::string(100 + i, 'b')));
    }
    holder.Release();
    ASSERT_TRUE(order.WaitFor(2 * Each));
    hold->Close();
    a->Close();
    b->Close();

    std::lock_guard<std::mutex> lock(order.M);
    size_t longest = 0, run = 0;
    for (size_t i = 0; i < order.Order.size(); ++i) {
        run = i > 0 && order.Order[i] == order.Order[i - 1] ? run + 1 : 1;
        longest = std::max(longest, run);
    }
    // A turn ends after 4 reads; two turns of one socket can meet where one pass ends and the
    // next begins.
    EXPECT_LE(longest, 8u);
    // Each socket's datagrams in their order and whole, through 8 pooled packets.
    std::vector<size_t> sizesA, sizesB;
    for (size_t i = 0; i < order.Order.size(); ++i)
        (order.Order[i] == a.get() ? sizesA : sizesB).push_back(order.Sizes[i]);
    ASSERT_EQ(sizesA.size(), Each);
    for (size_t i = 0; i < Each; ++i) EXPECT_EQ(sizesA[i], 100 + i);
    // The datagram in the callback is a pooled packet, and the packets go back: at most the two
    // sockets' next ones are out.
    EXPECT_LE(order.FewestInPool, 7u);
    EXPECT_GE(settings.RecvPool->Available(), 6u);
}

// A receiver callback runs without the socket's lock: what takes the lock on another thread
// goes on meanwhile. Close on another thread waits for the callback in progress, and no datagram
// is delivered after it, not even one read in the same batch.
TEST(UdpSockRead, CallbacksRunWithoutTheSocketsLockAndCloseWaitsForThem) {
    std::unique_ptr<INetManager> net(NetFactory::CreateNetManager(L"udp-unlocked", true, 1));
    HoldingReceiver holder;
    UdpSockInfo settings;
    settings.Receiver = &holder;
    const IUdpSockPtr sock = test_support::OpenOnLoopback(*net, settings);
    ASSERT_TRUE(sock);
    const uint16_t port = sock->GetUdpSockInfo().RecvAddr.GetPort();
    test_support::UdpPeer peer;
    ASSERT_TRUE(peer.SendTo(port, "one"));
    ASSERT_TRUE(peer.SendTo(port, "two"));
    ASSERT_TRUE(holder.WaitEntered());

    auto locking = std::async(std::launch::async, [&] {
        EXPECT_TRUE(sock->SetSendAddr(SockAddr(L"127.0.0.1", port)).IsOk());
        EXPECT_EQ(sock->GetUdpSockInfo().RecvAddr.GetPort(), port);
    });
    const bool ranMeanwhile = locking.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(ranMeanwhile) << "the socket's lock was held through the callback";
    if (!ranMeanwhile) holder.Release();

    auto closing = std::async(std::launch::async, [&] { sock->Close(); });
    EXPECT_EQ(closing.wait_for(200ms), std::future_status::timeout) << "Close returned during a callback";
    holder.Release();
    closing.get();
    locking.get();
    std::lock_guard<std::mutex> lock(holder.M);
    EXPECT_EQ(holder.Calls, 1u);
}

// Notes the thread that delivered each datagram.
class ThreadReceiver : public IUdpReceiver {
public:
    void OnDatagramReceived(IUdpSock*, PacketUniqPtr packet, const SockAddr&) override {
        std::lock_guard<std::mutex> lock(M);
        Threads.push_back(std::this_thread::get_id());
        Texts.emplace_back(reinterpret_cast<const char*>(packet->GetDataPtr()), packet->GetDataSize());
        Cv.notify_all();
    }
    void OnError(IUdpSock*, ErrInfo e) override { e.Silent(); }
    void OnClose(IUdpSock*, ErrInfo e) override { e.Silent(); }
    bool WaitFor(size_t n, std::chrono::milliseconds wait = 10s) {
        std::unique_lock<std::mutex> lock(M);
        return Cv.wait_for(lock, wait, [&] { return Threads.size() >= n; });
    }
    std::mutex M;
    std::condition_variable Cv;
    std::vector<std::thread::id> Threads;
    std::vector<std::string> Texts;
};

// A thread that takes reading over gets the datagrams on its own thread and the service thread
// none; handed back, the service thread reads what arrived meanwhile. A closed socket cannot be
// taken over.
TEST(UdpSockRead, TakenOverReadingRunsOnTheTakersThreadUntilHandedBack) {
    std::unique_ptr<INetManager> net(NetFactory::CreateNetManager(L"udp-take", true, 1));
    ThreadReceiver receiver;
    UdpSockInfo settings;
    settings.Receiver = &receiver;
    const IUdpSockPtr sock = test_support::OpenOnLoopback(*net, settings);
    ASSERT_TRUE(sock);
    const uint16_t port = sock->GetUdpSockInfo().RecvAddr.GetPort();
    test_support::UdpPeer peer;

    const SOCKET handle = sock->TakeOverReading();
    ASSERT_NE(handle, INVALID_SOCKET);
    ASSERT_TRUE(peer.SendTo(port, "one"));
    pollfd ready{handle, POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 10000), 1);
    // Readable, and left to this thread.
    EXPECT_FALSE(receiver.WaitFor(1, 200ms));
    sock->ReadNow();
    ASSERT_TRUE(receiver.WaitFor(1));

    ASSERT_TRUE(peer.SendTo(port, "two"));
    ASSERT_EQ(poll(&ready, 1, 10000), 1);
    sock->HandBackReading();
    ASSERT_TRUE(receiver.WaitFor(2));
    {
        std::lock_guard<std::mutex> lock(receiver.M);
        EXPECT_EQ(receiver.Texts, (std::vector<std::string>{"one", "two"}));
        EXPECT_EQ(receiver.Threads[0], std::this_thread::get_id());
        EXPECT_NE(receiver.Threads[1], std::this_thread::get_id());
    }

    sock->Close();
    EXPECT_EQ(sock->TakeOverReading(), INVALID_SOCKET);
}

} // namespace
