#include "net/UdpSock.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <cerrno>
#include <chrono>
#include <new>

#include "diag/SysErrors.h"
#include "util/StdStringFormat.h"
#include "util/hrt.h"
#include "util/myhirestimer.h"

namespace Network {

namespace {

// A readiness report is level-triggered, so whatever is left is reported again at once: the cap
// only keeps one flooded socket from holding the service thread (and the manager's other
// sockets, and Stop) for as long as its sender keeps up.
constexpr uint32_t MaxReadsPerEvent = 64;
// Datagrams one receive system call reads at most.
constexpr uint32_t MaxReadBatch = UdpSock::MaxReadBatch;
// No IPv4 datagram is longer; a larger configured size would only waste memory per datagram.
constexpr uint32_t MaxDatagramSize = 65536;
constexpr uint64_t SendRetrySleepMicrosecs = 10;
// How long a synchronous send keeps retrying a datagram the system has no room for before it
// gives the datagram up and says so: the caller's thread is not held for longer.
constexpr std::chrono::milliseconds SyncSendRetryLimit{50};
// Pauses before the write pass retries a datagram refused for a shortage of buffers or memory;
// no write-readiness report comes for that, so a timer brings the retry.
constexpr std::chrono::microseconds FirstSendRetryPause{1000};
constexpr std::chrono::microseconds MaxSendRetryPause{100000};

bool WouldBlock(int code) { return code == EAGAIN || code == EWOULDBLOCK; }

// The system has no room for the datagram now: full socket buffer, full device queue, or no
// memory. It may have room a moment later; the socket is fine.
bool IsShortage(int code) { return WouldBlock(code) || code == ENOBUFS || code == ENOMEM; }

// The socket itself is unusable; anything else concerns only the datagram (its destination,
// its size, a filter).
bool IsSocketGone(int code) {
    return code == EBADF || code == ENOTSOCK || code == EPIPE || code == ENOTCONN || code == ESHUTDOWN;
}

std::wstring AddrText(const SockAddr& addr) { return addr.IsSet() ? addr.ToString() : std::wstring(L"empty"); }

} // namespace

UdpSock::UdpSock(INetManagerImpl& manager)
    : BaseSock(manager, L"UdpSock::_SockMutex"),
      SendErrState(std::make_unique<ErrorState>(L"UdpSock::Send")),
      WritePassErrState(std::make_unique<ErrorState>(L"UdpSock::WritePass")) {
    if (_LogIsOn)
        DbgLogRecord(DbgLog, DbgLevel::ErrorsOnly,
                     wstring_format(L"%ls: UDP socket created (%08X)", ManagerName.c_str(), GetSockLogId()));
}

UdpSock::~UdpSock() {
    Close();
    if (_LogIsOn)
        DbgLogRecord(DbgLog, DbgLevel::ErrorsOnly,
                     wstring_format(L"%ls: UDP socket destroyed (%08X)", ManagerName.c_str(), GetSockLogId()));
}

// --- open and close -----------------------------------------------------------------------------

ErrInfo UdpSock::Open(const UdpSockInfo& settings) {
    LOCK_GUARD(guard, _SockMutex, L"Open", 5);
    if (IsHandleValid()) return MAKE_ERR_INFO().StrError("UDP socket: Open refused, the socket is already open");
    if (GetSocketNetManIndex() == InvalidNetManIndexValue)
        return MAKE_ERR_INFO().StrError("UDP socket: Open refused, the socket was closed; create a new socket");
    return OpenUnderLock(settings);
}

ErrInfo UdpSock::OpenUnderLock(const UdpSockInfo& settings) {
    {
        std::lock_guard<std::mutex> lock(_AddrMtx);
        Info = settings;
    }
    _AsyncMode.store(!settings.SendModeSync);
    _SendRetry.store(settings.SendRetry);
    _LoadFactor.store(settings.LoadFactor);
    PacketToSend.Clear();
    SetPacketToSendHeld();
    ReadyToSend = true;
    _RetryAt.store(0);
    _RetryPause = std::chrono::microseconds(0);
    try {
        PacketsToSend.Reset(settings.SendModeSync ? 0 : settings.SendQueueLen);
    } catch (const std::bad_alloc&) {
        PacketsToSend.Reset(0);
        return MAKE_ERR_INFO().StrError("UDP socket: the send queue can not be allocated");
    }

    const SOCKET handle = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (handle == INVALID_SOCKET) return MAKE_ERR_INFO().ApiLastError("UDP socket: create failed");
    _Sock.store(handle);

    const int one = 1;
    if (Info.Broadcast && setsockopt(handle, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one)) != 0) {
        ErrInfo error = MAKE_ERR_INFO().ApiLastError("UDP socket: setsockopt SO_BROADCAST failed");
        return FailOpen(error);
    }
    if (Info.Multicast && setsockopt(handle, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
        ErrInfo error = MAKE_ERR_INFO().ApiLastError("UDP socket: setsockopt SO_MULTICAST failed");
        return FailOpen(error);
    }

    SockAddr loopback("127.0.0.1", 0);
    const SockAddr interfaceAddr = Info.InterfaceAddr.IsSet() ? Info.InterfaceAddr : loopback;
    if (Info.RecvAddr.IsSet()) {
        const std::wstring addrText = Info.RecvAddr.ToString();
        if (Info.RecvAddr.GetPort() == 0 &&
            setsockopt(handle, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof(one)) != 0) {
            const int code = errno;
            ErrInfo error = MAKE_ERR_INFO().ApiError(
                code, wstring_format(L"%ls: UDP socket %d (%08X) setsockopt(IP_BIND_ADDRESS_NO_PORT) has failed "
                                     L"(addr=\"%ls\"); Error: %ls",
                                     ManagerName.c_str(), handle, GetSockLogId(), addrText.c_str(),
                                     os::SystemErrCodeTextW(code).c_str()));
            return FailOpen(error);
        }
        SockAddr bindAddr = Info.RecvAddr;
        if (Info.Multicast) bindAddr.Set("0.0.0.0", Info.RecvAddr.GetPort());
        if (bind(handle, reinterpret_cast<const sockaddr*>(static_cast<const sockaddr_in*>(bindAddr)),
                 sizeof(sockaddr_in)) != 0) {
            const int code = errno;
            ErrInfo error = MAKE_ERR_INFO().ApiError(
                code, wstring_format(L"%ls: UDP socket %d (%08X) bind() has failed to \"%ls\"; Error: %ls",
                                     ManagerName.c_str(), handle, GetSockLogId(), addrText.c_str(),
                                     os::SystemErrCodeTextW(code).c_str()));
            return FailOpen(error);
        }
        if (Info.Multicast) {
            ip_mreq request{};
            request.imr_multiaddr.s_addr = Info.RecvAddr.GetIPasBin();
            request.imr_interface.s_addr = interfaceAddr.GetIPasBin();
            if (setsockopt(handle, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request)) != 0) {
                ErrInfo error = MAKE_ERR_INFO().ApiLastError("UDP socket: setsockopt SO_MULTICAST failed");
                return FailOpen(error);
            }
            // Also on the loopback interface, so that local senders reach the group; a second
            // join of the same interface fails harmlessly.
            request.imr_interface.s_addr = loopback.GetIPasBin();
            setsockopt(handle, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request));
        }
        if (_LogIsOn)
            DbgLogRecord(DbgLog, DbgLevel::ErrorsOnly,
                         wstring_format(L"%ls: UDP socket %d (%08X) has been opened and bound to \"%ls\"",
                                        ManagerName.c_str(), handle, GetSockLogId(), addrText.c_str()));
    } else {
        if (Info.Multicast) {
            in_addr outgoing{};
            outgoing.s_addr = interfaceAddr.GetIPasBin();
            if (setsockopt(handle, IPPROTO_IP, IP_MULTICAST_IF, &outgoing, sizeof(outgoing)) != 0) {
                ErrInfo error = MAKE_ERR_INFO().ApiLastError("UDP socket: setsockopt SO_MULTICAST failed");
                return FailOpen(error);
            }
        }
        if (_LogIsOn)
            DbgLogRecord(DbgLog, DbgLevel::ErrorsOnly,
                         wstring_format(L"%ls: UDP socket %d (%08X) has been opened (unbound)", ManagerName.c_str(),
                                        handle, GetSockLogId()));
    }

    if (!Manager.NotifySocketOpened(this)) {
        ErrInfo error = MAKE_ERR_INFO().ApiLastError("UDP socket: post-open in netmanager failed");
        return FailOpen(error);
    }
    return MAKE_ERR_INFO();
}

