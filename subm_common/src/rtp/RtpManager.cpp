#include "rtp/RtpManager.h"

#include <algorithm>
#include <utility>

#include "diag/DbgDuration.h"
#include "diag/IEnvironment.h"
#include "util/StdStringFormat.h"
#include "util/myhirestimer.h"

namespace Network {

namespace {

// Formats only when the level lets the record through: the receive path must not pay for
// records nobody writes.
template <class... Args>
void LogAt(const IDebugLogPtr& log, unsigned level, const wchar_t* format, Args... args) {
    if (log && log->GetLogLevel() >= static_cast<int>(level)) log->LogRecord(cmn::detail::WideFormat(format, args...));
}

// Pooled packets per receive channel at most; a longer buffer takes the rest from the heap.
constexpr size_t MaxPooledPerChannel = 256;
// Longest turn of one receive socket in a pass of the service thread.
constexpr uint32_t MaxReadsPerPass = 8;

ComponentInfo NameOr(const ComponentInfo& compInfo, const wchar_t* fallback) {
    return compInfo.LogId.empty() ? ComponentInfo(fallback) : compInfo;
}

ComponentInfo ChildName(const ComponentInfo& parent, const wchar_t* format, size_t index) {
    return ComponentInfo(cmn::detail::WideFormat(format, parent.LogId.c_str(), static_cast<int>(index)));
}

// A channel asked to reconnect keeps retrying a port it could not open (one taken by another
// program, say) instead of staying deaf on it.
IUdpSockPtr CreateChannelSocket(INetManager& manager, bool reconnect) {
    return reconnect ? CreateUdpSockAuto(manager) : CreateUdpSock(manager);
}

} // namespace

uint32_t RecvChannelsOfType(RtpPayloadType type) noexcept {
    return type == RtpPayloadType::INVALID ? 2 : RtpHeader::AudioNumChannelsFromPayloadType(type);
}

// ---------------------------------------------------------------- SyncTargetSet

void SyncTargetSet::Add(ISyncTarget* t) {
    std::lock_guard<std::mutex> lock(Mutex);
    const std::shared_ptr<const List> current = Targets.load();
    const auto at = std::lower_bound(current->begin(), current->end(), t, std::less<ISyncTarget*>());
    if (at != current->end() && *at == t) return;
    auto list = std::make_shared<List>(*current);
    list->insert(list->begin() + (at - current->begin()), t);
    Targets.store(std::move(list));
}

bool SyncTargetSet::Del(ISyncTarget* t) {
    std::lock_guard<std::mutex> lock(Mutex);
    const std::shared_ptr<const List> current = Targets.load();
    const auto at = std::find(current->begin(), current->end(), t);
    if (at == current->end()) return false;
    auto list = std::make_shared<List>(*current);
    list->erase(list->begin() + (at - current->begin()));
    Targets.store(std::move(list));
    return true;
}

// ---------------------------------------------------------------- RtpSendChan

RtpSendChan::RtpSendChan(const ComponentInfo& compInfo, INetManager& netManager, const RtpSendChanInfo& info,
                         const RtpRecvChanInfo& local, bool reconnect)
    : CompInfo(NameOr(compInfo, L"RtpSendChan")),
      NetManager(netManager),
      DebugLog(Environment()->DebugLog()),
      Reconnect(reconnect),
      Info(info),
      PayloadType(info.GetPayloadType()) {
    SetSendAddr(0, info.IpAddr, local.IpAddr).Silent();
    SetSendAddr(1, info.IpAddr2, local.IpAddr2).Silent();
}

RtpSendChan::~RtpSendChan() {
    for (IUdpSockPtr& sock : SendSockets)
        if (sock) sock->Close();
}

ErrInfo RtpSendChan::SetSendAddr(size_t sock_index, const SockAddr& addr, const SockAddr& self_addr) {
    if (sock_index >= SocketsCount) return MAKE_ERR_INFO().StrError(L"Invalid socket index");
    std::lock_guard<std::mutex> lock(Mutex);
    (sock_index == 0 ? Info.IpAddr : Info.IpAddr2) = addr;
    IUdpSockPtr& sock = SendSockets[sock_index];
    if (!addr.IsSet()) {
        if (sock) sock->Close();
        sock.reset();
        return MAKE_ERR_INFO();
    }
    LogAt(DebugLog, DbgLevel::ConnStatus, L"RtpSendChan \"%ls\": Init: RTP output #%u to %ls", CompInfo.LogId.c_str(),
          static_cast<unsigned>(sock_index), addr.ToString().c_str());
    if (sock) return sock->SetSendAddr(addr);
    sock = CreateChannelSocket(NetManager, Reconnect);
    if (!sock) return MAKE_ERR_INFO().StrError(L"Bad socket");
    UdpSockInfo settings;
    settings.SendAddr = addr;
    // The receive channel's interface, any port.
    settings.RecvAddr = self_addr;
    if (settings.RecvAddr.IsSet()) settings.RecvAddr._SockaddrIn._Port = 0;
    return sock->Open(settings);
}

ErrInfo RtpSendChan::Send(const PacketPtr& packet) {
    if (!packet) return MAKE_ERR_INFO().StrError(L"Can not send empty packet");
    std::lock_guard<std::mutex> lock(Mutex);
    for (const IUdpSockPtr& sock : SendSockets)
        if (sock) sock->Send(packet, SockAddr());
    return MAKE_ERR_INFO();
}

RtpSendChanInfo RtpSendChan::GetSendChanInfo() {
    std::lock_guard<std::mutex> lock(Mutex);
    return Info;
}

bool RtpSendChan::HasDestination() {
    std::lock_guard<std::mutex> lock(Mutex);
    return Info.IpAddr.IsSet() || Info.IpAddr2.IsSet();
}

void RtpSendChan::SetPayloadType(RtpPayloadType type) {
    std::lock_guard<std::mutex> lock(Mutex);
    Info.SetPayloadType(type);
    PayloadType.store(type, std::memory_order_relaxed);
}

// ---------------------------------------------------------------- RtpRecvChan

std::shared_ptr<RtpRecvChan> RtpRecvChan::Create(const ComponentInfo& compInfo, INetManager& manager,
                                                 const RtpRecvChanInfoEx& info, bool reconnect) {
    return std::make_shared<RtpRecvChan>(compInfo, manager, info, reconnect);
}

RtpRecvChan::RtpRecvChan(const ComponentInfo& compInfo, INetManager& manager, const RtpRecvChanInfoEx& info,
                         bool reconnect)
    : CompInfo(NameOr(compInfo, L"RtpRecvChan")),
      Info(info),
      Manager(manager),
      DebugLog(Environment()->DebugLog()),
      Reconnect(reconnect),
      RtpStreamsLogging(!DebugLog || DebugLog->GetLogStreamState(L"RtpStreams") != IDebugLog::Disabled),
      Packets(info.QueueLen) {}

RtpRecvChan::~RtpRecvChan() { Stop(); }

ErrInfo RtpRecvChan::InitSockets() {
    const SockAddr* addrs[SocketsCount] = {&Info.IpAddr, &Info.IpAddr2};
    std::lock_guard<std::mutex> lock(SocketsMutex);
    for (size_t i = 0; i < SocketsCount; ++i) {
        if (!addrs[i]->IsSet() || RecvSockets[i]) continue;
        LogAt(DebugLog, DbgLevel::ConnStatus, L"RtpRecvChan \"%ls\": Init: RTP input #%u at %ls", CompInfo.LogId.c_str(),
              static_cast<unsigned>(i), addrs[i]->ToString().c_str());
        IUdpSockPtr sock = CreateChannelSocket(Manager, Reconnect);
        if (!sock) return MAKE_ERR_INFO().StrError(L"Bad socket");
        UdpSockInfo settings;
        settings.RecvAddr = *addrs[i];
        settings.Receiver = this;
        settings.RecvPool = Info.Pool;
        settings.ReadsPerPass = Info.ReadsPerPass;
        // A channel that cannot receive would only ever give silence: the caller must know. A
        // self-reopening socket keeps trying by itself.
        ErrInfo err = sock->Open(settings);
        if (!err && !Reconnect) {
            sock->Close();
            return err;
        }
        RecvSockets[i] = std::move(sock);
    }
    return MAKE_ERR_INFO();
}

void RtpRecvChan::Stop() {
    std::lock_guard<std::mutex> lock(SocketsMutex);
    for (size_t i = 0; i < SocketsCount; ++i) {
        IUdpSockPtr sock = std::move(RecvSockets[i]);
        if (!sock) continue;
        LogAt(DebugLog, DbgLevel::ConnStatus, L"RtpRecvChan \"%ls\": Stop: RTP input #%u at %ls", CompInfo.LogId.c_str(),
              static_cast<unsigned>(i), sock->GetUdpSockInfo().RecvAddr.ToString().c_str());
        sock->Close();
    }
}

IUdpSockPtr RtpRecvChan::GetSocket(size_t index) {
    std::lock_guard<std::mutex> lock(SocketsMutex);
    return index < SocketsCount ? RecvSockets[index] : nullptr;
}

bool RtpRecvChan::AddPacket(PacketUniqPtr& packet, size_t position) noexcept {
    if (position >= Packets.size()) return false;
    PacketUniqPtr& slot = Packets[(QuePacketIndx + position) % Packets.size()];
    // A slot holds one packet number from arrival to read: a second packet for it is a repeat.
    if (slot) return false;
    slot = std::move(packet);
    return true;
}

PacketUniqPtr RtpRecvChan::GetPacket(bool* stateChanged) {
    PacketUniqPtr packet;
    if (!Packets.empty()) {
        packet = std::move(Packets[QuePacketIndx]);
        QuePacketIndx = (QuePacketIndx + 1) % Packets.size();
    }
    const bool ok = packet != nullptr;
    if (ok != StreamOk) {
        StreamOk = ok;
        if (stateChanged)
            *stateChanged = true;
        else
            LogStreamState(ok);
    }
    return packet;
}

void RtpRecvChan::LogStreamState(bool ok) {
    if (RtpStreamsLogging)
        LogAt(DebugLog, DbgLevel::ConnStatus, ok ? L"%ls: Stream OK" : L"%ls: Stream ERROR", CompInfo.LogId.c_str());
}

void RtpRecvChan::Clear() noexcept {
    for (PacketUniqPtr& packet : Packets) packet.reset();
}

bool RtpRecvChan::AcceptSender(const IUdpSock* socket, const SockAddr& from, uint64_t now) noexcept {
    const uint64_t silence = hrt::GetClockTicksByMillisecs(RtpManager::SenderSilenceMs);
    SenderSlot* slot = nullptr;
    for (SenderSlot& s : Senders)
        if (s.Bound && s.Socket == socket) slot = &s;
    if (slot) {
        if (!(from == slot->Addr) && now - slot->LastTick < silence) return false;
    } else {
        for (SenderSlot& s : Senders)
            if (!slot && (!s.Bound || now - s.LastTick >= silence)) slot = &s;
        if (!slot) return false;
    }
    slot->Socket = socket;
    slot->Bound = true;
    slot->Addr = from;
    slot->LastTick = now;
    return true;
}

void RtpRecvChan::OnDatagramReceived(IUdpSock* socket, PacketUniqPtr packet, const SockAddr& from) {
    if (Info.Receiver) Info.Receiver->OnRtpPacketReceived(*this, std::move(packet), from, socket);
}

// ---------------------------------------------------------------- RtpManager

IRtpManager* RtpFactory::CreateRtpManager(const ComponentInfo& compInfo, INetManager& netManager) {
    return new RtpManager(compInfo, netManager);
}

IRtpAudioManager* RtpFactory::CreateRtpAudioManager(const ComponentInfo& compInfo, INetManager& netManager) {
    return new RtpAudioManager(compInfo, netManager);
}

RtpManager::RtpManager(const ComponentInfo& compInfo, INetManager& netManager)
    : CompInfo(NameOr(compInfo, L"RtpManager")),
      NetManager(netManager),
      DebugLog(Environment()->DebugLog()),
      SendChans(std::make_shared<SendSide>()) {
    const int64_t clockFreq = static_cast<int64_t>(hrt::GetClockFreq());
    StatSend.SetTitle(CompInfo.LogId + L".Send");
    StatSend.Setup(HistogramMode::Frequency, 1, clockFreq, 1000, 0, 50);
    StatRecv.SetTitle(CompInfo.LogId + L".Recv");
    StatRecv.Setup(HistogramMode::Frequency, 1, clockFreq, 1000, 0, 50);
    LogAt(DebugLog, DbgLevel::ObjsThreads, L"RtpManager \"%ls\": Created", CompInfo.LogId.c_str());
}

RtpManager::~RtpManager() {
    Stop();
    LogAt(DebugLog, DbgLevel::ObjsThreads, L"RtpManager \"%ls\": Destroyed", CompInfo.LogId.c_str());
}

ErrInfo RtpManager::AddTarget(ISyncTarget* t) {
    SyncTargets.Add(t);
    return MAKE_ERR_INFO();
}

ErrInfo RtpManager::DelTarget(ISyncTarget* t) {
    if (!SyncTargets.Del(t)) return MAKE_ERR_INFO().StrError(L"Sync target not found");
    return MAKE_ERR_INFO();
}

ErrInfo RtpManager::Init(const RtpManagerInfo& info) {
    ErrInfo err = info.IsValid();
    if (!err.IsOk()) return err;
    LogAt(DebugLog, DbgLevel::ObjsThreads, L"RtpManager \"%ls\": Init: FS = %u Packet samples = %u",
          CompInfo.LogId.c_str(), info.SampleFreq, info.PacketSmplSize);

    // Reads go round the sockets in turns of at most half the delay (two turns of one socket
    // may meet where one pass of the service thread ends and the next begins), so that a
    // channel read first after a stall cannot run the read position past another's packets.
    const uint32_t readsPerPass = std::clamp<uint32_t>(info.RecvDelay / 2, 1, MaxReadsPerPass);
    // Every packet a channel can hold at once: its buffer, the one a read cycle has out, and
    // the batch each socket reads into. Beyond an absurd buffer length the heap stands in.
    const size_t perSocket = std::min<size_t>(readsPerPass, UdpSockInfo::ReadBatch);
    const size_t perChannel =
        std::min<size_t>(info.RecvDelayMax, MaxPooledPerChannel) + 1 + RtpRecvChan::SocketsCount * perSocket;
    PacketPoolPtr pool;
    if (!info.RecvChans.empty()) pool = PacketPool::Create(info.RecvChans.size() * perChannel, UdpSockInfo().PacketSize);

    auto health = std::make_shared<RecvHealthBoard>(info.RecvChans.size());
    std::vector<RtpRecvChanPtr> recvChans;
    for (size_t i = 0; i < info.RecvChans.size(); ++i) {
        RtpRecvChanInfoEx chanInfo(info.RecvChans[i]);
        chanInfo.Health = health.get();
        chanInfo.HealthIndex = i;
        chanInfo.Receiver = this;
        chanInfo.QueueLen = info.RecvDelayMax;
        chanInfo.Pool = pool;
        chanInfo.ReadsPerPass = readsPerPass;
        recvChans.push_back(RtpRecvChan::Create(ChildName(CompInfo, L"%ls.Recv[%d]", i), NetManager, chanInfo,
                                                info.ReconnectSockets));
    }
    auto sendSide = std::make_shared<SendSide>();
    sendSide->PacketSmplSize = info.PacketSmplSize;
    for (size_t i = 0; i < info.SendChans.size(); ++i) {
        const RtpRecvChanInfo local = i < info.RecvChans.size() ? info.RecvChans[i] : RtpRecvChanInfo();
        sendSide->Chans.push_back(std::make_shared<RtpSendChan>(ChildName(CompInfo, L"%ls.Send[%d]", i), NetManager,
                                                                info.SendChans[i], local, info.ReconnectSockets));
    }

    // Made here, so that nothing is allocated or freed under the lock.
    std::vector<RtpRecvChanPtr> installed = recvChans;
    RtpManagerInfo infoCopy = info;
    std::vector<RtpRecvChanPtr> oldRecv;
    {
        LOCK_GUARD(guard, RecvChansLock, L"Init", 5);
        std::swap(Info, infoCopy);
        RecvSampleFreq.store(info.SampleFreq);
        oldRecv.swap(RecvChans);
        RecvChans.swap(installed);
        std::swap(RecvPool, pool);
        StrayRun = 0;
        Locks = 0;
        // Swapped under the lock: no arrival counts on a board its channel does not belong to.
        health = HealthBoard.exchange(std::move(health));
    }
    SendSidePtr oldSend;
    {
        std::lock_guard<std::mutex> lock(SendSideMutex);
        oldSend = std::exchange(SendChans, std::move(sendSide));
    }
    // Outside the lock: closing waits for a delivery in progress, which may wait for the lock.
    for (const RtpRecvChanPtr& chan : oldRecv) chan->Stop();
    // Sockets open only once the channels are in place, so no packet of theirs is lost.
    for (const RtpRecvChanPtr& chan : recvChans) {
        err = chan->InitSockets();
        if (!err.IsOk()) {
            Stop();
            return err;
        }
    }
    return MAKE_ERR_INFO();
}

ErrInfo RtpManager::Start() {
    Started.store(true);
    LogAt(DebugLog, DbgLevel::ObjsThreads, L"RtpManager \"%ls\": Started", CompInfo.LogId.c_str());
    return MAKE_ERR_INFO();
}

void RtpManager::Stop() {
    Started.store(false);
    std::vector<RtpRecvChanPtr> oldRecv;
    PacketPoolPtr oldPool;
    {
        LOCK_GUARD(guard, RecvChansLock, L"Stop", 5);
        oldRecv.swap(RecvChans);
        oldPool.swap(RecvPool);
    }
    for (const RtpRecvChanPtr& chan : oldRecv) chan->Stop();
    oldRecv.clear();
    SendSidePtr oldSend;
    {
        std::lock_guard<std::mutex> lock(SendSideMutex);
        auto empty = std::make_shared<SendSide>();
        empty->PacketSmplSize = SendChans->PacketSmplSize;
        oldSend = std::exchange(SendChans, std::move(empty));
    }
    // A send cycle in progress keeps its own reference; the sockets close with the last one.
    oldSend.reset();
    ReportDrops(true);
    LogAt(DebugLog, DbgLevel::ObjsThreads, L"RtpManager \"%ls\": Stopped", CompInfo.LogId.c_str());
    {
        std::lock_guard<std::mutex> lock(SendSideMutex);
        StatSend.PrintReset();
    }
    LOCK_GUARD(guard, RecvChansLock, L"Stop", 5);
    StatRecv.PrintReset();
}

uint32_t RtpManager::RecvChannelsCount() {
    LOCK_GUARD(guard, RecvChansLock, L"RecvChannelsCount", 5);
    return static_cast<uint32_t>(RecvChans.size());
}

uint32_t RtpManager::SendChannelsCount() { return static_cast<uint32_t>(GetSendSide()->Chans.size()); }

RtpManager::SendSidePtr RtpManager::GetSendSide() {
    std::lock_guard<std::mutex> lock(SendSideMutex);
    return SendChans;
}

std::vector<RtpSendChanPtr> RtpManager::GetSendChans() { return GetSendSide()->Chans; }

RtpRecvChanPtr RtpManager::GetRecvChan(size_t i) {
    LOCK_GUARD(guard, RecvChansLock, L"GetRecvChan", 5);
    return i < RecvChans.size() ? RecvChans[i] : nullptr;
}

RtpManager::RecvState RtpManager::GetRecvState() {
    LOCK_GUARD(guard, RecvChansLock, L"GetRecvState", 5);
    return RecvState{RecvSyncLock, RecvSeqNumPos, RecvSeqNum, RecvTimestamp};
}

ErrInfo RtpManager::SetSendChanAddrAt(size_t chan, size_t sock_index, const SockAddr& addr, const SockAddr& self_addr) {
    const SendSidePtr side = GetSendSide();
    if (chan >= side->Chans.size()) return MAKE_ERR_INFO().StrError(L"Incorrect channel index");
    return side->Chans[chan]->SetSendAddr(sock_index, addr, self_addr);
}

ErrInfo RtpManager::SetSendChanAddr(size_t chan, const SockAddr& addr, const SockAddr& self_addr) {
    return SetSendChanAddrAt(chan, 0, addr, self_addr);
}

ErrInfo RtpManager::SetSendChanAddr2(size_t chan, const SockAddr& addr, const SockAddr& self_addr) {
    return SetSendChanAddrAt(chan, 1, addr, self_addr);
}

ErrInfo RtpManager::SetPayloadType(size_t chan, RtpPayloadType type) {
    const SendSidePtr side = GetSendSide();
    if (chan >= side->Chans.size()) return MAKE_ERR_INFO().StrError(L"Incorrect channel index");
    side->Chans[chan]->SetPayloadType(type);
    return MAKE_ERR_INFO();
}

bool RtpManager::IsStreamOk(size_t chan) {
    LOCK_GUARD(guard, RecvChansLock, L"IsStreamOk", 5);
    return chan < RecvChans.size() && RecvChans[chan]->IsStreamOk();
}

uint32_t RtpManager::SendChanChannelsCount(size_t i) {
    const SendSidePtr side = GetSendSide();
    if (i >= side->Chans.size()) return 0;
    return RtpHeader::AudioNumChannelsFromPayloadType(side->Chans[i]->GetPayloadType());
}

uint32_t RtpManager::RecvChanChannelsCount(size_t i) {
    LOCK_GUARD(guard, RecvChansLock, L"RecvChanChannelsCount", 5);
    return i < RecvChans.size() ? RecvChans[i]->ChannelsCount() : 0;
}

uint32_t RtpManager::SendMonoChannelsCount() {
    uint32_t n = 0;
    for (const RtpSendChanPtr& chan : GetSendSide()->Chans)
        n += RtpHeader::AudioNumChannelsFromPayloadType(chan->GetPayloadType());
    return n;
}

uint32_t RtpManager::RecvMonoChannelsCount() {
    LOCK_GUARD(guard, RecvChansLock, L"RecvMonoChannelsCount", 5);
    uint32_t n = 0;
    for (const RtpRecvChanPtr& chan : RecvChans) n += chan->ChannelsCount();
    return n;
}

void RtpManager::CallSync(int64_t pos, int freq) {
    const auto targets = SyncTargets.Snapshot();
    for (ISyncTarget* target : *targets) target->OnSync(this, pos, freq);
}

struct RtpManager::AfterArrival {
    int Freq = 0;
    // Read cycles to run, at positions that step from PrevPos (excluded) to LastPos.
    uint32_t Cycles = 0;
    int64_t PrevPos = 0;
    int64_t LastPos = 0;
    DropReason Drop = DropReasons;
    PacketUniqPtr Dropped;  // freed once the lock is released
    bool Lost = false;
    int64_t LostPos = 0, LostSeqNum = 0, LostSeq = 0, LostOldSeq = 0;
    bool Locked = false;
    int64_t LockPos = 0, LockSeqNum = 0;
    bool Stats = false;
    int64_t StatPos = 0, StatSeqNum = 0, StatInBuf = 0;
};

uint64_t RtpManager::Now() const noexcept {
    uint64_t (*clock)() = ClockForTest.load(std::memory_order_relaxed);
    return clock ? clock() : hrt::GetClock();
}

RtpManager::DropReason RtpManager::Check(const Packet* packet) const noexcept {
    // Shorter than the header: not an RTP packet, and reading its fields would overrun it.
    const RtpHeader* header = packet ? GetRtpHdr(*packet) : nullptr;
    if (!header) return DropSize;
    if (header->Version() != 2) return DropVersion;
    const auto type = static_cast<RtpPayloadType>(header->PayloadType());
    if (!RtpHeader::IsAudioPayloadType(type) ||
        RtpHeader::AudioSampleRateFromPayloadType(type) != RecvSampleFreq.load(std::memory_order_relaxed))
        return DropPayloadType;
    const size_t frameBytes = size_t{RtpHeader::AudioNumChannelsFromPayloadType(type)} *
                              RtpHeader::AudioBytePerSampleFromPayloadType(type);
    const size_t payload = packet->GetDataSize() - RtpHeader::Size;
    if (frameBytes == 0 || payload == 0 || payload % frameBytes != 0) return DropSize;
    return DropReasons;
}

void RtpManager::CountDrop(DropReason reason) noexcept {
    DropTotals[reason].fetch_add(1, std::memory_order_relaxed);
    DropsToReport[reason].fetch_add(1, std::memory_order_relaxed);
}

void RtpManager::ReportDrops(bool force) {
    const uint64_t now = Now();
    uint64_t last = DropReportTick.load();
    if (!force && last != 0 && now - last < hrt::GetClockTicksBySeconds(60)) return;
    // One thread writes the line; 0 stays "never".
    if (!DropReportTick.compare_exchange_strong(last, now == 0 ? 1 : now)) return;
    uint64_t counts[DropReasons];
    uint64_t total = 0;
    for (size_t i = 0; i < DropReasons; ++i) total += counts[i] = DropsToReport[i].exchange(0);
    if (total == 0) return;
    LogAt(DebugLog, DbgLevel::ErrorsOnly,
          L"%ls: RTP datagrams dropped: %llu (size %llu, version %llu, payload type %llu, other sender %llu, "
          L"outside the stream %llu); the next count comes a minute after this one at the earliest",
          CompInfo.LogId.c_str(), static_cast<unsigned long long>(total),
          static_cast<unsigned long long>(counts[DropSize]), static_cast<unsigned long long>(counts[DropVersion]),
          static_cast<unsigned long long>(counts[DropPayloadType]), static_cast<unsigned long long>(counts[DropSender]),
          static_cast<unsigned long long>(counts[DropOutOfStream]));
}

void RtpManager::LockOn(uint16_t seq, uint32_t ts, AfterArrival& after) {
    // Under the lock by design: no read cycle may run between the reset and the re-lock.
    CallSync(-1, after.Freq);
    // What the buffers hold belongs to the stream before the jump, at slots that now mean
    // other sequence numbers.
    for (const RtpRecvChanPtr& chan : RecvChans) chan->Clear();
    RecvSeqNum = seq;
    RecvSeqNumPos = static_cast<int64_t>(seq) - static_cast<int64_t>(Info.RecvDelay);
    RecvTimestamp = ts;
    RecvSyncLock = true;
    StrayRun = 0;
    LockedFromSeq = seq;
    ++Locks;
    after.Locked = true;
    after.LockPos = RecvSeqNumPos;
    after.LockSeqNum = RecvSeqNum;
    // The packet that locks clocks one cycle at its own position.
    after.Cycles = 1;
    after.PrevPos = RecvTimestamp - 1;
    after.LastPos = RecvTimestamp;
}

bool RtpManager::ContinuesJump(uint16_t seq, int64_t delayMax) noexcept {
    const int64_t step = static_cast<int16_t>(static_cast<uint16_t>(seq - StraySeq));
    if (StrayRun != 0 && step > 0 && step <= delayMax) {
        ++StrayRun;
        StraySeq = seq;
    } else if (StrayRun != 0 && step <= 0 && -step <= delayMax) {
        // The same packet number on another channel, or one reordered among the jumped ones.
    } else {
        StrayRun = 1;
        StraySeq = seq;
    }
    return StrayRun >= JumpConfirmPackets;
}

void RtpManager::OnRtpPacketReceived(RtpRecvChan& chan, PacketUniqPtr packet, const SockAddr& from) {
    OnRtpPacketReceived(chan, std::move(packet), from, nullptr);
}

void RtpManager::OnRtpPacketReceived(RtpRecvChan& chan, PacketUniqPtr packet, const SockAddr& from,
                                     const IUdpSock* socket) {
    const DropReason bad = Check(packet.get());
    if (bad != DropReasons) {
        packet.reset();
        if (RecvHealthBoard* board = chan.Health()) board->AddLoose(chan.HealthIndex(), RecvHealthBoard::Refused);
        CountDrop(bad);
        ReportDrops();
        return;
    }
    const RtpHeader* header = GetRtpHdr(*packet);
    const uint32_t ts = header->Timestamp();
    const uint16_t seq = header->SeqNum();
    // One clock reading serves the sender check and the arrival statistics.
    const uint64_t clock = hrt::GetClock();
    uint64_t (*testClock)() = ClockForTest.load(std::memory_order_relaxed);
    const uint64_t now = testClock ? testClock() : clock;
    AfterArrival after;
    {
        LOCK_GUARD(guard, RecvChansLock, L"OnRtpPacketReceived", 5);
        after.Freq = static_cast<int>(Info.SampleFreq);
        const int64_t delayMax = Info.RecvDelayMax;
        RecvHealthBoard* const board = chan.Health();
        const size_t hi = chan.HealthIndex();
        if (board) board->Begin(hi);
        if (!chan.AcceptSender(socket, from, now)) {
            after.Drop = DropSender;
            after.Dropped = std::move(packet);
        } else if (!RecvSyncLock) {
            LockOn(seq, ts, after);
            chan.AddPacket(packet, Info.RecvDelay);
        } else {
            const int64_t recvSeq =
                RecvSeqNum + static_cast<int16_t>(static_cast<uint16_t>(seq - static_cast<uint16_t>(RecvSeqNum)));
            const int64_t recvTs =
                RecvTimestamp + static_cast<int32_t>(static_cast<uint32_t>(ts - static_cast<uint32_t>(RecvTimestamp)));
            const int64_t at = recvSeq - RecvSeqNumPos;
            if (at >= 0 && at < delayMax) {
                StrayRun = 0;
                const int64_t oldSeq = RecvSeqNum;
                const int64_t oldTs = RecvTimestamp;
                if (recvSeq > RecvSeqNum) {
                    RecvSeqNum = recvSeq;
                    StatRecv.BeginTime(static_cast<int64_t>(clock));
                    if (MinDetector.CheckMinue()) {
                        after.Stats = true;
                        after.StatPos = RecvSeqNumPos;
                        after.StatSeqNum = RecvSeqNum;
                        after.StatInBuf = recvSeq - RecvSeqNumPos;
                    }
                }
                if (recvTs > RecvTimestamp) RecvTimestamp = recvTs;
                // A packet k numbers on runs k cycles: lost packets cost their own slots, and
                // the read position keeps its distance. Duplicates, late and reordered packets
                // run none, nor does a stream whose timestamp stands still.
                // Nor does a cycle read past the newest packet (the packet is at or after the read
                // position, so at least one runs): when the owner read ahead of the stream, with
                // cycles of its own between notifications, the packets due at positions it read
                // already are late, and the rest clock one cycle each from where it is. Counting
                // from the old number instead would push the read position ahead by as much again
                // at every packet that lands, and drop the packets in between for good.
                if (RecvSeqNum > oldSeq && RecvTimestamp > oldTs) {
                    after.Cycles = static_cast<uint32_t>(std::min(
                        {RecvSeqNum - oldSeq, RecvTimestamp - oldTs, RecvSeqNum + 1 - RecvSeqNumPos}));
                    after.PrevPos = oldTs;
                    after.LastPos = RecvTimestamp;
                }
                if (!chan.AddPacket(packet, static_cast<size_t>(at))) {
                    after.Drop = DropOutOfStream;
                    after.Dropped = std::move(packet);
                }
            } else if (at < 0 && at >= -delayMax) {
                // Late (read already, as missing): a slow path or a burst held up on the way;
                // nothing about where the stream is.
                after.Drop = DropOutOfStream;
                after.Dropped = std::move(packet);
            } else if (ContinuesJump(seq, delayMax)) {
                after.Lost = true;
                after.LostPos = RecvSeqNumPos;
                after.LostSeqNum = std::max(RecvSeqNum, recvSeq);
                after.LostSeq = recvSeq;
                after.LostOldSeq = RecvSeqNum;
                RecvSyncLock = false;
                LockOn(seq, ts, after);
                chan.AddPacket(packet, Info.RecvDelay);
            } else {
                // Late, a stray, or the start of a jump that the next packets will confirm.
                after.Drop = DropOutOfStream;
                after.Dropped = std::move(packet);
            }
        }
        if (board) {
            if (after.Drop == DropSender) {
                board->Add(hi, RecvHealthBoard::Refused);
            } else if (after.Drop == DropOutOfStream) {
                board->Add(hi, RecvHealthBoard::Late);
            } else {
                board->Add(hi, RecvHealthBoard::Received);
                board->Set(hi, RecvHealthBoard::LastPacketTick, clock);
            }
            // A lock after the first moved every channel's stream.
            const bool relocked = after.Locked && Locks > 1;
            if (relocked) board->Add(hi, RecvHealthBoard::Relocks);
            board->End(hi);
            for (size_t i = 0; relocked && i < board->Size(); ++i) {
                if (i == hi) continue;
                board->Begin(i);
                board->Add(i, RecvHealthBoard::Relocks);
                board->End(i);
            }
        }
    }
    Finish(after);
}

void RtpManager::Finish(AfterArrival& after) {
    after.Dropped.reset();
    if (after.Lost)
        LogAt(DebugLog, DbgLevel::ErrorsOnly,
              L"%ls: RTP sync LOST: SeqNumPos=%lld, SeqNum=%lld, seq_num=%lld, old_seq_num=%lld, PosInBuf=%lld",
              CompInfo.LogId.c_str(), static_cast<long long>(after.LostPos), static_cast<long long>(after.LostSeqNum),
              static_cast<long long>(after.LostSeq), static_cast<long long>(after.LostOldSeq),
              static_cast<long long>(after.LostSeq - after.LostPos));
    if (after.Locked)
        LogAt(DebugLog, DbgLevel::ErrorsOnly, L"%ls: RTP sync LOCK: SeqNumPos=%lld, SeqNum=%lld, PosInBuf=%lld",
              CompInfo.LogId.c_str(), static_cast<long long>(after.LockPos), static_cast<long long>(after.LockSeqNum),
              static_cast<long long>(after.LockSeqNum - after.LockPos));
    if (after.Stats)
        LogAt(DebugLog, DbgLevel::Statistics, L"STATISTICS: %ls: SeqNumPos=%lld, SeqNum=%lld, PosInBuf=%lld",
              CompInfo.LogId.c_str(), static_cast<long long>(after.StatPos), static_cast<long long>(after.StatSeqNum),
              static_cast<long long>(after.StatInBuf));
    if (after.Drop != DropReasons) {
        CountDrop(after.Drop);
        ReportDrops();
    }
    const int64_t span = after.LastPos - after.PrevPos;
    for (uint32_t i = 1; i <= after.Cycles; ++i)
        CallSync(after.PrevPos + span * static_cast<int64_t>(i) / static_cast<int64_t>(after.Cycles), after.Freq);
}

bool RtpManager::Fits(const Packet& packet, uint32_t channels, uint32_t samples) noexcept {
    const RtpHeader* header = GetRtpHdr(packet);
    return header && header->AudioPayloadChannels() == channels && RtpPacket::AudioPayloadSmplSize(packet) == samples;
}

void RtpManager::ReadCycle(std::vector<RecvSlot>& slots, uint32_t samples) {
    {
        LOCK_GUARD(guard, RecvChansLock, L"RecvPackets", 5);
        slots.resize(RecvChans.size());
        // A position before the lock's first packet is the delay filling up, not a loss.
        const bool counts = RecvSyncLock && RecvSeqNumPos >= LockedFromSeq;
        // Packets waiting after this read: the newest number and those before it down to the next
        // position read.
        const uint64_t delay = static_cast<uint64_t>(std::max<int64_t>(0, RecvSeqNum - RecvSeqNumPos));
        for (size_t i = 0; i < RecvChans.size(); ++i) {
            bool changed = false;
            slots[i].Packet = RecvChans[i]->GetPacket(&changed);
            slots[i].Channels = RecvChans[i]->ChannelsCount();
            if (changed) slots[i].Changed = RecvChans[i];
            if (RecvHealthBoard* board = RecvChans[i]->Health()) {
                const size_t hi = RecvChans[i]->HealthIndex();
                const bool missing = slots[i].Packet == nullptr;
                board->Begin(hi);
                board->Add(hi, RecvHealthBoard::Cycles);
                if (missing || (samples != 0 && !Fits(*slots[i].Packet, slots[i].Channels, samples)))
                    board->Add(hi, RecvHealthBoard::Silent);
                if (missing && counts) board->Add(hi, RecvHealthBoard::Lost);
                board->Set(hi, RecvHealthBoard::Delay, delay);
                board->End(hi);
            }
        }
        RecvSeqNumPos += 1;
    }
    for (RecvSlot& slot : slots) {
        if (!slot.Changed) continue;
        slot.Changed->LogStreamState(slot.Packet != nullptr);
        slot.Changed.reset();
    }
}

void RtpManager::RecvPackets(std::vector<PacketPtr>& packets) {
    std::vector<RecvSlot> slots;
    ReadCycle(slots);
    packets.resize(slots.size());
    for (size_t i = 0; i < slots.size(); ++i) packets[i] = std::move(slots[i].Packet);
}

void RtpManager::SendPackets(const std::vector<PacketPtr>& packets) {
    SendSidePtr side;
    {
        std::lock_guard<std::mutex> lock(SendSideMutex);
        StatSend.BeginTime(static_cast<int64_t>(hrt::GetClock()));
        side = SendChans;
    }
    IRtpIoProcessor* processor = IoProcessor.load();
    const size_t n = std::min(side->Chans.size(), packets.size());
    for (size_t i = 0; i < n; ++i) {
        if (!packets[i]) continue;
        RtpSendChan& chan = *side->Chans[i];
        RtpPacket packet(packets[i]);
        if (RtpHeader* header = packet.GetHeader()) {
            header->SetSeqNum(static_cast<uint16_t>(SendSeqNum));
            header->SetTimestamp(static_cast<uint32_t>(SendTimestamp));
        }
        if (processor) {
            std::vector<RtpPacket> out;
            if (!processor->ProcessSendPacket(packet, out)) {
                for (const RtpPacket& replacement : out)
                    if (replacement.GetUdpPacket()) chan.Send(replacement.GetUdpPacket());
                continue;
            }
        }
        if (chan.HasDestination()) chan.Send(packet.GetUdpPacket());
    }
    SendSeqNum += 1;
    SendTimestamp += side->PacketSmplSize;
}

// ---------------------------------------------------------------- RtpAudioManager

RtpAudioManager::RtpAudioManager(const ComponentInfo& compInfo, INetManager& netManager)
    : RtpManagerPtr(std::make_shared<RtpManager>(compInfo, netManager)), DebugLog(Environment()->DebugLog()) {
    RtpManagerPtr->AddTarget(this);
}

RtpAudioManager::~RtpAudioManager() {
    // Closes the sockets first, so that no notification reaches this object while it dies.
    RtpManagerPtr->Stop();
    RtpManagerPtr->DelTarget(this);
}

ErrInfo RtpAudioManager::AddTarget(ISyncTarget* t) {
    SyncTargets.Add(t);
    return MAKE_ERR_INFO();
}

ErrInfo RtpAudioManager::DelTarget(ISyncTarget* t) {
    if (!SyncTargets.Del(t)) return MAKE_ERR_INFO().StrError(L"Sync target not found");
    return MAKE_ERR_INFO();
}

void RtpAudioManager::OnSync(ISyncSource*, int64_t pos, int freq) {
    const auto targets = SyncTargets.Snapshot();
    for (ISyncTarget* target : *targets) target->OnSync(this, pos, freq);
}

void RtpAudioManager::RecvAudio(const std::vector<float*>& audio, uint32_t smpl_size) {
    DbgDuration duration(L"RtpAudioManager::RecvAudio");
    RtpManagerPtr->ReadCycle(RecvSlots, smpl_size);
    size_t mono = 0;
    for (const RtpManager::RecvSlot& slot : RecvSlots) mono += slot.Channels;
    if (audio.size() != mono) {
        // No entry can be matched to a channel; whatever a buffer held must not play again.
        for (float* buf : audio)
            if (buf) std::fill_n(buf, smpl_size, 0.0f);
    } else {
        size_t next = 0;
        for (const RtpManager::RecvSlot& slot : RecvSlots) {
            const uint32_t n = slot.Channels;
            const Packet* packet = slot.Packet.get();
            // A missing packet, or one of another shape, is silence for this channel only.
            const bool fits = packet && RtpManager::Fits(*packet, n, smpl_size);
            if (fits && n == 2) {
                RtpPacket::GetAudioPayloadStereo(*packet, audio[next], audio[next + 1]);
                next += n;
                continue;
            }
            for (uint32_t c = 0; c < n; ++c) {
                float* buf = audio[next + c];
                if (!buf) continue;
                if (fits)
                    RtpPacket::GetAudioPayloadChan(*packet, buf, c, 1, 0, 0);
                else
                    std::fill_n(buf, smpl_size, 0.0f);
            }
            next += n;
        }
    }
    // The datagrams go back to their pool here; the slots keep their room for the next cycle.
    for (RtpManager::RecvSlot& slot : RecvSlots) slot.Packet.reset();
}

void RtpAudioManager::SendAudio(const std::vector<float*>& audio, uint32_t smpl_size) {
    const RtpManager::SendSidePtr side = RtpManagerPtr->GetSendSide();
    const std::vector<RtpSendChanPtr>& chans = side->Chans;
    size_t mono = 0;
    for (const RtpSendChanPtr& chan : chans) mono += RtpHeader::AudioNumChannelsFromPayloadType(chan->GetPayloadType());
    if (audio.size() != mono) return;
    SendSlots.resize(chans.size());
    SendSlotTypes.resize(chans.size(), RtpPayloadType::INVALID);
    size_t next = 0;
    for (size_t i = 0; i < chans.size(); ++i) {
        const RtpPayloadType type = chans[i]->GetPayloadType();
        const uint32_t n = RtpHeader::AudioNumChannelsFromPayloadType(type);
        PacketPtr& packet = SendSlots[i];
        // Last cycle's packet is rewritten in place unless a socket still holds it (queued) or
        // its shape changed: every sample byte is written again below, and the send cycle
        // stamps sequence number and timestamp.
        if (!packet || packet.use_count() != 1 || SendSlotTypes[i] != type ||
            packet->GetDataSize() != RtpHeader::GetPacketSizeInBytes(type, smpl_size)) {
            packet = AllocateAudioRtpPacket(type, smpl_size);
            SendSlotTypes[i] = type;
        }
        if (n == 2) {
            // The usual stereo stream: both channels in one pass over the packet.
            RtpPacket::SetAudioPayloadStereo(*packet, audio[next], audio[next + 1]);
            next += 2;
            continue;
        }
        for (uint32_t c = 0; c < n; ++c, ++next) {
            if (const float* buf = audio[next])
                RtpPacket::SetAudioPayloadChan(*packet, buf, c, 1);
            else
                RtpPacket::ClrAudioPayloadChan(*packet, c, 0, smpl_size);
        }
    }
    RtpManagerPtr->SendPackets(SendSlots);
}

} // namespace Network
