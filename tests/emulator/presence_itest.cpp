// The emulated device coming and going: a pause (cut off the network, its clock running on), a
// restart (a reboot that forgets the host), another unit at the same address, and the duplicate
// filter that must answer a host which restarted on the same port.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "host_peer.h"

namespace {

using namespace emu_test;
using test_support::UdpPeer;

struct Running {
    explicit Running(emu::EmulatorConfig config = {}) : Device(std::move(config)) {
        std::string error;
        EXPECT_TRUE(Device.Start(&error)) << error;
    }
    emu::Qm412Emulator Device;
};

uint16_t Sequence(const std::string& packet) {
    return static_cast<uint16_t>(static_cast<uint8_t>(packet.at(2)) << 8 | static_cast<uint8_t>(packet.at(3)));
}

uint32_t Timestamp(const std::string& packet) {
    uint32_t t = 0;
    for (size_t i = 4; i < 8; ++i) t = t << 8 | static_cast<uint8_t>(packet.at(i));
    return t;
}

std::string Dest(const UdpPeer& peer) { return "\"127.0.0.1:" + std::to_string(peer.Port()) + "\""; }

// Reads the stream until it is quiet for the given time; false when it never goes quiet.
bool DrainUntilQuiet(const UdpPeer& peer, std::chrono::milliseconds quiet) {
    for (int i = 0; i < 2000; ++i)
        if (!peer.Receive(quiet)) return true;
    return false;
}

TEST(EmulatorPresence, PausedDeviceAnswersNothingAndStreamsNothingThenCarriesOn) {
    Running emu;
    Host host(emu.Device.Port());
    UdpPeer audio;
    host.Ask("set_inputs", "inputs", ",\"inputs\":[" + Dest(audio) + "]");
    const auto before = audio.Receive();
    ASSERT_TRUE(before);
    // Our acknowledgement of "inputs" in before the pause, or it would be repeated after it.
    ASSERT_TRUE(Eventually([&] { return emu.Device.Counters().AcksReceived == 1; }));

    emu.Device.Pause();
    EXPECT_TRUE(emu.Device.IsPaused());
    ASSERT_TRUE(DrainUntilQuiet(audio, 200ms));
    host.Send("get_fm_freq");
    EXPECT_FALSE(host.Receive(300ms)) << "a paused device acknowledged or answered";
    EXPECT_TRUE(Eventually([&] { return emu.Device.Counters().IgnoredWhilePaused == 1; }));
    EXPECT_FALSE(audio.Receive(100ms)) << "a paused device streamed";

    emu.Device.Resume();
    EXPECT_FALSE(emu.Device.IsPaused());
    // The same host and destination: the stream comes back by itself, its clock having run on
    // through the pause (at 48000 Hz a packet is 4 ms, the pause lasted well over 100 packets).
    const auto after = audio.Receive();
    ASSERT_TRUE(after);
    const uint16_t advanced = static_cast<uint16_t>(Sequence(after->Bytes) - Sequence(before->Bytes));
    EXPECT_GT(advanced, 100u);
    EXPECT_EQ(Timestamp(after->Bytes) - Timestamp(before->Bytes), uint32_t{advanced} * 192u);
    host.Ask("get_fm_freq", "fm_freq");
    EXPECT_EQ(emu.Device.Counters().Pauses, 1u);
}

TEST(EmulatorPresence, RestartForgetsHostStreamsAndTuningAndStartsANewClock) {
    emu::EmulatorConfig config;
    config.Inputs = 2;
    Running emu(config);
    Host host(emu.Device.Port());
    UdpPeer audio;
    host.Ask("set_fm_freq", "fm_freq", ",\"freq\":[99000,101000]");
    host.Ask("set_inputs", "inputs", ",\"inputs\":[" + Dest(audio) + "]");
    const auto before = audio.Receive();
    ASSERT_TRUE(before);
    const Datagram firstUpdate = [&] {
        EXPECT_TRUE(emu.Device.Push("fm_quality"));
        auto d = host.Receive();
        EXPECT_TRUE(d);
        host.Ack(*d);
        return *d;
    }();

    emu.Device.Restart();
    EXPECT_EQ(emu.Device.Counters().Restarts, 1u);
    ASSERT_TRUE(DrainUntilQuiet(audio, 200ms));
    EXPECT_EQ(emu.Device.Destinations(), (std::vector<std::string>{"", ""}));
    EXPECT_EQ(emu.Device.Unit(0).FmFreqKhz, emu::DefaultUnit(0).FmFreqKhz);
    EXPECT_EQ(emu.Device.Unit(1).FmFreqKhz, emu::DefaultUnit(1).FmFreqKhz);
    EXPECT_FALSE(emu.Device.Push("fm_quality")) << "a restarted device still knows its host";

    const Datagram freqs = host.Ask("get_fm_freq", "fm_freq");
    EXPECT_EQ(Int(freqs.Body[L"freq"][0]), emu::DefaultUnit(0).FmFreqKhz);
    // It counts its own message ids from the start again.
    EXPECT_LE(freqs.MsgId(), firstUpdate.MsgId());

    host.Ask("set_inputs", "inputs", ",\"inputs\":[" + Dest(audio) + "]");
    const auto after = audio.Receive();
    ASSERT_TRUE(after);
    // New starts: not the old clock carried on (which would be a few hundred packets on).
    const uint16_t step = static_cast<uint16_t>(Sequence(after->Bytes) - Sequence(before->Bytes));
    EXPECT_GT(step, 5000u);
    EXPECT_LT(step, 60000u);
}

TEST(EmulatorPresence, RestartEndsAPauseAndPausingAStoppedDeviceDoesNothing) {
    emu::Qm412Emulator device;
    device.Pause();
    EXPECT_FALSE(device.IsPaused());
    ASSERT_TRUE(device.Start());
    device.Pause();
    device.Restart();
    EXPECT_FALSE(device.IsPaused());
    Host host(device.Port());
    host.Ask("get_state", "state");
}

TEST(EmulatorPresence, AnotherUnitIdMakesAnotherDeviceAtTheSameAddress) {
    Running emu;
    Host host(emu.Device.Port());
    emu.Device.SetUnitId("QM412-OTHER-7");
    EXPECT_EQ(Utf8(host.Ask("get_dev_info", "dev_info").Body[L"unit_id"]), "QM412-OTHER-7");
    emu.Device.SetUnitId(std::nullopt);
    EXPECT_EQ(Utf8(host.Ask("get_dev_info", "dev_info").Body[L"unit_id"]), emu.Device.Config().Id());
}

// Only an immediate repeat of the previous accepted message from the same sender is a
// duplicate: acknowledged again, not answered again.
TEST(EmulatorPresence, DuplicateIsOnlyARepeatOfThePreviousMessageOfTheSameSender) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, uint32_t>> sends;  // (host 0 or 1, message id) in order
        uint32_t answers;                             // "fm_freq" answers expected in all
    };
    const Case cases[] = {
        {"immediate repeat", {{0, 7}, {0, 7}}, 1},
        {"repeat after another message", {{0, 7}, {0, 8}, {0, 7}}, 3},
        {"same id from another host", {{0, 7}, {1, 7}}, 2},
        {"another host in between", {{0, 7}, {1, 9}, {0, 7}}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Running emu;
        Host hosts[2] = {Host(emu.Device.Port()), Host(emu.Device.Port())};
        // Distinct answers: one the emulator repeats because our acknowledgement was slow is
        // the same message.
        std::set<std::pair<const Host*, int64_t>> answered;
        const auto take = [&](Host& h, const Datagram& d) {
            if (d.Kind() != "fm_freq") return;
            h.Ack(d);
            answered.insert({&h, d.MsgId()});
        };
        // Each acknowledged before the next leaves: datagrams of two sockets may overtake each
        // other on the way.
        for (const auto& [h, id] : c.sends) {
            hosts[h].Send("get_fm_freq", "", id);
            for (auto d = hosts[h].Receive(2s); d; d = hosts[h].Receive(2s)) {
                take(hosts[h], *d);
                if (d->Kind() == "ack" && d->AckMsgId() == id) break;
            }
        }
        // Both read by turns: the emulator sends one message at a time, so an answer to one
        // host waits for the other host's acknowledgement.
        for (int quietRounds = 0; quietRounds < 2;) {
            bool heard = false;
            for (Host& h : hosts)
                while (auto d = h.Receive(150ms)) {
                    take(h, *d);
                    heard = true;
                }
            quietRounds = heard ? 0 : quietRounds + 1;
        }
        EXPECT_EQ(answered.size(), c.answers);
        EXPECT_EQ(emu.Device.Counters().AcksSent, c.sends.size());
    }
}

// A host program run twice in a row on the same port counts its ids from the start again, also
// within a second of the first run: each run gets its answers.
TEST(EmulatorPresence, HostRestartedOnTheSamePortIsAnsweredAgain) {
    Running emu;
    Host host(emu.Device.Port());
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        uint32_t id = 1;
        for (const auto& [request, answer] : {std::pair{"get_dev_info", "dev_info"}, std::pair{"get_state", "state"},
                                              std::pair{"get_fm_freq", "fm_freq"}}) {
            host.Send(request, "", id);
            auto ack = host.Receive(2s);
            ASSERT_TRUE(ack && ack->Kind() == "ack" && ack->AckMsgId() == id) << request;
            auto reply = host.Receive(2s);
            ASSERT_TRUE(reply && reply->Kind() == answer) << request;
            host.Ack(*reply);
            ++id;
        }
    }
    EXPECT_EQ(emu.Device.Counters().Duplicates, 0u);
}

} // namespace
