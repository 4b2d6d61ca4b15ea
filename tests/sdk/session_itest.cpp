// The public interface against the in-process emulator on 127.0.0.1: search, a whole session,
// and the failures an application meets first.
#include "sdk412.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "emulator/Qm412Emulator.h"
#include "support/udp_loopback.h"

namespace {

using namespace Ostrel::SDK;
using namespace std::chrono_literals;
using test_support::FreeLoopbackPort;
using test_support::RtpPortBlock;

constexpr uint32_t Units = 3;
// Sent as UTF-8; the texts hold characters of two, three and four UTF-8 bytes.
const char* const RdsPSrvUtf8 = "\xCE\xA9-FM \xF0\x9F\x93\xBB";                    // Ω-FM 📻
const char* const RdsTextUtf8 = "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x8E\xB5!";  // Grüße € 🎵!
const wchar_t* const RdsPSrvWide = L"\u03A9-FM \U0001F4FB";
const wchar_t* const RdsTextWide = L"Gr\u00FC\u00DFe \u20AC \U0001F3B5!";

emu::EmulatorConfig TestDevice() {
    emu::EmulatorConfig config;
    config.UnitId = "QM412-SDK-TEST";
    config.Inputs = Units;
    config.Hardware = 3;
    config.Firmware = 4;
    config.Software = 5;
    config.ControlProtocol = 1;
    config.RtpPort = 16002;
    for (uint32_t i = 0; i < Units; ++i) config.Units.push_back(emu::DefaultUnit(i));
    config.Units[1].PSrv = RdsPSrvUtf8;
    config.Units[1].Text = RdsTextUtf8;
    return config;
}

class SdkSession : public testing::Test {
protected:
    void SetUp() override {
        _emulator = std::make_unique<emu::Qm412Emulator>(TestDevice());
        ASSERT_TRUE(_emulator->Start());
    }

    DeviceInitSettings InitSettings(uint16_t hostPort) const {
        DeviceInitSettings settings;
        settings.PeerAddr = "127.0.0.1";
        settings.PeerJsonPort = _emulator->Port();
        settings.HostAddr = "127.0.0.1";
        settings.HostJsonPort = hostPort;
        return settings;
    }

    uint64_t Requests(const char* kind) const { return _emulator->Counters().Requests[kind]; }

    std::unique_ptr<emu::Qm412Emulator> _emulator;
};

TEST_F(SdkSession, SearchFindsTheDeviceOnlyWhenItsAnswerCanBeRead) {
    // Both searches listen 3 s; they run side by side on different host ports.
    auto search = [this](uint32_t hostPort) {
        std::vector<DeviceInfoEx> found(2);  // must be replaced, not appended to
        const bool ok = FindActiveDevices("127.0.0.1", hostPort, "127.0.0.1", _emulator->Port(), found);
        return std::make_pair(ok, found);
    };
    auto unicast = std::async(std::launch::async, search, FreeLoopbackPort());

    const auto [ok, found] = unicast.get();
    ASSERT_TRUE(ok);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].UnitId, "QM412-SDK-TEST");
    EXPECT_EQ(found[0].UnitAddr, "127.0.0.1");
    EXPECT_EQ(found[0].UnitPort, _emulator->Port());
    EXPECT_EQ(found[0].NumInputs, Units);
    EXPECT_EQ(found[0].HardwareVersion, 3u);
    EXPECT_EQ(found[0].PeerRtpPort, 16002u);
}

// A search whose answers could never be read, or that names no address, fails before any
// traffic (instead of listening 3 s for nothing).
TEST_F(SdkSession, SearchThatCouldNotSucceedFailsAtOnce) {
    const struct {
        const char* host;
        uint32_t hostPort;
        const char* target;
    } cases[] = {
        {"127.0.0.1", 0, "127.0.0.1"},
        {"localhost", FreeLoopbackPort(), "127.0.0.1"},
        {"300.1.1.1", FreeLoopbackPort(), "127.0.0.1"},
        {"127.0.0.1", FreeLoopbackPort(), "not an address"},
    };
    for (const auto& c : cases) {
        std::vector<DeviceInfoEx> found(1);
        EXPECT_FALSE(FindActiveDevices(c.host, c.hostPort, c.target, _emulator->Port(), found)) << c.host;
        EXPECT_TRUE(found.empty());
    }
    EXPECT_EQ(Requests("dev_find"), 0u);
}