ErrInfo UdpSock::FailOpen(ErrInfo& error) {
    Close();
    return error;
}

void UdpSock::Close() {
    if (_LogIsOn)
        DbgLogRecord(DbgLog, DbgLevel::ErrorsOnly,
                     wstring_format(L"%ls: close UDP socket %d (%08X)", ManagerName.c_str(), GetSystemHandle(),
                                    GetSockLogId()));
    {
        LOCK_GUARD(guard, _SockMutex, L"CloseUDP", 5);
        Info.ResetCallback();
        _RetryAt.store(0);
        std::lock_guard<std::mutex> sending(_SendMtx);
        doClose();
    }
    // Receiver callbacks run without the socket's lock: one in progress on another thread is
    // waited for here, so that the receiver may go once Close returns. Not where this thread
    // holds the lock (the reader may need it to end its pass) or is the reader itself (a
    // callback closing its own socket); no later callback starts either way.
    if (!_SockMutex.HeldByThisThread()) WaitForNoReader();
}

bool UdpSock::TakeReadTurn() {
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(_TurnMtx);
    // A receiver callback that reads again would nest passes: the outer pass reads on.
    if (_Reader == self) return false;
    _TurnFree.wait(lock, [this] { return _Reader == std::thread::id(); });
    _Reader = self;
    return true;
}

