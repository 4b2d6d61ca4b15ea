// RTP channels and the managers built on them. RtpManager places every arriving packet into a
// per-channel ring buffer by its sequence number, locks onto the stream and notifies its sync
// targets when the stream's timestamp advances; read cycles take one packet per channel out of
// the buffers, send cycles stamp and send one packet per send channel. RtpAudioManager adds the
// conversion between packets and per-channel float buffers and relays the notifications.
//
// Threads: packets arrive on the service thread of the socket service manager. RecvChansLock
// guards the receive state and the ring buffers; it is held for one packet's insertion and for
// one read cycle, and a position reset (-1) is delivered under it. Timestamp notifications come
// after it is released, so the read cycle a target runs from one takes it again on that thread.
// Nothing is logged under it. Configuration calls (Init, Stop, SetSendChanAddr,
// SetPayloadType, AddTarget) may come from another thread while packets flow.
//
// What reaches the receive state: a datagram of RTP version 2 whose payload type is audio at the
// manager's sample rate and whose payload is whole frames, from the channel's sender (the first
// one that sent such a datagram; another takes over once the first has been silent for a
// second). Anything else is counted and dropped; the counts are logged at most once a minute.
// A packet outside the buffer window is dropped too; when a few in a row lie far outside it (a
// buffer length behind the read position or more, or beyond the buffer) and continue one
// another, the stream has jumped (a restarted sender): the lock moves to them and the buffer is
// emptied. Packets just behind the read position are late, never a jump. A packet that advances the sequence number by k runs k read cycles, so the delay
// stays where the lock put it whatever is lost or reordered.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "diag/ComponentInfo.h"
#include "diag/DbgLock.h"
#include "diag/Statistics.h"
#include "diag/debug_log.h"
#include "net/INet.h"
#include "rtp/IRtp.h"

namespace Network {

class RtpRecvChan;

// What receive channels hand their packets to.
class IRtpReceiver {
public:
    virtual ~IRtpReceiver() = default;
    // Runs on the service thread that received packet.
    virtual void OnRtpPacketReceived(RtpRecvChan& chan, PacketUniqPtr packet, const SockAddr& from) = 0;
    // The same with the socket that received it (null when none did), for a receiver that tells
    // the channel's paths apart. By default the socket is left out.
    virtual void OnRtpPacketReceived(RtpRecvChan& chan, PacketUniqPtr packet, const SockAddr& from,
                                     const IUdpSock* socket) {
        (void)socket;
        OnRtpPacketReceived(chan, std::move(packet), from);
    }
};

struct RtpRecvChanInfoEx : RtpRecvChanInfo {
    IRtpReceiver* Receiver = nullptr;  // not owned
    uint32_t QueueLen = 9;             // ring-buffer length in packets
    PacketPoolPtr Pool;                // where the sockets take their datagrams from; null: the heap
    uint32_t ReadsPerPass = 64;        // datagrams a socket reads before the manager's others
    RecvHealthBoard* Health = nullptr;  // the manager's counters (it outlives the channel)
    size_t HealthIndex = 0;             // this channel's record on Health

    RtpRecvChanInfoEx() = default;
    explicit RtpRecvChanInfoEx(const RtpRecvChanInfo& info) : RtpRecvChanInfo(info) {}
};

// Channel count of a receive channel's payload type: a channel left without a type is stereo.
uint32_t RecvChannelsOfType(RtpPayloadType type) noexcept;

// The targets of a sync source, in pointer order, each once. Targets are normally added after
// Init, when the sockets are already open; readers therefore take a snapshot under a short lock
// (no allocation, no lock held while the targets run) instead of reading an unguarded set.
class SyncTargetSet {
public:
    using List = std::vector<ISyncTarget*>;

    void Add(ISyncTarget* t);
    // False when t is not registered.
    bool Del(ISyncTarget* t);
    // Takes no lock that Add or Del hold.
    std::shared_ptr<const List> Snapshot() const { return Targets.load(); }

private:
    std::mutex Mutex;  // serialises Add and Del
    std::atomic<std::shared_ptr<const List>> Targets{std::make_shared<const List>()};  // replaced, never changed
};

// One send channel: a primary and a redundant socket, each sending to its own destination.
class RtpSendChan {
public:
    static constexpr size_t SocketsCount = 2;

