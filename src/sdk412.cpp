/*
 * Public entry points of the SDK for the tuner model. They cover creating its object, searching
 * the network for devices, giving texts for presence events and failure causes, finding the local
 * address that reaches a device, and setting up the process log. Search checks both addresses and
 * ports before any traffic. It then calls the device layer's search and converts each answer. It
 * turns the layer's error record into a Failure with a cause and UTF-8 text. The two public
 * FindActiveDevices overloads share it and differ only in whether that Failure reaches the caller.
 */
#include "sdk412.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "audiodevs/IOstrelDevice.h"
#include "diag/IEnvironment.h"
#include "net/INet.h"
#include "qm412.h"
#include "util/utfconv.h"

namespace Ostrel::SDK {

void Qm412TunerQualityValues::Clear() { *this = Qm412TunerQualityValues(); }

void Qm412TunerRdsDataValues::Clear() {
    _RdsPSrv.clear();
    _RdsText.clear();
    _RdsTime.clear();
}

// The caller owns the returned object.
IQm412* CreateQm412() { return new Qm412(); }

namespace {

// An ok record yields a default-constructed Failure. A failed record keeps its numeric cause only
// when it lies from 1 up to Internal. Cause 0 or anything larger becomes Internal, so a failed
// record never reads as success: a failed record with cause 0 gives Internal.
Failure MakeFailure(const ErrInfo& err) {
    Failure out;
    if (err.IsOk()) return out;
    const auto value = static_cast<uint32_t>(err.GetCause());
    out.Cause = value == 0 || value > static_cast<uint32_t>(FailureCause::Internal) ? FailureCause::Internal
                                                                                    : static_cast<FailureCause>(value);
    out.Text = text::UTF16_UTF8(err.GetReasonText());
    return out;
}

// A failed record writes its reason to the debug log when it goes out of scope.
Failure Search(const std::string& host_ip_addr, uint32_t host_port, const std::string& broadcast_ip_addr,
               uint32_t broadcast_port, std::vector<DeviceInfoEx>& devices_list) {
    // Cleared first, so every failure below, including the early argument checks, leaves the
    // caller an empty list.
    devices_list.clear();
    InitWinSocks();
    const Network::SockAddr host(text::UTF8_UTF16(host_ip_addr), static_cast<long>(host_port));
    const Network::SockAddr search(text::UTF8_UTF16(broadcast_ip_addr), static_cast<long>(broadcast_port));
    // Refused before any traffic: the answers could never be read, and the caller would wait
    // the whole search for an empty list.
    if (!host.IsSet())
        return MakeFailure(MAKE_ERR_INFO()
                               .StrError("FindActiveDevices: bad host address \"" + host_ip_addr +
                                         "\": not an IPv4 address")
                               .SetCause(ErrCause::InvalidArgument));
    // The port arrives as uint32_t, so 70000 would pass SockAddr's long; only 1 to 65535 are
    // accepted here.
    if (host_port == 0 || host_port > 65535)
        return MakeFailure(MAKE_ERR_INFO()
                               .StrError("FindActiveDevices: host port " + std::to_string(host_port) +
                                         ": the answers could not be received")
                               .SetCause(ErrCause::InvalidArgument));
    // The search address and port are checked together, so one failure text covers both.
    if (!search.IsSet() || broadcast_port == 0 || broadcast_port > 65535)
        return MakeFailure(MAKE_ERR_INFO()
                               .StrError("FindActiveDevices: bad search address \"" + broadcast_ip_addr + "\" port " +
                                         std::to_string(broadcast_port))
                               .SetCause(ErrCause::InvalidArgument));
    Ostrel::DevicesList found;
    const ErrInfo err = Ostrel::FindActiveDevices(host, search, found);
    // ErrInfo converts to true on success, so this branch is the search's failure; the list stays
    // empty.
    if (!err) return MakeFailure(err);
    devices_list.reserve(found.size());
    // Each answer is converted in the order the search listed it.
    for (const Ostrel::DeviceInfoEx& device : found) devices_list.push_back(ConvertDeviceInfoEx(device));
    return Failure();
}

} // namespace

bool FindActiveDevices(const std::string& host_ip_addr, uint32_t host_port, const std::string& broadcast_ip_addr,
                       uint32_t broadcast_port, std::vector<DeviceInfoEx>& devices_list) {
    // The cause is compared and the reason text dropped; callers wanting it use the overload
    // taking a Failure pointer.
    return Search(host_ip_addr, host_port, broadcast_ip_addr, broadcast_port, devices_list).Cause ==
           FailureCause::None;
}

bool FindActiveDevices(const std::string& host_ip_addr, uint32_t host_port, const std::string& broadcast_ip_addr,
                       uint32_t broadcast_port, std::vector<DeviceInfoEx>& devices_list, Failure* failure) {
    Failure result = Search(host_ip_addr, host_port, broadcast_ip_addr, broadcast_port, devices_list);
    const bool ok = result.Cause == FailureCause::None;
    // Written only when a pointer is given; on success it receives the default Failure.
    if (failure) *failure = std::move(result);
    return ok;
}

const char* PresenceEventName(PresenceEvent event) {
    switch (event) {
    case PresenceEvent::DeviceLost: return "device-lost";
    case PresenceEvent::DeviceBack: return "device-back";
    case PresenceEvent::AudioStopped: return "audio-stopped";
    case PresenceEvent::AudioResumed: return "audio-resumed";
    case PresenceEvent::RecoveryFailed: return "recovery-failed";
    case PresenceEvent::Recovered: return "recovered";
    }
    // Reached only for a value outside the listed cases.
    return "unknown";
}

const char* FailureCauseName(FailureCause cause) {
    switch (cause) {
    case FailureCause::None: return "none";
    case FailureCause::InvalidArgument: return "invalid-argument";
    case FailureCause::NotInitialised: return "not-initialised";
    case FailureCause::WrongState: return "wrong-state";
    case FailureCause::PortInUse: return "port-in-use";
    case FailureCause::NoAnswer: return "no-answer";
    case FailureCause::DeviceRefused: return "device-refused";
    case FailureCause::WrongModel: return "wrong-model";
    case FailureCause::DescriptionOutOfRange: return "description-out-of-range";
    case FailureCause::AudioThread: return "audio-thread";
    case FailureCause::NetworkError: return "network-error";
    case FailureCause::Internal: return "internal";
    }
    // Same fallback as MakeFailure uses for causes it cannot name.
    return "internal";
}

// Asks the system which local IPv4 address routes to device_addr. It connects a datagram socket
// and reads back its bound name. An empty string means the text was not an IPv4 address, no socket
// could be made, or the connect or lookup failed.
std::string LocalAddressFor(const std::string& device_addr) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    if (inet_pton(AF_INET, device_addr.c_str(), &to.sin_addr) != 1) return std::string();
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string();
    // Connecting a datagram socket only picks the route (nothing is sent); a broadcast
    // destination needs the flag.
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    std::string out;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
        char text[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) out = text;
    }
    // Closed on every path once the socket exists.
    close(fd);
    return out;
}

bool SetProcessLogFolder(const std::string& folder) {
    std::error_code ec;
    const std::filesystem::path settings(IDebugLog::SettingsFilePath());
    // A regular, readable settings file makes this return false without touching the log
    // parameters.
    if (std::filesystem::is_regular_file(settings, ec) && ::access(settings.c_str(), R_OK) == 0) return false;
    IDebugLog::CreateParameters parameters;
    // Named after the library: the program may be an interpreter that many scripts share.
    parameters._LogName = L"sdk-ostrel-412";
    // An empty folder keeps logging off the disk; the log name is still set.
    if (folder.empty()) {
        parameters._WriteToDisk = false;
    } else {
        parameters._LogFolderPath = text::UTF8_UTF16Replacing(folder);
    }
    // The result is whatever the environment reports for applying these parameters.
    return Environment::SetProcessLogParameters(parameters);
}

} // namespace Ostrel::SDK
