// Device presence through the public interface against the in-process emulator: a device that
// stops answering and comes back, one that reboots, another device at the same address, and the
// application calling Stop, Deinit or delete while a recovery is under way.
#include "sdk412.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../../src/qm412.h"  // the timing seam is not on the include path of applications
#include "emulator/Qm412Emulator.h"
#include "support/udp_loopback.h"

namespace {

using namespace Ostrel::SDK;
using namespace std::chrono_literals;
using test_support::FreeLoopbackPort;
using test_support::RtpPortBlock;

constexpr uint32_t Units = 2;
constexpr auto SafetyNet = 20s;
// Shorter than any wait of the protocol (2000 ms per request): an operation that returns within
// it did not wait for a device that is gone.
constexpr auto Prompt = 1500ms;
const std::vector<uint32_t> Tuned = {95000, 101000};  // not the emulator's factory values
const std::vector<uint32_t> Retuned = {90000, 104000};

const char* Name(PresenceEvent e) {
    switch (e) {
    case PresenceEvent::DeviceLost: return "DeviceLost";
    case PresenceEvent::DeviceBack: return "DeviceBack";
    case PresenceEvent::AudioStopped: return "AudioStopped";
    case PresenceEvent::AudioResumed: return "AudioResumed";
    case PresenceEvent::RecoveryFailed: return "RecoveryFailed";
    case PresenceEvent::Recovered: return "Recovered";
    }
    return "?";
}

// What the application sees: presence reports in order, and the audio of the last cycles.
class Observer {
public:
    static constexpr size_t KeptCycles = 40;

    void OnReport(const PresenceReport& r) {
        EXPECT_EQ(++_inReport, 1) << "two reports at a time";
        std::this_thread::sleep_for(1ms);  // room for a second one to overlap
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _reports.push_back(r);
            _cycleAtReport.push_back(_cycles);
        }
        --_inReport;
        _changed.notify_all();
    }

    void Reset() {
        std::lock_guard<std::mutex> lock(_mutex);
        _reports.clear();
        _cycleAtReport.clear();
        _cycles = 0;
        _audio.clear();
    }

    void OnAudio(const buffer_ptrs& record, size_t samples) {
        std::lock_guard<std::mutex> lock(_mutex);
        ++_cycles;
        std::vector<std::vector<float>> block;
        for (float* channel : record) block.emplace_back(channel, channel + samples);
        _audio.push_back(std::move(block));
        if (_audio.size() > KeptCycles) _audio.pop_front();
        _changed.notify_all();
    }

    // Waits until the n-th report of that kind (1-based) has come; its position in all reports.
    std::optional<size_t> WaitFor(PresenceEvent e, int n = 1) {
        std::unique_lock<std::mutex> lock(_mutex);
        std::optional<size_t> at;
        _changed.wait_for(lock, SafetyNet, [&] {
            int seen = 0;
            for (size_t i = 0; i < _reports.size(); ++i)
                if (_reports[i].Event == e && ++seen == n) at = i;
            return at.has_value();
        });
        return at;
    }

    bool WaitForCycles(uint64_t more) {
        std::unique_lock<std::mutex> lock(_mutex);
        const uint64_t until = _cycles + more;
        return _changed.wait_for(lock, SafetyNet, [&] { return _cycles >= until; });
    }

    std::vector<PresenceReport> Reports() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _reports;
    }
    uint64_t Cycles() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _cycles;
    }
    uint64_t CyclesAtReport(size_t i) const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _cycleAtReport.at(i);
    }
    std::deque<std::vector<std::vector<float>>> Audio() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _audio;
    }
    std::string Trace() const {
        std::string t;
        for (const auto& r : Reports()) t += std::string(Name(r.Event)) + " ";
        return t;
    }

private:
    mutable std::mutex _mutex;
    std::condition_variable _changed;
    std::atomic<int> _inReport{0};
    std::vector<PresenceReport> _reports;
    std::vector<uint64_t> _cycleAtReport;
    uint64_t _cycles = 0;
    std::deque<std::vector<std::vector<float>>> _audio;
};

