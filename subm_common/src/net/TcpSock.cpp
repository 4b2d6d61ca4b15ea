/*
 * Runs one TCP connection on its manager's service thread. An outgoing socket gets its handle from
 * Open, which starts a non-blocking connect; an accepted socket is built around a handle that is
 * already connected. Any thread may call Send, which only appends packets to PacketsToSend and
 * asks the manager to flush. The service thread then writes in OnWriteEvent, reads in OnReadEvent
 * and hands each chunk read to the callback object. _HeadSent holds how much of the front packet
 * has already gone out, and ReadyToSend and ReadyToRecv record whether the last pass stopped at a
 * would-block, so a pass left unfinished resumes where it stopped.
 */
#include "net/TcpSock.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "diag/SysErrors.h"
#include "util/StdStringFormat.h"
#include "util/myhirestimer.h"

namespace Network {

namespace {

// A readiness report is level-triggered, so whatever is left is reported again at once: the cap
// only keeps one busy connection from holding the service thread and the manager's other sockets.
constexpr int MaxReadsPerEvent = 64;
// Receive buffer size used when Info.RecvPacketSize is zero.
constexpr uint32_t DefaultPacketSize = 8192;

// Both codes are checked because the platform may give them different values.
bool WouldBlock(int code) { return code == EAGAIN || code == EWOULDBLOCK; }

// Send checks for a null packet before the state checks, so a null packet is refused with this
// error even on a closed socket.
ErrInfo NullPacketError() { return MAKE_ERR_INFO().StrError("TCP send failure : null packet"); }

} // namespace

// A peer's urgent byte stays in its place in the stream and is read as any other: it never
// waits apart for a read of its own, which the level-triggered loop would report again and again.
bool SetUrgentInline(SOCKET handle) {
    const int one = 1;
    // True on success. Open fails on false, while the listener ignores the result for accepted
    // handles.
    return setsockopt(handle, SOL_SOCKET, SO_OOBINLINE, &one, sizeof(one)) == 0;
}

namespace {

// When connect returns 0 at once, the state stays Connecting until the service thread reports
// CONNECT, so the open log line then reads "connection in progress".
const wchar_t* ConnectPhaseText(SockConnectState state) {
    return state == SockConnectState::Connected ? L"has been connected" : L"connection in progress";
}

} // namespace

// Outgoing socket: there is no handle until Open creates one.
TcpSock::TcpSock(INetManagerImpl& manager) : BaseSock(manager, L"TcpSock::_SockMutex") {
    if (_LogIsOn)
        Log(DbgLevel::ConnStatus,
            wstring_format(L"%ls: TCP socket created (%08X) (outgoing)", ManagerName.c_str(), GetSockLogId()));
}

// Accepted connection: start and end times are equal, so its connect duration is zero. It is
// Connected at once, so Send works as soon as the callback is set.
TcpSock::TcpSock(INetManagerImpl& manager, SOCKET handle, const TcpSockInfo& info)
    : BaseSock(manager, L"TcpSock::_SockMutex"), Info(info) {
    _Sock.store(handle);
    _SendPacketSize.store(info.SendPacketSize);
    _LoadFactor.store(info.LoadFactor);
    _ConnectStartTime = _ConnectEndTime = std::chrono::steady_clock::now();
    _ConnectState.store(SockConnectState::Connected);
    Log(DbgLevel::ConnStatus, wstring_format(L"%ls: TCP socket created %d (%08X) (incoming); state = Connected",
                                             ManagerName.c_str(), handle, GetSockLogId()));
}

// Close takes the lock, empties the queue and drops the callback before the object goes away.
TcpSock::~TcpSock() {
    Close();
    if (_LogIsOn)
        Log(DbgLevel::ConnStatus,
            wstring_format(L"%ls: TCP socket destroyed (%08X)", ManagerName.c_str(), GetSockLogId()));
}

bool TcpSock::LogsAt(unsigned level) const { return DbgLog && DbgLog->GetLogLevel() >= static_cast<int>(level); }

void TcpSock::Log(unsigned level, const std::wstring& text) const { DbgLogRecord(DbgLog, level, text); }

// --- open and close -----------------------------------------------------------------------------

ErrInfo TcpSock::Open(const TcpSockInfo& info) {
    // The lock serialises Open against Close, Send checks and the service thread.
    LOCK_GUARD(guard, _SockMutex, L"outgoing TCP connection: Open", 5);
    // Checked before the settings are taken, so that a refused Open leaves an open socket as it was.
    if (IsHandleValid()) return MAKE_ERR_INFO().StrError("outgoing TCP connection: can not open socket");
    // A socket that has left its manager's table is refused, so a closed socket is never
    // registered again under a stale slot number.
    if (GetSocketNetManIndex() == InvalidNetManIndexValue)
        return MAKE_ERR_INFO().StrError("outgoing TCP connection: Open refused, the socket was closed; create a new socket");
    return OpenUnderLock(info);
}

ErrInfo TcpSock::OpenUnderLock(const TcpSockInfo& info) {
    // A new Open drops any queued packets and the partial-send offset, so leftovers never go out
    // on the new connection. Both Ready flags are set so the first passes are tried.
    Info = info;
    _SendPacketSize.store(Info.SendPacketSize);
    _LoadFactor.store(Info.LoadFactor);
    PacketsToSend.Clear();
    _HeadSent = 0;
    ReadyToSend = true;
    ReadyToRecv = true;
    if (!Info.RemoteAddr.IsSet()) return MAKE_ERR_INFO().ApiLastError("outgoing TCP connection: undefined address");

    // SOCK_CLOEXEC keeps the handle from leaking into child processes.
    const SOCKET handle = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (handle == INVALID_SOCKET) {
        // No handle was stored, so there is nothing to close.
        _ConnectState.store(SockConnectState::Disconnected);
        return MAKE_ERR_INFO().ApiLastError("outgoing TCP connection: create socket failed (INVALID_SOCKET)");
    }
    _Sock.store(handle);
    _ConnectStartTime = _ConnectEndTime = std::chrono::steady_clock::now();
    // A timeout of zero or less means no connect deadline (see GetTimerDeadline).
    _ConnectTimeout = std::chrono::milliseconds(Info.ConnectTimeout);
    // Stored after the time points: the service loop reads them once it sees the connect pending.
    _ConnectState.store(SockConnectState::Connecting);
    Log(DbgLevel::ConnStatus, wstring_format(L"%ls: TCP socket %d (%08X) : non-blocking connect; state = Connecting",
                                             ManagerName.c_str(), handle, GetSockLogId()));
    // From here on a handle exists, so every failure goes through FailOpen, which closes it.
    if (!SetSocketBlockingMode(false)) {
        ErrInfo error = MAKE_ERR_INFO().ApiLastError("outgoing TCP connection: non-blocking mode failed");
        return FailOpen(error);
    }
    if (!SetUrgentInline(handle)) {
        ErrInfo error = MAKE_ERR_INFO().ApiLastError("outgoing TCP connection: setsockopt SO_OOBINLINE failed");
        return FailOpen(error);
    }

    if (Info.LocalAddr.IsSet()) {
        const int one = 1;
        // For port 0 this option lets the kernel choose the local port at connect time, from the
        // full address pair, instead of reserving one at bind.
        if (Info.LocalAddr.GetPort() == 0 &&
            setsockopt(handle, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof(one)) != 0) {
            ErrInfo error = MAKE_ERR_INFO().ApiLastError("TCP socket: setsockopt IP_BIND_ADDRESS_NO_PORT failed");
            return FailOpen(error);
        }
        const std::wstring local = Info.LocalAddr.ToString();
        if (bind(handle, reinterpret_cast<const sockaddr*>(static_cast<const sockaddr_in*>(Info.LocalAddr)),
                 sizeof(sockaddr_in)) != 0) {
            // errno is read at once, before ToString, logging or formatting can change it.
            const int code = errno;
            ErrInfo error = MAKE_ERR_INFO().ApiError(
                code, wstring_format(L"%ls: TCP socket %d (%08X) bind() has failed : host = \"%ls\"; Error: %ls",
                                     ManagerName.c_str(), handle, GetSockLogId(), local.c_str(),
                                     os::SystemErrCodeTextW(code).c_str()));
            return FailOpen(error);
        }
        Log(DbgLevel::ConnStatus, wstring_format(L"%ls: TCP socket %d (%08X) has been bound : host = \"%ls\"",
                                                 ManagerName.c_str(), handle, GetSockLogId(), local.c_str()));
    }

    const std::wstring remote = Info.RemoteAddr.ToString();
    Log(DbgLevel::ProcDetails, wstring_format(L"%ls: TCP socket %d (%08X) : host = \"%ls\" : Invoke CONNECT",
                                              ManagerName.c_str(), handle, GetSockLogId(), remote.c_str()));
    const int rc = connect(handle, reinterpret_cast<const sockaddr*>(static_cast<const sockaddr_in*>(Info.RemoteAddr)),
                           sizeof(sockaddr_in));
    // errno is read only when connect failed; 0 stands for immediate success.
    const int code = rc == 0 ? 0 : errno;
    // An interrupted non-blocking connect goes on in the background, as one in progress does.
    if (rc != 0 && (isConnectInProgress(code) || code == EINTR)) {
        Log(DbgLevel::ProcDetails,
            wstring_format(L"%ls: TCP socket %d (%08X) : host = \"%ls\" : connect() not completed; errno = "
                           L"EINPROGRESS; state = Connecting",
                           ManagerName.c_str(), handle, GetSockLogId(), remote.c_str()));
    } else if (rc != 0 && code != 0) {
        _ConnectState.store(SockConnectState::Disconnected);
        const std::wstring codeText = os::SystemErrCodeTextW(code);
        Log(DbgLevel::ProcDetails,
            wstring_format(L"%ls: TCP socket %d (%08X) : host = \"%ls\" : connect() returned = %d ; errno = %d (%ls); "
                           L"state = Disconnected",
                           ManagerName.c_str(), handle, GetSockLogId(), remote.c_str(), rc, code, codeText.c_str()));
        ErrInfo error = MAKE_ERR_INFO().ApiError(
            code, wstring_format(L"%ls: TCP socket %d (%08X) connect() has failed : host = \"%ls\"; Error: %ls",
                                 ManagerName.c_str(), handle, GetSockLogId(), remote.c_str(), codeText.c_str()));
        return FailOpen(error);
    } else {
        // Even a connect that completed at once is reported by the service thread, which sees the
        // socket writable: OnConnect always comes from there.
        Manager.NotifySocketConnected(this);
        Log(DbgLevel::ProcDetails,
            wstring_format(rc == 0 ? L"%ls: TCP socket %d (%08X) : host = \"%ls\" : connect() returned OK; state = "
                                     L"Connecting. OnConnect will come from NetManager thread later"
                                   : L"%ls: TCP socket %d (%08X) : host = \"%ls\" : connect() completed; errno = "
                                     L"NOERROR; state = Connected; OnConnect will come from NetManager thread later",
                           ManagerName.c_str(), handle, GetSockLogId(), remote.c_str()));
    }

    // Registration with the manager comes last, after every option and the connect, so the service
    // thread never sees a half-set socket.
    if (!Manager.NotifySocketOpened(this)) {
        // Taken before anything else can overwrite errno.
        const int installCode = errno;
        ErrInfo error = MAKE_ERR_INFO().ApiError(
            installCode, wstring_format(L"%ls: TCP socket %d (%08X) netmanager handling has failed : host = \"%ls\"; "
                                        L"Error: %ls",
                                        ManagerName.c_str(), handle, GetSockLogId(), remote.c_str(),
                                        os::SystemErrCodeTextW(installCode).c_str()));
        return FailOpen(error);
    }
    Log(DbgLevel::ConnStatus, wstring_format(L"%ls: TCP socket %d (%08X) %ls: peer = \"%ls\"", ManagerName.c_str(),
                                             handle, GetSockLogId(), ConnectPhaseText(_ConnectState.load()),
                                             remote.c_str()));
    return MAKE_ERR_INFO();
}

// Close releases the handle and sets the state to Disconnected, so the caller may Open again. The
// error is returned as given.
ErrInfo TcpSock::FailOpen(ErrInfo& error) {
    Close();
    return error;
}

// The log line is written before the lock is taken. After the lock, the state, queue, offset and
// callback are reset before doClose releases the handle, so no later pass finds stale packets or
// reaches the owner.
void TcpSock::Close() {
    if (IsHandleValid())
        Log(DbgLevel::ConnStatus, wstring_format(L"%ls: TCP socket %d (%08X): Close() invoked; state = Disconnected",
                                                 ManagerName.c_str(), GetSystemHandle(), GetSockLogId()));
    LOCK_GUARD(guard, _SockMutex, L"CloseTCP", 5);
    _ConnectState.store(SockConnectState::Disconnected);
    PacketsToSend.Clear();
    _HeadSent = 0;
    Info.ResetCallback();
    doClose();
}

// The listener calls this with the object returned by OnAccept, before the connection is
// registered with the manager.
void TcpSock::SetCallback(ITcpSockCallback callback) {
    LOCK_GUARD(guard, _SockMutex, L"SetCallback", 5);
    Info.SockManager = callback;
}

TcpSockInfo TcpSock::GetTcpSockInfo() {
    LOCK_GUARD(guard, _SockMutex, L"GetTcpSockInfo", 5);
    return Info;
}

SockConnectState TcpSock::GetConnectState() {
    // A socket with no handle always reports Disconnected, whatever state was last stored.
    return IsHandleValid() ? _ConnectState.load() : SockConnectState::Disconnected;
}

uint32_t TcpSock::GetHandlerEventMask() {
    // READ, WRITE, OOB and CLOSE are always wanted. CONNECT is added only while a connect is
    // pending, so its completion is noticed.
    const uint32_t mask = READ | WRITE | OOB | CLOSE;
    return IsConnectInProgress() ? (mask | CONNECT) : mask;
}

void TcpSock::implOnError(const ErrInfo& error) {
    // A connect that failed (or ran out of time) is over: left registered, the socket would keep
    // reporting itself writable, and a later reading of the then-cleared error would pass it off
    // as connected.
    const bool connectFailed = IsConnectInProgress();
    // The state turns Disconnected before the callback runs, so an owner that asks the socket
    // during OnError already sees the connect as over.
    if (connectFailed) {
        _ConnectState.store(SockConnectState::Disconnected);
        _ConnectEndTime = std::chrono::steady_clock::now();
    }
    if (ITcpSockManager* callback = Info.GetCallback()) callback->OnError(this, error);
    // The socket is closed only after the owner was told, so the callback can still read the
    // socket's details.
    if (connectFailed) Close();
}

void TcpSock::implOnClose(const ErrInfo& error) {
    // Only forwards the report; closing is left to the caller.
    if (ITcpSockManager* callback = Info.GetCallback()) callback->OnClose(this, error);
}

std::chrono::steady_clock::time_point TcpSock::GetTimerDeadline() {
    // The time points and the timeout are written before the state turns Connecting.
    if (!IsConnectInProgress() || _ConnectTimeout.count() <= 0) return {};
    // Example: a connect started at T with a 5000 ms timeout gets a deadline of T+5 s. An empty
    // time point means no deadline.
    return _ConnectStartTime + _ConnectTimeout;
}

void TcpSock::OnTimerEvent() {
    // Checked again under the lock: the connect may have completed, or the socket closed, since
    // the deadline was read, and an early call leaves the socket untouched.
    LOCK_GUARD(guard, _SockMutex, L"TCP socket: connect timeout", 5);
    if (!IsConnectInProgress() || !IsHandleValid() || _ConnectTimeout.count() <= 0) return;
    if (std::chrono::steady_clock::now() < _ConnectStartTime + _ConnectTimeout) return;
    Log(DbgLevel::ConnStatus,
        wstring_format(L"%ls: TCP socket %d (%08X): connect not completed in %lld ms; state = Disconnected",
                       ManagerName.c_str(), GetSystemHandle(), GetSockLogId(),
                       static_cast<long long>(_ConnectTimeout.count())));
    ErrInfo error = MAKE_ERR_INFO().ApiError(ETIMEDOUT, "outgoing TCP connection: connect timeout");
    // OnError leads to implOnError, which closes the socket because the connect is still pending.
    // The owner gets ETIMEDOUT.
    OnError(error.Silent());
}

// --- sending ------------------------------------------------------------------------------------

ErrInfo TcpSock::CheckSendable() {
    // The open check comes before the connected check. Both errors are marked Silent before they
    // are returned to the sender.
    if (!IsHandleValid()) {
        if (_LogIsOn)
            Log(DbgLevel::ErrorsOnly, wstring_format(L"%ls: TCP socket: %d (%08X) : send failure; socket is not open",
                                                     ManagerName.c_str(), GetSystemHandle(), GetSockLogId()));
        ErrInfo error = MAKE_ERR_INFO().StrError("TCP send failure : Socket is not open");
        return error.Silent();
    }
    // A socket that is still connecting refuses data, so nothing can be queued before OnConnect.
    if (_ConnectState.load() != SockConnectState::Connected) {
        if (_LogIsOn)
            Log(DbgLevel::ErrorsOnly,
                wstring_format(L"%ls: TCP socket: %d (%08X) : send failure; socket is not connected yet",
                               ManagerName.c_str(), GetSystemHandle(), GetSockLogId()));
        ErrInfo error = MAKE_ERR_INFO().StrError("TCP send failure : Socket is not connected yet");
        return error.Silent();
    }
    return MAKE_ERR_INFO();
}

ErrInfo TcpSock::Send(const PacketPtr& packet) {
    // Only the single-packet form rejects a null packet outright.
    if (!packet) return NullPacketError();
    ErrInfo result = CheckSendable();
    if (!result.IsOk()) return result;
    PacketsToSend.PushBack(packet);
    // The caller never writes to the handle. The manager flushes the queue on its service thread.
    Manager.NotifyPacketsReadyToSend(this);
    return result;
}

ErrInfo TcpSock::Send(const PacketPtr* packets, size_t count) {
    // A null entry inside the array is passed over by the write pass.
    if (count != 0 && packets == nullptr) return NullPacketError();
    ErrInfo result = CheckSendable();
    if (!result.IsOk()) return result;
    PacketsToSend.PushBack(packets, count);
    Manager.NotifyPacketsReadyToSend(this);
    return result;
}

ErrInfo TcpSock::Send(const void* bytes, size_t length) {
    // Zero bytes succeed at once, without the open and connected checks.
    if (length == 0) return MAKE_ERR_INFO();
    ErrInfo result = CheckSendable();
    if (!result.IsOk()) return result;
    const auto* data = static_cast<const uint8_t*>(bytes);
    // Zero would never get through the bytes: it means one packet for all of them.
    const size_t packetSize = _SendPacketSize.load() != 0 ? _SendPacketSize.load() : length;
    std::vector<PacketPtr> packets;
    // Example: 20000 bytes with a packet size of 8192 gives (20000+8191)/8192 = 3 packets of 8192,
    // 8192 and 3616 bytes.
    packets.reserve((length + packetSize - 1) / packetSize);
    for (size_t offset = 0; offset < length; offset += packetSize) {
        const size_t n = std::min(packetSize, length - offset);
        PacketPtr packet = AllocateUdpPacket(n);
        packet->_Data.assign(data + offset, data + offset + n);
        packets.push_back(std::move(packet));
    }
    // Queued in one step: another sender's bytes can come before or after these, never between.
    return Send(packets.data(), packets.size());
}

// --- service thread -----------------------------------------------------------------------------

bool TcpSock::HandleSocketEvents(uint32_t events) {
    doLogSocketEvents(L"TCP", events);
    // Events are handled in this order: CLOSE, then SOCK_ERR, then CONNECT, write and read.
    // Nothing is done for an empty mask or a closed handle.
    if (events == 0 || !IsHandleValid()) return false;
    if (events & CLOSE) {
        Log(DbgLevel::ConnStatus, wstring_format(L"%ls: TCP socket %d (%08X): event = CLOSE", ManagerName.c_str(),
                                                 GetSystemHandle(), GetSockLogId()));
        {
            // What the peer sent before it hung up is still in the receive buffer: delivered
            // first, it also ends in the orderly-shutdown report when nothing else went wrong.
            LOCK_GUARD(guard, _SockMutex, L"TCP socket: read before close", 20);
            // Only a connected socket has anything to read. A socket still connecting goes
            // straight to the close report.
            if (_ConnectState.load() == SockConnectState::Connected && IsHandleValid()) {
                ReadyToRecv = true;
                OnReadEvent();
                // Cut short with more to read: the report comes again at once (level-triggered)
                // and reading goes on then.
                if (IsHandleValid() && ReadyToRecv) return true;
            }
        }
        // If reading already met the end of the stream or an error, it has reported and closed the
        // socket. Otherwise the generic disconnect report is given here.
        if (IsHandleValid()) OnCloseEvent();
        return false;
    }
    if (events & SOCK_ERR) {
        Log(DbgLevel::ErrorsOnly, wstring_format(L"%ls: TCP socket %d (%08X): event = SOCK_ERR", ManagerName.c_str(),
                                                 GetSystemHandle(), GetSockLogId()));
        ErrInfo error = MAKE_ERR_INFO().StrError("TCP connection broken");
        // The owner hears OnError and the socket is closed. No read or write is tried on a broken
        // connection.
        OnError(error.Silent());
        Close();
        return false;
    }

    // The connect, write and read passes below all run under the socket's lock.
    LOCK_GUARD(guard, _SockMutex, L"OnConnect", 20);
    if (events & CONNECT) {
        // Connected is stored before OnConnect, so the callback can already Send; CheckSendable
        // requires Connected.
        _ConnectState.store(SockConnectState::Connected);
        OnConnectEvent();
    }
    // OnConnect may have closed the socket.
    if (!IsHandleValid()) return false;
    // Nothing can be sent or read before the connection is there.
    if (IsConnectInProgress()) return true;
    bool result = false;
    // A write-readiness report counts only once the connection is established.
    if ((events & WRITE) && _ConnectState.load() == SockConnectState::Connected) {
        ReadyToSend = true;
        if (_LogIsOn)
            Log(DbgLevel::ProcDetails, wstring_format(L"%ls: TCP socket %d (%08X): event = WRITE", ManagerName.c_str(),
                                                      GetSystemHandle(), GetSockLogId()));
    }
    // A failure here is logged and dropped; the write and read passes still run.
    if (ErrInfo error = PreprocessOutboundData(); !error.IsOk()) {
        Log(DbgLevel::ErrorsOnly,
            wstring_format(L"%ls: TCP socket %d (%08X): event = READ; error of preprocessing application data [%ls]",
                           ManagerName.c_str(), GetSystemHandle(), GetSockLogId(), error.GetErrorStr().c_str()));
        error.Silent();
    }
    // Writing comes before reading. When a read pass runs, its result replaces the write result.
    if (ReadyToSend) result = OnWriteEvent();
    if (IsHandleValid()) {
        // Urgent data is read inline with the rest.
        if (events & (READ | OOB)) {
            ReadyToRecv = true;
            if (_LogIsOn)
                Log(DbgLevel::ProcDetails, wstring_format(L"%ls: TCP socket %d (%08X): event = READ",
                                                          ManagerName.c_str(), GetSystemHandle(), GetSockLogId()));
        }
        if (ReadyToRecv) result = OnReadEvent();
    }
    return result;
}

void TcpSock::OnConnectEvent() {
    if (_LogIsOn)
        Log(DbgLevel::ProcDetails, wstring_format(L"%ls: TCP socket %d (%08X): CONNECT event; state = Connected",
                                                  ManagerName.c_str(), GetSystemHandle(), GetSockLogId()));
    // This records the completion time and calls OnConnect.
    ErrInfo error = OnTcpConnectCompleted();
    if (error.IsOk()) return;
    Log(DbgLevel::ErrorsOnly, wstring_format(L"%ls: TCP socket %d (%08X): Error %ls", ManagerName.c_str(),
                                             GetSystemHandle(), GetSockLogId(), error.GetErrorStr().c_str()));
    error.Silent();
    Close();
}

ErrInfo TcpSock::OnTcpConnectCompleted() {
    // The connect duration is _ConnectEndTime minus _ConnectStartTime.
    _ConnectEndTime = std::chrono::steady_clock::now();
    if (ITcpSockManager* callback = Info.GetCallback()) callback->OnConnect(this);
    return MAKE_ERR_INFO();
}

bool TcpSock::OnWriteEvent() {
    // After a would-block, writing waits for the next write-readiness report, which sets
    // ReadyToSend again.
    if (!ReadyToSend) return false;
    bool sent = false;
    PacketPtr packet;
    while (IsHandleValid() && PacketsToSend.TryPopFront(packet)) {
        // Shared packets are never modified: the part already sent is counted here instead.
        if (!packet || packet->GetDataSize() <= _HeadSent) {
            _HeadSent = 0;
            continue;
        }
        const size_t length = packet->GetDataSize() - _HeadSent;
        const uint64_t begin = hrt::GetClock();
        // MSG_NOSIGNAL makes a write to a peer that has hung up fail with an error instead of
        // raising SIGPIPE.
        const ssize_t n = send(GetSystemHandle(), packet->GetDataPtr() + _HeadSent, length, MSG_NOSIGNAL);
        // errno is read before the statistics calls can change it.
        const int code = errno;
        Manager.NotifyStatistics(NetStats::TcpSend, begin, hrt::GetClock());
        if (n >= 0) {
            Manager.NotifyStatCounter(NetStatCounters::TcpSendBytes, static_cast<uint64_t>(n));
            if (_LogIsOn)
                Log(DbgLevel::ProcDetails, wstring_format(L"%ls: TCP socket %d (%08X): send %d bytes", ManagerName.c_str(),
                                                          GetSystemHandle(), GetSockLogId(), static_cast<int>(n)));
            sent = true;
            if (static_cast<size_t>(n) < length) {
                // Example: a 10000-byte packet of which send takes 6000 goes back to the front
                // with _HeadSent 6000. The next attempt sends the remaining 4000 bytes from offset
                // 6000, then resets the offset to 0.
                _HeadSent += static_cast<size_t>(n);
                PacketsToSend.PushFront(std::move(packet));
            } else {
                _HeadSent = 0;
            }
            continue;
        }
        if (code == EINTR) {
            // An interrupted send is retried with the same packet and offset.
            PacketsToSend.PushFront(std::move(packet));
            continue;
        }
        if (WouldBlock(code)) {
            PacketsToSend.PushFront(std::move(packet));
            // The next write-readiness report starts the next pass.
            Manager.NotifySendBlock(this);
            ReadyToSend = false;
            return true;
        }
        // Any other send error ends the connection. The owner hears OnError, and Close discards
        // what is still queued.
        OnError(MAKE_ERR_INFO().ApiError(static_cast<uint32_t>(code), "Can't send TCP data"));
        Close();
        return false;
    }
    // True when at least one byte went out in this pass.
    return sent;
}

bool TcpSock::OnReadEvent() {
    // Nothing is pending since the last would-block, so there is nothing to read.
    if (!ReadyToRecv) return true;
    bool result = true;
    const uint64_t passBegin = hrt::GetClock();
    // A zero-byte buffer would read as the end of the stream.
    const size_t bufSize = Info.RecvPacketSize != 0 ? Info.RecvPacketSize : DefaultPacketSize;
    // With 8192-byte buffers the cap is 64 × 8192 = 512 KiB per report. When the cap is hit
    // ReadyToRecv stays true, which the CLOSE branch uses to come back for the rest.
    for (int i = 0; i < MaxReadsPerEvent; ++i) {
        const SOCKET handle = GetSystemHandle();
        if (handle == INVALID_SOCKET) break;
        // Each read gets its own packet, since the packet is handed to the callback and a buffer
        // is never reused.
        PacketPtr packet = AllocateUdpPacket(bufSize);
        // The size is set to the full buffer before recv so the data pointer covers it; it is
        // trimmed to the bytes read afterwards.
        packet->SetDataSize(bufSize);
        const ssize_t n = recv(handle, packet->GetDataPtr(), bufSize, 0);
        const int code = errno;
        if (n < 0) {
            // An interrupted read is retried and counts toward the cap.
            if (code == EINTR) continue;
            if (WouldBlock(code)) {
                // The buffer is drained; reading waits for the next READ report.
                ReadyToRecv = false;
                if (_LogIsOn)
                    Log(DbgLevel::ProcDetails,
                        wstring_format(L"%ls: TCP socket %d (%08X): receive nothing; errno == EWOULDBLOCK",
                                       ManagerName.c_str(), handle, GetSockLogId()));
                break;
            }
            DbgLogRecord(DbgLog, DbgLevel::ErrorsOnly,
                         wstring_format(L"%ls: TCP socket %d (%08X): receive error : errno == %d (%ls)",
                                        ManagerName.c_str(), handle, GetSockLogId(), code,
                                        os::SystemErrCodeTextW(code).c_str()));
            if (_LogIsOn)
                Log(DbgLevel::ProcDetails, wstring_format(L"%ls: TCP socket %d (%08X): read error; errno == %d",
                                                          ManagerName.c_str(), handle, GetSockLogId(), code));
            ErrInfo error = MAKE_ERR_INFO().ApiError(static_cast<uint32_t>(code),
                                                     "TCP socket disconnected; read error detected");
            // A read error is reported as a close, not an error, and then the socket is closed.
            OnClose(error.Silent());
            Close();
            break;
        }
        // Zero bytes means the peer shut down its side in order.
        if (n == 0) {
            ErrInfo error = MAKE_ERR_INFO().StrError("TCP socket disconnected; read shutdown detected");
            OnClose(error.Silent());
            Close();
            result = true;
            break;
        }
        if (_LogIsOn)
            Log(DbgLevel::ProcDetails, wstring_format(L"%ls: TCP socket %d (%08X): receive %d bytes",
                                                      ManagerName.c_str(), handle, GetSockLogId(), static_cast<int>(n)));
        packet->SetDataSize(static_cast<size_t>(n));
        ErrInfo processed = ProcessInboundData(packet);
        // Bytes are counted even when no callback took them.
        Manager.NotifyStatCounter(NetStatCounters::TcpRecvBytes, static_cast<uint64_t>(n));
        // Only the last packet's outcome is kept. A missing callback makes it false, but reading
        // goes on until the cap or a would-block.
        result = processed.IsOk();
        processed.Silent();
    }
    Manager.NotifyStatistics(NetStats::TcpRecv, passBegin, hrt::GetClock());
    // A socket closed during the pass always yields false.
    return IsHandleValid() ? result : false;
}

ErrInfo TcpSock::ProcessInboundData(const PacketPtr& packet) {
    ITcpSockManager* callback = Info.GetCallback();
    // Without a callback the data is dropped and an error is returned.
    if (callback == nullptr) {
        if (_LogIsOn)
            Log(DbgLevel::ProcDetails,
                wstring_format(L"%ls: TCP socket %d (%08X): SockManager is not initialized; can't call OnDataReceived()",
                               ManagerName.c_str(), GetSystemHandle(), GetSockLogId()));
        return MAKE_ERR_INFO().StrError("SockManager is not initialized; can't call OnDataReceived()");
    }
    if (_LogIsOn)
        Log(DbgLevel::ProcDetails, wstring_format(L"%ls: TCP socket %d (%08X): callback OnDataReceived()",
                                                  ManagerName.c_str(), GetSystemHandle(), GetSockLogId()));
    const uint64_t begin = hrt::GetClock();
    // The callback's own time is measured apart from the read pass, as TcpRecvCallback.
    callback->OnDataReceived(this, packet);
    Manager.NotifyStatistics(NetStats::TcpRecvCallback, begin, hrt::GetClock());
    return MAKE_ERR_INFO();
}

void TcpSock::OnCloseEvent() {
    // Used when the peer hung up and reading did not already end the connection. OnClose comes
    // before Close so the callback is still in place.
    ErrInfo error = MAKE_ERR_INFO().StrError("TCP socket disconnected");
    OnClose(error.Silent());
    Close();
}

} // namespace Network
