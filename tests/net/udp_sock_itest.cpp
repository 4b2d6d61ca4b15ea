// UDP sockets of a running manager on 127.0.0.1, against a plain POSIX peer: delivery, cutting,
// empty datagrams, destinations and error texts, the asynchronous queue, send errors the system
// reports (made on purpose through the interposed sendto), bounded synchronous retries, null
// packets, closing from a callback, many sockets, sockets that do not read, and a handle taken
// out of its socket.
#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "diag/IEnvironment.h"
#include "net/NetManager.h"
#include "net/UdpSock.h"
#include "support/log_capture.h"
#include "support/net_faults.h"
#include "support/udp_loopback.h"

namespace {

using Network::BaseSock;
using Network::IUdpSockPtr;
using Network::NetManager;
using Network::PacketPtr;
using Network::SockAddr;
using Network::UdpSockInfo;
using test_support::FirstLine;
using test_support::RecordingReceiver;
using test_support::UdpPeer;

BaseSock* Base(const IUdpSockPtr& s) { return dynamic_cast<BaseSock*>(s.get()); }

// Holds the service thread inside a callback until released.
class Gate {
public:
    void EnterAndWait() {
        std::unique_lock<std::mutex> lock(_m);
        _entered = true;
        _cv.notify_all();
        _cv.wait(lock, [this] { return _released; });
    }
    bool WaitEntered() {
        std::unique_lock<std::mutex> lock(_m);
        return _cv.wait_for(lock, std::chrono::seconds(10), [this] { return _entered; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(_m);
        _released = true;
        _cv.notify_all();
    }

private:
    std::mutex _m;
    std::condition_variable _cv;
    bool _entered = false;
    bool _released = false;
};

class UdpSockTest : public testing::Test {
protected:
    ~UdpSockTest() override { gate.Release(); }

    UdpSockInfo Settings(RecordingReceiver& r) {
        UdpSockInfo s;
        s.Receiver = &r;
        return s;
    }
    IUdpSockPtr Open(const UdpSockInfo& s) {
        IUdpSockPtr socket = test_support::OpenOnLoopback(*manager, s);
        EXPECT_NE(socket, nullptr);
        return socket;
    }
    static uint16_t PortOf(const IUdpSockPtr& s) { return s->GetUdpSockInfo().RecvAddr.GetPort(); }

    // Blocks the service thread in a callback of a socket of its own; the returned socket must
    // be kept until the gate is released.
    IUdpSockPtr BlockServiceThread() {
        blocker.OnEach = [this](Network::IUdpSock*, const Network::Packet&) { gate.EnterAndWait(); };
        IUdpSockPtr s = Open(Settings(blocker));
        EXPECT_TRUE(peer.SendTo(PortOf(s), "block"));
        EXPECT_TRUE(gate.WaitEntered());
        return s;
    }

    // Declared before the manager: the service thread may call them until the manager is gone.
    Gate gate;
    RecordingReceiver receiver;
    RecordingReceiver blocker;
    UdpPeer peer;
    std::unique_ptr<NetManager> manager = std::make_unique<NetManager>(L"udp-itest", true);
};

TEST_F(UdpSockTest, DeliversEachDatagramWithItsSender) {
    IUdpSockPtr s = Open(Settings(receiver));
    ASSERT_TRUE(s);
    for (const char* text : {"one", "two", "three"}) ASSERT_TRUE(peer.SendTo(PortOf(s), text));
    ASSERT_TRUE(receiver.WaitForDatagrams(3));
    const auto got = receiver.Datagrams();
    ASSERT_EQ(got.size(), 3u);
    const char* expected[] = {"one", "two", "three"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i].Bytes, expected[i]);
        EXPECT_EQ(got[i].From, peer.Addr());
        EXPECT_EQ(got[i].Socket, s.get());
    }
}

TEST_F(UdpSockTest, CutsDatagramsLongerThanThePacketSize) {
    const struct {
        uint32_t packetSize;
        size_t sent;
        size_t delivered;
    } cases[] = {
        {1472, 2000, 1472}, {100, 100, 100}, {100, 101, 100}, {1472, 1, 1},
        {0x80000000u, 2000, 2000},  // an absurd size costs no more than the longest datagram
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.packetSize << "/" << c.sent);
        RecordingReceiver r;
        UdpSockInfo settings = Settings(r);
        settings.PacketSize = c.packetSize;
        IUdpSockPtr s = Open(settings);
        ASSERT_TRUE(s);
        std::string bytes(c.sent, '\0');
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
        ASSERT_TRUE(peer.SendTo(PortOf(s), bytes));
        ASSERT_TRUE(r.WaitForDatagrams(1));
        EXPECT_EQ(r.Datagrams()[0].Bytes, bytes.substr(0, c.delivered));
        s->Close();
    }
}

