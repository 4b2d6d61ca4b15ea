// Helpers for the command-line tool's end-to-end test (cli_e2e.sh), each a small real peer or
// check on 127.0.0.1:
//   cli_fixture control-texts   an emulated QM412 (2 units) whose unit id and RDS texts carry
//                               control characters; prints "listening on 127.0.0.1:PORT"
//   cli_fixture hold            holds a UDP port on 127.0.0.1 (without SO_REUSEADDR, so nobody
//                               can share it); prints "holding 127.0.0.1:PORT"
//   cli_fixture quiet MS PORT…  listens on the ports for MS ms; exits 1 when a datagram arrives
//   cli_fixture free-base N     a base B with B+2, B+4, … B+2N free on 127.0.0.1 (audio ports)
//   cli_fixture json-lines FILE every line of FILE is one JSON object; prints their number
// The first two run until SIGINT or SIGTERM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/FreePorts.h"
#include "emulator/Qm412Emulator.h"
#include "json/json_object.h"

namespace {

std::atomic<bool> stopRequested{false};
void OnStop(int) { stopRequested = true; }

void WaitForStop() {
    signal(SIGINT, OnStop);
    signal(SIGTERM, OnStop);
    while (!stopRequested) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

int Bound(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("bind");
        std::exit(2);
    }
    return fd;
}

int ControlTexts() {
    emu::EmulatorConfig config;
    config.Inputs = 2;
    // ESC sequences that would clear the screen and retitle the terminal, a bell, and a C1 CSI.
    config.UnitId = "CTRL\x1b]0;owned\x07-1";
    for (uint32_t i = 0; i < 2; ++i) {
        emu::TunerUnit unit = emu::DefaultUnit(i);
        unit.PSrv = "EVIL\x1b[2J" + std::to_string(i + 1);
        unit.Text = "bell\x07 csi\xc2\x9b" "31m red";
        config.Units.push_back(unit);
    }
    emu::Qm412Emulator device(config);
    std::string error;
    if (!device.Start(&error)) {
        std::fprintf(stderr, "cli_fixture: %s\n", error.c_str());
        return 1;
    }
    std::printf("listening on 127.0.0.1:%u\n", static_cast<unsigned>(device.Port()));
    std::fflush(stdout);
    WaitForStop();
    return 0;
}

int Hold() {
    const int fd = Bound(0);
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    std::printf("holding 127.0.0.1:%u\n", static_cast<unsigned>(ntohs(addr.sin_port)));
    std::fflush(stdout);
    WaitForStop();
    close(fd);
    return 0;
}

int Quiet(int ms, const std::vector<uint16_t>& ports) {
    std::vector<pollfd> fds;
    for (uint16_t port : ports) fds.push_back({Bound(port), POLLIN, 0});
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    uint64_t datagrams = 0;
    for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
        const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count());
        if (poll(fds.data(), fds.size(), std::max(left, 1)) <= 0) continue;
        for (pollfd& p : fds) {
            char buffer[2048];
            if ((p.revents & POLLIN) && recv(p.fd, buffer, sizeof buffer, 0) >= 0) ++datagrams;
        }
    }
    for (pollfd& p : fds) close(p.fd);
    std::printf("%llu datagrams in %d ms\n", static_cast<unsigned long long>(datagrams), ms);
    return datagrams ? 1 : 0;
}

int JsonLines(const char* file) {
    std::ifstream in(file);
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        ++count;
        JSON::Value value;
        bool ok = false;
        try {
            ok = JSON::Value::Parse(std::string_view(line), value) && value.Type() == JSON::typeObject;
        } catch (const std::exception&) {
        }
        if (!ok) {
            std::fprintf(stderr, "%s:%d: no JSON object: %s\n", file, count, line.c_str());
            return 1;
        }
    }
    std::printf("%d\n", count);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "control-texts") return ControlTexts();
    if (mode == "hold") return Hold();
    if (mode == "quiet" && argc > 3) {
        std::vector<uint16_t> ports;
        for (int i = 3; i < argc; ++i) ports.push_back(static_cast<uint16_t>(std::atoi(argv[i])));
        return Quiet(std::atoi(argv[2]), ports);
    }
    if (mode == "json-lines" && argc == 3) return JsonLines(argv[2]);
    if (mode == "free-base" && argc == 3) {
        const uint16_t base = cli::FreeRtpPortBase("127.0.0.1", static_cast<uint32_t>(std::atoi(argv[2])));
        std::printf("%u\n", static_cast<unsigned>(base));
        return base ? 0 : 1;
    }
    std::fprintf(stderr, "usage: cli_fixture control-texts | hold | quiet MS PORT... | free-base N | json-lines FILE\n");
    return 2;
}