// The last cycles are the unit's tone, sample for sample: each channel one unbroken sine of the
// unit's pitch (left at half scale, right at a quarter), no gap, no silence, no stale block.
void ExpectExactTones(const Observer& observer, const std::vector<uint32_t>& freqsKhz, uint32_t sampleRate) {
    const auto cycles = observer.Audio();
    ASSERT_EQ(cycles.size(), Observer::KeptCycles);
    for (size_t ch = 0; ch < 2 * freqsKhz.size(); ++ch) {
        SCOPED_TRACE("channel " + std::to_string(ch));
        const emu::Tone tone = emu::ToneForFmFrequency(freqsKhz[ch / 2]);
        const double amplitude = ch % 2 ? tone.RightAmplitude : tone.LeftAmplitude;
        std::vector<double> x;
        for (const auto& block : cycles) x.insert(x.end(), block.at(ch).begin(), block.at(ch).end());
        // The phase from two samples a quarter period apart, then every sample from it.
        const double step = 2 * std::numbers::pi * tone.FrequencyHz / sampleRate;
        const size_t k = std::max<size_t>(1, static_cast<size_t>(std::lround(std::numbers::pi / 2 / step)));
        const double s0 = x[0] / amplitude, sk = x[k] / amplitude;
        const double cosTheta = (sk - s0 * std::cos(k * step)) / std::sin(k * step);
        const double theta = std::atan2(s0, cosTheta);
        size_t bad = 0;
        double worst = 0;
        for (size_t n = 0; n < x.size(); ++n) {
            const double want = std::trunc(amplitude * std::sin(theta + n * step) * 8388607.0) / 8388607.0;
            const double off = std::fabs(x[n] - want);
            worst = std::max(worst, off);
            bad += off > 2e-3;
        }
        EXPECT_EQ(bad, 0u) << "worst deviation " << worst << " over " << x.size() << " samples";
    }
}

class Presence : public testing::Test {
protected:
    void SetUp() override {
        emu::EmulatorConfig config;
        config.UnitId = "QM412-PRESENCE";
        config.Inputs = Units;
        _emulator = std::make_unique<emu::Qm412Emulator>(config);
        ASSERT_TRUE(_emulator->Start());
    }

    // A device object watched closely: pings every 100 ms, audio stopped after 200 ms.
    std::unique_ptr<IQm412> MakeDevice(bool recovery = true) {
        std::unique_ptr<IQm412> device(CreateQm412());
        PresenceTiming timing;
        timing.ProbeIntervalMs = 100;
        timing.AudioTimeoutMs = 200;
        timing.BackoffFirstMs = 50;
        timing.BackoffMaxMs = 400;
        static_cast<Qm412&>(*device).SetPresenceTiming(timing);
        device->SetRecovery(recovery);
        device->SetPresenceCallback([this](const PresenceReport& r) { _observer.OnReport(r); });
        return device;
    }

    // Init, tune and start; the audio flows when it returns.
    void Connect(IQm412& device) {
        DeviceInitSettings init;
        init.PeerAddr = "127.0.0.1";
        init.PeerJsonPort = _emulator->Port();
        init.HostAddr = "127.0.0.1";
        init.HostJsonPort = FreeLoopbackPort();
        ASSERT_TRUE(device.Init(init));
        ASSERT_TRUE(device.SetUnitRadioFreqs(Tuned.data()));
        RtpPortBlock ports(Units);
        ASSERT_NE(ports.Base(), 0);
        DeviceStartSettings start;
        start.HostRtpPort = ports.Base();
        start.RtpExchangeCallback = [this](const buffer_ptrs& record, size_t samples) { _observer.OnAudio(record, samples); };
        ports.Release();
        ASSERT_TRUE(device.Start(start));
        ASSERT_TRUE(_observer.WaitForCycles(Observer::KeptCycles));
    }

    std::unique_ptr<emu::Qm412Emulator> _emulator;
    Observer _observer;
};