TEST_F(UdpSockTest, ConsumesZeroLengthDatagramsWithoutDeliveringThem) {
    IUdpSockPtr s = Open(Settings(receiver));
    ASSERT_TRUE(s);
    ASSERT_TRUE(peer.SendTo(PortOf(s), ""));
    ASSERT_TRUE(peer.SendTo(PortOf(s), ""));
    ASSERT_TRUE(peer.SendTo(PortOf(s), "after"));
    ASSERT_TRUE(receiver.WaitForDatagrams(1));
    const auto got = receiver.Datagrams();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Bytes, "after");
    int pending = -1;
    ASSERT_EQ(ioctl(Base(s)->GetSystemHandle(), FIONREAD, &pending), 0);
    EXPECT_EQ(pending, 0);
}

// Each send form, synchronous and asynchronous: an explicit destination wins, otherwise the
// default one, which SetSendAddr changes.
TEST_F(UdpSockTest, SendsToTheGivenAddressOrElseTheDefaultOne) {
    UdpPeer other;
    for (const bool sync : {true, false}) {
        SCOPED_TRACE(sync ? "synchronous" : "asynchronous");
        UdpSockInfo settings = Settings(receiver);
        settings.SendModeSync = sync;
        settings.SendAddr = peer.Addr();
        IUdpSockPtr s = Open(settings);
        ASSERT_TRUE(s);
        const uint16_t self = PortOf(s);

        ASSERT_TRUE(s->Send("bytes", 5, SockAddr()).IsOk());
        auto d = peer.Receive();
        ASSERT_TRUE(d);
        EXPECT_EQ(d->Bytes, "bytes");
        EXPECT_EQ(d->FromPort, self);

        ASSERT_TRUE(s->Send("explicit", 8, other.Addr()).IsOk());
        d = other.Receive();
        ASSERT_TRUE(d);
        EXPECT_EQ(d->Bytes, "explicit");

        auto shared = std::make_shared<Network::Packet>();
        shared->_Data.assign({'s', 'h'});
        ASSERT_TRUE(s->Send(PacketPtr(shared), SockAddr()).IsOk());
        d = peer.Receive();
        ASSERT_TRUE(d);
        EXPECT_EQ(d->Bytes, "sh");

        ASSERT_TRUE(s->SetSendAddr(other.Addr()).IsOk());
        auto unique = Network::AllocateUdpPacket(2);
        unique->_Data.assign({'u', 'q'});
        ASSERT_TRUE(s->Send(std::move(unique), SockAddr()).IsOk());
        d = other.Receive();
        ASSERT_TRUE(d);
        EXPECT_EQ(d->Bytes, "uq");
        EXPECT_EQ(s->GetUdpSockInfo().SendAddr, other.Addr());
        s->Close();
    }
}

