// The health of each unit's stream, read through the public interface while the emulator loses,
// repeats and swaps packets and strangers send datagrams to the units' ports: every counter
// agrees with what was injected.
#include "sdk412.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "emulator/Qm412Emulator.h"
#include "emulator/RtpWriter.h"
#include "support/udp_loopback.h"

namespace {

using namespace Ostrel::SDK;
using namespace std::chrono_literals;
using test_support::FreeLoopbackPort;
using test_support::RtpPortBlock;
using test_support::UdpPeer;

constexpr uint32_t Units = 2;
constexpr uint32_t Delay = 10;

std::vector<StreamHealth> Health(const IQm412& device) {
    std::vector<StreamHealth> units(Units);
    EXPECT_TRUE(device.GetStreamHealth(units.data()));
    return units;
}

template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST(StreamHealth, CountersAgreeWithTheInjectedFaults) {
    emu::EmulatorConfig config;
    config.UnitId = "QM412-HEALTH";
    config.Inputs = Units;
    for (uint32_t i = 0; i < Units; ++i) config.Units.push_back(emu::DefaultUnit(i));
    emu::Qm412Emulator emulator(config);
    ASSERT_TRUE(emulator.Start());

    std::unique_ptr<IQm412> device(CreateQm412());
    StreamHealth before[Units];
    EXPECT_FALSE(device->GetStreamHealth(before));  // not initialised
    bool initialised = false;
    for (int attempt = 0; attempt < 3 && !initialised; ++attempt) {
        DeviceInitSettings init;
        init.PeerAddr = "127.0.0.1";
        init.PeerJsonPort = emulator.Port();
        init.HostAddr = "127.0.0.1";
        init.HostJsonPort = FreeLoopbackPort();
        initialised = device->Init(init);
    }
    ASSERT_TRUE(initialised);
    ASSERT_TRUE(device->GetStreamHealth(before));  // initialised, never started: all zero
    EXPECT_EQ(before[1].PacketsReceived, 0u);
    EXPECT_EQ(before[1].MsSinceLastPacket, -1);

    std::atomic<uint64_t> callbacks{0};
    RtpPortBlock ports(Units);
    ASSERT_NE(ports.Base(), 0);
    DeviceStartSettings start;
    start.HostRtpPort = ports.Base();
    start.RecvDelayNorm = Delay;
    start.RecvDelayMax = 2 * Delay;
    start.RtpExchangeCallback = [&](const buffer_ptrs&, size_t) { ++callbacks; };
    ports.Release();
    ASSERT_TRUE(device->Start(start));
    ASSERT_TRUE(WaitFor([&] {
        for (const StreamHealth& h : Health(*device))
            if (h.PacketsReceived < 50) return false;
        return true;
    }));

    // Faults for a while, then none, so that every faulty packet has been read before the end.
    emu::FaultConfig faults;
    faults.Seed = 7;
    faults.RtpLoss = 0.05;
    faults.RtpDuplicate = 0.05;
    faults.RtpSwap = 0.05;
    emulator.SetFaults(faults);
    // Strangers: a datagram too short to be RTP, and well-formed audio from another port.
    UdpPeer stranger;
    std::vector<uint8_t> audio(emu::rtp::PacketBytes);
    emu::rtp::StreamState state;
    emu::rtp::WritePacket(audio.data(), state, *emu::rtp::PayloadTypeByte(48000, 2), emu::Tone{}, 48000);
    constexpr int StrangerRounds = 20;
    for (int round = 0; round < StrangerRounds; ++round) {
        for (uint32_t u = 0; u < Units; ++u) {
            const uint16_t port = static_cast<uint16_t>(ports.Base() + 2 + 2 * u);
            ASSERT_TRUE(stranger.SendTo(port, std::string(12, '\0')));
            ASSERT_TRUE(stranger.SendTo(port, std::string(reinterpret_cast<const char*>(audio.data()), audio.size())));
        }
        std::this_thread::sleep_for(50ms);
    }
    emulator.SetFaults(emu::FaultConfig());
    std::this_thread::sleep_for(500ms);  // well past the receive delay (40 ms of packets)
    emulator.Stop();
    // The last datagrams on their way in; then nothing moves any more.
    std::vector<StreamHealth> last;
    ASSERT_TRUE(WaitFor([&] {
        const std::vector<StreamHealth> now = Health(*device);
        const bool settled = !last.empty() && now[0].PacketsReceived == last[0].PacketsReceived &&
                             now[1].PacketsReceived == last[1].PacketsReceived;
        last = now;
        if (!settled) std::this_thread::sleep_for(100ms);
        return settled;
    }));

    const emu::EmulatorCounters injected = emulator.Counters();
    ASSERT_GT(injected.RtpLost, 0u);
    ASSERT_GT(injected.RtpDuplicated, 0u);
    ASSERT_GT(injected.RtpSwapped, 0u);
    uint64_t lost = 0, late = 0, received = 0, sent = 0;
    for (uint32_t u = 0; u < Units; ++u) {
        SCOPED_TRACE(u);
        const StreamHealth& h = last[u];
        lost += h.PacketsLost;
        late += h.PacketsLate;
        received += h.PacketsReceived;
        sent += injected.RtpDatagrams[u];
        EXPECT_EQ(h.PacketsRefused, 2u * StrangerRounds);
        EXPECT_EQ(h.Relocks, 0u);
        // Every read position from the lock on: a packet or a loss.
        EXPECT_EQ(h.CyclesDelivered, h.PacketsReceived + h.PacketsLost);
        // Silent: the losses and the delay filling up after the lock.
        EXPECT_EQ(h.CyclesSilent, h.PacketsLost + Delay);
        EXPECT_EQ(h.ReceiveDelay, Delay);
        EXPECT_GE(h.MsSinceLastPacket, 0);
    }
    EXPECT_EQ(lost, injected.RtpLost);
    EXPECT_EQ(late, injected.RtpDuplicated);  // a repeat is dropped as a duplicate
    EXPECT_EQ(received + late, sent);
    EXPECT_EQ(callbacks.load(), last[0].CyclesDelivered);

    // Kept after Stop, until the next Start.
    device->Stop();
    const std::vector<StreamHealth> stopped = Health(*device);
    EXPECT_EQ(stopped[0].PacketsReceived, last[0].PacketsReceived);
    EXPECT_EQ(stopped[1].PacketsLost, last[1].PacketsLost);
    device->Deinit();
    EXPECT_FALSE(device->GetStreamHealth(before));
}

} // namespace
