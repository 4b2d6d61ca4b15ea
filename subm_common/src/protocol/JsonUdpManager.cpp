/*
 * Wraps one UDP socket so that each datagram carries one JSON message. Init only stores settings.
 * Start copies them and opens a fresh socket, which it swaps in under Mutex. Stop swaps the socket
 * out and closes it outside the lock. SendDirect serialises and sends on the caller's thread. Each
 * received datagram is parsed and passed to the receiver, or reported through OnError.
 * TakeOverReading records the socket it took in ReadingSock, so ReadNow and HandBackReading reach
 * that socket even after a restart has replaced SockPtr.
 */
#include "protocol/JsonUdpManager.h"

#include <utility>

#include "diag/IEnvironment.h"
#include "util/StdStringFormat.h"

namespace Network {

IJsonUdpManagerPtr JsonUdpFactory::CreateJsonUdpManager(const ComponentInfo& compInfo, INetManager& netManager) {
    return std::make_shared<JsonUdpManager>(compInfo, netManager);
}

JsonUdpManager::JsonUdpManager(const ComponentInfo& compInfo, INetManager& netManager)
    : CompInfo(compInfo.LogId.empty() ? ComponentInfo(L"JsonUdpManager") : compInfo),
      NetManager(netManager),
      Debuglog(Environment()->DebugLog()) {}

JsonUdpManager::~JsonUdpManager() { Stop(); }

JsonUdpManagerInfo JsonUdpManager::Settings() {
    std::lock_guard<std::mutex> lock(Mutex);
    return Info;
}

ErrInfo JsonUdpManager::Init(const JsonUdpManagerInfo& info) {
    // A running socket keeps the settings it was opened with, so Init stops it first; the new
    // settings take effect at the next Start.
    Stop();
    std::lock_guard<std::mutex> lock(Mutex);
    Info = info;
    return MAKE_ERR_INFO();
}

ErrInfo JsonUdpManager::Start() {
    // Start always restarts: any open socket is closed before a new one is made from one
    // consistent copy of the settings.
    Stop();
    const JsonUdpManagerInfo info = Settings();
    UdpSockInfo sockInfo;
    sockInfo.RecvAddr = info.RecvAddr;
    sockInfo.Broadcast = info.Broadcast;
    // One byte more than the largest message: a longer datagram then arrives longer than
    // PacketSize and is refused, instead of being cut to a size that looks whole.
    sockInfo.PacketSize = info.PacketSize + 1;
    // A full kernel send buffer drops the datagram at once rather than making the sender wait:
    // the reliable connection repeats what was not acknowledged.
    sockInfo.SendRetry = false;
    sockInfo.Receiver = this;

    IUdpSockPtr sock = NetManager.CreateUdpSock();
    if (!sock) return MAKE_ERR_INFO().StrError("Bad socket");
    ErrInfo err = sock->Open(sockInfo);
    if (!err.IsOk()) {
        // A socket whose Open failed is closed before the error goes back, so nothing is left
        // half-open.
        sock->Close();
        return err;
    }
    IUdpSockPtr previous;
    {
        std::lock_guard<std::mutex> lock(Mutex);
        previous = std::exchange(SockPtr, std::move(sock));
    }
    // Only a concurrent Start leaves one here; it must not stay open unreferenced.
    if (previous) previous->Close();
    return MAKE_ERR_INFO();
}

void JsonUdpManager::Stop() {
    IUdpSockPtr sock;
    {
        std::lock_guard<std::mutex> lock(Mutex);
        // IsStarted reports false as soon as the lock is released, even while Close below still
        // waits.
        sock = std::move(SockPtr);
        SockPtr.reset();
    }
    // Outside Mutex: Close waits for a callback in progress, which may be sending through us.
    if (sock) sock->Close();
}

bool JsonUdpManager::IsStarted() {
    std::lock_guard<std::mutex> lock(Mutex);
    return SockPtr != nullptr;
}

ErrInfo JsonUdpManager::SetDefaultSendAddr(const SockAddr& addr) {
    std::lock_guard<std::mutex> lock(Mutex);
    Info.DefaultSendAddr = addr;
    return MAKE_ERR_INFO();
}

SockAddr JsonUdpManager::GetDefaultSendAddr() {
    std::lock_guard<std::mutex> lock(Mutex);
    return Info.DefaultSendAddr;
}

ErrInfo JsonUdpManager::SendDirect(const JsonMsgPtr& msg, const SockAddr& addr) {
    if (!msg) return MAKE_ERR_INFO().StrError("Can not deserialize msg");
    JsonUdpManagerInfo info;
    IUdpSockPtr sock;
    {
        std::lock_guard<std::mutex> lock(Mutex);
        info = Info;
        sock = SockPtr;
    }
    // A processor that declines the message makes the call return success with nothing sent and no
    // OnMsgDelivered.
    if (info.SendProcessor && !info.SendProcessor->BeforeSendMsg(this, msg)) return MAKE_ERR_INFO();

    // Serialisation comes before the socket and address checks, so an oversized message reports
    // that fault even while stopped.
    Packet packet(info.PacketSize);
    ErrInfo err = msg->ToPacket(packet, false, info.PacketSize);
    if (!err.IsOk()) return err;
    if (!sock) return MAKE_ERR_INFO().StrError("Bad socket");
    // An unset addr falls back to DefaultSendAddr; if both are unset, nothing is sent.
    const SockAddr& dest = addr.IsSet() ? addr : info.DefaultSendAddr;
    if (!dest.IsSet()) return MAKE_ERR_INFO().StrError("Bad send address");

    err = sock->Send(packet.GetDataPtr(), packet.GetDataSize(), dest);
    if (!err.IsOk()) return err;
    // This means only that the datagram left, not that the peer got it, and it is reported
    // synchronously on the caller's thread.
    if (info.Receiver) info.Receiver->OnMsgDelivered(this, msg);
    if (Debuglog && Debuglog->GetLogLevel() >= static_cast<int>(DbgLevel::ProcDetails)) {
        Debuglog->LogRecord(wstring_format(L"%ls: MSG: -> (%ls) %ls : %ls", CompInfo.LogId.c_str(),
                                           dest.ToString().c_str(), msg->MsgType.c_str(), msg->ToString().c_str()));
    }
    return err;
}

SOCKET JsonUdpManager::TakeOverReading() {
    IUdpSockPtr sock;
    {
        std::lock_guard<std::mutex> lock(Mutex);
        sock = SockPtr;
    }
    if (!sock) return INVALID_SOCKET;
    const SOCKET handle = sock->TakeOverReading();
    // When the socket refuses the takeover, ReadingSock stays as it was.
    if (handle == INVALID_SOCKET) return handle;
    IUdpSockPtr previous;
    {
        std::lock_guard<std::mutex> lock(Mutex);
        previous = std::exchange(ReadingSock, sock);
    }
    // Only a Start between two takes leaves one: it is closed, but handed back all the same.
    if (previous && previous != sock) previous->HandBackReading();
    return handle;
}

void JsonUdpManager::ReadNow() {
    IUdpSockPtr sock;
    {
        std::lock_guard<std::mutex> lock(Mutex);
        sock = ReadingSock;
    }
    // Reads from the socket that was taken over, not necessarily the current SockPtr.
    if (sock) sock->ReadNow();
}

void JsonUdpManager::HandBackReading() {
    IUdpSockPtr sock;
    {
        std::lock_guard<std::mutex> lock(Mutex);
        sock = std::move(ReadingSock);
        ReadingSock.reset();
    }
    if (sock) sock->HandBackReading();
}

void JsonUdpManager::OnDatagramReceived(IUdpSock*, PacketUniqPtr packet, const SockAddr& from) {
    const JsonUdpManagerInfo info = Settings();
    JsonMsgPtr msg;
    // Example: with a PacketSize of 1400 the socket buffer holds 1401 bytes, so any longer
    // datagram arrives with more than 1400 bytes and is refused here, not parsed as cut.
    const bool cut = packet && packet->GetDataSize() > info.PacketSize;
    if (packet && !cut) msg = JsonMsg::Create(*packet, info.MsgFactory, &from);
    if (!msg) {
        ErrInfo err = MAKE_ERR_INFO().StrError("Bad message received");
        if (cut) err.AddError(wstring_format(L"%ls: datagram from %ls longer than the packet size (%u bytes) refused",
                                             CompInfo.LogId.c_str(), from.ToString().c_str(), info.PacketSize));
        if (info.Receiver) {
            info.Receiver->OnError(this, err);
        } else {
            err.Silent();  // a stray datagram is not worth a log line
        }
        return;
    }
    if (Debuglog && Debuglog->GetLogLevel() >= static_cast<int>(DbgLevel::ProcDetails)) {
        Debuglog->LogRecord(wstring_format(L"%ls: MSG: <- (%ls) %ls : %ls", CompInfo.LogId.c_str(),
                                           from.ToString().c_str(), msg->MsgType.c_str(), msg->ToString().c_str()));
    }
    if (info.Receiver) info.Receiver->OnMsgReceived(this, msg, from);
}

void JsonUdpManager::OnError(IUdpSock*, ErrInfo error) {
    IJsonUdpReceiver* receiver = Settings().Receiver;
    if (receiver) receiver->OnError(this, error);
}

// Closing is never reported to the receiver; its error is silenced.
void JsonUdpManager::OnClose(IUdpSock*, ErrInfo error) { error.Silent(); }

} // namespace Network
