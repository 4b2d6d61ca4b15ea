// What the commands of qm412 share: the parsed command line, the output helpers that keep text
// and --json output and the exit code in agreement, and the device connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "WavWriter.h"
#include "sdk412.h"

namespace cli {

constexpr int ExitOk = 0;
constexpr int ExitFailed = 1;
constexpr int ExitUsage = 2;

struct Options {
    std::string Command;
    std::vector<std::string> Args;
    bool Help = false;
    bool Version = false;
    bool Json = false;
    std::string Device;
    uint16_t Port = 15001;
    std::string Host;
    uint16_t HostPort = 0;
    std::string Broadcast = "255.255.255.255";
    double Seconds = 0;            // 0: the command's default
    std::vector<uint32_t> Units;   // 0-based; empty: all
    std::vector<uint32_t> Freqs;   // freq: kHz per unit given, 0 for "-"
    std::string Out = ".";
    std::string Prefix = "qm412";
    WavFormat Format = WavFormat::Float32;
    uint16_t RtpPort = 0;
};

// Says what failed on stderr and, with --json, as {"ok":false,"cause":...,"error":...} on stdout
// (detail: the library's own words, when they add something). Returns code.
int Fail(const Options& o, const std::string& cause, const std::string& message, const std::string& detail = {},
         int code = ExitFailed);

std::string Mhz(uint32_t khz);
std::string Dbfs(double level);
const char* StateName(Ostrel::SDK::DeviceConnectState state);

// The sentence for a failure the library reported, one per cause. where: the device's
// "address:port"; the ports say which local port a PortInUse is about.
std::string CauseMessage(const Ostrel::SDK::Failure& failure, const std::string& where, const std::string& ports);

// The control connection to the device that every command but find needs; Deinit on destruction.
class Session {
public:
    explicit Session(const Options& o) : _o(o) {}
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Must come before Connect to see the events of the connection itself.
    void SetPresenceCallback(std::function<void(const Ostrel::SDK::PresenceReport&)> callback);
    // False after reporting the failure (Exit() says with what code).
    bool Connect();

    Ostrel::SDK::IQm412& Device() { return *_device; }
    uint32_t Units() const { return _units; }
    const std::string& HostAddr() const { return _hostAddr; }
    std::string Where() const { return _o.Device + ":" + std::to_string(_o.Port); }
    int Exit() const { return _exit; }
    // Reports the device's last failure after what (e.g. "cannot tune"); ports as for
    // CauseMessage. Returns the exit code.
    int Failed(const std::string& what, const std::string& ports = {});

private:
    const Options& _o;
    std::unique_ptr<Ostrel::SDK::IQm412> _device;
    uint32_t _units = 0;
    std::string _hostAddr;
    uint16_t _hostPort = 0;
    int _exit = ExitFailed;
};

int Record(const Options& o, Session& s);
int Monitor(const Options& o, Session& s);

} // namespace cli