    // Opens a socket for each set destination of info, on the local interface of the matching
    // address of local (any port).
    RtpSendChan(const ComponentInfo& compInfo, INetManager& netManager, const RtpSendChanInfo& info,
                const RtpRecvChanInfo& local, bool reconnect);
    ~RtpSendChan();
    RtpSendChan(const RtpSendChan&) = delete;
    RtpSendChan& operator=(const RtpSendChan&) = delete;

    // addr unset closes socket sock_index. "Invalid socket index" for sock_index >= 2.
    ErrInfo SetSendAddr(size_t sock_index, const SockAddr& addr, const SockAddr& self_addr);
    // On every open socket; the sockets report their own failures.
    ErrInfo Send(const PacketPtr& packet);
    RtpSendChanInfo GetSendChanInfo();
    bool HasDestination();
    RtpPayloadType GetPayloadType() const noexcept { return PayloadType.load(std::memory_order_relaxed); }
    void SetPayloadType(RtpPayloadType type);

private:
    const ComponentInfo CompInfo;
    INetManager& NetManager;
    IDebugLogPtr DebugLog;
    const bool Reconnect;
    std::mutex Mutex;                                  // guards Info and SendSockets
    RtpSendChanInfo Info;                              // IpAddr/IpAddr2: the current destinations
    std::array<IUdpSockPtr, SocketsCount> SendSockets;
    // Read by every send cycle without Mutex.
    std::atomic<RtpPayloadType> PayloadType;
};

// One receive channel: receives on up to two sockets and keeps the packets between arrival and
// read cycle in a ring buffer whose slot QuePacketIndx is at the manager's read position.
class RtpRecvChan : public IUdpReceiver {
public:
    static constexpr size_t SocketsCount = 2;

    static std::shared_ptr<RtpRecvChan> Create(const ComponentInfo& compInfo, INetManager& manager,
                                               const RtpRecvChanInfoEx& info, bool reconnect);
    RtpRecvChan(const ComponentInfo& compInfo, INetManager& manager, const RtpRecvChanInfoEx& info, bool reconnect);
    ~RtpRecvChan() override;
    RtpRecvChan(const RtpRecvChan&) = delete;
    RtpRecvChan& operator=(const RtpRecvChan&) = delete;

    // Opens a socket on each set address; the first that cannot be opened fails the whole.
    ErrInfo InitSockets();
    // Closes the sockets; once it returns no packet of this channel arrives any more.
    void Stop();

    // Under the manager's RecvChansLock: position counts from the read position. Takes packet
    // and returns true, or leaves it to the caller when it lies beyond the buffer or its slot
    // holds that packet number already (a repeat).
    bool AddPacket(PacketUniqPtr& packet, size_t position) noexcept;
    // Takes the packet at the read position (null when missing) and moves on by one slot. With
    // stateChanged, a change of the stream state is reported there for LogStreamState instead
    // of being logged at once.
    PacketUniqPtr GetPacket(bool* stateChanged = nullptr);
    void LogStreamState(bool ok);
    // Under RecvChansLock: empties every slot.
    void Clear() noexcept;
    // Under RecvChansLock: whether from may feed this channel through socket (each of the two
    // paths has a sender of its own; see the file comment); now is the high-resolution clock.
    bool AcceptSender(const IUdpSock* socket, const SockAddr& from, uint64_t now) noexcept;
    bool IsStreamOk() const noexcept { return StreamOk; }
    RecvHealthBoard* Health() const noexcept { return Info.Health; }
    size_t HealthIndex() const noexcept { return Info.HealthIndex; }
    const RtpRecvChanInfoEx& GetRecvChanInfo() const noexcept { return Info; }
    uint32_t ChannelsCount() const noexcept { return RecvChannelsOfType(Info.GetPayloadType()); }
    // Socket #index (null when none), for settings the channel leaves at their defaults.
    IUdpSockPtr GetSocket(size_t index);

