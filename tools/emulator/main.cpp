// qm412-emu: an emulated QM412 tuner (or QM268 input switch, or QM5 clock) on a UDP port, for
// developing and testing without hardware. Prints one line when it is ready and runs until
// SIGINT or SIGTERM; SIGUSR1 pauses and resumes it, SIGUSR2 restarts it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/Qm412Emulator.h"

namespace {

// The self-pipe between the signal handler and the main loop. The handler writes to end 1, and the
// loop polls and reads end 0, so all handling runs on the main thread whichever thread the signal
// lands on. Both ends stay -1 until pipe2 opens them in main.
int g_signalPipe[2] = {-1, -1};

// Async-signal-safe: one byte with the signal's number; a full pipe drops it.
extern "C" void PassSignalOn(int signal) {
    // write may set errno (EAGAIN when the non-blocking pipe is full), and the code the signal
    // interrupted may read errno right after the handler returns, so its value is put back.
    const int saved = errno;
    const unsigned char n = static_cast<unsigned char>(signal);
    // A signal number fits in one byte, and a one-byte write to a pipe is atomic, so the loop
    // never reads a torn value. The result is discarded, since a full pipe drops the byte.
    [[maybe_unused]] const ssize_t written = write(g_signalPipe[1], &n, 1);
    errno = saved;
}

// Printed to stdout by --help or -h, which exit 0. Options before it are still parsed first, so a
// bad one ahead of --help exits 2 instead.
const char* const Usage = R"(Usage: qm412-emu [--model M] [--port P] [options]

Plays an Ostrel device: answers the JSON control protocol on UDP port P and streams every audio
input as RTP (stereo, 24 bit, 192 frames per packet) to the destination the host sets. Input N
plays a sine whose pitch follows unit N's tuned frequency (110 Hz at 87.5 MHz, one octave up
every 5 MHz; only a QM412 can be retuned), the right channel at half the level of the left.
Prints one line when ready (with the faults in force) and stops on SIGINT or SIGTERM.

  --model M              qm412 (default): FM tuner; tuning, reception quality and RDS.
                         qm268: input switch; analog or AES input, gain and sample rate set with
                         "set_state", and from control protocol 2 on a bypass ("get_bypass",
                         "set_bypass"; protocol 1 acknowledges those and never answers).
                         qm5: clock; asks the host for the time ("get_time") and checks that each
                         request gets exactly one "cur_time" with two well-formed time texts.
                         Requests of another model are acknowledged and never answered.

Network:
  --port P               control port (default 15001; 0: the system picks, see the ready line)
  --bind ADDR            address to listen on (default 127.0.0.1)
  --broadcast ADDR       also hear discovery broadcasts to ADDR:P (default 127.255.255.255;
                         "none" to not)