void UdpSock::EndReadTurn() {
    {
        std::lock_guard<std::mutex> lock(_TurnMtx);
        _Reader = std::thread::id();
    }
    _TurnFree.notify_all();
}

void UdpSock::WaitForNoReader() {
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(_TurnMtx);
    _TurnFree.wait(lock, [&] { return _Reader == std::thread::id() || _Reader == self; });
}

ErrInfo UdpSock::SetSendAddr(const SockAddr& addr) {
    LOCK_GUARD(guard, _SockMutex, L"UDP socket: SetSendAddr", 5);
    if (!IsHandleValid()) return MAKE_ERR_INFO().StrError("UDP socket: Invalid socket");
    std::lock_guard<std::mutex> lock(_AddrMtx);
    Info.SendAddr = addr;
    return MAKE_ERR_INFO();
}

UdpSockInfo UdpSock::GetUdpSockInfo() {
    LOCK_GUARD(guard, _SockMutex, L"GetUdpSockInfo", 5);
    return Info;
}

uint32_t UdpSock::GetHandlerEventMask() {
    const uint32_t read = _ReadElsewhere.load() ? 0u : static_cast<uint32_t>(READ);
    return _AsyncMode.load() ? (read | WRITE) : read;
}

SOCKET UdpSock::TakeOverReading() {
    LOCK_GUARD(guard, _SockMutex, L"UDP socket: TakeOverReading", 5);
    const SOCKET handle = GetSystemHandle();
    if (handle == INVALID_SOCKET || !Info.RecvAddr.IsAddressAndPortSet()) return INVALID_SOCKET;
    if (!_ReadElsewhere.exchange(true)) Manager.NotifyEventMaskChanged(this);
    return handle;
}

void UdpSock::ReadNow() { ReadPass(false); }

void UdpSock::HandBackReading() {
    LOCK_GUARD(guard, _SockMutex, L"UDP socket: HandBackReading", 5);
    // Level-triggered: what arrived meanwhile wakes the service thread at once.
    if (_ReadElsewhere.exchange(false)) Manager.NotifyEventMaskChanged(this);
}

bool UdpSock::IsReadyToSend() {
    if (!_AsyncMode.load(std::memory_order_relaxed)) return false;
    return !PacketsToSend.Empty() || _PacketToSendHeld.load();
}

void UdpSock::implOnError(const ErrInfo& error) {
    if (IUdpReceiver* receiver = Info.GetCallback()) receiver->OnError(this, error);
}

void UdpSock::implOnClose(const ErrInfo& error) {
    if (IUdpReceiver* receiver = Info.GetCallback()) receiver->OnClose(this, error);
}

// --- sending ------------------------------------------------------------------------------------

SockAddr UdpSock::Destination(const SockAddr& addr) {
    if (addr.IsSet()) return addr;
    std::lock_guard<std::mutex> lock(_AddrMtx);
    return Info.SendAddr;
}