    // IUdpReceiver
    void OnDatagramReceived(IUdpSock* socket, PacketUniqPtr packet, const SockAddr& from) override;
    void OnError(IUdpSock*, ErrInfo) override {}
    void OnClose(IUdpSock*, ErrInfo) override {}

private:
    const ComponentInfo CompInfo;
    const RtpRecvChanInfoEx Info;
    INetManager& Manager;
    IDebugLogPtr DebugLog;
    const bool Reconnect;
    const bool RtpStreamsLogging;
    std::mutex SocketsMutex;  // guards RecvSockets
    std::array<IUdpSockPtr, SocketsCount> RecvSockets;
    // Ring buffer and state of the read side: guarded by the manager's RecvChansLock. Slots own
    // the datagrams the sockets delivered, so nothing is allocated between socket and reader.
    std::vector<PacketUniqPtr> Packets;
    size_t QuePacketIndx = 0;
    bool StreamOk = false;
    // Per path (the socket that received): the sender it takes packets from, and when that one
    // last sent one (RecvChansLock). A path whose sender has been quiet for a second may be
    // taken by another socket (a reopened one) or another sender (a restarted device).
    struct SenderSlot {
        const IUdpSock* Socket = nullptr;
        bool Bound = false;
        SockAddr Addr;
        uint64_t LastTick = 0;
    };
    std::array<SenderSlot, SocketsCount> Senders;
};

using RtpRecvChanPtr = std::shared_ptr<RtpRecvChan>;
using RtpSendChanPtr = std::shared_ptr<RtpSendChan>;

class RtpManager : public IRtpManager, public IRtpReceiver {
public:
    // One slot of a read cycle: the packet (null when missing) and the channel's channel count;
    // Changed holds the channel while its stream state change waits to be logged.
    struct RecvSlot {
        PacketUniqPtr Packet;
        uint32_t Channels = 0;
        RtpRecvChanPtr Changed;
    };
    // Datagrams dropped before they reached the receive state, by reason.
    enum DropReason : size_t { DropSize, DropVersion, DropPayloadType, DropSender, DropOutOfStream, DropReasons };
    // Out-of-window packets that continue one another: this many distinct sequence numbers in a
    // row move the lock to them.
    static constexpr uint32_t JumpConfirmPackets = 3;
    // A channel's sender may be replaced after this long without a packet from it.
    static constexpr uint64_t SenderSilenceMs = 1000;
    // The receive side's position, for diagnostics and tests.
    struct RecvState {
        bool Locked = false;
        int64_t SeqNumPos = 0;
        int64_t SeqNum = 0;
        int64_t Timestamp = 0;
    };

    RtpManager(const ComponentInfo& compInfo, INetManager& netManager);
    ~RtpManager() override;
    RtpManager(const RtpManager&) = delete;
    RtpManager& operator=(const RtpManager&) = delete;

    // ISyncSource
    ErrInfo AddTarget(ISyncTarget* t) override;
    ErrInfo DelTarget(ISyncTarget* t) override;

    // IRtpManager
    ErrInfo Init(const RtpManagerInfo& info) override;
    ErrInfo Start() override;
    void Stop() override;
    bool IsStarted() override { return Started.load(); }
    uint32_t RecvChannelsCount() override;
    uint32_t SendChannelsCount() override;
    ErrInfo SetSendChanAddr(size_t chan, const SockAddr& addr, const SockAddr& self_addr) override;
    ErrInfo SetSendChanAddr2(size_t chan, const SockAddr& addr, const SockAddr& self_addr) override;
    ErrInfo SetPayloadType(size_t chan, RtpPayloadType type) override;
    void RecvPackets(std::vector<PacketPtr>& packets) override;
    void SendPackets(const std::vector<PacketPtr>& packets) override;
    void SetIoProcessor(IRtpIoProcessor* processor) override { IoProcessor.store(processor); }
    bool IsStreamOk(size_t chan) override;
    RecvHealthBoardPtr GetRecvHealth() override { return HealthBoard.load(); }

    // IRtpReceiver
    void OnRtpPacketReceived(RtpRecvChan& chan, PacketUniqPtr packet, const SockAddr& from) override;
    void OnRtpPacketReceived(RtpRecvChan& chan, PacketUniqPtr packet, const SockAddr& from,
                             const IUdpSock* socket) override;