TEST_F(SdkSession, SearchThatCannotRunFailsWithAnEmptyList) {
    const test_support::UdpPeer occupant;  // holds the host port, so the search cannot bind it
    std::vector<DeviceInfoEx> found(1);
    EXPECT_FALSE(FindActiveDevices("127.0.0.1", occupant.Port(), "127.0.0.1", _emulator->Port(), found));
    EXPECT_TRUE(found.empty());
}

// Settings that could never work fail before any traffic: no 2 s wait for an answer that
// could not be read.
TEST_F(SdkSession, InitWithSettingsThatCannotWorkFailsAtOnce) {
    const struct {
        const char* name;
        std::function<void(DeviceInitSettings&)> change;
    } cases[] = {
        {"host port 0", [](DeviceInitSettings& s) { s.HostJsonPort = 0; }},
        {"host address not IPv4", [](DeviceInitSettings& s) { s.HostAddr = "localhost"; }},
        {"host address out of range", [](DeviceInitSettings& s) { s.HostAddr = "300.1.1.1"; }},
        {"device address empty", [](DeviceInitSettings& s) { s.PeerAddr = ""; }},
    };
    for (const auto& c : cases) {
        std::unique_ptr<IQm412> device(CreateQm412());
        DeviceInitSettings settings = InitSettings(FreeLoopbackPort());
        c.change(settings);
        EXPECT_FALSE(device->Init(settings)) << c.name;
        EXPECT_EQ(device->GetDeviceConnectState(), DeviceConnectState::Disconnected) << c.name;
    }
    EXPECT_EQ(Requests("get_dev_info"), 0u) << "nothing left for the device";
}

