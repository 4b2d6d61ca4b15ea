/*
 * Error reporting and the device session shared by the commands. Fail writes every error to
 * stderr, and also as a JSON object on stdout under --json. CauseMessage turns a library failure
 * into a sentence that names the device. Session creates its device on first use, and Connect must
 * succeed before the unit count or the device's failures mean anything. Failed reads the device's
 * last failure, so it belongs right after a device call that returned false, and it keeps the exit
 * code for the command.
 */
#include <cctype>
#include <cmath>
#include <cstdio>

#include "Cli.h"
#include "FreePorts.h"
#include "Text.h"

namespace cli {

using namespace Ostrel::SDK;

// The message always goes to stderr. The library's detail is shown beside it unless it matches the
// message apart from the case of the first letter: "Device at X ..." against "device at X ..."
// counts as the same. The JSON object keeps any non-empty detail even then.
int Fail(const Options& o, const std::string& cause, const std::string& message, const std::string& detail, int code) {
    const std::string shown = Printable(message);
    // The library's words add nothing when the message already says them (the wrong model's does).
    const bool same = !detail.empty() && detail.size() == message.size() &&
                      std::tolower(static_cast<unsigned char>(detail[0])) ==
                          std::tolower(static_cast<unsigned char>(message[0])) &&
                      detail.compare(1, std::string::npos, message, 1, std::string::npos) == 0;
    // An empty detail, or one equal to the message, adds no "(library: ...)" line.
    const std::string extra = detail.empty() || same ? std::string() : Printable(detail);
    if (extra.empty())
        std::fprintf(stderr, "qm412: %s\n", shown.c_str());
    else
        std::fprintf(stderr, "qm412: %s\n       (library: %s)\n", shown.c_str(), extra.c_str());
    if (o.Json) {
        std::string out = "{\"ok\":false,\"cause\":" + JsonString(cause) + ",\"error\":" + JsonString(message);
        if (!detail.empty()) out += ",\"detail\":" + JsonString(detail);
        std::printf("%s}\n", out.c_str());
    }
    std::fflush(stdout);
    // Returning the code lets a caller end with return Fail(...).
    return code;
}

// Whole MHz, then three digits of kHz: 98500 gives "98.500 MHz" and 87600 gives "87.600 MHz".
std::string Mhz(uint32_t khz) {
    char text[32];
    std::snprintf(text, sizeof text, "%u.%03u MHz", khz / 1000, khz % 1000);
    return text;
}

std::string Dbfs(double level) {
    if (level <= 0) return "-inf dBFS";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f dBFS", 20 * std::log10(level));
    return text;
}

const char* StateName(DeviceConnectState state) {
    switch (state) {
    case DeviceConnectState::Disconnected: return "Disconnected";
    case DeviceConnectState::Connected: return "Connected";
    case DeviceConnectState::RtpActive: return "RtpActive";
    case DeviceConnectState::NotAnswering: return "NotAnswering";
    }
    // Reached only by a value outside the four named states.
    return "Unknown";
}

std::string CauseMessage(const Failure& failure, const std::string& where, const std::string& ports) {
    const std::string& text = failure.Text;
    switch (failure.Cause) {
    case FailureCause::NoAnswer:
        return "no answer from " + where + "; is the device on, and are address and port right?";
    case FailureCause::WrongModel: {
        // The library names the model the device claims to be; that name came from the device.
        std::string said = text;
        // "Device at " is ten characters. Its first letter is lowered so the text reads on inside
        // "what: ..." from Failed.
        if (said.compare(0, 10, "Device at ") == 0) said[0] = 'd';
        return said.empty() ? "the device at " + where + " is no QM412" : said;
    }
    case FailureCause::PortInUse:
        return (ports.empty() ? std::string("a local port") : ports) + " is in use (or needs privilege)";
    case FailureCause::DescriptionOutOfRange:
        return "the device at " + where + " describes more tuner units or outputs than a QM412 can have";
    case FailureCause::DeviceRefused: return "the device at " + where + " refused the request";
    case FailureCause::InvalidArgument: return "the library refused an argument";
    case FailureCause::NotInitialised: return "not connected to the device";
    case FailureCause::WrongState: return "not possible in the device's present state";
    case FailureCause::AudioThread: return "not possible from the audio thread";
    case FailureCause::NetworkError: return "network error talking to " + where;
    case FailureCause::None: return "failed without a reason from the library";
    // Internal, and any value outside the enum, falls through to the last return.
    case FailureCause::Internal: break;
    }
    return "internal failure of the library";
}

// Deinit runs only if the device was ever created, by Connect or SetPresenceCallback.
Session::~Session() {
    if (_device) _device->Deinit();
}

void Session::SetPresenceCallback(std::function<void(const PresenceReport&)> callback) {
    // The device is created here or in Connect, whichever comes first, so a presence callback can
    // be set before connecting.
    if (!_device) _device.reset(CreateQm412());
    _device->SetPresenceCallback(std::move(callback));
}

bool Session::Connect() {
    DeviceInitSettings settings;
    settings.PeerAddr = _o.Device;
    settings.PeerJsonPort = _o.Port;
    // Without --host, the local address is the one that routes to the device. An empty result
    // means no route, and that is reported before any port is picked.
    settings.HostAddr = _o.Host.empty() ? LocalAddressFor(_o.Device) : _o.Host;
    if (settings.HostAddr.empty()) {
        _exit = Fail(_o, "no-route", "no local address leads to " + _o.Device + " (give --host ADDR)");
        return false;
    }
    settings.HostJsonPort = _o.HostPort ? _o.HostPort : FreeUdpPort(settings.HostAddr);
    // Kept before the zero check, so later messages can name the local port that was used or not
    // found.
    _hostAddr = settings.HostAddr;
    _hostPort = settings.HostJsonPort;
    if (settings.HostJsonPort == 0) {
        _exit = Fail(_o, FailureCauseName(FailureCause::PortInUse), "no free local UDP port on " + settings.HostAddr);
        return false;
    }
    if (!_device) _device.reset(CreateQm412());
    if (!_device->Init(settings)) {
        // Init failed, so its cause, text and the local JSON port build the exit code and the
        // message.
        const Failure f = _device->GetLastFailure();
        _exit = Fail(_o, FailureCauseName(f.Cause),
                     CauseMessage(f, Where(), "local port " + std::to_string(_hostPort)),
                     f.Text);
        return false;
    }
    // Units() returns this count: NumInputs from the device's own description.
    _units = _device->GetDeviceInfo().NumInputs;
    return true;
}

// What reads "what: cause". Ports names the local ports for the port-in-use message, and an empty
// value there falls back to "a local port".
int Session::Failed(const std::string& what, const std::string& ports) {
    const Failure f = _device->GetLastFailure();
    _exit = Fail(_o, FailureCauseName(f.Cause), what + ": " + CauseMessage(f, Where(), ports), f.Text);
    return _exit;
}

} // namespace cli
