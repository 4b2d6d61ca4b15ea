// qm412 monitor: every tuner unit live, one line each redrawn in place (or one JSON object per
// second): tuning, reception, station name, audio levels, stream health, and the device's
// presence with any recovery in progress.
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "Cli.h"
#include "FreePorts.h"
#include "StopSignals.h"
#include "Text.h"

namespace cli {

using namespace Ostrel::SDK;

namespace {

// Peak and sum of squares per audio channel, gathered on the audio thread and taken over by the
// display once a second.
struct Levels {
    // There are two channels per unit, at indices 2u and 2u+1. Frames counts samples per channel
    // since the last Reset, not across channels.
    std::vector<double> Peak, Squares;
    uint64_t Frames = 0;

    void Reset(size_t channels) {
        Peak.assign(channels, 0);
        Squares.assign(channels, 0);
        Frames = 0;
    }
    // Example: 48000 frames whose squares sum to 12000 give sqrt(0.25) = 0.5. With no frames the
    // result is 0 instead of a division by zero.
    double Rms(size_t channel) const { return Frames ? std::sqrt(Squares[channel] / static_cast<double>(Frames)) : 0; }
};

// What the presence callback has told: kept for the display, and the events since the last
// JSON line. Guarded by Mutex.
struct Presence {
    std::mutex Mutex;
    bool DeviceLost = false;
    bool AudioStopped = false;
    bool Recovering = false;
    std::string LastProblem;  // the reason of the last loss or failed recovery
    std::deque<PresenceReport> Events;
};

// The device's values as last read with update_from_device, refreshed once a second on a
// thread of the monitor's own, so that a device that stops answering never holds up the display.
class Poller {
public:
    // _thread is the last member, so every other member is initialised before Run starts on the
    // new thread.
    Poller(IQm412& dev, uint32_t units) : _dev(dev), _units(units) {
        _thread = std::thread([this] { Run(); });
    }
    // _stop is set under the lock, so Run's wait predicate sees it. The join waits for a device
    // call in progress to return.
    ~Poller() {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _stop = true;
        }
        _wake.notify_all();
        _thread.join();
    }

private:
    void Run() {
        std::vector<uint32_t> freqs(_units);
        std::vector<Qm412TunerQualityValues> quality(_units);
        std::vector<Qm412TunerRdsDataValues> rds(_units);
        std::unique_lock<std::mutex> lock(_mutex);
        while (!_stop) {
            // The lock is released around device calls, so the destructor can set _stop meanwhile.
            // Stopping() between the calls keeps the destructor waiting for at most one more call.
            lock.unlock();
            // Fresh values land in the facade's cache, which the display reads without traffic.
            if (_dev.GetDeviceConnectState() != DeviceConnectState::NotAnswering) {
                _dev.GetUnitRadioFreqs(freqs.data(), true);
                if (!Stopping()) _dev.GetUnitRadioQuality(quality.data(), true);
                if (!Stopping()) _dev.GetUnitRdsData(rds.data(), true);
            }
            lock.lock();
            // The wait ends early when _stop is set, and otherwise after one second.
            _wake.wait_for(lock, std::chrono::seconds(1), [this] { return _stop; });
        }
    }
    bool Stopping() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _stop;
    }

    IQm412& _dev;
    const uint32_t _units;
    std::mutex _mutex;
    std::condition_variable _wake;
    bool _stop = false;  // guarded by _mutex
    std::thread _thread;
};

std::string Fixed(double v, int decimals) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

std::string ShortDb(double level) {
    // Zero or a negative level has no logarithm and shows as " -inf".
    if (level <= 0) return " -inf";
    char text[16];
    // Converts a linear level with 20·log10, so 0.5 gives -6.0. The floor of -99.9 keeps every
    // value five characters wide.
    std::snprintf(text, sizeof text, "%5.1f", std::max(-99.9, 20 * std::log10(level)));
    return text;
}

// A line cut to the terminal's width: a line that wrapped would take two rows and the redraw in
// place would climb one row too few.
std::string FitTerminal(const std::string& line) {
    winsize size{};
    // The line is left whole when stdout is not a terminal or reports no width.
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return line;
    size_t columns = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        // Only UTF-8 lead bytes count as columns, one column per character. The cut comes before
        // the character that would fill the last column, so a width of 80 keeps at most 79
        // characters.
        if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;  // inside a character
        if (++columns == size.ws_col) return line.substr(0, i);
    }
    return line;
}

