// qm412 record: the audio of the chosen tuner units into one WAV file each, from each unit's
// first received audio on, until the time is up, the audio stops arriving, or a stop signal.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "Cli.h"
#include "FreePorts.h"
#include "StopSignals.h"
#include "Text.h"

namespace cli {

using namespace Ostrel::SDK;

namespace {

// Audio handed over from the library's audio thread to the writing thread.
struct Capture {
    std::mutex Mutex;
    std::condition_variable Arrived;
    // Guarded by Mutex, per selected unit: left and right samples not yet written, frames taken
    // so far, whether its stream has delivered audio yet, and the silent cycles before that.
    std::vector<std::vector<float>> Left, Right;
    std::vector<uint64_t> Taken;
    std::vector<bool> Started;
    std::vector<uint64_t> LeadingSilent;
    // Frames each unit's file should get: seconds times rate, rounded. For example, 5 s at 48000
    // Hz gives 240000.
    uint64_t Wanted = 0;
    // Used on the audio thread only: every unit's health as of the previous cycle.
    std::vector<StreamHealth> Health;
    // Indexed by device unit, not by position among the selected units. A cycle counts as silent
    // for a unit when its CyclesSilent has moved past this value.
    std::vector<uint64_t> SilentBefore;
};

// How long a recording waits for a device that stopped answering to come back.
constexpr int WaitForDeviceSeconds = 30;

// The one-line health summary for the text output. It leaves out relocks and delivered cycles,
// which only the JSON form carries.
std::string HealthLine(const StreamHealth& h) {
    char text[200];
    std::snprintf(text, sizeof text, "%llu received, %llu lost, %llu late, %llu refused, %llu silent cycles",
                  static_cast<unsigned long long>(h.PacketsReceived), static_cast<unsigned long long>(h.PacketsLost),
                  static_cast<unsigned long long>(h.PacketsLate), static_cast<unsigned long long>(h.PacketsRefused),
                  static_cast<unsigned long long>(h.CyclesSilent));
    return text;
}

std::string HealthJson(const StreamHealth& h) {
    return "{\"received\":" + std::to_string(h.PacketsReceived) + ",\"lost\":" + std::to_string(h.PacketsLost) +
           ",\"late\":" + std::to_string(h.PacketsLate) + ",\"refused\":" + std::to_string(h.PacketsRefused) +
           ",\"relocks\":" + std::to_string(h.Relocks) + ",\"cycles\":" + std::to_string(h.CyclesDelivered) +
           ",\"silent_cycles\":" + std::to_string(h.CyclesSilent) + "}";
}

} // namespace

// Returns the process exit code. It validates the units, opens one file per unit, starts the
// device with a callback that fills Capture, writes on this thread until done, and then reports.
int Record(const Options& o, Session& s) {
    IQm412& dev = s.Device();
    std::vector<uint32_t> units = o.Units;
    // With no units given, every unit of the device is recorded.
    if (units.empty())
        for (uint32_t i = 0; i < s.Units(); ++i) units.push_back(i);
    // Units are 0-based inside and 1-based in messages: an index of 3 on a 3-unit device reads "no
    // unit 4 (it has 3)".
    for (uint32_t u : units)
        if (u >= s.Units())
            return Fail(o, "invalid-argument",
                        "the device has no unit " + std::to_string(u + 1) + " (it has " + std::to_string(s.Units()) +
                            ")");
    const uint32_t rate = dev.GetSampleFreq();
    if (rate == 0) return Fail(o, "device-refused", "the device reports no sample rate");
    // A length that is not positive becomes 5 seconds.
    const double seconds = o.Seconds > 0 ? o.Seconds : 5;

    std::error_code ec;
    std::filesystem::create_directories(o.Out, ec);
    if (ec) return Fail(o, "file", "cannot create the folder " + o.Out + ": " + ec.message());
    std::vector<std::unique_ptr<WavWriter>> files;
    std::vector<std::string> paths;
    for (uint32_t u : units) {
        // For example, Out "rec", Prefix "take" and unit index 0 give "rec/take-unit1.wav".
        paths.push_back(o.Out + "/" + o.Prefix + "-unit" + std::to_string(u + 1) + ".wav");
        files.push_back(std::make_unique<WavWriter>());
        std::string error;
        if (!files.back()->Open(paths.back(), o.Format, rate, error))
            return Fail(o, "file", "cannot create " + paths.back() + ": " + error);
    }

    Capture capture;
    const size_t n = units.size();
    capture.Left.resize(n);
    capture.Right.resize(n);
    capture.Taken.assign(n, 0);
    capture.Started.assign(n, false);
    capture.LeadingSilent.assign(n, 0);
    capture.Wanted = static_cast<uint64_t>(std::llround(seconds * rate));
    // Sized for every device unit, because GetStreamHealth fills one entry per unit into this
    // array.
    capture.Health.resize(s.Units());
    capture.SilentBefore.assign(s.Units(), 0);
    for (size_t k = 0; k < n; ++k) {
        // About a second ahead, so that the audio thread rarely has to grow them.
        capture.Left[k].reserve(rate);
        capture.Right[k].reserve(rate);
    }
    // The callback reads unit u's left channel at 2u and its right channel at 2u+1, so a cycle
    // with fewer than two channels per device unit is skipped.
    const uint32_t channelsNeeded = 2 * s.Units();

    DeviceStartSettings start;
    // Without a given port, a free base is searched on the host address. Zero means none was
    // found.
    start.HostRtpPort = o.RtpPort ? o.RtpPort : FreeRtpPortBase(s.HostAddr(), s.Units());
    if (start.HostRtpPort == 0)
        return Fail(o, FailureCauseName(FailureCause::PortInUse), "no free local UDP ports for the audio on " + s.HostAddr());
    // Runs on the library's audio thread: copy and leave. A unit's cycle is silent when its
    // health counts one more silent cycle than before this cycle; the file starts with the
    // unit's first cycle that is not.
    start.RtpExchangeCallback = [&capture, &units, &dev, channelsNeeded](const buffer_ptrs& record, size_t samples) {
        // Such a cycle is dropped whole, and it does not move SilentBefore either.
        if (record.size() < channelsNeeded) return;
        // Health is read before the lock is taken, and without health no cycle counts as silent,
        // so every unit starts at once.
        const bool health = dev.GetStreamHealth(capture.Health.data());
        std::lock_guard<std::mutex> lock(capture.Mutex);
        for (size_t k = 0; k < units.size(); ++k) {
            const uint32_t u = units[k];
            // For example, SilentBefore 4 and CyclesSilent now 5 make this cycle silent for that
            // unit.
            const bool silent = health && capture.Health[u].CyclesSilent != capture.SilentBefore[u];
            if (!capture.Started[k]) {
                if (silent) {
                    ++capture.LeadingSilent[k];
                    continue;
                }
                capture.Started[k] = true;
            }
            // Clamps to what the file still lacks. With Wanted 240000, Taken 239800 and 512
            // samples, take is 200, and once Taken reaches Wanted it is 0.
            const uint64_t take = std::min<uint64_t>(samples, capture.Wanted - capture.Taken[k]);
            const float* l = record[2 * u];
            const float* r = record[2 * u + 1];
            capture.Left[k].insert(capture.Left[k].end(), l, l + take);
            capture.Right[k].insert(capture.Right[k].end(), r, r + take);
            capture.Taken[k] += take;
        }
        // All device units are updated after the loop, so the next cycle compares against this
        // one.
        if (health)
            for (size_t u = 0; u < capture.SilentBefore.size(); ++u) capture.SilentBefore[u] = capture.Health[u].CyclesSilent;
        // Wakes the writing thread early; otherwise it wakes every 100 ms on its own.
        capture.Arrived.notify_one();
    };

    // Armed before Start, so a signal during the recording only sets Received() and the files
    // still get closed.
    StopSignals::Arm();
    // For example, base 5000 on a 4-unit device reads "5002 to 5008".
    const std::string audioPorts = "a local audio port (" + std::to_string(start.HostRtpPort + 2) + " to " +
                                   std::to_string(start.HostRtpPort + 2 * s.Units()) + ")";
    if (!dev.Start(start)) {
        StopSignals::Disarm();
        // Nothing was recorded: no empty files left behind.
        for (size_t k = 0; k < n; ++k) {
            files[k]->Close();
            // Removal errors are ignored; the start failure is what gets reported.
            std::filesystem::remove(paths[k], ec);
        }
        return s.Failed("cannot start the audio", audioPorts);
    }

    // The progress line is drawn only when stderr is a terminal and the output is not JSON.
    const bool progress = !o.Json && isatty(STDERR_FILENO);
    bool writeFailed = false;
    bool stalled = false;
    // Every file is written even after a failure, and every buffer is cleared so that its capacity
    // is kept for reuse.
    auto writeOut = [&](std::vector<std::vector<float>>& left, std::vector<std::vector<float>>& right) {
        for (size_t k = 0; k < files.size(); ++k) {
            if (!files[k]->Write(left[k].data(), right[k].data(), left[k].size())) writeFailed = true;
            left[k].clear();
            right[k].clear();
        }
    };
    // A second set of buffers. Each pass swaps it with the capture's set under the lock, so the
    // audio thread fills one set while this thread writes the other.
    std::vector<std::vector<float>> left(n), right(n);
    for (size_t k = 0; k < n; ++k) {
        left[k].reserve(rate);
        right[k].reserve(rate);
    }
    uint64_t total = 0;  // frames taken over all units
    uint64_t least = 0;  // of the unit furthest behind
    bool saidAway = false;
    auto lastArrival = std::chrono::steady_clock::now();
    // Set one second back so the first progress line is drawn on the first pass.
    auto lastDrawn = lastArrival - std::chrono::seconds(1);
    // Ends when every selected unit has Wanted frames, a write failed, or a signal arrived. A
    // stall leaves through the break.
    while (least < capture.Wanted && !writeFailed && StopSignals::Received() == 0) {
        {
            std::unique_lock<std::mutex> lock(capture.Mutex);
            // A timeout or a spurious wake just re-reads the counts. This keeps the signal and
            // stall checks about 100 ms apart at most.
            capture.Arrived.wait_for(lock, std::chrono::milliseconds(100));
            uint64_t sum = 0;
            // Starting from Wanted, with no units selected least stays Wanted and the loop ends
            // after one pass.
            least = capture.Wanted;
            for (uint64_t t : capture.Taken) {
                sum += t;
                least = std::min(least, t);
            }
            // Time only counts as an arrival when some unit took frames during the pass.
            if (sum != total) lastArrival = std::chrono::steady_clock::now();
            total = sum;
            left.swap(capture.Left);
            right.swap(capture.Right);
        }
        writeOut(left, right);
        const auto now = std::chrono::steady_clock::now();
        if (progress && now - lastDrawn >= std::chrono::milliseconds(100)) {
            std::fprintf(stderr, "\rrecording %.1f / %.1f s", static_cast<double>(least) / rate, seconds);
            lastDrawn = now;
        }
        // The device streams continuously; a gap this long means the audio does not reach us.
        // A device that stopped answering gets longer: the library reconnects it by itself
        // when it comes back, and the recording carries on.
        const bool away = dev.GetDeviceConnectState() == DeviceConnectState::NotAnswering;
        // The notice is printed once per recording, not once per pass.
        if (away && !saidAway) {
            std::fprintf(stderr, "%sqm412: the device at %s stopped answering; waiting up to %d s for it\n",
                         progress ? "\n" : "", s.Where().c_str(), WaitForDeviceSeconds);
            saidAway = true;
        }
        // With no new frames for 3 s, or 30 s while the device is not answering, the recording
        // counts as stalled.
        if (now - lastArrival > std::chrono::seconds(away ? WaitForDeviceSeconds : 3)) {
            stalled = true;
            break;
        }
    }
    if (progress) std::fprintf(stderr, "\n");
    // Read before Stop, so that a stall can be blamed on the device not answering.
    const bool notAnswering = dev.GetDeviceConnectState() == DeviceConnectState::NotAnswering;
    dev.Stop();
    const int stopSignal = StopSignals::Received();
    {
        std::lock_guard<std::mutex> lock(capture.Mutex);
        // Collects what the audio thread added after the loop's last swap.
        left.swap(capture.Left);
        right.swap(capture.Right);
    }
    writeOut(left, right);
    for (auto& f : files)
        if (!f->Close()) writeFailed = true;
    std::vector<StreamHealth> health(s.Units());
    const bool haveHealth = dev.GetStreamHealth(health.data());
    // Until here a second signal still ends the process at once, while one signal lets the cleanup
    // finish.
    StopSignals::Disarm();

    // A write failure is reported ahead of a stall or an interruption.
    if (writeFailed) return Fail(o, "file", "writing the WAV files failed (disk full?)");
    if (stalled) {
        std::string silentUnits;
        for (size_t k = 0; k < n; ++k)
            if (files[k]->Frames() == 0) silentUnits += (silentUnits.empty() ? "" : ", ") + std::to_string(units[k] + 1);
        if (notAnswering)
            return Fail(o, FailureCauseName(FailureCause::NoAnswer),
                        "the device at " + s.Where() + " stopped answering; the files keep what arrived until then");
        // A total of zero means no unit ever took a frame, which points at the ports rather than
        // the device.
        return Fail(o, "no-audio",
                    total ? "the audio stopped arriving from " + s.Where() +
                                (silentUnits.empty() ? "" : " (nothing at all from unit " + silentUnits + ")")
                          : "no audio arrived from " + s.Where() + " (a firewall blocking UDP ports " +
                                std::to_string(start.HostRtpPort + 2) + " and up?)");
    }

    if (o.Json) {
        // An interrupted recording still lists every unit and its file, but with ok false.
        std::string out = std::string("{\"ok\":") + (stopSignal ? "false,\"cause\":\"interrupted\"" : "true") +
                          ",\"sample_rate\":" + std::to_string(rate) + ",\"units\":[";
        for (size_t k = 0; k < n; ++k) {
            char levels[200];
            // The text begins with a comma because it follows the file field of the unit's object.
            std::snprintf(levels, sizeof levels,
                          ",\"frames\":%llu,\"seconds\":%.3f,\"leading_silent_cycles\":%llu,\"peak\":[%.6f,%.6f],"
                          "\"rms\":[%.6f,%.6f]",
                          static_cast<unsigned long long>(files[k]->Frames()),
                          static_cast<double>(files[k]->Frames()) / rate,
                          static_cast<unsigned long long>(capture.LeadingSilent[k]), files[k]->Peak(0),
                          files[k]->Peak(1), files[k]->Rms(0), files[k]->Rms(1));
            out += std::string(k ? "," : "") + "{\"unit\":" + std::to_string(units[k] + 1) +
                   ",\"file\":" + JsonString(paths[k]) + levels;
            if (haveHealth) out += ",\"health\":" + HealthJson(health[units[k]]);
            out += "}";
        }
        std::printf("%s]}\n", out.c_str());
    } else {
        if (stopSignal)
            std::printf("Interrupted: kept what was recorded until then, %s, stereo, %u Hz:\n",
                        o.Format == WavFormat::Float32 ? "32-bit float" : "24-bit PCM", rate);
        else
            std::printf("Recorded %.1f s at %u Hz, stereo, %s:\n", seconds, rate,
                        o.Format == WavFormat::Float32 ? "32-bit float" : "24-bit PCM");
        for (size_t k = 0; k < n; ++k) {
            std::printf("unit %u  %s  %.2f s  peak L %s R %s  RMS L %s R %s\n", units[k] + 1,
                        Printable(paths[k]).c_str(), static_cast<double>(files[k]->Frames()) / rate,
                        Dbfs(files[k]->Peak(0)).c_str(), Dbfs(files[k]->Peak(1)).c_str(),
                        Dbfs(files[k]->Rms(0)).c_str(), Dbfs(files[k]->Rms(1)).c_str());
            if (capture.LeadingSilent[k])
                std::printf("        %llu silent cycles before the stream locked were left out\n",
                            static_cast<unsigned long long>(capture.LeadingSilent[k]));
        }
        if (haveHealth)
            for (size_t k = 0; k < n; ++k)
                std::printf("unit %u  health: %s\n", units[k] + 1, HealthLine(health[units[k]]).c_str());
    }
    std::fflush(stdout);
    // Results go out first; the exit code is then 128 plus the signal.
    if (stopSignal) {
        std::fprintf(stderr, "qm412: stopped by signal %d; the device no longer streams to us\n", stopSignal);
        return StopSignals::ExitCodeFor(stopSignal);
    }
    return ExitOk;
}

} // namespace cli
