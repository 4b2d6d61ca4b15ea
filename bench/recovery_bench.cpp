// Recovery after a device reboot, through the public interface with its default presence times,
// against the emulated device on 127.0.0.1: the device is cut off until the object reports it
// lost, then, after a delay spread over one ping wait, restarts (forgetting the host, its
// streams and its tuning). Measured: from the
// restart to the first audio cycle whose every channel is the retuned unit's tone, sample for
// sample. For reference, the same run measures what an application does by hand once it knows
// the device is back: Deinit, Init, tune, Start, and the first exact cycle.
//
// Usage: recovery_bench [json output] [restarts, default 10]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "emulator/Qm412Emulator.h"
#include "pingpong.h"
#include "sdk412.h"

namespace {

using namespace Ostrel::SDK;
using Clock = std::chrono::steady_clock;
constexpr uint32_t Units = 2;
const std::vector<uint32_t> Tuned = {95000, 101000};  // not the emulator's factory values
constexpr auto SafetyNet = std::chrono::seconds(20);

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "recovery_bench: %s\n", what);
    std::exit(1);
}

// One channel's block is the tone: the phase from two samples a quarter period apart, then
// every sample from it.
bool BlockIsTone(const float* x, size_t n, const emu::Tone& tone, double amplitude, uint32_t rate) {
    const double step = 2 * std::numbers::pi * tone.FrequencyHz / rate;
    const size_t k = std::min(n - 1, std::max<size_t>(1, static_cast<size_t>(std::lround(std::numbers::pi / 2 / step))));
    const double s0 = x[0] / amplitude, sk = x[k] / amplitude;
    const double theta = std::atan2(s0, (sk - s0 * std::cos(k * step)) / std::sin(k * step));
    for (size_t i = 0; i < n; ++i)
        if (std::fabs(x[i] - std::trunc(amplitude * std::sin(theta + i * step) * 8388607.0) / 8388607.0) > 2e-3) return false;
    return true;
}

// Notes when the first exact cycle after a mark arrives; runs in the audio callback.
class ExactCycleWatch {
public:
    void Arm() {
        std::lock_guard<std::mutex> lock(_mutex);
        _armed = true;
        _seen.reset();
    }
    void OnCycle(const buffer_ptrs& record, size_t samples) {
        bool exact = record.size() == 2 * Units;
        for (size_t ch = 0; exact && ch < record.size(); ++ch) {
            const emu::Tone tone = emu::ToneForFmFrequency(Tuned[ch / 2]);
            exact = BlockIsTone(record[ch], samples, tone, ch % 2 ? tone.RightAmplitude : tone.LeftAmplitude, 48000);
        }
        if (!exact) return;
        std::lock_guard<std::mutex> lock(_mutex);
        if (_armed && !_seen) {
            _seen = Clock::now();
            _cv.notify_all();
        }
    }
    std::optional<Clock::time_point> Wait() {
        std::unique_lock<std::mutex> lock(_mutex);
        _cv.wait_for(lock, SafetyNet, [&] { return _seen.has_value(); });
        _armed = false;
        return _seen;
    }

private:
    std::mutex _mutex;
    std::condition_variable _cv;
    bool _armed = false;
    std::optional<Clock::time_point> _seen;
};

struct Events {
    std::mutex Mutex;
    std::condition_variable Cv;
    uint32_t Lost = 0, Recovered = 0;
    bool WaitLost(uint32_t n) {
        std::unique_lock<std::mutex> lock(Mutex);
        return Cv.wait_for(lock, SafetyNet, [&] { return Lost >= n; });
    }
};

uint16_t FreeLoopbackPort() {
    uint16_t port = 0;
    close(bench::OpenBoundLoopback(port));
    return port;
}

// A base whose unit ports (base + 2 + 2i) were all free a moment ago.
uint16_t FreeRtpBase(uint32_t units) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        const uint16_t first = FreeLoopbackPort();
        if (first < 1026 || first > 65535 - 2 * units) continue;
        bool free = true;
        for (uint32_t i = 0; i < units && free; ++i) {
            const int fd = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(static_cast<uint16_t>(first + 2 * i));
            free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
            close(fd);
        }
        if (free) return static_cast<uint16_t>(first - 2);
    }
    Fail("no free RTP ports");
}

DeviceInitSettings InitFor(const emu::Qm412Emulator& emulator) {
    DeviceInitSettings init;
    init.PeerAddr = "127.0.0.1";
    init.PeerJsonPort = emulator.Port();
    init.HostAddr = "127.0.0.1";
    init.HostJsonPort = FreeLoopbackPort();
    return init;
}

