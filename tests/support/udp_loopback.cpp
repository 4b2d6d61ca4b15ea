#include "support/udp_loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace test_support {

namespace {

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// A socket bound to 127.0.0.1:port (0: a port the kernel chooses) and the port it got; -1 on
// failure.
int BindLoopback(uint16_t& port) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    sockaddr_in addr = Loopback(port);
    socklen_t length = sizeof(addr);
    // getsockname reads back the bound address, which is how a request for port 0 learns the port
    // the kernel gave.
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        close(fd);
        return -1;
    }
    // The port is written back only on success; on failure the caller's value is left as it was.
    port = ntohs(addr.sin_port);
    return fd;
}

} // namespace

UdpPeer::UdpPeer() {
    _fd = BindLoopback(_port);
    // The constructor throws rather than leaving an object with no socket.
    if (_fd < 0) throw std::runtime_error("UdpPeer: cannot bind a UDP socket to 127.0.0.1");
}

UdpPeer::~UdpPeer() {
    if (_fd >= 0) close(_fd);
}

bool UdpPeer::SendTo(uint16_t port, std::string_view bytes) const {
    const sockaddr_in to = Loopback(port);
    // True only when the whole datagram was accepted; a short count or -1 gives false.
    return sendto(_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) ==
           static_cast<ssize_t>(bytes.size());
}

std::optional<UdpPeer::Datagram> UdpPeer::Receive(std::chrono::milliseconds timeout) const {
    pollfd p{_fd, POLLIN, 0};
    int ready;
    // poll is retried after a signal, and each retry waits the full timeout again.
    do {
        ready = poll(&p, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    // Zero means the timeout ran out and a negative value means an error; both give an empty
    // result.
    if (ready <= 0) return std::nullopt;
    // A 65536-byte buffer holds any UDP payload over IPv4, so recvfrom never cuts a datagram
    // short.
    std::string buf(65536, '\0');
    sockaddr_in from{};
    socklen_t length = sizeof(from);
    const ssize_t n = recvfrom(_fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return Datagram{std::move(buf), ntohs(from.sin_port)};
}

uint16_t FreeLoopbackPort() {
    uint16_t port = 0;
    const int fd = BindLoopback(port);
    if (fd < 0) return 0;
    // The port is released, so another process may take it before the caller uses it.
    close(fd);
    return port;
}

bool CanBindLoopback(uint16_t port) {
    const int fd = BindLoopback(port);
    if (fd < 0) return false;
    close(fd);
    return true;
}

RtpPortBlock::RtpPortBlock(uint32_t units) {
    for (int attempt = 0; attempt < 50 && _base == 0; ++attempt) {
        const uint16_t first = FreeLoopbackPort();
        // first must be at least 1026 so that the base (first - 2) is at least 1024. The last
        // port, first + 2*(units-1), must also fit. Example: with 3 units, first may be at most
        // 65529, giving ports 65529, 65531 and 65533.
        if (first < 1026 || first > 65535 - 2 * units) continue;
        std::vector<int> held;
        for (uint32_t i = 0; i < units; ++i) {
            uint16_t port = static_cast<uint16_t>(first + 2 * i);
            const int fd = BindLoopback(port);
            // If any port of the run is busy, the run is abandoned, its held sockets are closed
            // and a new first port is tried.
            if (fd < 0) break;
            held.push_back(fd);
        }
        if (held.size() == units) {
            // The base is two below the first port, so unit i receives on base + 2 + 2i.
            _base = static_cast<uint16_t>(first - 2);
            _fds = held;
        } else {
            for (int fd : held) close(fd);
        }
    }
}

RtpPortBlock::~RtpPortBlock() { Release(); }

void RtpPortBlock::Release() {
    for (int fd : _fds)
        if (fd >= 0) close(fd);
    _fds.clear();
}

void RtpPortBlock::ReleaseAllBut(uint32_t unit) {
    for (size_t i = 0; i < _fds.size(); ++i)
        if (i != unit && _fds[i] >= 0) {
            close(_fds[i]);
            // Closed slots become -1 so Release skips them; the vector keeps its size so that an
            // index still names its unit.
            _fds[i] = -1;
        }
}

Network::IUdpSockPtr OpenOnLoopback(Network::INetManager& manager, Network::UdpSockInfo settings) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        const uint16_t port = FreeLoopbackPort();
        // A zero port means no probe socket could be bound at all, so retrying would not help.
        if (port == 0) return nullptr;
        settings.RecvAddr = Network::SockAddr("127.0.0.1", port);
        Network::IUdpSockPtr socket = manager.CreateUdpSock();
        if (!socket) return nullptr;
        ErrInfo result = socket->Open(settings);
        if (result.IsOk()) return socket;
        // Only an address-in-use refusal is retried, with a new socket and another port; any other
        // error ends the attempt. The refused record is silenced before it is dropped.
        const bool taken = result.GetErrorCode() == EADDRINUSE;
        result.Silent();
        if (!taken) return nullptr;
    }
    return nullptr;
}

std::wstring FirstLine(const ErrInfo& error) {
    const std::wstring& text = error.GetErrorStr();
    // find gives npos when there is no '\r', and substr then keeps the whole text.
    return text.substr(0, text.find(L'\r'));
}

void RecordingReceiver::OnDatagramReceived(Network::IUdpSock* socket, Network::PacketUniqPtr packet,
                                           const Network::SockAddr& from) {
    // OnEach runs outside the mutex, so it may call Datagrams without blocking on this receiver.
    if (OnEach) OnEach(socket, *packet);
    Received r;
    r.Bytes.assign(reinterpret_cast<const char*>(packet->GetDataPtr()), packet->GetDataSize());
    r.From = from;
    r.Socket = socket;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _datagrams.push_back(std::move(r));
    }
    // Waiters are woken after the lock is released, so they can take it at once.
    _changed.notify_all();
}

void RecordingReceiver::OnError(Network::IUdpSock* socket, ErrInfo error) {
    // The record takes IsSilent before Silent() is called, so it keeps the state the error was
    // delivered with.
    Error e{FirstLine(error), error.GetErrorCode(), error.IsSilent(), socket};
    error.Silent();  // recorded; the test decides what it means
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _errors.push_back(std::move(e));
    }
    _changed.notify_all();
}

void RecordingReceiver::OnClose(Network::IUdpSock* socket, ErrInfo error) {
    Error e{FirstLine(error), error.GetErrorCode(), error.IsSilent(), socket};
    error.Silent();
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _closes.push_back(std::move(e));
    }
    _changed.notify_all();
}

bool RecordingReceiver::WaitForDatagrams(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(_mutex);
    // The predicate is checked before the wait, so a count already reached, or a count of 0,
    // returns true at once. The result is false only when the timeout ends with the count unmet.
    return _changed.wait_for(lock, timeout, [&] { return _datagrams.size() >= count; });
}

bool RecordingReceiver::WaitForErrors(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(_mutex);
    return _changed.wait_for(lock, timeout, [&] { return _errors.size() >= count; });
}

std::vector<RecordingReceiver::Received> RecordingReceiver::Datagrams() const {
    std::lock_guard<std::mutex> lock(_mutex);
    // Returns a copy, so the caller can inspect it while callbacks keep arriving.
    return _datagrams;
}

std::vector<RecordingReceiver::Error> RecordingReceiver::Errors() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _errors;
}

std::vector<RecordingReceiver::Error> RecordingReceiver::Closes() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _closes;
}

} // namespace test_support
