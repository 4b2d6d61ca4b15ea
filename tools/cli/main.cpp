// qm412: the command-line tool over the SDK's public interface. Finds QM412 tuners, shows their
// description, tunes them, reads reception quality and RDS, records their audio to WAV files and
// monitors them live.
// Exit codes: 0 done, 1 the device or the network failed, 2 the command line is wrong,
// 130/143 stopped by SIGINT/SIGTERM during record or monitor (after finishing up).
#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Cli.h"
#include "FreePorts.h"
#include "StopSignals.h"
#include "Text.h"
#include "sdk412.h"

namespace {

using namespace Ostrel::SDK;
using namespace cli;

// The general help, printed by main when --help comes without a command; an unknown command never
// gets this far, as ParseCommandLine rejects it first.
const char* const MainUsage = R"(Usage: qm412 COMMAND [options]
       qm412 --version

Talks to Ostrel QM412 FM tuners over the network.

Commands:
  find       search the network for devices (3 s)
  info       show a device's description
  freq       show the tuned frequencies, or tune the units: freq 94.3 100.5 ...
  quality    show the reception quality of every unit
  rds        show the RDS data (station name, radio text, clock) of every unit
  record     record the audio of every unit into one WAV file per unit
  monitor    show every unit live: tuning, reception, RDS, audio levels, stream health

Options of every command that talks to a device:
  --device ADDR      the device's IPv4 address, dotted (required)
  --port P           the device's control port (default 15001)
  --host ADDR        local address to use (default: the one that routes to the device)
  --host-port P      local control port (default: a free one)
  --json             print machine-readable JSON instead of text
  --help             help for the command

Exit codes: 0 done, 1 the device or the network failed, 2 wrong command line,
130 (SIGINT) or 143 (SIGTERM) when record or monitor was stopped, after finishing its files.
The library's debug log goes where qm412.log_settings.json beside the program says (shipped
with logging off); without that file there is none.
Run "qm412 COMMAND --help" for the options of one command.
)";