Description ("dev_info") and state:
  --unit-id TEXT         unit identifier (default the model's name and -EMU-0001)
  --unit-type TEXT       model text (default the model's name, QM412, QM268 or QM5; another
                         plays a device of the wrong model)
  --inputs N             audio inputs (at most 64; default 4 for a QM412, whose tuner units
                         they are, 1 for a QM268, 0 for a QM5)
  --outputs N            audio outputs (default 0)
  --rate HZ              sample rate in "state" (default 48000; 44100 also streams, any other
                         value plays a device the host must refuse, 0 leaves it out; a QM268's
                         host may set 44100 or 48000)
  --audio-protocol N     audio protocol version (default 2; below 2 the RTP payload type is
                         written in the legacy form)
  --control-protocol N   control protocol version (default 1)
  --hardware N, --firmware N, --software N   versions (default 1 each)
  --rtp-port N           RTP port reported in "dev_info" (default 15002)

Tuner:
  --freqs K1,K2,...      tuned frequencies of units 1, 2, ... in kHz
                         (default 88100,94300,100500,106900, then spread over the band)
  --band MIN,MAX         tuning range in kHz (default 87500,108000)
  --step KHZ             tuning step; requests are rounded to it (default 50; 0: no rounding)

Input switch (qm268):
  --input analog|aes     selected input (default analog)
  --gain +4dBu|-10dBu    analog gain (default +4dBu)
  --aes-rate HZ          rate of the signal at the AES input, reported as the input's "freq"
                         (default 48000; 0: no signal, "freq" left out)
  --bypass on|off        bypass (default off; reported from control protocol 2 on)

Clock (qm5):
  --time-every MS        ask the host for the time every MS (default 0: never)
  --time-host ADDR:PORT  the host to ask (default the one that sent the last message)

Reliability:
  --repeat-ms MS         repeat an unacknowledged message after MS milliseconds (default 300)
  --transmissions N      give a message up after N sends (count; default 3)

Faults (drawn from --seed, so the same seed and the same traffic give the same faults):
  --seed N               fault seed (integer); also sets the RTP start sequence numbers
                         and time stamps (default 1)
  --drop-in P            ignore a received control datagram (probability 0..1, default 0)
  --dup-in P             handle a received control datagram twice (probability 0..1)
  --drop-out P           do not send a control datagram, acknowledgement or message
                         (probability 0..1)
  --dup-out P            send a control datagram twice (probability 0..1)
  --rtp-loss P           do not send an RTP packet (probability 0..1)
  --rtp-dup P            send an RTP packet twice (probability 0..1)
  --rtp-swap P           send an RTP packet after the next one (probability 0..1)
  --never-answer KINDS   request kinds acknowledged but never answered (comma-separated
                         message kinds, e.g. get_state,get_rds_data)
  --never-ack KINDS      request kinds answered but never acknowledged (comma-separated kinds)
  --answer-delay MS      send answers MS milliseconds after the acknowledgement (default 0)
  --list-delta N         per-unit lists in answers carry N entries more (entries, signed;
                         negative: fewer; default 0)
  --state-fault F,...    a QM268's "state" messages: empty-inputs (an empty inputs list),
                         no-select (its input without "select"), no-gain (without "gain")

Presence (times in seconds from the ready line, decimals allowed):
  --pause-at S           pause at S seconds: answer nothing, repeat nothing, stream nothing,
                         as if cut off the network (its clock runs on)
  --pause-for S          resume S seconds after the pause began (default: stay paused until
                         SIGUSR1)
  --restart-at S         restart at S seconds, as after a reboot: forget the host and the
                         stream destinations, new RTP sequence and time stamp starts, tuned
                         to the --freqs values again
  SIGUSR1                pause, or resume when paused
  SIGUSR2                restart

  --help                 this text
)";

// Parses the whole of text as a decimal uint64. std::from_chars accepts no sign, no leading space
// and no prefix, and a value past 2^64-1 gives result_out_of_range, so "-1", " 5" and
// "18446744073709551616" all fail. Trailing characters, as in "5ms", fail the end check.
bool ParseU64(std::string_view text, uint64_t& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

template <class T>
bool ParseUnsigned(std::string_view text, T& out) {
    uint64_t v = 0;
    if (!ParseU64(text, v) || v > static_cast<uint64_t>(static_cast<T>(-1))) return false;
    out = static_cast<T>(v);
    return true;
}

// The signed counterpart, used for --list-delta. A leading minus is accepted ("-2" means two
// entries fewer), a plus sign is not, and values outside int32_t fail with result_out_of_range.
bool ParseInt(std::string_view text, int32_t& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// std::stod throws invalid_argument on text with no number and out_of_range on overflow, and both
// are caught here. It also accepts leading spaces, exponents and "nan". NaN fails both range
// comparisons and is refused, while "1e-3" passes as 0.001.
bool ParseProbability(std::string_view text, double& out) {
    try {
        size_t used = 0;
        const std::string s(text);
        out = std::stod(s, &used);
        return used == s.size() && out >= 0 && out <= 1;
    } catch (...) {
        return false;
    }
}

// Splits on commas with std::getline. "a,,b" yields an empty middle part, a trailing comma adds no
// empty part, and an empty text yields no parts at all, which callers test for.
std::vector<std::string> SplitCommas(const std::string& text) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, ',');) parts.push_back(part);
    return parts;
}