TEST_F(UdpSockTest, SendFailuresCarryTheirTexts) {
    for (const bool sync : {true, false}) {
        SCOPED_TRACE(sync ? "synchronous" : "asynchronous");
        UdpSockInfo settings = Settings(receiver);
        settings.SendModeSync = sync;
        IUdpSockPtr s = Open(settings);
        ASSERT_TRUE(s);
        const std::wstring self = s->GetUdpSockInfo().RecvAddr.ToString();

        ErrInfo undefined = s->Send("x", 1, SockAddr());
        EXPECT_EQ(FirstLine(undefined), L"UDP socket: send address undefined");
        EXPECT_NE(undefined.GetErrorStr().find(L"; self = '" + self + L"', dest = 'empty'"), std::wstring::npos)
            << "the first failure names both ends";
        ErrInfo again = s->Send("x", 1, SockAddr());
        EXPECT_FALSE(again.IsOk());
        EXPECT_TRUE(again.IsSilent()) << "a repeat within the minute is condensed";

        s->Close();
        ErrInfo closed = s->Send("x", 1, peer.Addr());
        EXPECT_EQ(FirstLine(closed), L"Invalid socket");
        ErrInfo setAddr = s->SetSendAddr(peer.Addr());
        EXPECT_EQ(FirstLine(setAddr), L"UDP socket: Invalid socket");
        for (ErrInfo* e : {&undefined, &again, &closed, &setAddr}) e->Silent();
    }

    // The system's refusal of a synchronous send is returned; the socket stays open.
    IUdpSockPtr s = Open(Settings(receiver));
    ErrInfo refused = s->Send("x", 1, SockAddr("127.0.0.1", 0));
    EXPECT_EQ(FirstLine(refused), L"UDP socket: sendto() failed");
    EXPECT_EQ(refused.GetErrorCode(), static_cast<uint32_t>(EINVAL));
    EXPECT_NE(refused.GetErrorStr().find(L"dest = '127.0.0.1:0'"), std::wstring::npos);
    refused.Silent();
    EXPECT_TRUE(Base(s)->IsHandleValid());
    EXPECT_TRUE(s->Send("ok", 2, peer.Addr()).IsOk());
    EXPECT_TRUE(peer.Receive());
}

TEST_F(UdpSockTest, BroadcastNeedsTheBroadcastOption) {
    const SockAddr loopbackBroadcast("127.255.255.255", peer.Port());
    for (const bool broadcast : {false, true}) {
        UdpSockInfo settings = Settings(receiver);
        settings.Broadcast = broadcast;
        IUdpSockPtr s = Open(settings);
        ASSERT_TRUE(s);
        ErrInfo result = s->Send("b", 1, loopbackBroadcast);
        if (broadcast) {
            EXPECT_TRUE(result.IsOk());
        } else {
            EXPECT_EQ(FirstLine(result), L"UDP socket: sendto() failed");
            EXPECT_EQ(result.GetErrorCode(), static_cast<uint32_t>(EACCES));
        }
        result.Silent();
        s->Close();
    }
}

// With the service thread held, nothing drains the queue: the third datagram of a two-slot
// queue is refused and counted; the queued ones go out once the thread is free.
TEST_F(UdpSockTest, FullAsyncQueueRefusesTheDatagramAndCountsADrop) {
    std::atomic<int64_t> now{1'700'000'040};
    manager->SetStatisticsClock([&] { return now.load(); });
    test_support::LogCapture log(Environment()->DebugLog());

    UdpSockInfo settings = Settings(receiver);
    settings.SendModeSync = false;
    settings.SendQueueLen = 2;
    settings.SendAddr = peer.Addr();
    IUdpSockPtr s = Open(settings);
    ASSERT_TRUE(s);
    IUdpSockPtr blocked = BlockServiceThread();

    EXPECT_TRUE(s->Send("1", 1, SockAddr()).IsOk());
    EXPECT_TRUE(s->Send("2", 1, SockAddr()).IsOk());
    ErrInfo overflow = s->Send("3", 1, SockAddr());
    EXPECT_EQ(FirstLine(overflow), L"UDP socket: Send buffer overflow");
    overflow.Silent();
    now += 60;
    gate.Release();

    for (const char* expected : {"1", "2"}) {
        auto d = peer.Receive();
        ASSERT_TRUE(d);
        EXPECT_EQ(d->Bytes, expected);
    }
    ASSERT_TRUE(s->Send("4", 1, SockAddr()).IsOk());
    auto d = peer.Receive();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Bytes, "4") << "the refused datagram was never queued";

    // The minute turned while the drop was counted: the next line reports it.
    EXPECT_TRUE(log.WaitForMatching(L"STATISTICS: udp-itest: IoStat: Sockets="));
    EXPECT_TRUE(log.WaitForMatching(L" UdpSendAsyncDrops=1"));
}