TEST_F(Presence, PausedDeviceIsReportedLostAndBackAndItsAudioResumesExact) {
    auto device = MakeDevice();
    ASSERT_NO_FATAL_FAILURE(Connect(*device));
    EXPECT_TRUE(_observer.Reports().empty()) << _observer.Trace();

    _emulator->Pause();
    const auto lost = _observer.WaitFor(PresenceEvent::DeviceLost);
    ASSERT_TRUE(lost) << _observer.Trace();
    const auto stopped = _observer.WaitFor(PresenceEvent::AudioStopped);
    ASSERT_TRUE(stopped) << _observer.Trace();
    EXPECT_EQ(device->GetDeviceConnectState(), DeviceConnectState::NotAnswering);
    EXPECT_EQ(_observer.Reports()[*lost].Reason.Cause, FailureCause::NoAnswer);
    EXPECT_NE(_observer.Reports()[*lost].Reason.Text.find("127.0.0.1:" + std::to_string(_emulator->Port())),
              std::string::npos);
    // Requests to a device known to be gone fail at once, with the reason.
    std::vector<uint32_t> freqs(Units);
    auto request = std::async(std::launch::async, [&] { return device->GetUnitRadioFreqs(freqs.data(), true); });
    ASSERT_EQ(request.wait_for(Prompt), std::future_status::ready);
    EXPECT_FALSE(request.get());
    EXPECT_EQ(device->GetLastFailure().Cause, FailureCause::NoAnswer);
    EXPECT_FALSE(device->Start(DeviceStartSettings())) << "Start while the device is not answering";

    _emulator->Resume();
    const auto back = _observer.WaitFor(PresenceEvent::DeviceBack);
    const auto recovered = _observer.WaitFor(PresenceEvent::Recovered);
    const auto resumed = _observer.WaitFor(PresenceEvent::AudioResumed);
    ASSERT_TRUE(back && recovered && resumed) << _observer.Trace();
    EXPECT_LT(*lost, *back);
    EXPECT_LT(*back, *recovered);
    EXPECT_LT(*stopped, *resumed);
    EXPECT_EQ(_observer.Reports().size(), 5u) << _observer.Trace();
    EXPECT_EQ(device->GetDeviceConnectState(), DeviceConnectState::RtpActive);

    ASSERT_TRUE(_observer.WaitForCycles(2 * Observer::KeptCycles));
    ExpectExactTones(_observer, Tuned, 48000);
    ASSERT_TRUE(device->GetUnitRadioFreqs(freqs.data(), true));
    EXPECT_EQ(freqs, Tuned);
}

// A reboot: the device forgets where to stream and is tuned to its factory values. Whether it
// was down long enough to be missed or came back between two pings, the object restores it
// without any call of the application.
TEST_F(Presence, RebootedDeviceIsRetunedAndStreamsAgainWithoutTheApplication) {
    for (const bool longReboot : {true, false}) {
        SCOPED_TRACE(longReboot ? "down long enough to be missed" : "back between two pings");
        _observer.Reset();
        auto device = MakeDevice();
        ASSERT_NO_FATAL_FAILURE(Connect(*device));
        // Retuned just before: no ping has confirmed it yet.
        ASSERT_TRUE(device->SetUnitRadioFreqs(Retuned.data()));
        if (longReboot) {
            _emulator->Pause();
            ASSERT_TRUE(_observer.WaitFor(PresenceEvent::DeviceLost)) << _observer.Trace();
        }
        _emulator->Restart();
        ASSERT_TRUE(_observer.WaitFor(PresenceEvent::Recovered)) << _observer.Trace();
        ASSERT_TRUE(_observer.WaitFor(PresenceEvent::AudioResumed)) << _observer.Trace();
        EXPECT_EQ(_emulator->Unit(0).FmFreqKhz, Retuned[0]);
        EXPECT_EQ(_emulator->Unit(1).FmFreqKhz, Retuned[1]);
        for (const std::string& d : _emulator->Destinations()) EXPECT_FALSE(d.empty());
        EXPECT_EQ(device->GetDeviceConnectState(), DeviceConnectState::RtpActive);
        ASSERT_TRUE(_observer.WaitForCycles(2 * Observer::KeptCycles));
        ExpectExactTones(_observer, Retuned, 48000);
        device.reset();
    }
}