ErrInfo UdpSock::Send(const void* bytes, size_t length, const SockAddr& addr) {
    const SockAddr dest = Destination(addr);
    if (!_AsyncMode.load()) return SendSync(static_cast<const uint8_t*>(bytes), length, dest);
    SendPacketData data;
    if (IsHandleValid() && dest.IsSet()) {  // otherwise SendAsync refuses: no copy needed
        data.PacketPtrU = AllocateUdpPacket(length);
        data.PacketPtrU->_Data.assign(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + length);
    }
    data.Addr = dest;
    return SendAsync(std::move(data));
}

ErrInfo UdpSock::RefuseNullPacket(const SockAddr& dest) {
    ErrInfo result = MAKE_ERR_INFO().StrError("UDP socket: null packet");
    SetSendErrState(result, dest);
    return result;
}

ErrInfo UdpSock::Send(const PacketPtr& packet, const SockAddr& addr) {
    const SockAddr dest = Destination(addr);
    if (!packet) return RefuseNullPacket(dest);
    if (!_AsyncMode.load()) return SendSync(packet->GetDataPtr(), packet->GetDataSize(), dest);
    SendPacketData data;
    data.PacketPtrS = packet;
    data.Addr = dest;
    return SendAsync(std::move(data));
}

ErrInfo UdpSock::Send(PacketUniqPtr packet, const SockAddr& addr) {
    const SockAddr dest = Destination(addr);
    if (!packet) return RefuseNullPacket(dest);
    if (!_AsyncMode.load()) return SendSync(packet->GetDataPtr(), packet->GetDataSize(), dest);
    SendPacketData data;
    data.PacketPtrU = std::move(packet);
    data.Addr = dest;
    return SendAsync(std::move(data));
}

ErrInfo UdpSock::SendSync(const uint8_t* bytes, size_t length, const SockAddr& dest) {
    std::unique_lock<std::mutex> sending(_SendMtx);
    const uint64_t begin = hrt::GetClock();
    ErrInfo result = MAKE_ERR_INFO();
    const SOCKET handle = GetSystemHandle();
    // Whether the handle is still open: only an open socket is sure to have a manager, a closed
    // one may have outlived it. The send lock keeps it open while held.
    bool open = handle != INVALID_SOCKET;
    if (!open) {
        result.StrError("Invalid socket");
    } else if (!dest.IsSet()) {
        result.StrError("UDP socket: send address undefined");
    } else {
        const auto* to = reinterpret_cast<const sockaddr*>(static_cast<const sockaddr_in*>(dest));
        const auto giveUpAt = std::chrono::steady_clock::now() + SyncSendRetryLimit;
        for (;;) {
            if (sendto(handle, bytes, length, 0, to, sizeof(sockaddr_in)) >= 0) {
                Manager.NotifyStatCounter(NetStatCounters::UdpSendSyncBytes, length);
                break;
            }
            const int code = errno;
            if (code == EINTR) continue;
            if (!IsShortage(code)) {
                result.ApiError(code, "UDP socket: sendto() failed");
                Manager.NotifyStatCounter(NetStatCounters::UdpSendSyncDrops, 1);
                break;
            }
            Manager.NotifyStatCounter(NetStatCounters::UdpSendSyncBlocks, 1);
            if (!_SendRetry.load(std::memory_order_relaxed)) {
                Manager.NotifyStatCounter(NetStatCounters::UdpSendSyncDrops, 1);
                break;
            }
            if (std::chrono::steady_clock::now() >= giveUpAt) {
                result.ApiError(code, "UDP socket: sendto() failed");
                Manager.NotifyStatCounter(NetStatCounters::UdpSendSyncDrops, 1);
                break;
            }
            sending.unlock();
            const uint64_t sleepBegin = hrt::GetClock();
            SleepMicrosec(SendRetrySleepMicrosecs);
            const uint64_t sleepEnd = hrt::GetClock();
            sending.lock();
            // A socket once closed is never opened again: the same handle means the same socket.
            if (GetSystemHandle() != handle) {
                open = false;
                result.StrError("Invalid socket");
                break;
            }
            Manager.NotifyStatistics(NetStats::UdpSendSleep, sleepBegin, sleepEnd);
        }
    }
    if (open) Manager.NotifyStatistics(NetStats::UdpSendSync, begin, hrt::GetClock());
    sending.unlock();
    SetSendErrState(result, dest);
    return result;
}