// In asynchronous mode a datagram the system refuses costs only that datagram: a shortage of
// buffers or memory is retried or dropped as the socket's retry setting says and never reported;
// a refusal of this datagram (an invalid destination) is reported and the datagram dropped; the
// socket stays open and sends what follows. Only an error that means the socket itself is gone
// closes it.
TEST_F(UdpSockTest, AsyncSendErrorsCostTheDatagramNotTheSocket) {
    const struct {
        int Code;
        bool Retry;
        const char* Delivered;  // of "1", "2", "3" with the first send failing once
        bool Reported;
    } cases[] = {
        {ENOBUFS, true, "123", false}, {ENOBUFS, false, "23", false}, {ENOMEM, true, "123", false},
        {ENOMEM, false, "23", false},  {EAGAIN, false, "23", false},  {EINVAL, true, "23", true},
        {EPERM, true, "23", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "errno " << c.Code << (c.Retry ? " with retry" : " without retry"));
        test_support::NetFaultsGuard faults;
        RecordingReceiver r;
        UdpPeer target;
        UdpSockInfo settings = Settings(r);
        settings.SendModeSync = false;
        settings.SendRetry = c.Retry;
        IUdpSockPtr s = Open(settings);
        ASSERT_TRUE(s);
        test_support::FailSendTo(Base(s)->GetSystemHandle(), c.Code, 1);
        for (const char* text : {"1", "2", "3"}) ASSERT_TRUE(s->Send(text, 1, target.Addr()).IsOk());
        std::string delivered;
        for (size_t i = 0; i < std::strlen(c.Delivered); ++i) {
            const auto d = target.Receive();
            ASSERT_TRUE(d);
            delivered += d->Bytes;
        }
        EXPECT_EQ(delivered, c.Delivered);
        EXPECT_EQ(test_support::SendToFailures(), 1u);
        ASSERT_TRUE(s->Send("4", 1, target.Addr()).IsOk());
        const auto after = target.Receive();
        ASSERT_TRUE(after);
        EXPECT_EQ(after->Bytes, "4") << "the socket still sends";
        EXPECT_TRUE(Base(s)->IsHandleValid());
        const auto errors = r.Errors();
        if (c.Reported) {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].Text, L"Can't send UDP data");
            EXPECT_EQ(errors[0].Code, static_cast<uint32_t>(c.Code));
        } else {
            EXPECT_TRUE(errors.empty());
        }
        EXPECT_TRUE(r.Closes().empty());
        s->Close();
    }
}

TEST_F(UdpSockTest, AsyncSendErrorOfADeadSocketIsReportedAndClosesIt) {
    test_support::NetFaultsGuard faults;
    UdpSockInfo settings = Settings(receiver);
    settings.SendModeSync = false;
    IUdpSockPtr s = Open(settings);
    ASSERT_TRUE(s);
    const size_t before = manager->GetNumSockets();
    test_support::FailSendTo(Base(s)->GetSystemHandle(), EBADF, -1);
    ASSERT_TRUE(s->Send("x", 1, peer.Addr()).IsOk()) << "queued; the system refuses it later";
    ASSERT_TRUE(receiver.WaitForErrors(1));
    const auto errors = receiver.Errors();
    EXPECT_EQ(errors[0].Text, L"Can't send UDP data");
    EXPECT_EQ(errors[0].Code, static_cast<uint32_t>(EBADF));
    EXPECT_EQ(errors[0].Socket, s.get());
    s->GetUdpSockInfo();  // takes the socket's lock: the service thread has finished closing
    EXPECT_FALSE(Base(s)->IsHandleValid());
    EXPECT_EQ(manager->GetNumSockets(), before - 1);
}