// Parsed as in ParseProbability, but it must be finite (so "inf" fails) and in [0, 1e9). The cap
// keeps later conversions to clock ticks in range. Even pause-at plus pause-for, just under 2e9 s,
// is under 2e18 ns, below the int64 limit of about 9.2e18.
bool ParseSeconds(std::string_view text, double& out) {
    try {
        size_t used = 0;
        const std::string s(text);
        out = std::stod(s, &used);
        return used == s.size() && std::isfinite(out) && out >= 0 && out < 1e9;
    } catch (...) {
        return false;
    }
}

// Each part becomes one unit, in order, built from DefaultUnit of its index so only the frequency
// differs. Units are appended to config.Units, so a second --freqs adds units after those of the
// first. A part that is not an unsigned number, an empty one included, fails the option.
bool ParseFreqs(const std::string& text, emu::EmulatorConfig& config) {
    const auto parts = SplitCommas(text);
    if (parts.empty()) return false;
    for (size_t i = 0; i < parts.size(); ++i) {
        emu::TunerUnit unit = emu::DefaultUnit(static_cast<uint32_t>(i));
        if (!ParseUnsigned(parts[i], unit.FmFreqKhz)) return false;
        config.Units.push_back(unit);
    }
    return true;
}

// Needs exactly two parts, minimum first. "87500,108000" passes; "108000,87500" and "87500" fail.
// Equal bounds pass as a band of one frequency.
bool ParseBand(const std::string& text, emu::EmulatorConfig& config) {
    const auto parts = SplitCommas(text);
    return parts.size() == 2 && ParseUnsigned(parts[0], config.FmMinKhz) && ParseUnsigned(parts[1], config.FmMaxKhz) &&
           config.FmMinKhz <= config.FmMaxKhz;
}

// Kinds add to the set, so repeating --never-answer widens it, and duplicates collapse. Empty
// parts are skipped, so ",," given alone fails as naming no kind, while "get_state," passes.
bool ParseKinds(const std::string& text, std::set<std::string>& kinds) {
    for (const std::string& kind : SplitCommas(text))
        if (!kind.empty()) kinds.insert(kind);
    return !kinds.empty();
}

// Each known name turns its flag on, never off. An unknown name fails at once, and that includes
// the empty part in "no-gain,,no-select". An empty text fails as having no parts.
bool ParseStateFaults(const std::string& text, emu::FaultConfig& faults) {
    const auto parts = SplitCommas(text);
    for (const std::string& part : parts) {
        if (part == "empty-inputs")
            faults.StateEmptyInputs = true;
        else if (part == "no-select")
            faults.StateNoSelect = true;
        else if (part == "no-gain")
            faults.StateNoGain = true;
        else
            return false;
    }
    return !parts.empty();
}

template <class T>
bool ParseChoice(const std::string& text, const std::map<std::string, T>& choices, T& out) {
    const auto it = choices.find(text);
    if (it == choices.end()) return false;
    out = it->second;
    return true;
}