struct Snapshot {
    DeviceConnectState State = DeviceConnectState::Disconnected;
    std::vector<uint32_t> Freqs;
    std::vector<Qm412TunerQualityValues> Quality;
    std::vector<Qm412TunerRdsDataValues> Rds;
    std::vector<StreamHealth> Health;
    bool HaveFreqs = false, HaveQuality = false, HaveRds = false, HaveHealth = false;
};

// With false, the readings come from what the Poller last fetched, so no request goes to the
// device. Each Have flag records whether its read succeeded, and the line and JSON writers leave
// out fields whose read failed.
Snapshot Take(IQm412& dev, uint32_t units) {
    Snapshot s;
    s.State = dev.GetDeviceConnectState();
    s.Freqs.resize(units);
    s.Quality.resize(units);
    s.Rds.resize(units);
    s.Health.resize(units);
    s.HaveFreqs = dev.GetUnitRadioFreqs(s.Freqs.data(), false);
    s.HaveQuality = dev.GetUnitRadioQuality(s.Quality.data(), false);
    s.HaveRds = dev.GetUnitRdsData(s.Rds.data(), false);
    s.HaveHealth = dev.GetStreamHealth(s.Health.data());
    return s;
}

// Either the snapshot's state or a DeviceLost from the callback counts as not answering. The last
// problem is shown only while something is still wrong, so the reason disappears after a recovery.
std::string PresenceText(const Snapshot& s, Presence& p) {
    std::lock_guard<std::mutex> lock(p.Mutex);
    std::string text;
    if (s.State == DeviceConnectState::NotAnswering || p.DeviceLost)
        text = "device not answering";
    else
        text = "device answering";
    text += p.AudioStopped ? ", audio stopped" : "";
    if (p.Recovering) text += ", recovery in progress";
    if (!p.LastProblem.empty() && (p.DeviceLost || p.AudioStopped || p.Recovering)) text += " (" + p.LastProblem + ")";
    return text;
}

std::string UnitLine(const Snapshot& s, const Levels& levels, uint32_t u) {
    std::string line = "unit " + std::to_string(u + 1) + "  ";
    line += s.HaveFreqs ? Mhz(s.Freqs[u]) : std::string("   ?    MHz");
    if (s.HaveQuality) {
        const Qm412TunerQualityValues& q = s.Quality[u];
        line += "  RSSI " + std::to_string(q._RSSI) + " SNR " + std::to_string(q._SNR) + " pilot " +
                (q._Pilot ? "yes" : "no ");
    }
    // The quotes are printed even without RDS data, empty in that case.
    std::string ps = s.HaveRds ? Printable(ToUtf8(s.Rds[u]._RdsPSrv)) : std::string();
    line += "  \"" + ps + "\"";
    // Levels appear only when audio arrived during the last full second.
    if (levels.Frames)
        line += "  peak " + ShortDb(levels.Peak[2 * u]) + "/" + ShortDb(levels.Peak[2 * u + 1]) + " RMS " +
                ShortDb(levels.Rms(2 * u)) + "/" + ShortDb(levels.Rms(2 * u + 1)) + " dBFS";
    if (s.HaveHealth) {
        const StreamHealth& h = s.Health[u];
        line += "  rx " + std::to_string(h.PacketsReceived) + " lost " + std::to_string(h.PacketsLost) + " late " +
                std::to_string(h.PacketsLate) + " refused " + std::to_string(h.PacketsRefused) + " silent " +
                std::to_string(h.CyclesSilent);
    }
    return line;
}

// Keys for failed reads are left out. Peak and rms are always present, and 0 when no audio
// arrived.
std::string UnitJson(const Snapshot& s, const Levels& levels, uint32_t u) {
    std::string out = "{\"unit\":" + std::to_string(u + 1);
    if (s.HaveFreqs) out += ",\"freq_khz\":" + std::to_string(s.Freqs[u]);
    if (s.HaveQuality) {
        const Qm412TunerQualityValues& q = s.Quality[u];
        out += ",\"rssi\":" + std::to_string(q._RSSI) + ",\"snr\":" + std::to_string(q._SNR) +
               ",\"pilot\":" + std::to_string(q._Pilot) + ",\"valid\":" + std::to_string(q._Valid);
    }
    if (s.HaveRds) out += ",\"ps\":" + JsonString(ToUtf8(s.Rds[u]._RdsPSrv));
    out += ",\"peak\":[" + Fixed(levels.Frames ? levels.Peak[2 * u] : 0, 6) + "," +
           Fixed(levels.Frames ? levels.Peak[2 * u + 1] : 0, 6) + "],\"rms\":[" + Fixed(levels.Rms(2 * u), 6) + "," +
           Fixed(levels.Rms(2 * u + 1), 6) + "]";
    if (s.HaveHealth) {
        const StreamHealth& h = s.Health[u];
        out += ",\"health\":{\"received\":" + std::to_string(h.PacketsReceived) +
               ",\"lost\":" + std::to_string(h.PacketsLost) + ",\"late\":" + std::to_string(h.PacketsLate) +
               ",\"refused\":" + std::to_string(h.PacketsRefused) + ",\"relocks\":" + std::to_string(h.Relocks) +
               ",\"cycles\":" + std::to_string(h.CyclesDelivered) +
               ",\"silent_cycles\":" + std::to_string(h.CyclesSilent) +
               ",\"receive_delay\":" + std::to_string(h.ReceiveDelay) +
               ",\"ms_since_last_packet\":" + std::to_string(h.MsSinceLastPacket) + "}";
    }
    return out + "}";
}

} // namespace