// Help per command, keyed by the exact command name that main looks up after --help; a command
// missing here would fall back to MainUsage.
const std::map<std::string, std::string> CommandUsage = {
    {"find", R"(Usage: qm412 find [--broadcast ADDR] [--port P] [--host ADDR] [--host-port P] [--json]

Sends one search message to ADDR:P and lists every device that answers within 3 seconds.
  --broadcast ADDR   where to send the search (default 255.255.255.255, the local network;
                     a device's own address asks that device only)
  --port P           the devices' control port (default 15001)
  --host ADDR        local address to send from (default: the one that routes to ADDR)
  --host-port P      local port for the answers (default: a free one)
Exits 1 when no device answered.
)"},
    {"info", R"(Usage: qm412 info --device ADDR [--port P] [--json]

Connects and shows the device's identifier, versions, number of tuner units, sample rate and state.
)"},
    {"freq", R"(Usage: qm412 freq --device ADDR [FREQ ...] [--json]

Without FREQ: shows the frequency each tuner unit is tuned to.
With FREQ: tunes unit 1 to the first, unit 2 to the second, and so on, then shows what the device
settled on (it rounds to its tuning step). FREQ is in MHz (94.3 or 95) or in kHz (94300), within
the FM band 87.5 to 108 MHz; "-" leaves that unit as it is. Units after the last FREQ stay as
they are.
)"},
    {"quality", R"(Usage: qm412 quality --device ADDR [--json]

Asks the device for the reception quality of every tuner unit: signal strength (RSSI), signal to
noise ratio (SNR), multipath, stereo pilot and whether the reception is valid.
)"},
    {"rds", R"(Usage: qm412 rds --device ADDR [--json]

Asks the device for the RDS data of every tuner unit: station name, radio text and clock time.
Control characters in the device's texts are shown as U+FFFD (and escaped with --json).
)"},
    {"record", R"(Usage: qm412 record --device ADDR [--seconds N] [--units LIST] [--out DIR] [options]

Records the audio of the tuner units, one stereo WAV file per unit at the device's sample rate.
Each file starts with the unit's first received audio; the silent cycles before its stream
locked are left out and counted in the summary.
  --seconds N        how long (default 5; fractions allowed, at most 3600)
  --units LIST       which units, 1-based, comma-separated (default: all)
  --out DIR          folder for the files, created when missing (default: the current one);
                     names are PREFIX-unitN.wav
  --prefix PREFIX    file name prefix (default qm412)
  --format F         float (32-bit float, default) or pcm24 (24-bit integer)
  --rtp-port B       base of the local audio ports: unit N arrives on B+2*N (default: free ports)
Shows a progress line on a terminal, and at the end the peak and RMS level and the stream's
health (packets received, lost, late, refused, silent cycles) per unit. Ctrl-C (or SIGTERM)
ends the recording early: the files keep what was recorded, with valid headers, the device
stops streaming, and the exit code is 130 (143).
)"},
    {"monitor", R"(Usage: qm412 monitor --device ADDR [--seconds N] [--rtp-port B] [--json]

Streams every tuner unit and shows one line per unit, redrawn in place four times a second:
frequency, RSSI/SNR/pilot, station name, audio peak and RMS per channel (over the last second),
and the stream's health since the start (packets received, lost, late, refused, silent cycles),
with a header line for the device's presence and any recovery in progress.
  --seconds N        stop after N seconds (default: until Ctrl-C)
  --rtp-port B       base of the local audio ports: unit N arrives on B+2*N (default: free ports)
  --json             one JSON object per second instead
Ctrl-C (or SIGTERM) ends it: the device stops streaming and the exit code is 130 (143).
)"},
};

// A command-line mistake: said on stderr and, with --json, as JSON on stdout.
int Usage(bool json, const std::string& what) {
    // Printable because the complaint can carry the user's own argument text, which could
    // otherwise put control characters on the terminal.
    std::fprintf(stderr, "qm412: %s (see qm412 --help)\n", Printable(what).c_str());
    // The JSON form goes to stdout, so a script reading stdout still gets one object even when the
    // command line was wrong.
    if (json) std::printf("{\"ok\":false,\"cause\":\"usage\",\"error\":%s}\n", JsonString(what).c_str());
    return ExitUsage;
}

// Accepts 1..65535 only; 0 is refused, so an option value can never mean "pick one" the way an
// unset field does.
bool ParsePort(const std::string& text, uint16_t& port) {
    uint64_t v = 0;
    if (!ParseUint(text, 65535, v) || v == 0) return false;
    port = static_cast<uint16_t>(v);
    return true;
}

// Appends the 0-based units to whatever units already holds, so repeating --units merges the
// lists; duplicates are kept once and the order of first mention is kept.
bool ParseUnits(const std::string& text, std::vector<uint32_t>& units) {
    size_t start = 0;
    // The loop runs up to and including start == size, so an empty piece is always parsed: ""
    // fails at once, and "1," fails on its empty last piece.
    while (start <= text.size()) {
        const size_t comma = std::min(text.find(',', start), text.size());
        uint64_t v = 0;
        // Each piece must be 1..64. For example, "2,4,2" gives {1,3}: the second 2 maps to index
        // 1, which is already present.
        if (!ParseUint(text.substr(start, comma - start), 64, v) || v == 0) return false;
        if (std::find(units.begin(), units.end(), v - 1) == units.end()) units.push_back(static_cast<uint32_t>(v - 1));
        start = comma + 1;
    }
    return !units.empty();
}

// stod throws on text with no number or a value out of double's range, and the catch turns that
// into false.
bool ParseSeconds(const std::string& v, double& seconds) {
    try {
        size_t used = 0;
        seconds = std::stod(v, &used);
        // used == size rejects trailing text such as "5s". "nan" fails the > 0 test and "inf"
        // fails the <= 3600 test, while "0.5" passes.
        return used == v.size() && seconds > 0 && seconds <= 3600;
    } catch (...) {
        return false;
    }
}

// Appended to every address complaint so the message shows the expected form.
const char* const AddressHint = " (give a dotted IPv4 address such as 192.168.1.20)";

// Returns ExitOk, or ExitUsage after saying what is wrong. Everything is checked here, before
// any traffic.
int ParseCommandLine(int argc, char** argv, Options& o) {
    // --json is found in a first pass so that an error met before the --json argument is already
    // reported as JSON.
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--json") o.Json = true;

    using Setter = std::function<std::string(const std::string&)>;  // empty: fine; else the complaint
    // device lists the commands that need --device, checked at the end; all is also the set of
    // valid command names.
    const std::set<std::string> device = {"info", "freq", "quality", "rds", "record", "monitor"};
    const std::set<std::string> all = {"find", "info", "freq", "quality", "rds", "record", "monitor"};
    // An option is accepted anywhere on the line, but it is rejected later unless the chosen
    // command is in Commands.
    struct Option {
        std::set<std::string> Commands;
        Setter Set;
    };
    // The field is set even for a bad address; that does no harm because a complaint always ends
    // the parse.
    auto address = [](std::string& field) {
        return [&field](const std::string& v) {
            field = v;
            return IsDottedIPv4(v) ? std::string() : std::string("is no IPv4 address") + AddressHint;
        };
    };
    // Turns a parser's verdict into the Setter convention: an empty string when the value is good,
    // else the complaint.
    auto check = [](bool ok, const char* complaint) { return ok ? std::string() : std::string(complaint); };
    // Every option that takes a value is here; a "--" argument not found in this map is an unknown
    // option.
    const std::map<std::string, Option> options = {
        {"--device", {device, address(o.Device)}},
        {"--host", {all, address(o.Host)}},
        {"--broadcast", {{"find"}, address(o.Broadcast)}},
        {"--port", {all, [&](const std::string& v) { return check(ParsePort(v, o.Port), "give a port 1..65535"); }}},
        {"--host-port",
         {all, [&](const std::string& v) { return check(ParsePort(v, o.HostPort), "give a port 1..65535"); }}},
        {"--seconds", {{"record", "monitor"}, [&](const std::string& v) {
             return check(ParseSeconds(v, o.Seconds), "give seconds above 0, at most 3600");
         }}},
        {"--units", {{"record"}, [&](const std::string& v) {
             return check(ParseUnits(v, o.Units), "give unit numbers 1..64, comma-separated");
         }}},
        {"--out", {{"record"}, [&](const std::string& v) { o.Out = v; return check(!v.empty(), "give a folder"); }}},
        {"--prefix",
         {{"record"}, [&](const std::string& v) {
              o.Prefix = v;
              // A prefix with no '/' keeps each PREFIX-unitN.wav directly inside the --out folder.
              return check(!v.empty() && v.find('/') == std::string::npos, "give a file name prefix without /");
          }}},
        {"--format", {{"record"}, [&](const std::string& v) {
             if (v == "float") o.Format = WavFormat::Float32;
             else if (v == "pcm24") o.Format = WavFormat::Pcm24;
             else return std::string("give float or pcm24");
             return std::string();
         }}},
        {"--rtp-port", {{"record", "monitor"}, [&](const std::string& v) {
             // ParsePort runs first and stores the value; the bound then keeps B+2*64+2 within
             // 65535. For example, 65405+128+2 is exactly 65535.
             return check(ParsePort(v, o.RtpPort) && o.RtpPort <= 65535 - 2 - 2 * 64, "give a port 1..65405");
         }}},
    };

    // Options are recorded with their table entry because the command may come after them; whether
    // they apply is checked once the command is known.
    std::vector<std::pair<std::string, const Option*>> given;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            o.Help = true;
            continue;
        }
        if (arg == "--json") continue;
        if (arg == "--version") {
            o.Version = true;
            continue;
        }
        // Only arguments longer than "--" count as options; a bare "--" falls through and is
        // rejected as an unknown command.
        if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
            std::string value;
            bool haveValue = false;
            // The "--opt=value" form. "--out=" sets haveValue with an empty value, which the
            // setter then judges.
            if (const size_t eq = arg.find('='); eq != std::string::npos) {
                value = arg.substr(eq + 1);
                arg.resize(eq);
                haveValue = true;
            }
            const auto it = options.find(arg);
            if (it == options.end()) return Usage(o.Json, "unknown option " + arg);
            if (!haveValue) {
                if (i + 1 >= argc) return Usage(o.Json, arg + " needs a value");
                // The next argument is taken as the value whatever it looks like, so "--device
                // --json" makes "--json" the device address, which fails the address check.
                value = argv[++i];
            }
            given.emplace_back(arg, &it->second);
            if (const std::string complaint = it->second.Set(value); !complaint.empty())
                return Usage(o.Json, "bad value for " + arg + ": " + value + ": " + complaint);
            continue;
        }
        // The first bare word is the command and must be one of the seven; later bare words are
        // kept as arguments for freq.
        if (o.Command.empty()) {
            if (!all.count(arg)) return Usage(o.Json, "unknown command " + arg);
            o.Command = arg;
        } else {
            o.Args.push_back(arg);
        }
    }
    // Help and version skip every remaining check, so "qm412 --help" and "qm412 info --help" work
    // without --device.
    if (o.Help || o.Version) return ExitOk;
    if (o.Command.empty()) return Usage(o.Json, "no command given");
    for (const auto& [name, option] : given)
        if (!option->Commands.count(o.Command)) return Usage(o.Json, name + " does not apply to " + o.Command);
    if (o.Command != "freq" && !o.Args.empty()) return Usage(o.Json, "unexpected argument " + o.Args.front());
    if (device.count(o.Command) && o.Device.empty()) return Usage(o.Json, o.Command + " needs --device ADDR");
    // "-" keeps frequency 0, which Freq reads as "leave this unit as it is". For example, "freq -
    // 100.5" gives Freqs {0, 100500}.
    for (const std::string& arg : o.Args) {
        uint32_t khz = 0;
        if (arg != "-" && !ParseFrequencyKhz(arg, khz))
            return Usage(o.Json, "bad frequency " + arg + ": give MHz (94.3) or kHz (94300) within the FM band, " +
                                     Mhz(FmBandMinKhz) + " to " + Mhz(FmBandMaxKhz));
        o.Freqs.push_back(khz);
    }
    return ExitOk;
}

