// RTP datagrams from the network into the audio receive path, without sockets: each datagram
// enters through the receive channel's datagram callback, as a socket hands it over, and every
// timestamp notification runs a read cycle into float buffers, as the device layer does.
//
// Input: 5 configuration bytes, then records of [channel byte][length, 2 bytes little-endian]
// [datagram]. Configuration: receive channel count (1 to 3) and which entry of the audio list is
// null; payload types of channels 0 and 1 (a nibble each); RecvDelay and RecvDelayMax (0 to 15
// each); frames per packet; payload type of channel 2. Bit 7 of a channel byte also runs a read cycle through RecvPackets before the datagram.
//
// Checked per read cycle: every buffer of the list is written (a channel's packet, or silence
// when it has none or one of the wrong shape: never what the buffer held before); a channel that
// delivered nothing is silent; every sample is finite and within full scale. Notified positions
// rise while the stream stays locked. A configuration whose delay leaves no room in the buffer
// is refused. After the input, whatever it did, a well-formed stream from the same sender must
// clock the exchange again: once it has had three buffer lengths and a few packets to take the
// lock, each further packet number runs exactly one read cycle. Datagrams are allocated at their
// exact size so that AddressSanitizer sees any read past their data.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "rtp/RtpManager.h"

namespace {

using namespace Network;

[[noreturn]] void Fail(const char* what, size_t chan) {
    std::fprintf(stderr, "rtp_recv_fuzz: %s (receive channel %zu)\n", what, chan);
    std::abort();
}

// A quiet NaN with a payload of our own: what a buffer holds before a read cycle.
float Canary() {
    const uint32_t bits = 0x7FC0BEEF;
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

bool IsCanary(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits == 0x7FC0BEEF;
}

constexpr RtpPayloadType Types[] = {
    RtpPayloadType::INVALID,           RtpPayloadType::AUDIO_L24_2_48000, RtpPayloadType::AUDIO_L16_1_16000,
    RtpPayloadType::AUDIO_L16_2_48000, RtpPayloadType::AUDIO_L16_17_48000, RtpPayloadType::AUDIO_PLOVIN_CUSTOM,
    RtpPayloadType::KESTA_BAD_AUDIO_L24_2_48000, RtpPayloadType::AUDIO_L16_8_16000,
};

// Does what the device layer does on each notification with a position: one read cycle into its
// buffers. Then checks what the cycle wrote.
class Device : public ISyncTarget {
public:
    Device(RtpAudioManager& audio, const std::vector<uint32_t>& channels, size_t nullEntry, uint32_t frames)
        : Audio(audio), Channels(channels), Frames(frames) {
        size_t mono = 0;
        for (uint32_t n : channels) mono += n;
        for (size_t i = 0; i < mono; ++i) Buffers.emplace_back(i == nullEntry ? 0 : frames);
        for (auto& b : Buffers) Ptrs.push_back(b.empty() ? nullptr : b.data());
    }

    void OnSync(ISyncSource*, int64_t pos, int freq) override {
        if (freq != 48000) Fail("notified with another rate", 0);
        if (pos < 0) {
            if (pos != -1) Fail("a negative position other than the reset", 0);
            HasLast = false;
            return;
        }
        if (HasLast && pos <= Last) Fail("the notified position does not rise", 0);
        HasLast = true;
        Last = pos;
        ReadAndCheck();
    }

    void ReadAndCheck() {
        for (auto& b : Buffers) std::fill(b.begin(), b.end(), Canary());
        Audio.RecvAudio(Ptrs, Frames);
        RtpManager& rtp = Audio.GetRtpManager();
        ++Cycles;
        size_t next = 0;
        for (size_t chan = 0; chan < Channels.size(); ++chan) {
            const bool present = rtp.IsStreamOk(chan);
            for (uint32_t c = 0; c < Channels[chan]; ++c, ++next) {
                const std::vector<float>& b = Buffers[next];
                if (std::any_of(b.begin(), b.end(), IsCanary)) Fail("a buffer left with what it held before", chan);
                for (float f : b) {
                    if (!std::isfinite(f) || std::fabs(f) > 1.0001f) Fail("a sample that is not finite or beyond full scale", chan);
                    if (!present && f != 0.0f) Fail("a channel without a packet is not silent", chan);
                }
            }
        }
    }

    RtpAudioManager& Audio;
    const std::vector<uint32_t> Channels;  // mono channels per receive channel
    const uint32_t Frames;
    std::vector<std::vector<float>> Buffers;  // an empty one stands for a null entry
    std::vector<float*> Ptrs;
    bool HasLast = false;
    int64_t Last = 0;
    uint64_t Cycles = 0;
};

// What the receive path lets through: version 2, audio at the manager's rate, whole frames.
bool WellFormed(const uint8_t* d, size_t length) {
    if (length <= RtpHeader::Size || (d[0] >> 6) != 2) return false;
    const auto type = static_cast<RtpPayloadType>(d[1] & 0x7F);
    const size_t frame = size_t{RtpHeader::AudioNumChannelsFromPayloadType(type)} *
                         RtpHeader::AudioBytePerSampleFromPayloadType(type);
    return RtpHeader::IsAudioPayloadType(type) && RtpHeader::AudioSampleRateFromPayloadType(type) == 48000 &&
           frame != 0 && (length - RtpHeader::Size) % frame == 0;
}

INetManager& Net() {
    // Never started: the manager only gives the channels a home; no socket is opened.
    static std::unique_ptr<INetManager> net(NetFactory::CreateNetManager(L"rtp-fuzz", false, 1));
    return *net;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    const size_t chans = 1 + data[0] % 3;
    RtpManagerInfo info;
    info.SampleFreq = 48000;
    info.PacketSmplSize = 1 + data[3] % 64;
    info.RecvDelay = data[2] & 0x0F;
    info.RecvDelayMax = data[2] >> 4;
    info.RecvChans.resize(chans);
    std::vector<uint32_t> channels;
    for (size_t i = 0; i < chans; ++i) {
        info.RecvChans[i].SetPayloadType(Types[((data[1] | data[4] << 8) >> (4 * i)) & 7]);
        channels.push_back(RecvChannelsOfType(info.RecvChans[i].GetPayloadType()));
    }
    const size_t nullEntry = data[0] >> 4;  // often beyond the list: no null entry
    // Where the well-formed stream after the input starts: anywhere, as a restarted device may.
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 16777619u;
    data += 5;
    size -= 5;

    RtpAudioManager audio(ComponentInfo(L"rtp-fuzz"), Net());
    const bool roomy = info.RecvDelay < info.RecvDelayMax;
    if (audio.Init(info).IsOk() != roomy) Fail(roomy ? "Init refuses a valid configuration" : "Init takes a delay the buffer cannot hold", 0);
    if (!roomy) return 0;
    Device device(audio, channels, nullEntry, info.PacketSmplSize);
    audio.AddTarget(&device);
    RtpManager& rtp = audio.GetRtpManager();

    std::vector<PacketPtr> packets;
    while (size >= 3) {
        const uint8_t head = data[0];
        const size_t length = std::min<size_t>(data[1] | size_t{data[2]} << 8, size - 3);
        data += 3;
        size -= 3;
        if (head & 0x80) {
            rtp.RecvPackets(packets);
            if (packets.size() != chans) Fail("a read cycle gives another number of packets", 0);
        }
        auto packet = std::make_unique<Packet>(length);
        packet->SetDataSize(length);
        if (length != 0) std::memcpy(packet->GetDataPtr(), data, length);
        data += length;
        size -= length;
        const RtpRecvChanPtr chan = rtp.GetRecvChan(head % chans);
        chan->OnDatagramReceived(nullptr, std::move(packet), SockAddr());

        if (WellFormed(data - length, length) && !rtp.GetRecvState().Locked) Fail("not locked after a well-formed datagram", 0);
    }

    // The stream resumes on every channel: stereo 24-bit packets of the configured size.
    // Up to a buffer length late, then a buffer length of old numbers, then a buffer length
    // that does not advance the timestamp, then the packets that move the lock.
    const uint32_t settle = 3 * info.RecvDelayMax + 3 * RtpManager::JumpConfirmPackets;
    const uint32_t checked = 8;
    for (uint32_t n = 0; n < settle + checked; ++n) {
        const uint64_t before = device.Cycles;
        const auto seq = static_cast<uint16_t>(hash + n);
        const uint32_t ts = (hash >> 7) * 31u + n * info.PacketSmplSize;
        for (size_t c = 0; c < chans; ++c) {
            PacketUniqPtr packet = AllocateAudioRtpPacket(RtpPayloadType::AUDIO_L24_2_48000, info.PacketSmplSize);
            RtpHeader* header = GetRtpHdr(*packet);
            header->SetSeqNum(seq);
            header->SetTimestamp(ts);
            rtp.GetRecvChan(c)->OnDatagramReceived(nullptr, std::move(packet), SockAddr());
        }
        if (n >= settle && device.Cycles != before + 1) Fail("the stream does not clock once valid packets resume", 0);
    }
    audio.Stop();
    audio.DelTarget(&device);
    return 0;
}