TEST_F(SdkSession, FullSessionThroughThePublicInterface) {
    std::unique_ptr<IQm412> device(CreateQm412());
    ASSERT_TRUE(device->Init(InitSettings(FreeLoopbackPort())));

    EXPECT_EQ(device->GetDeviceConnectState(), DeviceConnectState::Connected);
    EXPECT_EQ(device->GetDeviceId(), "QM412-SDK-TEST");
    const DeviceInfo info = device->GetDeviceInfo();
    EXPECT_EQ(info.UnitId, "QM412-SDK-TEST");
    EXPECT_EQ(info.HardwareVersion, 3u);
    EXPECT_EQ(info.FirmwareVersion, 4u);
    EXPECT_EQ(info.SoftwareVersion, 5u);
    EXPECT_EQ(info.AudioProtocolVersion, 2u);
    EXPECT_EQ(info.ControlProtocolVersion, 1u);
    EXPECT_EQ(info.PeerRtpPort, 16002u);
    EXPECT_EQ(info.NumInputs, Units);
    EXPECT_EQ(info.SampleFreq, 48000u);
    EXPECT_EQ(device->GetNumRecordChannels(), Units);
    EXPECT_EQ(device->GetNumCycleSamples(), 192u);
    EXPECT_EQ(device->GetSampleFreq(), 48000u);

    // Values fetched during Init come back without asking the device again.
    const uint64_t qualityAsked = Requests("get_fm_quality");
    Qm412TunerQualityValues quality[Units];
    ASSERT_TRUE(device->GetUnitRadioQuality(quality, false));
    EXPECT_EQ(Requests("get_fm_quality"), qualityAsked);
    for (uint32_t i = 0; i < Units; ++i) {
        const emu::TunerUnit unit = _emulator->Unit(i);
        EXPECT_EQ(quality[i]._RSSI, static_cast<uint32_t>(unit.Rssi)) << i;
        EXPECT_EQ(quality[i]._SNR, static_cast<uint32_t>(unit.Snr)) << i;
        EXPECT_EQ(quality[i]._MultiPath, static_cast<uint32_t>(unit.Multipath)) << i;
        EXPECT_EQ(quality[i]._Pilot, static_cast<uint32_t>(unit.Pilot)) << i;
        EXPECT_EQ(quality[i]._Valid, static_cast<uint32_t>(unit.Valid)) << i;
    }

    // Tuning: the device rounds to its 50 kHz step and the facade reads back what it settled on.
    uint32_t freqs[Units] = {};
    ASSERT_TRUE(device->GetUnitRadioFreqs(freqs, false));
    for (uint32_t i = 0; i < Units; ++i) EXPECT_EQ(freqs[i], _emulator->Unit(i).FmFreqKhz) << i;
    const uint32_t wanted[Units] = {89000, 97320, 104990};
    const uint32_t settled[Units] = {89000, 97300, 105000};
    ASSERT_TRUE(device->SetUnitRadioFreqs(wanted));
    for (uint32_t i = 0; i < Units; ++i) EXPECT_EQ(_emulator->Unit(i).FmFreqKhz, settled[i]) << i;
    ASSERT_TRUE(device->GetUnitRadioFreqs(freqs, true));
    for (uint32_t i = 0; i < Units; ++i) EXPECT_EQ(freqs[i], settled[i]) << i;

    // RDS arrives with one wide character per character, whatever its UTF-8 length was.
    emu::TunerUnit changed = _emulator->Unit(0);
    changed.Time = "23:59";
    _emulator->SetUnit(0, changed);
    Qm412TunerRdsDataValues rds[Units];
    ASSERT_TRUE(device->GetUnitRdsData(rds, true));
    EXPECT_EQ(rds[0]._RdsTime, L"23:59");
    EXPECT_EQ(rds[1]._RdsPSrv, RdsPSrvWide);
    EXPECT_EQ(rds[1]._RdsText, RdsTextWide);
    EXPECT_EQ(rds[2]._RdsPSrv, L"EMU 3");

    // Audio: the application supplies the record buffers and reads them in the exchange callback.
    // Every unit plays a continuous tone, so after the receive buffer has filled every block of
    // every channel carries sound.
    const uint32_t samples = device->GetNumCycleSamples();
    std::vector<std::vector<float>> own(2 * Units, std::vector<float>(samples));
    std::mutex mutex;
    std::condition_variable cycled;
    int cycles = 0;                               // guarded by mutex
    bool ownBuffersSeen = true;                   // guarded by mutex
    std::vector<int> soundingBlocks(2 * Units);   // per channel; guarded by mutex
    std::vector<double> peak(2 * Units);          // per channel; guarded by mutex
    DeviceStartSettings start;
    start.RtpGetRecBufCallback = [&](buffer_ptrs& record, size_t n) {
        for (size_t c = 0; c < record.size() && c < own.size(); ++c) record[c] = own[c].data();
        EXPECT_EQ(n, samples);
    };
    start.RtpExchangeCallback = [&](const buffer_ptrs& record, size_t n) {
        std::lock_guard<std::mutex> lock(mutex);
        ++cycles;
        if (record.size() != 2 * Units || n != samples) {
            ownBuffersSeen = false;
            return;
        }
        for (size_t c = 0; c < record.size(); ++c) {
            ownBuffersSeen = ownBuffersSeen && record[c] == own[c].data();
            bool sounding = false;
            for (size_t s = 0; s < n; ++s) {
                peak[c] = std::max(peak[c], std::fabs(double(record[c][s])));
                sounding = sounding || record[c][s] != 0;
            }
            soundingBlocks[c] += sounding;
        }
        cycled.notify_all();
    };
    RtpPortBlock ports(Units);
    ASSERT_NE(ports.Base(), 0);
    start.HostRtpPort = ports.Base();
    ports.Release();
    ASSERT_TRUE(device->Start(start));
    EXPECT_EQ(device->GetDeviceConnectState(), DeviceConnectState::RtpActive);
    {
        std::unique_lock<std::mutex> lock(mutex);
        // 100 cycles of 4 ms, 10 of them for the receive delay; the timeout is a safety net only.
        cycled.wait_for(lock, 10s, [&] { return cycles >= 100; });
        EXPECT_GE(cycles, 100);
        EXPECT_TRUE(ownBuffersSeen);
        for (uint32_t c = 0; c < 2 * Units; ++c) {
            EXPECT_GE(soundingBlocks[c], cycles - 20) << "channel " << c << " of " << cycles << " cycles";
            // The emulator plays the left channel at half scale and the right at a quarter.
            EXPECT_NEAR(peak[c], c % 2 ? 0.25 : 0.5, 0.01) << "channel " << c;
        }
    }
    device->Stop();
    EXPECT_EQ(device->GetDeviceConnectState(), DeviceConnectState::Connected);
    {
        std::lock_guard<std::mutex> lock(mutex);
        cycles = 0;
    }
    std::this_thread::sleep_for(50ms);
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(cycles, 0) << "callback after Stop";
    }

    device->Deinit();
    EXPECT_EQ(device->GetDeviceConnectState(), DeviceConnectState::Disconnected);
    EXPECT_EQ(device->GetDeviceId(), "");
    EXPECT_EQ(device->GetDeviceInfo().UnitId, "");
    EXPECT_EQ(device->GetDeviceInfo().NumInputs, 0u);
}