// A synchronous send that keeps meeting a full buffer gives up after a bounded time and says
// so; a shortage without retry drops the datagram quietly, as a full buffer does.
TEST_F(UdpSockTest, SyncSendRetriesForABoundedTimeOnly) {
    const struct {
        int Code;
        bool Retry;
        bool Ok;
    } cases[] = {{EAGAIN, true, false}, {ENOBUFS, true, false}, {ENOMEM, true, false},
                 {EAGAIN, false, true}, {ENOBUFS, false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "errno " << c.Code << (c.Retry ? " with retry" : " without retry"));
        test_support::NetFaultsGuard faults;
        UdpSockInfo settings = Settings(receiver);
        settings.SendRetry = c.Retry;
        IUdpSockPtr s = Open(settings);
        ASSERT_TRUE(s);
        test_support::FailSendTo(Base(s)->GetSystemHandle(), c.Code, -1);
        auto sending = std::async(std::launch::async, [&] { return s->Send("x", 1, peer.Addr()); });
        const bool returned = sending.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        test_support::ClearNetFaults();  // lets a send that never gave up end
        ErrInfo result = sending.get();
        EXPECT_TRUE(returned) << "the send never gave up";
        EXPECT_EQ(result.IsOk(), c.Ok) << FirstLine(result);
        if (!c.Ok) {
            EXPECT_EQ(FirstLine(result), L"UDP socket: sendto() failed");
            EXPECT_EQ(result.GetErrorCode(), static_cast<uint32_t>(c.Code));
        }
        result.Silent();
        ASSERT_TRUE(s->Send("y", 1, peer.Addr()).IsOk());
        const auto d = peer.Receive();
        ASSERT_TRUE(d);
        EXPECT_EQ(d->Bytes, "y");
        s->Close();
    }
}

