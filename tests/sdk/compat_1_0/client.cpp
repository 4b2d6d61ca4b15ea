// A program as it was written against release 1.0 of the public interface, built against that
// header and run against the current library: every 1.0 operation still lands on its own
// function (a virtual added in the wrong place would call another one) and behaves as before.
#include "sdk412.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "emulator/Qm412Emulator.h"
#include "support/udp_loopback.h"

namespace {

int failures = 0;

// Records a failure without stopping, so the later checks still run and every broken operation is
// reported in one run.
void Check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "FAIL: %s\n", what);
    ++failures;
}

} // namespace

int main() {
    using namespace Ostrel::SDK;
    emu::EmulatorConfig config;
    config.UnitId = "QM412-COMPAT";
    config.Inputs = 2;
    for (uint32_t i = 0; i < config.Inputs; ++i) config.Units.push_back(emu::DefaultUnit(i));
    emu::Qm412Emulator emulator(config);
    if (!emulator.Start()) {
        std::fprintf(stderr, "FAIL: the emulator did not start\n");
        return 1;
    }

    Check(std::strncmp(build::release_string, "1.", 2) == 0, "release 1.x");
    std::vector<DeviceInfoEx> found;
    // The search must report failure when the host port is 0; found is not inspected.
    Check(!FindActiveDevices("127.0.0.1", 0, "127.0.0.1", emulator.Port(), found), "search with host port 0 fails");

    std::unique_ptr<IQm412> device(CreateQm412());
    Check(device->GetDeviceConnectState() == DeviceConnectState::Disconnected, "disconnected before Init");
    bool initialised = false;
    for (int attempt = 0; attempt < 3 && !initialised; ++attempt) {
        DeviceInitSettings init;
        init.PeerAddr = "127.0.0.1";
        init.PeerJsonPort = emulator.Port();
        init.HostAddr = "127.0.0.1";
        init.HostJsonPort = test_support::FreeLoopbackPort();
        initialised = device->Init(init);
    }
    Check(initialised, "Init");
    if (!initialised) return 1;
    Check(device->GetDeviceConnectState() == DeviceConnectState::Connected, "connected");
    Check(device->GetDeviceId() == "QM412-COMPAT", "GetDeviceId");
    const DeviceInfo info = device->GetDeviceInfo();
    Check(info.NumInputs == 2 && info.UnitId == "QM412-COMPAT", "GetDeviceInfo");
    Check(device->GetNumRecordChannels() == 2, "GetNumRecordChannels");
    Check(device->GetNumCycleSamples() > 0, "GetNumCycleSamples");
    Check(device->GetSampleFreq() == 48000, "GetSampleFreq");

    uint32_t freqs[2] = {98700, 101100};
    Check(device->SetUnitRadioFreqs(freqs), "SetUnitRadioFreqs");
    uint32_t back[2] = {};
    // Reading back must return exactly the two frequencies just set, in unit order.
    Check(device->GetUnitRadioFreqs(back, true) && back[0] == 98700 && back[1] == 101100, "GetUnitRadioFreqs");
    Qm412TunerQualityValues quality[2];
    // Only the first unit's quality is checked for validity.
    Check(device->GetUnitRadioQuality(quality, true) && quality[0]._Valid == 1, "GetUnitRadioQuality");
    Qm412TunerRdsDataValues rds[2];
    Check(device->GetUnitRdsData(rds, true), "GetUnitRdsData");

    std::atomic<int> cycles{0};
    DeviceStartSettings start;
    start.RtpExchangeCallback = [&](const buffer_ptrs& record, size_t samples) {
        // Counts only cycles that hand over four record buffers and a nonzero sample count; any
        // other shape leaves cycles at zero and fails the audio check.
        if (record.size() == 4 && samples > 0) ++cycles;
    };
    bool started = false;
    for (int attempt = 0; attempt < 3 && !started; ++attempt) {
        // The block's base is read and then released before Start, so the device can bind those
        // ports itself; a base of 0 means no block was found, and Start is not called.
        test_support::RtpPortBlock ports(2);
        start.HostRtpPort = ports.Base();
        ports.Release();
        started = ports.Base() != 0 && device->Start(start);
    }
    Check(started, "Start");
    // Waits at most 500 × 10 ms = 5 s for 50 cycles.
    for (int i = 0; i < 500 && cycles < 50; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Check(cycles >= 50, "audio cycles");
    Check(device->GetDeviceConnectState() == DeviceConnectState::RtpActive, "streaming");
    device->Stop();
    Check(device->GetDeviceConnectState() == DeviceConnectState::Connected, "stopped");
    device->Deinit();
    Check(device->GetDeviceConnectState() == DeviceConnectState::Disconnected, "deinitialised");
    device.reset();
    if (failures == 0) std::printf("1.0 client against release %s: passed\n", build::release_string);
    return failures == 0 ? 0 : 1;
}