    // The read cycle of RecvPackets without converting to shared packets: slots is resized to
    // the channel count and allocates only when its capacity is short.
    // samples: the frames a packet must carry to sound (one that does not counts as a silent
    // cycle); 0 when the caller takes the packets as they are.
    void ReadCycle(std::vector<RecvSlot>& slots, uint32_t samples = 0);
    // Whether packet carries channels channels of samples frames.
    static bool Fits(const Packet& packet, uint32_t channels, uint32_t samples) noexcept;
    // Datagrams dropped since the manager was made, by DropReason.
    uint64_t DroppedCount(DropReason reason) const noexcept { return DropTotals[reason].load(); }
    // For tests of the per-minute drop line: the clock (high-resolution ticks) that paces it and
    // the sender takeover. Set before packets flow; null restores the real clock.
    void SetClockForTest(uint64_t (*now)()) { ClockForTest.store(now); }

    uint32_t SendChanChannelsCount(size_t i);
    uint32_t RecvChanChannelsCount(size_t i);
    uint32_t SendMonoChannelsCount();
    uint32_t RecvMonoChannelsCount();
    // The send channels as the next send cycle sees them.
    std::vector<RtpSendChanPtr> GetSendChans();
    RtpRecvChanPtr GetRecvChan(size_t i);
    RecvState GetRecvState();

    struct SendSide {
        std::vector<RtpSendChanPtr> Chans;
        uint32_t PacketSmplSize = 0;
    };
    using SendSidePtr = std::shared_ptr<const SendSide>;
    // The send channels as the next send cycle sees them, without copying the list.
    SendSidePtr GetSendSide();

private:
    // What a packet's arrival leaves to do once RecvChansLock is released.
    struct AfterArrival;

    void CallSync(int64_t pos, int freq);
    uint64_t Now() const noexcept;
    // DropReasons when the datagram may reach the receive state.
    DropReason Check(const Packet* packet) const noexcept;
    void CountDrop(DropReason reason) noexcept;
    // Writes the drop line when there is something to say and the last one is a minute old
    // (or, with force, at once).
    void ReportDrops(bool force = false);
    // Under RecvChansLock: moves the lock to a packet (seq, ts) and empties the buffers.
    void LockOn(uint16_t seq, uint32_t ts, AfterArrival& after);
    // Under RecvChansLock: counts an out-of-window packet into the run of those that continue
    // one another; true when the run is long enough to move the lock.
    bool ContinuesJump(uint16_t seq, int64_t delayMax) noexcept;
    void Finish(AfterArrival& after);
    ErrInfo SetSendChanAddrAt(size_t chan, size_t sock_index, const SockAddr& addr, const SockAddr& self_addr);

    const ComponentInfo CompInfo;
    INetManager& NetManager;
    IDebugLogPtr DebugLog;
    RtpManagerInfo Info;  // written by Init under RecvChansLock; the receive side reads it there
    std::atomic<bool> Started{false};
    std::atomic<IRtpIoProcessor*> IoProcessor{nullptr};
    SyncTargetSet SyncTargets;  // not owned

    DebugMutex<std::mutex> RecvChansLock{L"RtpManager::RecvChansLock"};
    std::vector<RtpRecvChanPtr> RecvChans;  // guarded by RecvChansLock
    bool RecvSyncLock = false;              // the rest guarded by RecvChansLock too
    int64_t RecvSeqNumPos = 0;
    int64_t RecvSeqNum = 0;
    int64_t RecvTimestamp = 0;
    // Out-of-window packets that continue one another: how many distinct sequence numbers in a
    // row, and the newest of them.
    uint32_t StrayRun = 0;
    uint16_t StraySeq = 0;
    // The first packet number of the current lock: read positions before it are the delay
    // filling, not lost packets. Locks so far.
    int64_t LockedFromSeq = 0;
    uint64_t Locks = 0;
    Histogram StatRecv;
    MinuteDetector MinDetector{1};