// An application that passes no exchange callback still gets a clean start and stop.
TEST_F(SdkSession, StartWithoutExchangeCallbackStreamsAndStops) {
    std::unique_ptr<IQm412> device(CreateQm412());
    ASSERT_TRUE(device->Init(InitSettings(FreeLoopbackPort())));
    RtpPortBlock ports(Units);
    ASSERT_NE(ports.Base(), 0);
    DeviceStartSettings start;
    start.HostRtpPort = ports.Base();
    ports.Release();
    ASSERT_TRUE(device->Start(start));
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (_emulator->Counters().RtpDatagrams.at(0) < 20 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    device->Stop();
    EXPECT_EQ(device->GetDeviceConnectState(), DeviceConnectState::Connected);
}

// Devices of one process on one shared audio thread: each object gets its own cycles, and one
// object's callback may stop another object without holding up the thread it shares.
TEST_F(SdkSession, DevicesOnASharedAudioThreadEachGetTheirCycles) {
    struct SharedThreads {
        SharedThreads() { SetSharedAudioThreads(1); }
        ~SharedThreads() { SetSharedAudioThreads(0); }
    } shared;
    emu::Qm412Emulator otherDevice(TestDevice());
    ASSERT_TRUE(otherDevice.Start());

    struct Watch {
        std::mutex M;
        std::condition_variable Cv;
        uint64_t Cycles = 0;
        std::thread::id Thread;
    } watchA, watchB;
    std::unique_ptr<IQm412> a(CreateQm412()), b(CreateQm412());
    ASSERT_TRUE(a->Init(InitSettings(FreeLoopbackPort())));
    DeviceInitSettings initB = InitSettings(FreeLoopbackPort());
    initB.PeerJsonPort = otherDevice.Port();
    ASSERT_TRUE(b->Init(initB));

    std::atomic<bool> stopB{false}, stoppedB{false};
    IQm412* other = b.get();
    auto start = [&](IQm412& device, Watch& watch, bool stopsOther) {
        RtpPortBlock ports(Units);
        ASSERT_NE(ports.Base(), 0);
        DeviceStartSettings settings;
        settings.HostRtpPort = ports.Base();
        settings.RtpExchangeCallback = [&watch, &stopB, &stoppedB, other, stopsOther](const buffer_ptrs&, size_t) {
            if (stopsOther && stopB.exchange(false)) {
                other->Stop();
                stoppedB = true;
            }
            std::lock_guard<std::mutex> lock(watch.M);
            ++watch.Cycles;
            watch.Thread = std::this_thread::get_id();
            watch.Cv.notify_all();
        };
        ports.Release();
        ASSERT_TRUE(device.Start(settings));
    };
    auto waitFor = [](Watch& watch, uint64_t cycles) {
        std::unique_lock<std::mutex> lock(watch.M);
        return watch.Cv.wait_for(lock, 10s, [&] { return watch.Cycles >= cycles; });
    };
    ASSERT_NO_FATAL_FAILURE(start(*a, watchA, true));
    ASSERT_NO_FATAL_FAILURE(start(*b, watchB, false));
    ASSERT_TRUE(waitFor(watchA, 50));
    ASSERT_TRUE(waitFor(watchB, 50));
    {
        std::scoped_lock lock(watchA.M, watchB.M);
        EXPECT_EQ(watchA.Thread, watchB.Thread);
    }

    stopB = true;
    const uint64_t before = [&] {
        std::lock_guard<std::mutex> lock(watchA.M);
        return watchA.Cycles;
    }();
    ASSERT_TRUE(waitFor(watchA, before + 50));
    EXPECT_TRUE(stoppedB);
    EXPECT_EQ(b->GetDeviceConnectState(), DeviceConnectState::Connected);
    a->Deinit();
    b->Deinit();
}

// ---- a misbehaving device and a careless caller ----

constexpr uint32_t Canary = 0xDEADBEEFu;

// One element per unit between two canaries, as a caller sizes its arrays by NumInputs.
template <class T>
struct Guarded {
    explicit Guarded(size_t units, T fill = T()) : Values(units + 2, fill) {}
    T* Data() { return Values.data() + 1; }
    std::vector<T> Values;
};

// Fills every tuner array through the facade; false when a canary around an array was hit.
// Sized by NumInputs unless told otherwise.
bool CanariesHold(IQm412& device, bool fresh, size_t units = SIZE_MAX) {
    if (units == SIZE_MAX) units = device.GetDeviceInfo().NumInputs;
    Guarded<uint32_t> freqs(units, Canary);
    Qm412TunerQualityValues qualityCanary;
    qualityCanary._RSSI = Canary;
    Guarded<Qm412TunerQualityValues> quality(units, qualityCanary);
    Qm412TunerRdsDataValues rdsCanary;
    rdsCanary._RdsText = L"canary";
    Guarded<Qm412TunerRdsDataValues> rds(units, rdsCanary);
    device.GetUnitRadioFreqs(freqs.Data(), fresh);
    device.GetUnitRadioQuality(quality.Data(), fresh);
    device.GetUnitRdsData(rds.Data(), fresh);
    return freqs.Values.front() == Canary && freqs.Values.back() == Canary &&
           quality.Values.front()._RSSI == Canary && quality.Values.back()._RSSI == Canary &&
           rds.Values.front()._RdsText == L"canary" && rds.Values.back()._RdsText == L"canary";
}

// A device that describes itself again with fewer or more units keeps the count it had at Init
// until the next Init: no array of the caller is overrun, no value read past one is sent.
TEST_F(SdkSession, ADeviceThatDescribesItselfAgainNeverResizesTheArrays) {
    for (const uint32_t described : {1u, 8u}) {
        SCOPED_TRACE(described);
        std::unique_ptr<IQm412> device(CreateQm412());
        ASSERT_TRUE(device->Init(InitSettings(FreeLoopbackPort())));
        _emulator->SetDescribedInputs(described);
        ASSERT_TRUE(_emulator->Push("dev_info"));
        // Answered after the description, which is handled first.
        std::vector<uint32_t> read(Units);
        ASSERT_TRUE(device->GetUnitRadioFreqs(read.data(), true));

        EXPECT_EQ(device->GetDeviceInfo().NumInputs, Units);
        EXPECT_EQ(device->GetNumRecordChannels(), Units);
        EXPECT_TRUE(CanariesHold(*device, false));
        EXPECT_TRUE(CanariesHold(*device, true));
        std::vector<uint32_t> wanted = {88000, 95000, 101000};  // exactly Units elements
        ASSERT_TRUE(device->SetUnitRadioFreqs(wanted.data()));
        for (uint32_t i = 0; i < Units; ++i) EXPECT_EQ(_emulator->Unit(i).FmFreqKhz, wanted[i]);
        _emulator->SetDescribedInputs(std::nullopt);
    }
}

// After Deinit (and before Init) nothing is written into the caller's arrays.
TEST_F(SdkSession, TunerCallsAfterDeinitWriteNothing) {
    std::unique_ptr<IQm412> device(CreateQm412());
    for (bool initialised : {false, true}) {
        SCOPED_TRACE(initialised);
        if (initialised) {
            ASSERT_TRUE(device->Init(InitSettings(FreeLoopbackPort())));
            device->Deinit();
        }
        EXPECT_EQ(device->GetDeviceInfo().NumInputs, 0u);
        Guarded<uint32_t> freqs(0, Canary);
        Guarded<Qm412TunerQualityValues> quality(0);
        Guarded<Qm412TunerRdsDataValues> rds(0);
        for (bool fresh : {false, true}) {
            EXPECT_FALSE(device->GetUnitRadioFreqs(freqs.Data(), fresh));
            EXPECT_FALSE(device->GetUnitRadioQuality(quality.Data(), fresh));
            EXPECT_FALSE(device->GetUnitRdsData(rds.Data(), fresh));
        }
        EXPECT_FALSE(device->SetUnitRadioFreqs(freqs.Data()));
        EXPECT_EQ(freqs.Values, std::vector<uint32_t>(2, Canary));
        EXPECT_EQ(quality.Values[1]._RSSI, 0u);
        EXPECT_TRUE(rds.Values[1]._RdsText.empty());
    }
}

// Counts no device has are refused at the handshake with a clear reason; nothing escapes.
TEST_F(SdkSession, AbsurdUnitCountsRefuseTheHandshake) {
    for (const uint32_t described : {65u, 4294967295u}) {
        SCOPED_TRACE(described);
        _emulator->SetDescribedInputs(described);
        std::unique_ptr<IQm412> device(CreateQm412());
        bool ok = true;
        EXPECT_NO_THROW(ok = device->Init(InitSettings(FreeLoopbackPort())));
        EXPECT_FALSE(ok);
        EXPECT_EQ(device->GetDeviceConnectState(), DeviceConnectState::Disconnected);
        EXPECT_EQ(device->GetDeviceInfo().NumInputs, 0u);
    }
    _emulator->SetDescribedInputs(std::nullopt);
}

// Start fails, and leaves nothing started, when a unit could not receive its audio.
TEST_F(SdkSession, StartFailsWhenAUnitsPortIsTakenOrPasses65535) {
    std::unique_ptr<IQm412> device(CreateQm412());
    ASSERT_TRUE(device->Init(InitSettings(FreeLoopbackPort())));
    std::atomic<int> cycles{0};
    DeviceStartSettings start;
    start.RtpExchangeCallback = [&](const buffer_ptrs&, size_t) { ++cycles; };

    start.HostRtpPort = 65530;  // units at 65532, 65534 and 65536
    EXPECT_FALSE(device->Start(start));
    EXPECT_EQ(device->GetDeviceConnectState(), DeviceConnectState::Connected);

    RtpPortBlock ports(Units);
    ASSERT_NE(ports.Base(), 0);
    start.HostRtpPort = ports.Base();
    ports.ReleaseAllBut(1);  // the second unit's port stays taken
    EXPECT_FALSE(device->Start(start));
    ports.Release();
    EXPECT_EQ(device->GetDeviceConnectState(), DeviceConnectState::Connected);
    for (const std::string& destination : _emulator->Destinations()) EXPECT_EQ(destination, "");
    EXPECT_EQ(cycles, 0);
}

// Every facade call from inside the exchange callback: refused, or carried out once the
// callback has returned; never an abort.
TEST_F(SdkSession, FacadeCallsFromTheExchangeCallbackNeverAbort) {
    enum class Call { Init, Start, Stop, Deinit, Delete };
    const struct {
        const char* name;
        Call call;
        DeviceConnectState after;  // for the object that still exists
    } cases[] = {
        {"Init", Call::Init, DeviceConnectState::RtpActive},
        {"Start", Call::Start, DeviceConnectState::RtpActive},
        {"Stop", Call::Stop, DeviceConnectState::Connected},
        {"Deinit", Call::Deinit, DeviceConnectState::Disconnected},
        {"delete", Call::Delete, DeviceConnectState::Disconnected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IQm412* device = CreateQm412();
        // A free port may be taken by another process before Init binds it, and a sanitizer
        // build beside other suites may miss a handshake wait: what counts here is the callback.
        DeviceInitSettings settings;
        bool initialised = false;
        for (int attempt = 0; attempt < 3 && !initialised; ++attempt) {
            settings = InitSettings(FreeLoopbackPort());
            initialised = device->Init(settings);
        }
        ASSERT_TRUE(initialised);
        RtpPortBlock ports(Units);
        ASSERT_NE(ports.Base(), 0);
        // Shared with the callback, which may run again after this iteration until the
        // teardown it asked for has stopped the audio.
        struct Seen {
            std::mutex Mutex;
            std::condition_variable Changed;
            bool Called = false;    // guarded by Mutex
            bool Returned = false;  // guarded by Mutex
            std::optional<bool> Result;
        };
        auto seen = std::make_shared<Seen>();
        DeviceStartSettings start;
        start.HostRtpPort = ports.Base();
        const Call call = c.call;
        start.RtpExchangeCallback = [seen, call, device, settings](const buffer_ptrs&, size_t) {
            {
                std::lock_guard<std::mutex> lock(seen->Mutex);
                if (seen->Called) return;
                seen->Called = true;
            }
            std::optional<bool> r;
            switch (call) {
            case Call::Init: r = device->Init(settings); break;
            case Call::Start: r = device->Start(DeviceStartSettings()); break;
            case Call::Stop: device->Stop(); break;
            case Call::Deinit: device->Deinit(); break;
            case Call::Delete: delete device; break;
            }
            std::lock_guard<std::mutex> lock(seen->Mutex);
            seen->Result = r;
            seen->Returned = true;
            seen->Changed.notify_all();
        };
        ports.Release();
        ASSERT_TRUE(device->Start(start));
        std::optional<bool> result;
        {
            std::unique_lock<std::mutex> lock(seen->Mutex);
            ASSERT_TRUE(seen->Changed.wait_for(lock, 10s, [&] { return seen->Returned; }));
            result = seen->Result;
        }
        if (c.call == Call::Init || c.call == Call::Start) {
            EXPECT_EQ(result, std::optional<bool>(false));
        }
        if (c.call == Call::Delete) {
            // Torn down on another thread: the emulator is told to stop streaming.
            const auto until = std::chrono::steady_clock::now() + 10s;
            auto streaming = [&] {
                for (const std::string& d : _emulator->Destinations())
                    if (!d.empty()) return true;
                return false;
            };
            while (streaming() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
            EXPECT_FALSE(streaming());
            continue;
        }
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (device->GetDeviceConnectState() != c.after && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(device->GetDeviceConnectState(), c.after);
        delete device;
    }
}

// The exchange callback runs with no lock of ours held: while it waits for the application's own
// lock, the application holds that lock and calls in, and every call other than Stop, Deinit and
// delete (which wait for the callback in progress) returns.
TEST_F(SdkSession, CallsInWhileTheExchangeCallbackWaitsForTheApplicationsLock) {
    // Before the device, so that they outlive every callback also when an assertion ends early.
    std::mutex appLock;
    std::atomic<bool> holdNext{false}, waiting{false};
    std::unique_ptr<IQm412> device(CreateQm412());
    ASSERT_TRUE(device->Init(InitSettings(FreeLoopbackPort())));
    RtpPortBlock ports(Units);
    ASSERT_NE(ports.Base(), 0);
    DeviceStartSettings start;
    start.HostRtpPort = ports.Base();
    start.RtpExchangeCallback = [&](const buffer_ptrs&, size_t) {
        if (!holdNext.exchange(false)) return;
        waiting = true;
        std::lock_guard<std::mutex> lock(appLock);
        waiting = false;
    };
    ports.Release();
    ASSERT_TRUE(device->Start(start));

    std::unique_lock<std::mutex> held(appLock);
    holdNext = true;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!waiting && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(waiting) << "no audio cycle";
    auto calls = std::async(std::launch::async, [&] {
        std::vector<uint32_t> freqs(Units);
        std::vector<StreamHealth> health(Units);
        std::vector<Qm412TunerQualityValues> quality(Units);
        EXPECT_TRUE(device->GetStreamHealth(health.data()));
        EXPECT_TRUE(device->GetUnitRadioFreqs(freqs.data(), true));
        EXPECT_TRUE(device->SetUnitRadioFreqs(freqs.data()));
        EXPECT_TRUE(device->GetUnitRadioQuality(quality.data(), false));
        EXPECT_EQ(device->GetDeviceConnectState(), DeviceConnectState::RtpActive);
    });
    const bool returned = calls.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(returned) << "a call waited for the audio callback";
    EXPECT_TRUE(waiting);
    held.unlock();
    calls.wait();
    device->Stop();
    EXPECT_EQ(device->GetDeviceConnectState(), DeviceConnectState::Connected);
}

// Init and Deinit on one thread while another reads: nothing is read from an object that is
// being released (run under ThreadSanitizer and AddressSanitizer in CI). The reader's arrays
// have room for any unit count: an Init between sizing an array and using it may change it.
TEST_F(SdkSession, InitAndDeinitRaceGettersSafely) {
    std::unique_ptr<IQm412> device(CreateQm412());
    std::atomic<bool> done{false};
    std::atomic<int> overruns{0};
    std::thread reader([&] {
        while (!done) {
            if (!CanariesHold(*device, false, 64)) ++overruns;
            device->GetDeviceId();
            device->GetDeviceConnectState();
            device->GetSampleFreq();
        }
    });
    for (int i = 0; i < 6; ++i) {
        EXPECT_TRUE(device->Init(InitSettings(FreeLoopbackPort())));
        if (i % 2 == 0) device->Deinit();
    }
    done = true;
    reader.join();
    EXPECT_EQ(overruns, 0);
}

} // namespace