// One line of the faults in force, for the ready line: "none", or each knob that is set.
std::string FaultSummary(const emu::FaultConfig& f, std::optional<double> pauseAt, std::optional<double> pauseFor,
                         std::optional<double> restartAt) {
    // Parts are gathered in a fixed order, probabilities first, and joined with ", ". For example,
    // drop-in 0.1 with never-answer {get_state, get_rds_data} gives "drop-in 0.1, never-answer
    // get_rds_data,get_state", with the kinds in std::set order.
    std::vector<std::string> parts;
    const auto number = [](double v) {
        char text[32];
        // %g prints at most six significant digits and drops trailing zeros: 0.25 stays "0.25",
        // 1.5 seconds prints "1.5", and 0.00001 becomes "1e-05".
        std::snprintf(text, sizeof(text), "%g", v);
        return std::string(text);
    };
    const auto probability = [&](const char* name, double p) {
        // Only knobs in force appear; a probability of 0, the default, is left out.
        if (p > 0) parts.push_back(std::string(name) + " " + number(p));
    };
    const auto kinds = [&](const char* name, const std::set<std::string>& set) {
        if (set.empty()) return;
        std::string list;
        for (const std::string& k : set) {
            if (!list.empty()) list += ',';
            list += k;
        }
        parts.push_back(std::string(name) + " " + list);
    };
    probability("drop-in", f.ControlDropIn);
    probability("dup-in", f.ControlDupIn);
    probability("drop-out", f.ControlDropOut);
    probability("dup-out", f.ControlDupOut);
    probability("rtp-loss", f.RtpLoss);
    probability("rtp-dup", f.RtpDuplicate);
    probability("rtp-swap", f.RtpSwap);
    kinds("never-answer", f.NeverAnswer);
    kinds("never-ack", f.NeverAck);
    if (f.AnswerDelayMs > 0) parts.push_back("answer-delay " + std::to_string(f.AnswerDelayMs) + " ms");
    if (f.ListLengthDelta != 0) parts.push_back("list-delta " + std::to_string(f.ListLengthDelta));
    if (f.StateEmptyInputs) parts.push_back("state empty-inputs");
    if (f.StateNoSelect) parts.push_back("state no-select");
    if (f.StateNoGain) parts.push_back("state no-gain");
    // The pause length is shown only beside the pause time, which main already requires.
    if (pauseAt)
        parts.push_back("pause at " + number(*pauseAt) + " s" + (pauseFor ? " for " + number(*pauseFor) + " s" : ""));
    if (restartAt) parts.push_back("restart at " + number(*restartAt) + " s");
    if (parts.empty()) return "none";
    std::string line;
    for (const std::string& p : parts) {
        if (!line.empty()) line += ", ";
        line += p;
    }
    return line;
}

// Written to stderr after Stop, so stdout carries only the ready line and the paused, resumed and
// restarted lines. The RTP count is summed over all inputs. Each count is cast to unsigned long
// long to match %llu whatever width uint64_t has.
void PrintCounters(const emu::EmulatorCounters& c, emu::DeviceModel model) {
    uint64_t rtp = 0;
    for (uint64_t n : c.RtpDatagrams) rtp += n;
    std::fprintf(stderr,
                 "qm412-emu: stopped; %llu control datagrams received (%llu garbage, %llu duplicates), "
                 "%llu acknowledgements and %llu messages sent (%llu repeats, %llu given up), %llu RTP datagrams sent\n",
                 static_cast<unsigned long long>(c.DatagramsReceived), static_cast<unsigned long long>(c.Garbage),
                 static_cast<unsigned long long>(c.Duplicates), static_cast<unsigned long long>(c.AcksSent),
                 static_cast<unsigned long long>(c.MessagesSent), static_cast<unsigned long long>(c.Repeats),
                 static_cast<unsigned long long>(c.GivenUp), static_cast<unsigned long long>(rtp));
    // Only a clock sends time requests, so only a QM5 gets the second line; the Waiting counter is
    // reported as unanswered.
    if (model == emu::DeviceModel::Qm5) {
        const auto& t = c.Time;
        std::fprintf(stderr,
                     "qm412-emu: %llu time requests sent, %llu answered once, %llu unanswered, %llu extra answers, "
                     "%llu malformed, %llu inconsistent; last: td \"%s\" utc \"%s\"\n",
                     static_cast<unsigned long long>(t.RequestsSent), static_cast<unsigned long long>(t.AnsweredOnce),
                     static_cast<unsigned long long>(t.Waiting), static_cast<unsigned long long>(t.ExtraAnswers),
                     static_cast<unsigned long long>(t.Malformed), static_cast<unsigned long long>(t.Inconsistent),
                     t.LastTd.c_str(), t.LastUtc.c_str());
    }
}

} // namespace

