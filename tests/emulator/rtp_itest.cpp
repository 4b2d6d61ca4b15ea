// The emulated QM412's audio: "set_inputs" starts and stops one RTP stream per input, with the
// header, payload type and samples read here straight from the bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "host_peer.h"

namespace {

using namespace emu_test;
using test_support::UdpPeer;

// Starts emulated devices inside the test process, points their inputs at local UdpPeer sockets
// through "set_inputs", and decodes each RTP packet by hand. Rtp reads the header fields and
// 24-bit samples from a datagram's bytes, and NextPacket supplies one packet at a time,
// substituting zeros on timeout. The tests check header continuity between packets, the payload
// type chosen by sample rate and audio protocol, the sample values against each unit's reported
// tone, and a streaming thread shared between devices. PacketBytes is a 12-byte RTP header
// followed by 192 stereo frames of 6 bytes each (two 24-bit samples), 1164 bytes in all; 192 is
// also the timestamp step between packets.
constexpr size_t PacketBytes = 12 + 192 * 6;

// Holds its own copy of the datagram's bytes. Byte() uses at(), so a short packet throws and fails
// the test instead of reading past the end.
struct Rtp {
    explicit Rtp(const std::string& b) : Bytes(b) {}
    uint8_t Byte(size_t i) const { return static_cast<uint8_t>(Bytes.at(i)); }
    // The top two bits of the first byte hold the RTP version.
    int Version() const { return Byte(0) >> 6; }
    uint16_t Sequence() const { return static_cast<uint16_t>(Byte(2) << 8 | Byte(3)); }
    // The timestamp and SSRC are big-endian 32-bit fields at bytes 4 to 7 and 8 to 11.
    uint32_t Timestamp() const { return uint32_t{Byte(4)} << 24 | uint32_t{Byte(5)} << 16 | uint32_t{Byte(6)} << 8 | Byte(7); }
    uint32_t Ssrc() const { return uint32_t{Byte(8)} << 24 | uint32_t{Byte(9)} << 16 | uint32_t{Byte(10)} << 8 | Byte(11); }
    // Sample of a channel (0 left, 1 right) in a frame: 24-bit big-endian, sign-extended.
    int32_t Sample(size_t frame, size_t channel) const {
        const size_t at = 12 + frame * 6 + channel * 3;
        const uint32_t raw = uint32_t{Byte(at)} << 16 | uint32_t{Byte(at + 1)} << 8 | Byte(at + 2);
        // Shifting left by 8 puts the sample's sign bit at bit 31, and the arithmetic right shift
        // copies it back down. For example, raw 0xFFFFFF gives -1, 0x800000 gives -8388608, and
        // 0x7FFFFF gives 8388607.
        return static_cast<int32_t>(raw << 8) >> 8;
    }
    std::string Bytes;
};

// On timeout it records a failure and returns a full-size, all-zero packet, so callers keep
// running and report their own mismatches rather than throw on missing bytes.
Rtp NextPacket(const UdpPeer& peer) {
    auto d = peer.Receive();
    EXPECT_TRUE(d) << "no RTP packet";
    return Rtp(d ? d->Bytes : std::string(PacketBytes, '\0'));
}

// The quotes are included so the result can be spliced straight into a JSON "inputs" list.
std::string Dest(const UdpPeer& peer) { return "\"127.0.0.1:" + std::to_string(peer.Port()) + "\""; }

TEST(EmulatorRtp, StreamsEachInputToItsDestinationUntilSwitchedOff) {
    emu::Qm412Emulator device;
    ASSERT_TRUE(device.Start());
    Host host(device.Port());
    UdpPeer first, third;

    // A shorter list leaves the inputs it does not name as they are.
    const Datagram inputs = host.Ask("set_inputs", "inputs", ",\"inputs\":[" + Dest(first) + ",\"\"," + Dest(third) + "]");
    // Four entries come back although three were sent: index 1 is empty because "" was given for
    // it, and index 3 is still at its initial empty value.
    const std::vector<std::string> expected = {"127.0.0.1:" + std::to_string(first.Port()), "",
                                               "127.0.0.1:" + std::to_string(third.Port()), ""};
    EXPECT_EQ(device.Destinations(), expected);
    ASSERT_EQ(inputs.Body[L"inputs"].ArraySize(), 4u);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(Utf8(inputs.Body[L"inputs"][i]), expected[i]);
    EXPECT_EQ(device.Counters().SetInputsSeen, 1u);

    // Each consecutive pair of packets must increase the sequence by 1 and the timestamp by 192,
    // and must keep the same SSRC.
    for (const UdpPeer* peer : {&first, &third}) {
        Rtp previous = NextPacket(*peer);
        for (int i = 0; i < 20; ++i) {
            Rtp packet = NextPacket(*peer);
            ASSERT_EQ(packet.Bytes.size(), PacketBytes);
            EXPECT_EQ(packet.Version(), 2);
            EXPECT_EQ(packet.Byte(0) & 0x3F, 0) << "no padding, extension or contributing sources";
            EXPECT_EQ(packet.Byte(1), 100) << "L24 stereo 48000 Hz, no marker";
            // The uint16_t cast makes 65535 + 1 compare as 0, so sequence wraparound passes.
            EXPECT_EQ(packet.Sequence(), static_cast<uint16_t>(previous.Sequence() + 1));
            EXPECT_EQ(packet.Timestamp(), previous.Timestamp() + 192);
            EXPECT_EQ(packet.Ssrc(), previous.Ssrc());
            previous = packet;
        }
    }
    // Two streams of one device must carry different SSRCs.
    EXPECT_NE(NextPacket(first).Ssrc(), NextPacket(third).Ssrc());

    // "off" clears inputs 0 and 2, and the "" leaves input 1 empty as it was, so all four
    // destinations end up empty.
    host.Ask("set_inputs", "inputs", R"(,"inputs":["off","","off"])");
    EXPECT_EQ(device.Destinations(), std::vector<std::string>(4));
    // The packet of a tick already under way may still leave; after that, nothing.
    std::this_thread::sleep_for(50ms);
    // The snapshot is taken 50 ms after switching off, past any tick already under way. The counts
    // must then be unchanged 100 ms later.
    const auto sent = device.Counters().RtpDatagrams;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(device.Counters().RtpDatagrams, sent);
    // Inputs 1 and 3 never had a destination, so they sent nothing. At least 22 packets were read
    // from input 0, so its count exceeds 20.
    EXPECT_EQ(sent[1], 0u);
    EXPECT_EQ(sent[3], 0u);
    EXPECT_GT(sent[0], 20u);
}

TEST(EmulatorRtp, PayloadTypeFollowsSampleRateAndAudioProtocol) {
    struct Case {
        uint32_t Rate;
        uint32_t AudioProtocol;
        uint8_t SecondByte;
    };
    // With protocol 1, 44100 Hz gives 0xCA, which is 101 shifted left (202), just as 0xC8 is 100
    // shifted left (200). Protocol 3 uses the same type as protocol 2.
    const Case cases[] = {
        {48000, 2, 100},
        {44100, 2, 101},
        {48000, 1, 0xC8},  // legacy: 100 shifted left, read as marker 1 and type 72
        {44100, 1, 0xCA},
        {48000, 3, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.Rate) + " Hz, protocol " + std::to_string(c.AudioProtocol));
        emu::EmulatorConfig config;
        config.SampleRate = c.Rate;
        config.AudioProtocol = c.AudioProtocol;
        // A single input is enough to see the payload type.
        config.Inputs = 1;
        emu::Qm412Emulator device(config);
        ASSERT_TRUE(device.Start());
        Host host(device.Port());
        UdpPeer audio;
        host.Ask("set_inputs", "inputs", ",\"inputs\":[" + Dest(audio) + "]");
        const Rtp packet = NextPacket(audio);
        EXPECT_EQ(packet.Byte(1), c.SecondByte);
        EXPECT_EQ(packet.Bytes.size(), PacketBytes);
    }
}