// What answers after the loss is not the device the application connected to: an error, and
// not one more cycle into the old callbacks.
TEST_F(Presence, AnotherDeviceAtTheSameAddressEndsTheSessionWithAReason) {
    const struct {
        const char* name;
        std::function<void(emu::Qm412Emulator&)> swap;
        FailureCause cause;
        const char* says;
    } cases[] = {
        {"other unit id", [](emu::Qm412Emulator& e) { e.SetUnitId("QM412-SOMEONE-ELSE"); }, FailureCause::WrongModel,
         "QM412-SOMEONE-ELSE"},
        {"other unit count", [](emu::Qm412Emulator& e) { e.SetDescribedInputs(Units + 2); },
         FailureCause::DescriptionOutOfRange, "tuner units"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        _observer.Reset();
        auto device = MakeDevice();
        ASSERT_NO_FATAL_FAILURE(Connect(*device));
        _emulator->Pause();
        ASSERT_TRUE(_observer.WaitFor(PresenceEvent::DeviceLost)) << _observer.Trace();
        c.swap(*_emulator);
        _emulator->Restart();
        const auto failed = _observer.WaitFor(PresenceEvent::RecoveryFailed);
        ASSERT_TRUE(failed) << _observer.Trace();
        const PresenceReport report = _observer.Reports()[*failed];
        EXPECT_EQ(report.Reason.Cause, c.cause);
        EXPECT_NE(report.Reason.Text.find(c.says), std::string::npos) << report.Reason.Text;
        EXPECT_EQ(device->GetLastFailure().Cause, c.cause);
        EXPECT_EQ(device->GetDeviceConnectState(), DeviceConnectState::Disconnected);
        EXPECT_EQ(device->GetDeviceInfo().NumInputs, 0u);

        const uint64_t cycles = _observer.CyclesAtReport(*failed);
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(_observer.Cycles(), cycles) << "audio reached the old callbacks";
        for (const std::string& d : _emulator->Destinations()) EXPECT_TRUE(d.empty()) << d;
        for (const auto& r : _observer.Reports()) EXPECT_NE(r.Event, PresenceEvent::Recovered) << _observer.Trace();
        device.reset();
        _emulator->SetUnitId(std::nullopt);
        _emulator->SetDescribedInputs(std::nullopt);
        _emulator->Restart();
    }
}

// A recovery that cannot finish (the device acknowledges, but never describes itself again)
// holds up neither Stop, nor Deinit, nor delete.
TEST_F(Presence, StopDeinitAndDeleteDuringRecoveryReturnPromptly) {
    for (const char* operation : {"Stop", "Stop then Deinit", "delete"}) {
        SCOPED_TRACE(operation);
        _observer.Reset();
        auto device = MakeDevice();
        ASSERT_NO_FATAL_FAILURE(Connect(*device));
        _emulator->Pause();
        ASSERT_TRUE(_observer.WaitFor(PresenceEvent::DeviceLost)) << _observer.Trace();
        emu::FaultConfig faults;
        faults.NeverAnswer = {"get_dev_info"};
        _emulator->SetFaults(faults);
        _emulator->Resume();
        ASSERT_TRUE(_observer.WaitFor(PresenceEvent::DeviceBack)) << _observer.Trace();
        // Well inside the recovery's first Init, which waits 2 s for the description.
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(device->GetDeviceConnectState(), DeviceConnectState::NotAnswering);

        if (std::string(operation) == "delete") {
            auto done = std::async(std::launch::async, [&] { device.reset(); });
            EXPECT_EQ(done.wait_for(Prompt), std::future_status::ready);
            done.wait();
        } else if (std::string(operation) == "Stop") {
            auto stop = std::async(std::launch::async, [&] { device->Stop(); });
            EXPECT_EQ(stop.wait_for(Prompt), std::future_status::ready);
            stop.wait();
            // The recovery goes on, without the audio: the device is told not to stream.
            _emulator->SetFaults(emu::FaultConfig());
            ASSERT_TRUE(_observer.WaitFor(PresenceEvent::Recovered)) << _observer.Trace();
            EXPECT_EQ(device->GetDeviceConnectState(), DeviceConnectState::Connected);
            const uint64_t cycles = _observer.Cycles();
            std::this_thread::sleep_for(300ms);
            EXPECT_EQ(_observer.Cycles(), cycles) << "audio after Stop";
            for (const std::string& d : _emulator->Destinations()) EXPECT_TRUE(d.empty()) << d;
            device.reset();
        } else {
            auto stop = std::async(std::launch::async, [&] { device->Stop(); });
            EXPECT_EQ(stop.wait_for(Prompt), std::future_status::ready);
            stop.wait();
            auto deinit = std::async(std::launch::async, [&] { device->Deinit(); });
            EXPECT_EQ(deinit.wait_for(Prompt), std::future_status::ready);
            deinit.wait();
            EXPECT_EQ(device->GetDeviceConnectState(), DeviceConnectState::Disconnected);
            const size_t reports = _observer.Reports().size();
            _emulator->SetFaults(emu::FaultConfig());
            std::this_thread::sleep_for(500ms);
            EXPECT_EQ(_observer.Reports().size(), reports) << "reports after Deinit: " << _observer.Trace();
            device.reset();
        }
        _emulator->SetFaults(emu::FaultConfig());
    }
}

// The callback may call the object's operations, Stop, Deinit and delete included, and may wait
// for the application's own lock while the application holds it and calls in: it runs on no
// thread the object waits for.
TEST_F(Presence, CallbackMayStopDeinitOrDeleteTheObjectAndTakeTheApplicationsLock) {
    enum class Act { Stop, Deinit, Delete, TakeAppLock };
    for (const Act act : {Act::Stop, Act::Deinit, Act::Delete, Act::TakeAppLock}) {
        SCOPED_TRACE(static_cast<int>(act));
        _observer.Reset();
        IQm412* device = MakeDevice().release();
        std::mutex appLock;
        std::promise<void> returned;
        device->SetPresenceCallback([&, device](const PresenceReport& r) {
            _observer.OnReport(r);
            if (r.Event != PresenceEvent::DeviceLost) return;
            switch (act) {
            case Act::Stop: device->Stop(); break;
            case Act::Deinit: device->Deinit(); break;
            case Act::Delete: delete device; break;
            case Act::TakeAppLock: std::lock_guard<std::mutex>{appLock}; break;
            }
            returned.set_value();
        });
        ASSERT_NO_FATAL_FAILURE(Connect(*device));
        std::unique_lock<std::mutex> held(appLock, std::defer_lock);
        if (act == Act::TakeAppLock) held.lock();
        _emulator->Pause();
        ASSERT_TRUE(_observer.WaitFor(PresenceEvent::DeviceLost)) << _observer.Trace();
        if (act == Act::TakeAppLock) {
            // The callback now waits for our lock; our calls must not wait for the callback.
            auto calls = std::async(std::launch::async, [&] {
                device->Stop();
                device->Deinit();
            });
            EXPECT_EQ(calls.wait_for(Prompt), std::future_status::ready);
            calls.wait();
            held.unlock();
        }
        auto done = returned.get_future();
        ASSERT_EQ(done.wait_for(SafetyNet), std::future_status::ready);
        if (act == Act::Deinit || act == Act::TakeAppLock) {
            EXPECT_EQ(device->GetDeviceConnectState(), DeviceConnectState::Disconnected);
        }
        if (act != Act::Delete) delete device;
        _emulator->Resume();
    }
}

// Without recovery the object only reports: a paused device that resumes streams on by itself;
// audio that stops while the device answers is reported and its return too.
TEST_F(Presence, WithoutRecoveryTheObjectReportsAndLeavesTheSessionAlone) {
    auto device = MakeDevice(false);
    ASSERT_NO_FATAL_FAILURE(Connect(*device));

    emu::FaultConfig silent;
    silent.RtpLoss = 1;
    _emulator->SetFaults(silent);
    ASSERT_TRUE(_observer.WaitFor(PresenceEvent::AudioStopped)) << _observer.Trace();
    EXPECT_EQ(device->GetDeviceConnectState(), DeviceConnectState::RtpActive);
    _emulator->SetFaults(emu::FaultConfig());
    ASSERT_TRUE(_observer.WaitFor(PresenceEvent::AudioResumed)) << _observer.Trace();

    _emulator->Pause();
    ASSERT_TRUE(_observer.WaitFor(PresenceEvent::DeviceLost)) << _observer.Trace();
    EXPECT_EQ(device->GetDeviceConnectState(), DeviceConnectState::NotAnswering);
    _emulator->Resume();
    ASSERT_TRUE(_observer.WaitFor(PresenceEvent::DeviceBack)) << _observer.Trace();
    ASSERT_TRUE(_observer.WaitFor(PresenceEvent::AudioResumed, 2)) << _observer.Trace();
    EXPECT_EQ(device->GetDeviceConnectState(), DeviceConnectState::RtpActive);
    for (const auto& r : _observer.Reports()) EXPECT_NE(r.Event, PresenceEvent::Recovered) << _observer.Trace();
}

// One unanswered ping is a lossy second, not a lost device: a device silent for as long as one
// ping's wait (1000 ms, three sends 300 ms apart, so a ping that begins with the silence goes
// unanswered) answers the next ping, sent at once, and is never reported lost.
TEST_F(Presence, OneUnansweredPingIsNotALostDevice) {
    auto device = MakeDevice(false);
    ASSERT_NO_FATAL_FAILURE(Connect(*device));

    _emulator->Pause();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    _emulator->Resume();
    // The audio flows again (whether or not its stop was reported: the monitor may have been
    // waiting for a ping all along).
    ASSERT_TRUE(_observer.WaitForCycles(Observer::KeptCycles)) << _observer.Trace();
    // Long enough for a second ping to have been given up, had it gone unanswered.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    for (const auto& r : _observer.Reports()) EXPECT_NE(r.Event, PresenceEvent::DeviceLost) << _observer.Trace();
    EXPECT_EQ(device->GetDeviceConnectState(), DeviceConnectState::RtpActive);
}

} // namespace