// The JSON form and the text form report the same build fields.
int Version(const Options& o) {
    if (o.Json) {
        // The "+ 1" drops the first character of build_timestamp in JSON; the text line prints it
        // whole, right after "built".
        std::printf("{\"ok\":true,\"release\":%s,\"build\":%s,\"compiler\":%s,\"target\":%s,\"version\":%s}\n",
                    JsonString(build::release_string).c_str(), JsonString(build::build_timestamp + 1).c_str(),
                    JsonString(build::compiler).c_str(), JsonString(build::target_os).c_str(),
                    JsonString(build::version_string).c_str());
        return ExitOk;
    }
    std::printf("qm412 %s (Ostrel QM412 SDK library %s, built%s, %s, %s)\n", build::release_string,
                build::release_string, build::build_timestamp, build::target_os, build::compiler);
    std::printf("library version string: %s\n", build::version_string);
    return ExitOk;
}

// UnitId and UnitAddr come from the device's answer, so both go through JSONString.
std::string DeviceJson(const DeviceInfoEx& d) {
    return "{\"unit_id\":" + JsonString(d.UnitId) + ",\"address\":" + JsonString(d.UnitAddr) +
           ",\"port\":" + std::to_string(d.UnitPort) + ",\"inputs\":" + std::to_string(d.NumInputs) +
           ",\"hardware\":" + std::to_string(d.HardwareVersion) + ",\"firmware\":" + std::to_string(d.FirmwareVersion) +
           ",\"software\":" + std::to_string(d.SoftwareVersion) + "}";
}