ErrInfo UdpSock::SendAsync(SendPacketData&& data) {
    ErrInfo result = MAKE_ERR_INFO();
    const SockAddr dest = data.Addr;
    if (!IsHandleValid()) {
        result.StrError("Invalid socket");
    } else if (!dest.IsSet()) {
        result.StrError("UDP socket: send address undefined");
    } else if (!PacketsToSend.TryEmplaceBack(std::move(data))) {
        Manager.NotifyStatCounter(NetStatCounters::UdpSendAsyncDrops, 1);
        result.StrError("UDP socket: Send buffer overflow");
    } else {
        Manager.NotifyPacketsReadyToSend(this);
    }
    SetSendErrState(result, dest);
    return result;
}

void UdpSock::SetSendErrState(ErrInfo& error, const SockAddr& dest) {
    SendErrState->SetState(error);
    if (error.IsOk() || error.IsSilent()) return;
    SockAddr self;
    {
        std::lock_guard<std::mutex> lock(_AddrMtx);
        self = Info.RecvAddr;
    }
    error.AddError(wstring_format(L"%ls: UDP socket %d (%08X); self = '%ls', dest = '%ls'", ManagerName.c_str(),
                                  GetSystemHandle(), GetSockLogId(), AddrText(self).c_str(), AddrText(dest).c_str()));
}

// --- service thread -----------------------------------------------------------------------------

bool UdpSock::HandleSocketEvents(uint32_t events) {
    doLogSocketEvents(L"UDP", events);
    if (events == 0) return false;
    if (events & CLOSE) {
        if (_LogIsOn)
            DbgLogRecord(DbgLog, DbgLevel::ErrorsOnly,
                         wstring_format(L"%ls: UDP socket %d (%08X): event = CLOSE", ManagerName.c_str(),
                                        GetSystemHandle(), GetSockLogId()));
        ErrInfo closed = MAKE_ERR_INFO().StrError("UDP socket closed");
        OnClose(closed.Silent());
        Close();
        return true;
    }
    bool handled = false;
    if (!_AsyncMode.load()) {
        if (!(events & READ)) {
            if (_LogIsOn)
                DbgLogRecord(DbgLog, DbgLevel::Everything,
                             wstring_format(L"%ls: UDP socket %d (%08X): event = %08X", ManagerName.c_str(),
                                            GetSystemHandle(), GetSockLogId(), events));
            return false;
        }
    } else {
        LOCK_GUARD(guard, _SockMutex, L"UDP socket: HandleSocketEvents(write)", 5);
        if (!IsHandleValid()) return false;
        if (events & WRITE) {
            ReadyToSend = true;
            if (_LogIsOn)
                DbgLogRecord(DbgLog, DbgLevel::ProcDetails,
                             wstring_format(L"%ls: UDP socket %d (%08X): event = WRITE", ManagerName.c_str(),
                                            GetSystemHandle(), GetSockLogId()));
        }
        if (ReadyToSend) handled = WritePass();
    }
    if (!(events & READ)) return handled;
    return ReadPass(handled);
}

std::chrono::steady_clock::time_point UdpSock::GetTimerDeadline() {
    const auto at = _RetryAt.load();
    return at == 0 ? std::chrono::steady_clock::time_point{}
                   : std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(at));
}

void UdpSock::OnTimerEvent() {
    LOCK_GUARD(guard, _SockMutex, L"UDP socket: retry sending", 5);
    const auto at = _RetryAt.load();
    if (at == 0 || std::chrono::steady_clock::now().time_since_epoch().count() < at) return;
    _RetryAt.store(0);
    if (!IsHandleValid() || !_AsyncMode.load()) return;
    ReadyToSend = true;
    WritePass();
}