TEST(EmulatorRtp, StreamsNothingAtARateWithoutPayloadType) {
    emu::EmulatorConfig config;
    // 32000 Hz has no payload type in the table above, so no packet arrives within 100 ms and the
    // input's packet counter stays 0.
    config.SampleRate = 32000;
    emu::Qm412Emulator device(config);
    ASSERT_TRUE(device.Start());
    Host host(device.Port());
    UdpPeer audio;
    host.Ask("set_inputs", "inputs", ",\"inputs\":[" + Dest(audio) + "]");
    EXPECT_FALSE(audio.Receive(100ms));
    EXPECT_EQ(device.Counters().RtpPackets[0], 0u);
}

TEST(EmulatorRtp, EachUnitPlaysTheToneItReports) {
    emu::Qm412Emulator device;
    ASSERT_TRUE(device.Start());
    Host host(device.Port());
    UdpPeer unit0, unit3;

    // Default units sound different, and a unit's pitch follows its tuned frequency.
    std::vector<double> pitches;
    // Every pair of default units must differ in pitch by more than 20 Hz.
    for (uint32_t u = 0; u < device.NumUnits(); ++u) pitches.push_back(device.ToneOf(u).FrequencyHz);
    for (size_t a = 0; a < pitches.size(); ++a)
        for (size_t b = a + 1; b < pitches.size(); ++b) EXPECT_GT(std::abs(pitches[a] - pitches[b]), 20.0);
    // Two fixed points of the frequency-to-pitch mapping: 87500 gives 110 Hz and 92500 gives 220
    // Hz, an octave apart.
    EXPECT_DOUBLE_EQ(emu::ToneForFmFrequency(87500).FrequencyHz, 110.0);
    EXPECT_DOUBLE_EQ(emu::ToneForFmFrequency(92500).FrequencyHz, 220.0);

    host.Ask("set_inputs", "inputs", ",\"inputs\":[" + Dest(unit0) + ",\"\",\"\"," + Dest(unit3) + "]");
    for (uint32_t u : {0u, 3u}) {
        SCOPED_TRACE(u);
        const emu::Tone tone = device.ToneOf(u);
        const Rtp first = NextPacket(u == 0 ? unit0 : unit3);  // a stream starts at phase 0
        for (size_t frame : {0u, 1u, 17u, 191u}) {
            // The phase is counted in cycles, frame × frequency / 48000 taken modulo 1, and scaled
            // by each channel's amplitude and 8388607, the largest positive 24-bit value. Frame 0
            // thus expects 0 in both channels. The tolerance of 2 covers rounding.
            const double phase = std::fmod(frame * tone.FrequencyHz / 48000.0, 1.0);
            const double left = tone.LeftAmplitude * std::sin(2 * M_PI * phase) * 8388607.0;
            const double right = tone.RightAmplitude * std::sin(2 * M_PI * phase) * 8388607.0;
            EXPECT_NEAR(first.Sample(frame, 0), left, 2.0) << "frame " << frame;
            EXPECT_NEAR(first.Sample(frame, 1), right, 2.0) << "frame " << frame;
        }
    }
}