int Find(const Options& o) {
    const std::string where = o.Broadcast + ":" + std::to_string(o.Port);
    std::string host = o.Host.empty() ? LocalAddressFor(o.Broadcast) : o.Host;
    // Answers to a broadcast may come on any interface.
    if (host.empty()) host = "0.0.0.0";
    // A HostPort of 0 means the option was not given, so a free port is chosen for the address
    // actually used.
    const uint16_t hostPort = o.HostPort ? o.HostPort : FreeUdpPort(host);
    if (hostPort == 0) return Fail(o, FailureCauseName(FailureCause::PortInUse), "no free local UDP port on " + host);
    if (!o.Json) std::fprintf(stderr, "Searching %s for 3 seconds...\n", where.c_str());
    std::vector<DeviceInfoEx> devices;
    Failure failure;
    if (!FindActiveDevices(host, hostPort, o.Broadcast, o.Port, devices, &failure))
        return Fail(o, FailureCauseName(failure.Cause),
                    "the search could not run: " +
                        CauseMessage(failure, where, "local port " + std::to_string(hostPort)),
                    failure.Text);
    // No answer is a failure with exit 1. The message goes to stderr in both modes, and JSON mode
    // also prints an empty device list.
    if (devices.empty()) {
        const std::string message = "no device answered at " + where;
        std::fprintf(stderr, "qm412: %s\n", message.c_str());
        if (o.Json)
            std::printf("{\"ok\":false,\"cause\":\"none-found\",\"error\":%s,\"devices\":[]}\n",
                        JsonString(message).c_str());
        return ExitFailed;
    }
    if (o.Json) {
        std::string out = "{\"ok\":true,\"devices\":[";
        for (size_t i = 0; i < devices.size(); ++i) {
            // A comma goes before every device but the first, so the array stays valid JSON.
            if (i) out += ',';
            out += DeviceJson(devices[i]);
        }
        std::printf("%s]}\n", out.c_str());
        return ExitOk;
    }
    // Only UnitId goes through Printable; the other fields are printed as numbers or as the
    // address text.
    for (const DeviceInfoEx& d : devices)
        std::printf("%-20s %s:%u  %u tuner units  hw %u fw %u sw %u\n", Printable(d.UnitId).c_str(),
                    d.UnitAddr.c_str(), d.UnitPort, d.NumInputs, d.HardwareVersion, d.FirmwareVersion,
                    d.SoftwareVersion);
    return ExitOk;
}