// Close does not wait for a synchronous send that is retrying: the send lock is free between
// attempts, and the send ends as soon as it sees the socket closed.
TEST_F(UdpSockTest, CloseDoesNotWaitForARetryingSyncSend) {
    test_support::NetFaultsGuard faults;
    IUdpSockPtr s = Open(Settings(receiver));
    ASSERT_TRUE(s);
    test_support::FailSendTo(Base(s)->GetSystemHandle(), EAGAIN, -1);
    auto sending = std::async(std::launch::async, [&] { return s->Send("x", 1, peer.Addr()); });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (test_support::SendToCalls() < 3 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    ASSERT_GE(test_support::SendToCalls(), 3u) << "the send is retrying";
    auto closing = std::async(std::launch::async, [&] { s->Close(); });
    const bool closed = closing.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    test_support::ClearNetFaults();
    closing.get();
    ErrInfo result = sending.get();
    EXPECT_TRUE(closed) << "Close waited for the send";
    EXPECT_FALSE(result.IsOk());
    result.Silent();
    EXPECT_FALSE(Base(s)->IsHandleValid());
}

// A null packet is refused with a clear error in either send mode and sends nothing: the next
// real datagram is the first the peer sees, and the asynchronous queue keeps flowing.
TEST_F(UdpSockTest, NullPacketIsRefusedAndSendsNothing) {
    for (const bool sync : {true, false}) {
        for (const bool shared : {true, false}) {
            SCOPED_TRACE(testing::Message() << (sync ? "sync" : "async") << (shared ? " shared" : " unique"));
            RecordingReceiver r;
            UdpPeer target;
            UdpSockInfo settings = Settings(r);
            settings.SendModeSync = sync;
            IUdpSockPtr s = Open(settings);
            ASSERT_TRUE(s);
            ErrInfo refused = shared ? s->Send(PacketPtr(), target.Addr())
                                     : s->Send(Network::PacketUniqPtr(), target.Addr());
            EXPECT_FALSE(refused.IsOk());
            EXPECT_EQ(FirstLine(refused), L"UDP socket: null packet");
            refused.Silent();
            ASSERT_TRUE(s->Send("x", 1, target.Addr()).IsOk());
            const auto d = target.Receive();
            ASSERT_TRUE(d);
            EXPECT_EQ(d->Bytes, "x");
            s->Close();
        }
    }
}

// A descriptor taken out of its socket leaves the manager's watch first: data waiting on it is
// the new owner's to read and does not keep the service thread busy.
TEST_F(UdpSockTest, ExtractedHandleLeavesTheWatchSetBeforeItIsHandedOver) {
    test_support::ServiceThreadCpu cpu(*manager);
    ASSERT_TRUE(cpu.Valid());
    IUdpSockPtr s = Open(Settings(receiver));
    ASSERT_TRUE(s);
    const uint16_t port = PortOf(s);
    const size_t before = manager->GetNumSockets();
    const int fd = Base(s)->ExtractSystemHandle();
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(Base(s)->IsHandleValid());
    ASSERT_TRUE(peer.SendTo(port, "mine"));
    const auto used = cpu.UsedDuring(std::chrono::milliseconds(500));
    EXPECT_LT(used, std::chrono::milliseconds(150)) << "the service thread used " << used.count() / 1000000 << " ms";
    EXPECT_EQ(manager->GetNumSockets(), before - 1);
    char buf[16] = {};
    EXPECT_EQ(recv(fd, buf, sizeof(buf), MSG_DONTWAIT), 4) << "the datagram waits for the new owner";
    EXPECT_EQ(std::string(buf), "mine");
    EXPECT_TRUE(receiver.Datagrams().empty());
    close(fd);
}

TEST_F(UdpSockTest, CloseFromInsideACallbackStopsDelivery) {
    receiver.OnEach = [](Network::IUdpSock* socket, const Network::Packet&) {
        socket->Close();
        socket->Close();  // a repeat is harmless
    };
    IUdpSockPtr s = Open(Settings(receiver));
    ASSERT_TRUE(s);
    const uint16_t port = PortOf(s);
    for (const char* text : {"1", "2", "3"}) ASSERT_TRUE(peer.SendTo(port, text));
    ASSERT_TRUE(receiver.WaitForDatagrams(1));

    // Anything the closed socket could still deliver would come before a datagram that another
    // socket of the same manager receives afterwards.
    RecordingReceiver marker;
    IUdpSockPtr m = Open(Settings(marker));
    ASSERT_TRUE(peer.SendTo(PortOf(m), "marker"));
    ASSERT_TRUE(marker.WaitForDatagrams(1));
    EXPECT_EQ(receiver.Datagrams().size(), 1u);
    EXPECT_FALSE(Base(s)->IsHandleValid());
    EXPECT_EQ(Base(s)->GetSocketNetManIndex(), BaseSock::InvalidNetManIndexValue);
}

TEST_F(UdpSockTest, ManySocketsShareOneManager) {
    constexpr size_t Count = 100;
    std::vector<IUdpSockPtr> sockets;
    for (size_t i = 0; i < Count; ++i) {
        sockets.push_back(Open(Settings(receiver)));
        ASSERT_TRUE(sockets.back());
    }
    EXPECT_EQ(manager->GetNumSockets(), Count);
    for (size_t i = 0; i < Count; ++i) ASSERT_TRUE(peer.SendTo(PortOf(sockets[i]), std::to_string(i)));
    ASSERT_TRUE(receiver.WaitForDatagrams(Count));
    for (const auto& d : receiver.Datagrams()) {
        const size_t i = std::stoul(d.Bytes);
        ASSERT_LT(i, Count);
        EXPECT_EQ(d.Socket, sockets[i].get()) << "datagram " << i << " reached its own socket";
    }
    for (auto& s : sockets) s->Close();
    EXPECT_EQ(manager->GetNumSockets(), 0u);
}

// A socket without a receive port does not deliver, but must not leave datagrams queued: the
// level-triggered readiness would keep the service thread spinning.
TEST_F(UdpSockTest, SocketsThatDoNotReadDiscardWhatReachesThem) {
    for (const bool bound : {false, true}) {
        SCOPED_TRACE(bound ? "bound to 127.0.0.1 port 0" : "unbound");
        RecordingReceiver quiet;
        UdpSockInfo settings = Settings(quiet);
        if (bound) settings.RecvAddr = SockAddr("127.0.0.1", 0);
        IUdpSockPtr s = manager->CreateUdpSock();
        ASSERT_TRUE(s->Open(settings).IsOk());
        ASSERT_TRUE(s->Send("hello", 5, peer.Addr()).IsOk());  // the port is chosen here
        auto d = peer.Receive();
        ASSERT_TRUE(d);
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(peer.SendTo(d->FromPort, "ignored"));

        RecordingReceiver marker;
        IUdpSockPtr m = Open(Settings(marker));
        ASSERT_TRUE(peer.SendTo(PortOf(m), "marker"));
        ASSERT_TRUE(marker.WaitForDatagrams(1));
        int pending = -1;
        ASSERT_EQ(ioctl(Base(s)->GetSystemHandle(), FIONREAD, &pending), 0);
        EXPECT_EQ(pending, 0);
        EXPECT_TRUE(quiet.Datagrams().empty());
        s->Close();
        m->Close();
    }
}

TEST_F(UdpSockTest, OpenIsRefusedOnOpenClosedAndFailedSockets) {
    IUdpSockPtr s = Open(Settings(receiver));
    ASSERT_TRUE(s);
    const UdpSockInfo settings = s->GetUdpSockInfo();

    ErrInfo twice = s->Open(settings);
    EXPECT_EQ(FirstLine(twice), L"UDP socket: Open refused, the socket is already open");
    EXPECT_TRUE(Base(s)->IsHandleValid()) << "the open socket is left as it was";

    // A second socket on the same address fails to bind, closes itself and leaves the table.
    const size_t before = manager->GetNumSockets();
    IUdpSockPtr clash = manager->CreateUdpSock();
    ErrInfo bindFailure = clash->Open(settings);
    EXPECT_EQ(bindFailure.GetErrorCode(), static_cast<uint32_t>(EADDRINUSE));
    const std::wstring expected = L"udp-itest: UDP socket ";
    EXPECT_EQ(FirstLine(bindFailure).rfind(expected, 0), 0u) << FirstLine(bindFailure);
    EXPECT_NE(FirstLine(bindFailure).find(L" bind() has failed to \"" + settings.RecvAddr.ToString() + L"\"; Error: "),
              std::wstring::npos);
    EXPECT_FALSE(Base(clash)->IsHandleValid());
    EXPECT_EQ(manager->GetNumSockets(), before);
    ErrInfo retry = clash->Open(settings);
    EXPECT_EQ(FirstLine(retry), L"UDP socket: Open refused, the socket was closed; create a new socket");

    s->Close();
    ErrInfo reopen = s->Open(settings);
    EXPECT_EQ(FirstLine(reopen), L"UDP socket: Open refused, the socket was closed; create a new socket");
    for (ErrInfo* e : {&twice, &bindFailure, &retry, &reopen}) e->Silent();
}

} // namespace
