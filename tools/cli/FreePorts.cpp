/*
 * Finds local UDP ports by binding real sockets and releasing them again. FreeUdpPort binds port 0
 * and reads back the port the system chose. FreeRtpPortBase takes such a port as a candidate,
 * binds every second port from it and retries up to 50 times. A port is only known to be free at
 * the moment of the check.
 */
#include "FreePorts.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace cli {

namespace {

bool ToSockaddr(const std::string& address, uint16_t port, sockaddr_in& out) {
    out = sockaddr_in{};
    out.sin_family = AF_INET;
    out.sin_port = htons(port);
    // inet_pton returns 1 only for a valid IPv4 address in text form, and any other result makes
    // the caller return -1.
    return inet_pton(AF_INET, address.c_str(), &out.sin_addr) == 1;
}

// A bound UDP socket, or -1.
int BoundSocket(const std::string& address, uint16_t port) {
    sockaddr_in addr;
    if (!ToSockaddr(address, port, addr)) return -1;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

uint16_t BoundPort(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
}

} // namespace

uint16_t FreeUdpPort(const std::string& address) {
    const int fd = BoundSocket(address, 0);
    if (fd < 0) return 0;
    const uint16_t port = BoundPort(fd);
    close(fd);
    return port;
}

uint16_t FreeRtpPortBase(const std::string& address, uint32_t count) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        const uint16_t first = FreeUdpPort(address);
        // A candidate below 1026 would give a base under 1024. A candidate above 65535 - 2*count
        // leaves too little room for count ports two apart.
        if (first < 1026 || first > 65535 - 2 * count) continue;
        std::vector<int> held;
        for (uint32_t i = 0; i < count; ++i) {
            const int fd = BoundSocket(address, static_cast<uint16_t>(first + 2 * i));
            if (fd < 0) break;
            held.push_back(fd);
        }
        const bool all = held.size() == count;
        for (int fd : held) close(fd);
        // The first port is B+2, so the base is first-2. Example: first 40000 with count 3 binds
        // 40000, 40002 and 40004 and returns 39998.
        if (all) return static_cast<uint16_t>(first - 2);
    }
    return 0;
}

} // namespace cli