int Info(const Options& o, Session& s) {
    IQm412& dev = s.Device();
    const DeviceInfo d = dev.GetDeviceInfo();
    const char* state = StateName(dev.GetDeviceConnectState());
    if (o.Json) {
        // The address reported is the one given with --device, not one read from the device.
        std::printf("{\"ok\":true,\"unit_id\":%s,\"address\":%s,\"port\":%u,\"state\":\"%s\",\"inputs\":%u,"
                    "\"sample_rate\":%u,\"cycle_samples\":%u,\"hardware\":%u,\"firmware\":%u,\"software\":%u,"
                    "\"audio_protocol\":%u,\"control_protocol\":%u,\"rtp_port\":%u}\n",
                    JsonString(d.UnitId).c_str(), JsonString(o.Device).c_str(), o.Port, state, d.NumInputs,
                    dev.GetSampleFreq(), dev.GetNumCycleSamples(), d.HardwareVersion, d.FirmwareVersion,
                    d.SoftwareVersion, d.AudioProtocolVersion, d.ControlProtocolVersion, d.PeerRtpPort);
        return ExitOk;
    }
    std::printf("Device       %s at %s\n", Printable(d.UnitId).c_str(), s.Where().c_str());
    std::printf("State        %s\n", state);
    std::printf("Tuner units  %u\n", d.NumInputs);
    std::printf("Audio        %u Hz, %u samples per cycle, stereo per unit\n", dev.GetSampleFreq(),
                dev.GetNumCycleSamples());
    std::printf("Versions     hardware %u, firmware %u, software %u, audio protocol %u, control protocol %u\n",
                d.HardwareVersion, d.FirmwareVersion, d.SoftwareVersion, d.AudioProtocolVersion,
                d.ControlProtocolVersion);
    std::printf("RTP port     %u\n", d.PeerRtpPort);
    return ExitOk;
}

// Unit numbers are shown 1-based; the JSON array is in unit order, index 0 being unit 1.
void PrintFreqs(const Options& o, const std::vector<uint32_t>& freqs) {
    if (o.Json) {
        std::string out = "{\"ok\":true,\"freqs_khz\":[";
        for (size_t i = 0; i < freqs.size(); ++i) {
            if (i) out += ',';
            out += std::to_string(freqs[i]);
        }
        std::printf("%s]}\n", out.c_str());
        return;
    }
    for (size_t i = 0; i < freqs.size(); ++i)
        std::printf("unit %zu  %s  (%u kHz)\n", i + 1, Mhz(freqs[i]).c_str(), freqs[i]);
}

int Freq(const Options& o, Session& s) {
    // Sized to the device's unit count before reading, since the device fills one entry per unit.
    std::vector<uint32_t> freqs(s.Units());
    // Giving more frequencies than units fails before any traffic that tunes the device.
    if (o.Freqs.size() > freqs.size())
        return Fail(o, "invalid-argument",
                    "the device has " + std::to_string(freqs.size()) + " tuner units, " +
                        std::to_string(o.Freqs.size()) + " frequencies given");
    // The current frequencies are read first so that units given "-", or units past the last FREQ,
    // keep their values when the whole array is written back.
    if (!s.Device().GetUnitRadioFreqs(freqs.data(), o.Freqs.empty()))
        return s.Failed("cannot read the frequencies");
    if (o.Freqs.empty()) {
        PrintFreqs(o, freqs);
        return ExitOk;
    }
    for (size_t i = 0; i < o.Freqs.size(); ++i)
        if (o.Freqs[i] != 0) freqs[i] = o.Freqs[i];
    if (!s.Device().SetUnitRadioFreqs(freqs.data())) return s.Failed("cannot tune");
    // Reading back after tuning shows what the device settled on after its own rounding; for
    // example, a typed 94.33 is sent as 94330 kHz.
    if (!s.Device().GetUnitRadioFreqs(freqs.data(), false)) return s.Failed("cannot read the frequencies");
    PrintFreqs(o, freqs);
    return ExitOk;
}

