// The manager's socket table on a manager whose loop is not running: slot allocation, growth
// and shrinking, refused adds and removals, event look-up, closing everything, and the epoll
// registration each kind of UDP socket asks for.
#include <gtest/gtest.h>

#include <sys/epoll.h>

#include <memory>
#include <vector>

#include "diag/IEnvironment.h"
#include "net/NetManager.h"
#include "net/UdpSock.h"
#include "support/log_capture.h"
#include "support/udp_loopback.h"

namespace {

using Network::BaseSock;
using Network::BaseSockPtr;
using Network::IUdpSockPtr;
using Network::NetManager;
using test_support::LogCapture;

// Casts the interface to BaseSock, which gives access to the slot index, the handle and the epoll
// user data.
BaseSock* Base(const IUdpSockPtr& s) { return dynamic_cast<BaseSock*>(s.get()); }

class SocketTable : public testing::Test {
protected:
    NetManager manager{L"table", false};

    uint32_t Slot(const IUdpSockPtr& s) { return Base(s)->GetSocketNetManIndex(); }
    std::vector<IUdpSockPtr> Create(size_t n) {
        std::vector<IUdpSockPtr> sockets;
        for (size_t i = 0; i < n; ++i) sockets.push_back(manager.CreateUdpSock());
        return sockets;
    }
};

// The table starts with no slots and gets 128 on the first add; the first three sockets land on
// slots 3, 6 and 9.
TEST_F(SocketTable, FreshTableGives128SlotsAndEveryThirdSlot) {
    EXPECT_EQ(manager.GetTableSize().Slots, 0u);
    const auto sockets = Create(3);
    EXPECT_EQ(Slot(sockets[0]), 3u);
    EXPECT_EQ(Slot(sockets[1]), 6u);
    EXPECT_EQ(Slot(sockets[2]), 9u);
    EXPECT_EQ(manager.GetTableSize().Slots, 128u);
    EXPECT_EQ(manager.GetTableSize().Free, 125u);
    EXPECT_EQ(manager.GetNumSockets(), 3u);
    // Three sockets at 1000 each give 3000.
    EXPECT_EQ(manager.GetLoadFactor(), 3000u) << "default load factor 1000 each";

    EXPECT_EQ(manager.GetServicedSocket(6).get(), Base(sockets[1]));
    // Slot 7 lies between used slots and holds nothing; 100000 lies beyond the table, and both
    // look-ups return null instead of failing.
    EXPECT_EQ(manager.GetServicedSocket(7), nullptr);
    EXPECT_EQ(manager.GetServicedSocket(100000), nullptr);
    std::vector<BaseSockPtr> all;
    manager.GetAllServicedSockets(all);
    ASSERT_EQ(all.size(), 3u);
    // GetAllServicedSockets lists the sockets in slot order, which here is also their creation
    // order.
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(all[i].get(), Base(sockets[i])) << "slot order";
}

// After 85 sockets, 128 - 85 = 43 slots are free; adding the 86th socket doubles the table to 256.
TEST_F(SocketTable, GrowsWhen43FreeSlotsAreLeft) {
    auto sockets = Create(85);
    EXPECT_EQ(manager.GetTableSize().Slots, 128u);
    EXPECT_EQ(manager.GetTableSize().Free, 43u);
    sockets.push_back(manager.CreateUdpSock());
    EXPECT_EQ(manager.GetTableSize().Slots, 256u);
    EXPECT_EQ(manager.GetNumSockets(), 86u);

    // Every socket knows its own, distinct slot.
    std::vector<bool> seen(256, false);
    // Growing must keep every existing socket in its own slot, so each slot is checked to be
    // unique, below 256, and to map back to its socket.
    for (const auto& s : sockets) {
        const uint32_t slot = Slot(s);
        ASSERT_LT(slot, 256u);
        EXPECT_FALSE(seen[slot]);
        seen[slot] = true;
        EXPECT_EQ(manager.GetServicedSocket(slot).get(), Base(s));
    }
}

// Closing the last socket shrinks the table to 43 slots, all of them free, and resets the socket's
// slot to the invalid value.
TEST_F(SocketTable, ClosingTheOnlySocketShrinksToTheKeptFreeSlots) {
    IUdpSockPtr only = manager.CreateUdpSock();
    only->Close();
    EXPECT_EQ(manager.GetTableSize().Slots, 43u);
    EXPECT_EQ(manager.GetTableSize().Free, 43u);
    EXPECT_EQ(manager.GetNumSockets(), 0u);
    EXPECT_EQ(manager.GetLoadFactor(), 0u);
    EXPECT_EQ(Slot(only), BaseSock::InvalidNetManIndexValue);

    // The next socket grows the table back to 128 slots.
    IUdpSockPtr next = manager.CreateUdpSock();
    EXPECT_EQ(manager.GetTableSize().Slots, 128u);
    EXPECT_EQ(manager.GetNumSockets(), 1u);
}

TEST_F(SocketTable, RefusedAddsAndRemovalsAreLoggedAndChangeNothing) {
    LogCapture log(Environment()->DebugLog());
    IUdpSockPtr s = manager.CreateUdpSock();
    const auto before = manager.GetTableSize();

    // Adding a socket that already sits in slot 3 is logged with that slot and leaves the table as
    // it was.
    manager.AddSocketToService(Base(s)->SharedFromThis());
    manager.AddSocketToService(nullptr);
    // A socket made outside the table still has the invalid slot, which the log prints as
    // 4294967295.
    auto stranger = std::make_shared<Network::UdpSock>(manager);  // never added
    manager.RemoveSocketFromService(stranger.get());
    // The stranger claims slot 3, which holds s, so the removal must be refused instead of taking
    // s out.
    stranger->SetSocketNetManIndex(Slot(s));  // claims a slot that holds another socket
    manager.RemoveSocketFromService(stranger.get());
    // The stranger's slot is set back to the invalid value so that it no longer claims the slot
    // held by s.
    stranger->SetSocketNetManIndex(BaseSock::InvalidNetManIndexValue);

    EXPECT_TRUE(log.WaitForMatching(L"table: Error: Socket  -1 (", 1));
    // Exactly one record must report the second add of the same socket.
    EXPECT_EQ(log.Matching(L"alredy added to service as 3").size(), 1u);
    EXPECT_TRUE(log.WaitForMatching(L"table: Error: Attempt to add <null> socket to service"));
    EXPECT_TRUE(log.WaitForMatching(L"is not under service: indx = 4294967295 (attempt to remove)"));
    EXPECT_TRUE(log.WaitForMatching(L"contains invalid indx = 3 (attempt to remove)"));
    // None of the refused calls may change the table's size, its free count or what slot 3 holds.
    EXPECT_EQ(manager.GetTableSize().Slots, before.Slots);
    EXPECT_EQ(manager.GetTableSize().Free, before.Free);
    EXPECT_EQ(manager.GetServicedSocket(3).get(), Base(s));
}

// On a table with no slots at all, a removal is passed over without any log record.
TEST_F(SocketTable, RemovingFromAnEmptyTableSaysNothing) {
    LogCapture log(Environment()->DebugLog());
    auto stranger = std::make_shared<Network::UdpSock>(manager);
    manager.RemoveSocketFromService(stranger.get());
    // A marker through the same log: once it is seen, anything written before it is too.
    Environment()->DebugLog()->LogRecord(L"socket-table-marker");
    ASSERT_TRUE(log.WaitForMatching(L"socket-table-marker"));
    EXPECT_TRUE(log.Matching(L"attempt to remove").empty());
}

TEST_F(SocketTable, EventsMapToTheSocketsOfTheirSlots) {
    const auto sockets = Create(3);
    // The user data is read before the close, because the close resets the socket's slot.
    const uint64_t freed = NetManager::EpollUserData(*Base(sockets[1]));
    sockets[1]->Close();
    epoll_event events[7] = {};
    // The user data holds the slot in its low 32 bits and the socket's running number above them,
    // so a look-up needs both to match.
    events[0].data.u64 = NetManager::EpollUserData(*Base(sockets[2]));
    events[1].data.u64 = freed;
    events[2].data.u64 = 100000;
    events[3].data.u64 = NetManager::EpollPipeId;
    events[4].data.u64 = NetManager::EpollUserData(*Base(sockets[0]));
    events[5].data.u64 = Slot(sockets[0]);  // the slot without the socket's running number
    // The slot of socket 0 with the running number of socket 2: an event of another socket.
    events[6].data.u64 = (NetManager::EpollUserData(*Base(sockets[2])) & ~0xFFFFFFFFull) | Slot(sockets[0]);
    std::vector<BaseSockPtr> out;
    // The output has one entry for each event, in order, and the entry is null wherever no live
    // socket matches.
    manager.GetServicedSocketsByEpollEvents(events, 7, out);
    ASSERT_EQ(out.size(), 7u);
    EXPECT_EQ(out[0].get(), Base(sockets[2]));
    EXPECT_EQ(out[1], nullptr) << "freed slot";
    EXPECT_EQ(out[2], nullptr) << "beyond the table";
    EXPECT_EQ(out[3], nullptr) << "the wake-up pipe";
    EXPECT_EQ(out[4].get(), Base(sockets[0]));
    EXPECT_EQ(out[5], nullptr) << "another socket's event";
    EXPECT_EQ(out[6], nullptr) << "another socket's event";
}

TEST_F(SocketTable, ClearAllClosesEverySocketForGood) {
    test_support::RecordingReceiver receiver;
    Network::UdpSockInfo settings;
    settings.Receiver = &receiver;
    std::vector<IUdpSockPtr> sockets;
    for (int i = 0; i < 3; ++i) {
        // Three opened sockets and one that was never opened: ClearAll has to handle both.
        sockets.push_back(test_support::OpenOnLoopback(manager, settings));
        ASSERT_NE(sockets.back(), nullptr);
    }
    IUdpSockPtr unopened = manager.CreateUdpSock();

    // ClearAll closes every socket and removes it from the table.
    manager.ClearAll();

    // Unlike closing the last socket, which keeps 43 free slots, ClearAll leaves the table with no
    // slots at all.
    EXPECT_EQ(manager.GetTableSize().Slots, 0u);
    EXPECT_EQ(manager.GetTableSize().Free, 0u);
    EXPECT_EQ(manager.GetNumSockets(), 0u);
    EXPECT_EQ(manager.GetLoadFactor(), 0u);
    sockets.push_back(unopened);
    for (const auto& s : sockets) {
        EXPECT_FALSE(Base(s)->IsHandleValid());
        EXPECT_EQ(Slot(s), BaseSock::InvalidNetManIndexValue);
        // Open is refused on every cleared socket, including the one that was never opened.
        ErrInfo reopen = s->Open(settings);
        EXPECT_FALSE(reopen.IsOk()) << "a socket taken out of its manager is never serviced again";
        EXPECT_EQ(test_support::FirstLine(reopen), L"UDP socket: Open refused, the socket was closed; create a new socket");
        reopen.Silent();
    }
    EXPECT_EQ(manager.GetNumSockets(), 0u);
}

// The registration each send mode asks for, read from the manager's detailed log.
TEST(SocketRegistration, SyncSocketsWatchReadsAsyncSocketsAlsoWrites) {
    const IDebugLogPtr process = Environment()->DebugLog();
    // The log level is raised and the registration log name is turned on so that the manager
    // writes its epoll_ctl records; the old level is kept so it can be restored.
    const int level = process->SetLogLevel(4);
    process->SetLogEnabled(L"NetManager-registration", true);
    {
        LogCapture log(process);
        NetManager manager(L"registration", false);
        ASSERT_TRUE(manager.IsLogOn());
        test_support::RecordingReceiver receiver;
        Network::UdpSockInfo settings;
        settings.Receiver = &receiver;
        IUdpSockPtr sync = test_support::OpenOnLoopback(manager, settings);
        // With SendModeSync turned off, the second socket uses the asynchronous send mode.
        settings.SendModeSync = false;
        IUdpSockPtr async = test_support::OpenOnLoopback(manager, settings);
        ASSERT_TRUE(sync && async);
        // The sync socket's registration lists only EPOLLIN, while the async socket's also lists
        // EPOLLOUT.
        EXPECT_TRUE(log.WaitForMatching(L"epoll_ctl() OK: Mask = 00000001 (00000002:EPOLLIN) Op = EPOLL_CTL_ADD"));
        EXPECT_TRUE(
            log.WaitForMatching(L"epoll_ctl() OK: Mask = 00000005 (00000006:EPOLLIN:EPOLLOUT) Op = EPOLL_CTL_ADD"));
        EXPECT_TRUE(Base(async)->IsWriteWatching());
        EXPECT_FALSE(Base(sync)->IsWriteWatching());
    }
    // The log settings are restored only after the scope has closed, so the manager and the
    // capture are already gone by then.
    process->SetLogEnabled(L"NetManager-registration", false);
    process->SetLogLevel(level);
}

} // namespace