int Monitor(const Options& o, Session& s) {
    // Shared with the callback, which the device object may still call while it is released
    // after this function has returned.
    const auto shared = std::make_shared<Presence>();
    // The lambda captures the shared pointer by value, so the Presence outlives this function for
    // as long as the callback is kept. This reference serves only the code below.
    Presence& presence = *shared;
    // Runs on a thread of the library (never the audio thread): note and leave.
    s.SetPresenceCallback([shared](const PresenceReport& report) {
        Presence& presence = *shared;
        std::lock_guard<std::mutex> lock(presence.Mutex);
        switch (report.Event) {
        case PresenceEvent::DeviceLost: presence.DeviceLost = true; break;
        case PresenceEvent::DeviceBack:
            presence.DeviceLost = false;
            presence.Recovering = true;
            break;
        case PresenceEvent::AudioStopped: presence.AudioStopped = true; break;
        case PresenceEvent::AudioResumed: presence.AudioStopped = false; break;
        case PresenceEvent::RecoveryFailed: presence.Recovering = false; break;
        case PresenceEvent::Recovered:
            presence.Recovering = false;
            presence.DeviceLost = false;
            break;
        }
        // Only reports that carry a cause replace the text, so events without a reason keep the
        // earlier one.
        if (report.Reason.Cause != FailureCause::None) presence.LastProblem = report.Reason.Text;
        // Bounded: a JSON line takes them every second; the text display only shows the state.
        if (presence.Events.size() >= 64) presence.Events.pop_front();
        presence.Events.push_back(report);
    });
    // Every return path below disarms again: failed connect, no free ports, failed start and the
    // normal end.
    StopSignals::Arm();
    if (!s.Connect()) {
        StopSignals::Disarm();
        return s.Exit();
    }
    IQm412& dev = s.Device();
    const uint32_t units = s.Units();

    std::mutex levelsMutex;
    Levels gathering;  // guarded by levelsMutex; written on the audio thread
    gathering.Reset(2 * units);
    Levels shown;
    shown.Reset(2 * units);

    DeviceStartSettings start;
    // A port given by the user is used as it is. With base B, the units receive on B+2 up to
    // B+2*units, as the message on failure spells out.
    start.HostRtpPort = o.RtpPort ? o.RtpPort : FreeRtpPortBase(s.HostAddr(), units);
    if (start.HostRtpPort == 0) {
        StopSignals::Disarm();
        return Fail(o, FailureCauseName(FailureCause::PortInUse), "no free local UDP ports for the audio on " + s.HostAddr());
    }
    const uint32_t channels = 2 * units;
    // Runs on the audio thread and captures locals by reference. The dev.Stop() call below runs
    // before these locals go out of scope. A record with fewer buffers than channels is skipped
    // whole. Peak carries on from the value already gathered this second, while squares are summed
    // afresh and then added.
    start.RtpExchangeCallback = [&gathering, &levelsMutex, channels](const buffer_ptrs& record, size_t samples) {
        if (record.size() < channels) return;
        std::lock_guard<std::mutex> lock(levelsMutex);
        for (uint32_t c = 0; c < channels; ++c) {
            const float* x = record[c];
            double peak = gathering.Peak[c], squares = 0;
            for (size_t i = 0; i < samples; ++i) {
                peak = std::max(peak, static_cast<double>(std::fabs(x[i])));
                squares += static_cast<double>(x[i]) * x[i];
            }
            gathering.Peak[c] = peak;
            gathering.Squares[c] += squares;
        }
        gathering.Frames += samples;
    };
    if (!dev.Start(start)) {
        StopSignals::Disarm();
        return s.Failed("cannot start the audio", "a local audio port (" + std::to_string(start.HostRtpPort + 2) +
                                                      " to " + std::to_string(start.HostRtpPort + 2 * units) + ")");
    }

    const bool tty = !o.Json && isatty(STDOUT_FILENO);
    const auto began = std::chrono::steady_clock::now();
    // Seconds of zero or less run until a stop signal.
    const auto until = o.Seconds > 0 ? began + std::chrono::milliseconds(std::llround(o.Seconds * 1000))
                                     : std::chrono::steady_clock::time_point::max();
    {
        // The inner scope makes the Poller stop and join its thread before dev.Stop() runs.
        Poller poller(dev, units);
        auto nextSecond = began + std::chrono::seconds(1);
        size_t drawnLines = 0;
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            const bool last = now >= until || StopSignals::Received() != 0;
            // The final pass of a timed run rotates the levels early, so the closing output covers
            // the partial last second. A signal does not force that rotation.
            const bool second = now >= nextSecond || (last && o.Seconds > 0 && !StopSignals::Received());
            if (second) {
                std::lock_guard<std::mutex> lock(levelsMutex);
                // The swap is made under the mutex, so the audio callback never sees a half-reset
                // Levels.
                std::swap(shown, gathering);
                gathering.Reset(channels);
                nextSecond += std::chrono::seconds(1);
            }
            const Snapshot snap = Take(dev, units);
            if (o.Json) {
                if (second) {
                    std::string out = "{\"seconds\":" +
                                      Fixed(std::chrono::duration<double>(now - began).count(), 1) + ",\"state\":\"" +
                                      StateName(snap.State) + "\"";
                    {
                        std::lock_guard<std::mutex> lock(presence.Mutex);
                        const bool lost = presence.DeviceLost || snap.State == DeviceConnectState::NotAnswering;
                        out += std::string(",\"device\":\"") + (lost ? "not-answering" : "answering") +
                               "\",\"audio\":\"" + (presence.AudioStopped ? "stopped" : "flowing") +
                               "\",\"recovering\":" + (presence.Recovering ? "true" : "false") + ",\"events\":[";
                        for (size_t i = 0; i < presence.Events.size(); ++i) {
                            const PresenceReport& e = presence.Events[i];
                            out += std::string(i ? "," : "") + "{\"event\":\"" + PresenceEventName(e.Event) + "\"";
                            if (e.Reason.Cause != FailureCause::None)
                                out += std::string(",\"cause\":\"") + FailureCauseName(e.Reason.Cause) +
                                       "\",\"text\":" + JsonString(e.Reason.Text);
                            out += "}";
                        }
                        // Events are cleared once written, so each appears in exactly one JSON
                        // line.
                        presence.Events.clear();
                    }
                    out += "],\"units\":[";
                    for (uint32_t u = 0; u < units; ++u) {
                        if (u) out += ',';
                        out += UnitJson(snap, shown, u);
                    }
                    std::printf("%s]}\n", out.c_str());
                    std::fflush(stdout);
                }
            } else if (tty || second) {
                std::string block;
                // The cursor moves up by the number of lines drawn last time, and each line is
                // cleared with \r and ESC[2K before it is written again.
                if (tty && drawnLines) block += "\x1b[" + std::to_string(drawnLines) + "A";
                std::vector<std::string> lines;
                lines.push_back(Printable(dev.GetDeviceId()) + " at " + s.Where() + "  " + StateName(snap.State) +
                                "  " + PresenceText(snap, presence));
                for (uint32_t u = 0; u < units; ++u) lines.push_back(UnitLine(snap, shown, u));
                for (const std::string& line : lines)
                    block += tty ? "\r\x1b[2K" + FitTerminal(Printable(line)) + "\n" : Printable(line) + "\n";
                // Without a terminal, a blank line separates the blocks printed each second.
                if (!tty) block += "\n";
                std::fputs(block.c_str(), stdout);
                std::fflush(stdout);
                drawnLines = lines.size();
            }
            if (last) break;
            // A few redraws a second on a terminal; otherwise only the once-a-second line.
            const auto wake = std::min({now + std::chrono::milliseconds(250), nextSecond, until});
            // Sleeping in 20 ms steps lets a stop signal end the wait quickly.
            while (std::chrono::steady_clock::now() < wake && StopSignals::Received() == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    dev.Stop();
    const int stopSignal = StopSignals::Received();
    StopSignals::Disarm();
    if (stopSignal) {
        std::fprintf(stderr, "qm412: stopped by signal %d; the device no longer streams to us\n", stopSignal);
        // The exit code depends on which signal stopped the run.
        return StopSignals::ExitCodeFor(stopSignal);
    }
    return ExitOk;
}

} // namespace cli