int Quality(const Options& o, Session& s) {
    // One entry per unit, filled by the device in unit order.
    std::vector<Qm412TunerQualityValues> q(s.Units());
    if (!s.Device().GetUnitRadioQuality(q.data(), true)) return s.Failed("cannot read the reception quality");
    if (o.Json) {
        std::string out = "{\"ok\":true,\"units\":[";
        for (size_t i = 0; i < q.size(); ++i)
            out += std::string(i ? "," : "") + "{\"unit\":" + std::to_string(i + 1) +
                   ",\"rssi\":" + std::to_string(q[i]._RSSI) + ",\"snr\":" + std::to_string(q[i]._SNR) +
                   ",\"multipath\":" + std::to_string(q[i]._MultiPath) + ",\"pilot\":" + std::to_string(q[i]._Pilot) +
                   ",\"valid\":" + std::to_string(q[i]._Valid) + "}";
        std::printf("%s]}\n", out.c_str());
        return ExitOk;
    }
    std::printf("unit   RSSI    SNR  multipath  pilot  valid\n");
    // Pilot and valid are shown as yes/no here, while JSON gives them as numbers.
    for (size_t i = 0; i < q.size(); ++i)
        std::printf("%4zu  %5u  %5u  %9u  %5s  %5s\n", i + 1, q[i]._RSSI, q[i]._SNR, q[i]._MultiPath,
                    q[i]._Pilot ? "yes" : "no", q[i]._Valid ? "yes" : "no");
    return ExitOk;
}

int Rds(const Options& o, Session& s) {
    // The RDS texts are wide strings; each is converted to UTF-8 and then made safe for the
    // terminal or escaped for JSON.
    std::vector<Qm412TunerRdsDataValues> r(s.Units());
    if (!s.Device().GetUnitRdsData(r.data(), true)) return s.Failed("cannot read the RDS data");
    if (o.Json) {
        std::string out = "{\"ok\":true,\"units\":[";
        for (size_t i = 0; i < r.size(); ++i)
            out += std::string(i ? "," : "") + "{\"unit\":" + std::to_string(i + 1) +
                   ",\"ps\":" + JsonString(ToUtf8(r[i]._RdsPSrv)) + ",\"text\":" + JsonString(ToUtf8(r[i]._RdsText)) +
                   ",\"time\":" + JsonString(ToUtf8(r[i]._RdsTime)) + "}";
        std::printf("%s]}\n", out.c_str());
        return ExitOk;
    }
    for (size_t i = 0; i < r.size(); ++i)
        std::printf("unit %zu  station \"%s\"  time \"%s\"\n        text \"%s\"\n", i + 1,
                    Printable(ToUtf8(r[i]._RdsPSrv)).c_str(), Printable(ToUtf8(r[i]._RdsTime)).c_str(),
                    Printable(ToUtf8(r[i]._RdsText)).c_str());
    return ExitOk;
}

} // namespace

// StopSignals::Install runs before anything else, so SIGINT or SIGTERM is caught from the start.
int main(int argc, char** argv) {
    StopSignals::Install();
    // Without the settings file beside the program (removed from an installation, say), no log
    // at all rather than one in the user's current folder.
    Ostrel::SDK::SetProcessLogFolder(std::string());

    Options o;
    // A parse error returns its code at once (ExitUsage, after the message has been printed).
    if (const int rc = ParseCommandLine(argc, argv, o); rc != ExitOk) return rc;
    // --version wins over --help when both are given.
    if (o.Version) return Version(o);
    if (o.Help) {
        // With no command, the lookup of the empty name finds nothing and the general help is
        // printed.
        const auto it = CommandUsage.find(o.Command);
        std::fputs(it == CommandUsage.end() ? MainUsage : it->second.c_str(), stdout);
        return ExitOk;
    }
    // find needs no session; it only searches and never connects.
    if (o.Command == "find") return Find(o);

    Session session(o);
    // Monitor gets the session before Connect is called; every other device command below runs
    // only after Connect succeeded.
    if (o.Command == "monitor") return Monitor(o, session);
    if (!session.Connect()) return session.Exit();
    if (o.Command == "info") return Info(o, session);
    if (o.Command == "freq") return Freq(o, session);
    if (o.Command == "quality") return Quality(o, session);
    if (o.Command == "rds") return Rds(o, session);
    // record is the only command left, since the parser accepts just the seven names.
    return Record(o, session);
}