bool UdpSock::WritePass() {
    bool done = false;
    while (ReadyToSend && IsHandleValid()) {
        if (PacketToSend.IsEmpty()) PacketsToSend.TryPopFront(PacketToSend);
        SetPacketToSendHeld();
        if (PacketToSend.IsEmpty()) break;
        const Packet* packet = PacketToSend.PacketPtrU ? PacketToSend.PacketPtrU.get() : PacketToSend.PacketPtrS.get();
        const size_t length = packet->GetDataSize();
        if (length == 0 || !PacketToSend.Addr.IsSet()) {
            PacketToSend.Clear();
            continue;
        }
        const uint64_t begin = hrt::GetClock();
        const ssize_t sent = sendto(GetSystemHandle(), packet->GetDataPtr(), length, 0,
                                    reinterpret_cast<const sockaddr*>(static_cast<const sockaddr_in*>(PacketToSend.Addr)),
                                    sizeof(sockaddr_in));
        const int code = errno;
        Manager.NotifyStatistics(NetStats::UdpSendAsync, begin, hrt::GetClock());
        if (sent >= 0) {
            PacketToSend.Clear();
            _RetryPause = std::chrono::microseconds(0);
            if (!WritePassErrState->IsOk()) {
                ErrInfo ok = MAKE_ERR_INFO();
                WritePassErrState->SetState(ok);
            }
            Manager.NotifyStatCounter(NetStatCounters::UdpSendAsyncBytes, length);
            if (_LogIsOn)
                DbgLogRecord(DbgLog, DbgLevel::ProcDetails,
                             wstring_format(L"%ls: UDP socket %d (%08X): send %d bytes", ManagerName.c_str(),
                                            GetSystemHandle(), GetSockLogId(), static_cast<int>(length)));
            done = true;
            continue;
        }
        if (code == EINTR) continue;
        if (IsShortage(code)) {
            if (Info.SendRetry) {
                // Kept for the next pass. A full socket buffer reports itself writable again; a
                // full device queue or a lack of memory does not, so a timer starts that pass.
                ReadyToSend = false;
                Manager.NotifyStatCounter(NetStatCounters::UdpSendAsyncBlocks, 1);
                if (WouldBlock(code)) {
                    Manager.NotifySendBlock(this);
                } else {
                    _RetryPause = _RetryPause.count() == 0 ? FirstSendRetryPause
                                                           : std::min(_RetryPause * 2, MaxSendRetryPause);
                    _RetryAt.store((std::chrono::steady_clock::now() + _RetryPause).time_since_epoch().count());
                }
                return true;
            }
            Manager.NotifyStatCounter(NetStatCounters::UdpSendAsyncDrops, 1);
            PacketToSend.Clear();
            continue;
        }
        PacketToSend.Clear();
        SetPacketToSendHeld();
        Manager.NotifyStatCounter(NetStatCounters::UdpSendAsyncDrops, 1);
        ErrInfo error = MAKE_ERR_INFO().ApiError(static_cast<uint32_t>(code), "Can't send UDP data");
        if (IsSocketGone(code)) {
            OnError(error);
            Close();
            return false;
        }
        // Only this datagram is refused: the owner hears of it, the log of a run of them once
        // a minute, and the datagrams behind it go out.
        WritePassErrState->SetState(error);
        OnError(error);
    }
    SetPacketToSendHeld();
    return done;
}