    // Read before the lock by the check of each datagram; set by Init.
    std::atomic<uint32_t> RecvSampleFreq{0};
    // Drops in all, drops since the last drop line, and when that line was written (0: never).
    std::array<std::atomic<uint64_t>, DropReasons> DropTotals{};
    std::array<std::atomic<uint64_t>, DropReasons> DropsToReport{};
    std::atomic<uint64_t> DropReportTick{0};
    std::atomic<uint64_t (*)()> ClockForTest{nullptr};
    // The packets of the receive sockets, made by Init for its channels; packets still out (in
    // a caller's hands) keep a replaced pool alive themselves.
    PacketPoolPtr RecvPool;  // guarded by RecvChansLock
    // The channels' counters; replaced by Init, written under RecvChansLock (see RecvHealth.h).
    std::atomic<RecvHealthBoardPtr> HealthBoard;

    // Send cycles take a snapshot of the channels, so that Init and Stop on another thread never
    // pull a channel from under a cycle in progress.
    std::mutex SendSideMutex;  // guards SendChans and StatSend
    SendSidePtr SendChans;
    Histogram StatSend;
    // Send cycles run on one thread at a time (the notifying thread).
    int64_t SendSeqNum = 0;
    int64_t SendTimestamp = 0;
};

class RtpAudioManager final : public IRtpAudioManager, public ISyncTarget {
public:
    RtpAudioManager(const ComponentInfo& compInfo, INetManager& netManager);
    ~RtpAudioManager() override;
    RtpAudioManager(const RtpAudioManager&) = delete;
    RtpAudioManager& operator=(const RtpAudioManager&) = delete;

    // ISyncSource: the audio manager's own targets.
    ErrInfo AddTarget(ISyncTarget* t) override;
    ErrInfo DelTarget(ISyncTarget* t) override;

    // IRtpManager, forwarded.
    ErrInfo Init(const RtpManagerInfo& info) override { return RtpManagerPtr->Init(info); }
    ErrInfo Start() override { return RtpManagerPtr->Start(); }
    void Stop() override { RtpManagerPtr->Stop(); }
    bool IsStarted() override { return RtpManagerPtr->IsStarted(); }
    uint32_t RecvChannelsCount() override { return RtpManagerPtr->RecvChannelsCount(); }
    uint32_t SendChannelsCount() override { return RtpManagerPtr->SendChannelsCount(); }
    ErrInfo SetSendChanAddr(size_t chan, const SockAddr& addr, const SockAddr& self_addr) override {
        return RtpManagerPtr->SetSendChanAddr(chan, addr, self_addr);
    }
    ErrInfo SetSendChanAddr2(size_t chan, const SockAddr& addr, const SockAddr& self_addr) override {
        return RtpManagerPtr->SetSendChanAddr2(chan, addr, self_addr);
    }
    ErrInfo SetPayloadType(size_t chan, RtpPayloadType type) override { return RtpManagerPtr->SetPayloadType(chan, type); }
    void RecvPackets(std::vector<PacketPtr>& packets) override { RtpManagerPtr->RecvPackets(packets); }
    void SendPackets(const std::vector<PacketPtr>& packets) override { RtpManagerPtr->SendPackets(packets); }
    void SetIoProcessor(IRtpIoProcessor* processor) override { RtpManagerPtr->SetIoProcessor(processor); }
    bool IsStreamOk(size_t chan) override { return RtpManagerPtr->IsStreamOk(chan); }
    RecvHealthBoardPtr GetRecvHealth() override { return RtpManagerPtr->GetRecvHealth(); }

    // IRtpAudio; run on the notifying thread, one call at a time.
    void RecvAudio(const std::vector<float*>& audio, uint32_t smpl_size) override;
    void SendAudio(const std::vector<float*>& audio, uint32_t smpl_size) override;

    // ISyncTarget: relays every notification, resets included.
    void OnSync(ISyncSource* source, int64_t pos, int freq) override;

    RtpManager& GetRtpManager() noexcept { return *RtpManagerPtr; }

private:
    std::shared_ptr<RtpManager> RtpManagerPtr;
    IDebugLogPtr DebugLog;
    SyncTargetSet SyncTargets;  // not owned
    // Reused by every cycle so that a steady stream allocates nothing: the read cycle's slots,
    // and the packet of each send channel with the payload type it was made for.
    std::vector<RtpManager::RecvSlot> RecvSlots;
    std::vector<PacketPtr> SendSlots;
    std::vector<RtpPayloadType> SendSlotTypes;
};

} // namespace Network
