// The IPv4 UDP socket of a NetManager: delivers every incoming datagram to its receiver on the
// manager's service thread, and sends either synchronously on the caller's thread or through a
// bounded lock-free queue that the service thread drains.
//
// Threads: receiving, the asynchronous write pass and every receiver callback run on the
// service thread (or a taker's thread, see TakeOverReading). The system calls run under the
// socket's lock; the receiver callbacks run without it, one at a time per socket, and Close on
// another thread waits for one in progress. Open, Close and SetSendAddr take the lock on the
// caller's thread. A synchronous send takes only the small send lock that keeps the handle from
// being closed under it, never the socket's lock: it does not wait for a read pass or a receiver
// callback, and it lets the lock go while it pauses before a retry, so Close never waits for it.
// An asynchronous send takes no socket lock: one producer thread at a time.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "diag/ErrInfo.h"
#include "net/BaseSock.h"
#include "net/INet.h"
#include "util/ConcurrentQueue.h"

namespace Network {

// One queued datagram: at most one of the two pointers is set.
struct SendPacketData {
    PacketUniqPtr PacketPtrU;
    PacketPtr PacketPtrS;
    SockAddr Addr;

    void Clear() {
        PacketPtrU.reset();
        PacketPtrS.reset();
        Addr.Clear();
    }
    bool IsEmpty() const { return !PacketPtrU && !PacketPtrS; }
};

class UdpSock final : public IUdpSock, public BaseSock, public std::enable_shared_from_this<UdpSock> {
public:
    // Datagrams one receive system call reads at most (a turn may take several calls).
    static constexpr uint32_t MaxReadBatch = UdpSockInfo::ReadBatch;
    explicit UdpSock(INetManagerImpl& manager);
    ~UdpSock() override;

    // IUdpSock
    INetManager& GetNetManager() override { return Manager; }
    ErrInfo Open(const UdpSockInfo& settings) override;
    void Close() override;
    ErrInfo SetSendAddr(const SockAddr& addr) override;
    ErrInfo Send(const void* bytes, size_t length, const SockAddr& addr) override;
    ErrInfo Send(const PacketPtr& packet, const SockAddr& addr) override;
    ErrInfo Send(PacketUniqPtr packet, const SockAddr& addr) override;
    UdpSockInfo GetUdpSockInfo() override;
    IUdpSockPtr GetUdpSockPtr() override { return shared_from_this(); }
    SOCKET TakeOverReading() override;
    void ReadNow() override;
    void HandBackReading() override;

    // BaseSock
    BaseSockPtr SharedFromThis() override { return shared_from_this(); }
    bool HandleSocketEvents(uint32_t events) override;
    bool IsReadyToSend() override;
    SocketType GetType() override { return SocketType::UDP; }
    uint32_t GetHandlerEventMask() override;
    uint32_t GetLoadFactor() override { return _LoadFactor.load(std::memory_order_relaxed); }
    // Service thread: after a shortage of buffers or memory, the held datagram is sent again.
    void OnTimerEvent() override;
    std::chrono::steady_clock::time_point GetTimerDeadline() override;

protected:
    void implOnError(const ErrInfo& error) override;
    void implOnClose(const ErrInfo& error) override;

private:
    ErrInfo OpenUnderLock(const UdpSockInfo& settings);
    // Closes the half-opened socket and returns error.
    ErrInfo FailOpen(ErrInfo& error);
    SockAddr Destination(const SockAddr& addr);
    ErrInfo SendSync(const uint8_t* bytes, size_t length, const SockAddr& dest);
    ErrInfo RefuseNullPacket(const SockAddr& dest);
    ErrInfo SendAsync(SendPacketData&& data);
    void SetSendErrState(ErrInfo& error, const SockAddr& dest);
    // Service thread, under the lock.
    bool WritePass();
    // The reading thread (the service thread, or a taker's in ReadNow), without the lock.
    bool ReadPass(bool handled);
    // The reading turn: false when this thread has it already (a callback reading again).
    bool TakeReadTurn();
    void EndReadTurn();
    // Until no other thread reads or delivers.
    void WaitForNoReader();
    void DiscardIncoming();
    void SetPacketToSendHeld() { _PacketToSendHeld.store(!PacketToSend.IsEmpty()); }

    UdpSockInfo Info;                                 // guarded by _SockMutex; its addresses also by _AddrMtx
    SendPacketData PacketToSend;                      // service thread, under _SockMutex
    FixedLenQueueLockFree<SendPacketData> PacketsToSend;  // producer: the sending thread; consumer: service thread
    std::unique_ptr<ErrorState> SendErrState;
    std::unique_ptr<ErrorState> WritePassErrState;    // condenses the write pass's refused datagrams
    bool ReadyToSend = true;                          // guarded by _SockMutex
    // When the held datagram is sent again after a shortage (steady-clock ticks; 0: not waiting).
    std::atomic<std::chrono::steady_clock::rep> _RetryAt{0};
    std::chrono::microseconds _RetryPause{0};         // grows with each retry that fails; under _SockMutex
    // The reader's (whoever has the reading turn): the packets of the next batch of reads.
    std::array<PacketUniqPtr, MaxReadBatch> _RecvSpares;
    // The reading turn: the thread that reads and delivers this socket's datagrams now (the
    // default id: none). Receiver callbacks run without the socket's lock; the turn keeps them
    // one at a time and lets Close wait for one in progress.
    std::mutex _TurnMtx;
    std::condition_variable _TurnFree;
    std::thread::id _Reader;  // guarded by _TurnMtx

    // Lets an asynchronous sender read the addresses without waiting for a read pass.
    std::mutex _AddrMtx;
    // Held by a synchronous send around its use of the handle and by Close around closing it,
    // so a send never reaches a descriptor number the system has handed to someone else. Taken
    // after the socket's lock, never before it.
    std::mutex _SendMtx;
    std::atomic<bool> _SendRetry{true};  // mirror of Info.SendRetry for the synchronous sender
    // Mirrors of the settings and state that are read without the socket's lock.
    std::atomic<bool> _AsyncMode{false};
    std::atomic<bool> _PacketToSendHeld{false};
    std::atomic<uint32_t> _LoadFactor{1000};
    // Another thread reads (TakeOverReading): the registration leaves out read readiness.
    std::atomic<bool> _ReadElsewhere{false};
};

} // namespace Network