bool UdpSock::ReadPass(bool handled) {
    // One reader at a time, so that a socket's datagrams reach its receiver one by one and in
    // order; the turn, not the socket's lock, spans the callbacks.
    if (!TakeReadTurn()) return handled;
    struct TurnEnd {
        UdpSock& Sock;
        ~TurnEnd() { Sock.EndReadTurn(); }
    } turnEnd{*this};

    // A socket's turn is short, so that the manager's other sockets are read in step with it:
    // what is left is reported again at once (level-triggered).
    uint32_t left = 1;
    bool first = true;
    size_t bufSize = 0;
    PacketPool* pool = nullptr;
    IUdpReceiver* receiver = nullptr;
    uint64_t receivedBytes = 0;
    // One clock reading ends a step and begins the next: the clock is a good part of the cost
    // of a datagram here, and without statistics it is not read at all.
    const bool timed = Manager.StatisticsOn();
    uint64_t now = timed ? hrt::GetClock() : 0;
    // The turn's datagrams come in batches of one system call each, read under the socket's
    // lock and delivered after it is released; the packets of a batch that found nothing wait
    // in _RecvSpares (the reader's alone) for the next one, so ending a pass costs none.
    mmsghdr messages[MaxReadBatch];
    iovec buffers[MaxReadBatch];
    sockaddr_in senders[MaxReadBatch];
    while (left > 0) {
        int count = 0;
        uint32_t batch = 0;
        SOCKET handle = INVALID_SOCKET;
        {
            LOCK_GUARD(guard, _SockMutex, L"UDP socket: HandleSocketEvents(read)", 20);
            if (!IsHandleValid()) {
                if (!first) break;  // closed by a callback of this pass
                for (PacketUniqPtr& spare : _RecvSpares) spare.reset();
                return false;
            }
            if (first) {
                first = false;
                if (!Info.RecvAddr.IsAddressAndPortSet()) {
                    DiscardIncoming();
                    break;
                }
                bufSize = Info.PacketSize < MaxDatagramSize ? Info.PacketSize : MaxDatagramSize;
                pool = Info.RecvPool.get();
                if (pool && pool->BufSize() < bufSize) bufSize = pool->BufSize();
                left = Info.ReadsPerPass == 0 ? 1 : std::min<uint32_t>(Info.ReadsPerPass, MaxReadsPerEvent);
                // Both stay as they are while the socket lives: Open is refused once it was open.
                receiver = Info.GetCallback();
            }
            handle = GetSystemHandle();
            batch = std::min<uint32_t>(left, MaxReadBatch);
            for (uint32_t i = 0; i < batch; ++i) {
                PacketUniqPtr& spare = _RecvSpares[i];
                if (!spare && pool) spare = pool->Take();
                // Every pooled packet is out (their holders keep them): the heap stands in.
                if (!spare) spare = AllocateUdpPacket(bufSize);
                spare->SetDataSize(bufSize);
                buffers[i] = iovec{spare->GetDataPtr(), bufSize};
                messages[i] = mmsghdr{};
                messages[i].msg_hdr.msg_name = &senders[i];
                messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
                messages[i].msg_hdr.msg_iov = &buffers[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            const uint64_t begin = now;
            count = recvmmsg(handle, messages, batch, MSG_DONTWAIT, nullptr);
            const int code = errno;
            if (timed) {
                now = hrt::GetClock();
                Manager.NotifyStatistics(NetStats::UdpRecv, begin, now);
            }
            if (count < 0) {
                if (code == EINTR) continue;
                if (!WouldBlock(code)) OnError(MAKE_ERR_INFO().ApiError(static_cast<uint32_t>(code), "UDP socket: recv failed"));
                break;
            }
        }
        if (count == 0) break;
        handled = true;
        left -= static_cast<uint32_t>(count);
        for (int i = 0; i < count; ++i) {
            const size_t received = messages[i].msg_len;
            SockAddr from;
            std::memcpy(static_cast<sockaddr_in*>(from), &senders[i], sizeof(sockaddr_in));
            receivedBytes += received;
            if (_LogIsOn)
                DbgLogRecord(DbgLog, DbgLevel::Everything,
                             wstring_format(L"%ls: UDP socket %d (%08X): event = READ; incoming datagram %d bytes from %ls",
                                            ManagerName.c_str(), handle, GetSockLogId(), static_cast<int>(received),
                                            from.ToString().c_str()));
            _RecvSpares[i]->SetDataSize(received);
            // Read already: a socket closed meanwhile (by an earlier callback of this batch, or
            // by another thread, which then waits for this pass) delivers no more.
            if (received == 0 || receiver == nullptr || GetSystemHandle() == INVALID_SOCKET) continue;
            const uint64_t callbackBegin = now;
            receiver->OnDatagramReceived(this, std::move(_RecvSpares[i]), from);
            if (timed) {
                now = hrt::GetClock();
                Manager.NotifyStatistics(NetStats::UdpRecvCallback, callbackBegin, now);
            }
        }
        // Fewer than asked: the queue is empty for now.
        if (static_cast<uint32_t>(count) < batch) break;
    }
    // Counted once per pass: the per-minute total is the same.
    if (receivedBytes != 0) Manager.NotifyStatCounter(NetStatCounters::UdpRecvBytes, receivedBytes);
    return handled;
}

void UdpSock::DiscardIncoming() {
    // A socket that does not read still gets level-triggered read reports; leaving the data
    // queued would make the service thread spin on them.
    uint8_t sink[1];
    for (uint32_t i = 0; i < MaxReadsPerEvent; ++i) {
        const ssize_t received = recv(GetSystemHandle(), sink, sizeof(sink), 0);
        if (received >= 0) continue;
        if (errno != EINTR) break;
    }
}

} // namespace Network