DeviceStartSettings StartWith(ExactCycleWatch& watch) {
    DeviceStartSettings start;
    start.HostRtpPort = FreeRtpBase(Units);
    start.RtpExchangeCallback = [&watch](const buffer_ptrs& record, size_t samples) { watch.OnCycle(record, samples); };
    return start;
}

// The object recovers by itself.
std::vector<double> Recovery(emu::Qm412Emulator& emulator, size_t restarts) {
    ExactCycleWatch watch;
    Events events;
    std::unique_ptr<IQm412> device(CreateQm412());
    device->SetPresenceCallback([&](const PresenceReport& r) {
        std::lock_guard<std::mutex> lock(events.Mutex);
        if (r.Event == PresenceEvent::DeviceLost) ++events.Lost;
        if (r.Event == PresenceEvent::RecoveryFailed) Fail("recovery failed");
        events.Cv.notify_all();
    });
    if (!device->Init(InitFor(emulator)) || !device->SetUnitRadioFreqs(Tuned.data())) Fail("Init failed");
    watch.Arm();
    if (!device->Start(StartWith(watch))) Fail("Start failed");
    if (!watch.Wait()) Fail("no exact audio after Start");

    std::vector<double> ms;
    for (size_t i = 0; i < restarts; ++i) {
        emulator.Pause();
        if (!events.WaitLost(static_cast<uint32_t>(i + 1))) Fail("device not reported lost");
        // A device comes back at any moment of the object's ping cycle, not just after a ping
        // failed: spread the restarts over one ping wait.
        std::this_thread::sleep_for(std::chrono::milliseconds((i * 370) % 1000));
        watch.Arm();
        const auto back = Clock::now();
        emulator.Restart();
        const auto exact = watch.Wait();
        if (!exact) Fail("no exact audio after the restart");
        ms.push_back(std::chrono::duration<double, std::milli>(*exact - back).count());
    }
    device.reset();
    return ms;
}

// The application reconnects by hand the moment the device is back.
std::vector<double> ByHand(emu::Qm412Emulator& emulator, size_t restarts) {
    ExactCycleWatch watch;
    std::unique_ptr<IQm412> device(CreateQm412());
    device->SetRecovery(false);
    std::vector<double> ms;
    for (size_t i = 0; i < restarts; ++i) {
        const DeviceInitSettings init = InitFor(emulator);
        watch.Arm();
        const auto back = Clock::now();
        emulator.Restart();
        device->Deinit();
        if (!device->Init(init) || !device->SetUnitRadioFreqs(Tuned.data()) || !device->Start(StartWith(watch)))
            Fail("reconnecting by hand failed");
        const auto exact = watch.Wait();
        if (!exact) Fail("no exact audio after reconnecting by hand");
        ms.push_back(std::chrono::duration<double, std::milli>(*exact - back).count());
    }
    device.reset();
    return ms;
}

double Percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

std::string Json(const std::vector<double>& v) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += ',';
        out += std::to_string(v[i]);
    }
    return out + "]";
}

} // namespace

int main(int argc, char** argv) {
    // A benchmark keeps no log: none under /var/log, none beside the program.
    Ostrel::SDK::SetProcessLogFolder(std::string());
    const char* jsonPath = argc > 1 ? argv[1] : nullptr;
    const size_t restarts = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 10;
    if (restarts == 0) Fail("restarts must be at least 1");

    emu::EmulatorConfig config;
    config.Inputs = Units;
    emu::Qm412Emulator emulator(config);
    std::string error;
    if (!emulator.Start(&error)) Fail(error.c_str());

    const std::vector<double> ours = Recovery(emulator, restarts);
    const std::vector<double> reference = ByHand(emulator, restarts);
    emulator.Stop();

    std::printf("recovery after a restart, first exact cycle: p50 %.1f ms, p90 %.1f ms, max %.1f ms (%zu restarts)\n",
                Percentile(ours, 0.5), Percentile(ours, 0.9), *std::max_element(ours.begin(), ours.end()), ours.size());
    std::printf("reconnecting by hand at once, first exact cycle: p50 %.1f ms, p90 %.1f ms\n", Percentile(reference, 0.5),
                Percentile(reference, 0.9));
    if (jsonPath) {
        std::ofstream out(jsonPath);
        out << "{\"recovery_ms\":" << Json(ours) << ",\"recovery_p50_ms\":" << Percentile(ours, 0.5)
            << ",\"by_hand_ms\":" << Json(reference) << ",\"by_hand_p50_ms\":" << Percentile(reference, 0.5) << "}\n";
        if (!out) Fail("cannot write the JSON output");
    }
    return 0;
}