int main(int argc, char** argv) {
    emu::EmulatorConfig config;
    // The program's default control port, set before parsing so --port can override it; the
    // configuration's own default is a kernel-chosen port.
    config.Port = 15001;
    emu::FaultConfig& faults = config.Faults;

    std::optional<double> pauseAt, pauseFor, restartAt;
    // Parses one timed-event option. out is set only on success, so an option not given stays
    // nullopt, and later tests of pauseAt and pauseFor mean given or not.
    const auto seconds = [](const std::string& v, std::optional<double>& out) {
        double s = 0;
        if (!ParseSeconds(v, s)) return false;
        out = s;
        return true;
    };

    using Setter = std::function<bool(const std::string&)>;
    // Every option takes a value and maps to a setter that stores it in config or faults and
    // returns false on a bad value. The setters capture main's locals by reference and are used
    // only within main.
    const std::map<std::string, Setter> options = {
        {"--pause-at", [&](const std::string& v) { return seconds(v, pauseAt); }},
        {"--pause-for", [&](const std::string& v) { return seconds(v, pauseFor); }},
        {"--restart-at", [&](const std::string& v) { return seconds(v, restartAt); }},
        {"--model", [&](const std::string& v) {
             // ModelFromName gives nullopt for an unknown name; the model then stays as it was and
             // the option fails.
             const auto model = emu::ModelFromName(v);
             if (model) config.Model = *model;
             return model.has_value();
         }},
        {"--input", [&](const std::string& v) {
             return ParseChoice(v, {{"analog", emu::SwitchInput::Analog}, {"aes", emu::SwitchInput::Aes}}, config.Switch.Select);
         }},
        {"--gain", [&](const std::string& v) {
             return ParseChoice(v, {{"+4dBu", emu::SwitchGain::Plus4dBu}, {"-10dBu", emu::SwitchGain::Minus10dBu}}, config.Switch.Gain);
         }},
        {"--aes-rate", [&](const std::string& v) { return ParseUnsigned(v, config.Switch.AesFreq); }},
        {"--bypass", [&](const std::string& v) { return ParseChoice(v, {{"on", true}, {"off", false}}, config.Switch.Bypass); }},
        {"--time-every", [&](const std::string& v) { return ParseUnsigned(v, config.TimeRequestIntervalMs); }},
        {"--time-host", [&](const std::string& v) { config.TimeHost = v; return !v.empty(); }},
        {"--state-fault", [&](const std::string& v) { return ParseStateFaults(v, faults); }},
        {"--port", [&](const std::string& v) { return ParseUnsigned(v, config.Port); }},
        {"--bind", [&](const std::string& v) { config.BindAddress = v; return true; }},
        {"--broadcast", [&](const std::string& v) { config.BroadcastAddress = v == "none" ? "" : v; return true; }},
        {"--unit-id", [&](const std::string& v) { config.UnitId = v; return true; }},
        {"--unit-type", [&](const std::string& v) { config.UnitType = v; return true; }},
        {"--inputs", [&](const std::string& v) {
             uint32_t n = 0;
             // MaxInputs bounds the inputs the device really has; a larger described count is
             // possible only through SetDescribedInputs.
             if (!ParseUnsigned(v, n) || n > emu::EmulatorConfig::MaxInputs) return false;
             config.Inputs = n;
             return true;
         }},
        {"--outputs", [&](const std::string& v) { return ParseUnsigned(v, config.Outputs); }},
        {"--rate", [&](const std::string& v) { return ParseUnsigned(v, config.SampleRate); }},
        {"--audio-protocol", [&](const std::string& v) { return ParseUnsigned(v, config.AudioProtocol); }},
        {"--control-protocol", [&](const std::string& v) { return ParseUnsigned(v, config.ControlProtocol); }},
        {"--hardware", [&](const std::string& v) { return ParseUnsigned(v, config.Hardware); }},
        {"--firmware", [&](const std::string& v) { return ParseUnsigned(v, config.Firmware); }},
        {"--software", [&](const std::string& v) { return ParseUnsigned(v, config.Software); }},
        {"--rtp-port", [&](const std::string& v) { return ParseUnsigned(v, config.RtpPort); }},
        {"--freqs", [&](const std::string& v) { return ParseFreqs(v, config); }},
        {"--band", [&](const std::string& v) { return ParseBand(v, config); }},
        {"--step", [&](const std::string& v) { return ParseUnsigned(v, config.FmStepKhz); }},
        {"--repeat-ms", [&](const std::string& v) { return ParseUnsigned(v, config.RepeatTimeoutMs) && config.RepeatTimeoutMs > 0; }},
        {"--transmissions", [&](const std::string& v) { return ParseUnsigned(v, config.MaxTransmissions) && config.MaxTransmissions > 0; }},
        {"--seed", [&](const std::string& v) { return ParseU64(v, faults.Seed); }},
        {"--drop-in", [&](const std::string& v) { return ParseProbability(v, faults.ControlDropIn); }},
        {"--dup-in", [&](const std::string& v) { return ParseProbability(v, faults.ControlDupIn); }},
        {"--drop-out", [&](const std::string& v) { return ParseProbability(v, faults.ControlDropOut); }},
        {"--dup-out", [&](const std::string& v) { return ParseProbability(v, faults.ControlDupOut); }},
        {"--rtp-loss", [&](const std::string& v) { return ParseProbability(v, faults.RtpLoss); }},
        {"--rtp-dup", [&](const std::string& v) { return ParseProbability(v, faults.RtpDuplicate); }},
        {"--rtp-swap", [&](const std::string& v) { return ParseProbability(v, faults.RtpSwap); }},
        {"--never-answer", [&](const std::string& v) { return ParseKinds(v, faults.NeverAnswer); }},
        {"--never-ack", [&](const std::string& v) { return ParseKinds(v, faults.NeverAck); }},
        {"--answer-delay", [&](const std::string& v) { return ParseUnsigned(v, faults.AnswerDelayMs); }},
        {"--list-delta", [&](const std::string& v) { return ParseInt(v, faults.ListLengthDelta); }},
    };

    // Options are taken in order, and a later one overwrites an earlier scalar. The first unknown
    // option, missing value or bad value exits 2, before any pipe, handler or socket is set up.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(Usage, stdout);
            return 0;
        }
        std::string value;
        bool haveValue = false;
        // Splits at the first '=', so "--unit-id=a=b" sets "a=b". An empty value after '=' still
        // counts as given and goes to the setter.
        if (const size_t eq = arg.find('='); eq != std::string::npos) {  // --port=15001 works too
            value = arg.substr(eq + 1);
            arg.resize(eq);
            haveValue = true;
        }
        const auto it = options.find(arg);
        if (it == options.end()) {
            std::fprintf(stderr, "qm412-emu: unknown option %s (see --help)\n", arg.c_str());
            return 2;
        }
        // Without '=', the next argument is the value whatever it looks like, so "--unit-id
        // --port" sets the unit id to "--port".
        if (!haveValue) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "qm412-emu: %s needs a value (see --help)\n", arg.c_str());
                return 2;
            }
            value = argv[++i];
        }
        if (!it->second(value)) {
            std::fprintf(stderr, "qm412-emu: bad value for %s: %s (see --help)\n", arg.c_str(), value.c_str());
            return 2;
        }
    }

    // A pause length alone has no pause to count from.
    if (pauseFor && !pauseAt) {
        std::fprintf(stderr, "qm412-emu: --pause-for needs --pause-at (see --help)\n");
        return 2;
    }

    // The library starts a thread of its own when it is loaded, before main: a blocked mask
    // here would not cover it, and a signal it took would end the program. Handlers run on
    // whichever thread takes the signal and only pass it on to the loop below.
    if (pipe2(g_signalPipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        std::perror("qm412-emu: pipe");
        return 1;
    }
    // SA_RESTART makes system calls the handler interrupts resume instead of failing with EINTR.
    // poll is not restarted and still returns EINTR, which the loop treats like a timeout. sa_mask
    // is empty, since the handler touches only the pipe and errno.
    struct sigaction action {};
    action.sa_handler = PassSignalOn;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // Handlers go in before Start, so a signal during start-up is kept in the pipe for the loop
    // instead of ending the program by its default action.
    for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) sigaction(s, &action, nullptr);

    emu::Qm412Emulator device(config);
    std::string error;
    // Start fails on an unusable configuration or an unbindable socket. The reason is printed and
    // the exit code is 1, unlike the 2 of a bad command line.
    if (!device.Start(&error)) {
        std::fprintf(stderr, "qm412-emu: %s\n", error.c_str());
        return 1;
    }
    // Port() is the bound port, so with --port 0 this line is where the system's choice can be
    // read. stdout is flushed because it is fully buffered when it is a pipe, and a parent waiting
    // for this line would otherwise not see it.
    std::printf("qm412-emu: %s unit %s listening on %s:%u; faults: %s\n", config.Type().c_str(), config.Id().c_str(),
                config.BindAddress.c_str(), static_cast<unsigned>(device.Port()),
                FaultSummary(faults, pauseAt, pauseFor, restartAt).c_str());
    std::fflush(stdout);

    // The timed events, in seconds from now; each happens once.
    using Clock = std::chrono::steady_clock;
    // Event times count from here, after the emulator is up and the ready line is out, not from
    // program start.
    const Clock::time_point ready = Clock::now();
    // Converts seconds to clock ticks, truncating: 1.5 s becomes 1500000000 ticks at nanosecond
    // resolution.
    const auto at = [&](double s) { return ready + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)); };
    std::optional<Clock::time_point> pauseDue, resumeDue, restartDue;
    if (pauseAt) pauseDue = at(*pauseAt);
    // The resume time is absolute from the ready line: --pause-at 2 --pause-for 3 resumes at 5 s.
    if (pauseAt && pauseFor) resumeDue = at(*pauseAt + *pauseFor);
    if (restartAt) restartDue = at(*restartAt);
    const auto say = [](const char* what) {
        std::printf("qm412-emu: %s\n", what);
        std::fflush(stdout);
    };

    for (;;) {
        const Clock::time_point now = Clock::now();
        if (pauseDue && now >= *pauseDue) {
            pauseDue.reset();
            device.Pause();
            say("paused");
        }
        // Requiring the pause to have happened keeps pause before resume. With --pause-for 0 both
        // are due together; the block above has already reset pauseDue, so both happen in the same
        // pass.
        if (resumeDue && !pauseDue && now >= *resumeDue) {
            resumeDue.reset();
            device.Resume();
            say("resumed");
        }
        // Independent of the pause schedule: a restart inside the pause window ends the pause, and
        // a pending resume stays scheduled.
        if (restartDue && now >= *restartDue) {
            restartDue.reset();
            device.Restart();
            say("restarted");
        }
        // The earliest pending event sets the wait. With none left, waitMs stays -1 and poll
        // blocks until a signal arrives.
        std::optional<Clock::time_point> next;
        for (const auto& due : {pauseDue, resumeDue, restartDue})
            if (due && (!next || *due < *next)) next = due;
        int waitMs = -1;
        if (next) {
            // Rounded up so the loop does not wake before the deadline and spin on zero-length
            // waits. A past deadline clamps to 0, and a far one to an hour, after which the loop
            // recomputes. The clamp also keeps the value within poll's int timeout.
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
            waitMs = static_cast<int>(std::clamp<int64_t>(ms, 0, 3'600'000));
        }
        pollfd readable{g_signalPipe[0], POLLIN, 0};
        // poll returns 0 on timeout, and -1 with EINTR when a signal interrupts it. Both go back
        // to the top, which runs any event now due and recomputes the wait.
        if (poll(&readable, 1, waitMs) <= 0) continue;  // a timed event is due, or EINTR
        unsigned char taken = 0;
        // One byte per pass: queued signals are taken on successive passes, as poll reports the
        // pipe readable again at once. A failed read, such as EAGAIN from the non-blocking end,
        // just loops.
        if (read(g_signalPipe[0], &taken, 1) != 1) continue;
        const int signal = taken;
        // Stop and the counter summary run after the loop, so SIGINT or SIGTERM ends the program
        // with exit code 0.
        if (signal == SIGINT || signal == SIGTERM) break;
        // SIGUSR1 toggles according to the device's own state, so it also resumes a pause that
        // --pause-at began.
        if (signal == SIGUSR1) {
            if (device.IsPaused()) {
                device.Resume();
                say("resumed");
            } else {
                device.Pause();
                say("paused");
            }
        } else if (signal == SIGUSR2) {
            device.Restart();
            say("restarted");
        }
    }
    // Stop joins both threads first, so the counters read next are final.
    device.Stop();
    PrintCounters(device.Counters(), config.Model);
    return 0;
}