// Devices of a host that share one streaming thread stream as devices of their own do: whole,
// consecutive packets of their tones; a stopped device leaves the driver and the others go on.
TEST(EmulatorRtp, DevicesOfOneStreamDriverStreamAsOnTheirOwn) {
    // One StreamDriver is passed to both devices' Start, so a single streaming thread serves them
    // both.
    emu::StreamDriver driver;
    emu::Qm412Emulator a, b;
    ASSERT_TRUE(a.Start(nullptr, &driver));
    ASSERT_TRUE(b.Start(nullptr, &driver));
    Host hostA(a.Port()), hostB(b.Port());
    UdpPeer audioA, audioB;
    hostA.Ask("set_inputs", "inputs", ",\"inputs\":[" + Dest(audioA) + "]");
    hostB.Ask("set_inputs", "inputs", ",\"inputs\":[\"\",\"\"," + Dest(audioB) + "]");

    // a streams its input 0 to audioA, and b streams its input 2 to audioB.
    for (auto [peer, device, unit] : {std::tuple{&audioA, &a, 0u}, std::tuple{&audioB, &b, 2u}}) {
        SCOPED_TRACE(unit);
        const emu::Tone tone = device->ToneOf(unit);
        Rtp previous = NextPacket(*peer);  // a stream starts at phase 0
        for (size_t frame : {0u, 1u, 191u}) {
            const double phase = std::fmod(frame * tone.FrequencyHz / 48000.0, 1.0);
            EXPECT_NEAR(previous.Sample(frame, 0), tone.LeftAmplitude * std::sin(2 * M_PI * phase) * 8388607.0, 2.0);
        }
        for (int i = 0; i < 20; ++i) {
            Rtp packet = NextPacket(*peer);
            ASSERT_EQ(packet.Bytes.size(), PacketBytes);
            EXPECT_EQ(packet.Sequence(), static_cast<uint16_t>(previous.Sequence() + 1));
            EXPECT_EQ(packet.Timestamp(), previous.Timestamp() + 192);
            previous = packet;
        }
    }

    // Once a stops, its counters must stay frozen, while b's input 2 keeps sending during the 100
    // ms wait.
    a.Stop();
    const auto sentA = a.Counters().RtpDatagrams;
    const auto sentB = b.Counters().RtpDatagrams;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(a.Counters().RtpDatagrams, sentA);
    EXPECT_GT(b.Counters().RtpDatagrams[2], sentB[2]);
}

} // namespace
