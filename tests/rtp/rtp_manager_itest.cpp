// The RTP audio manager on 127.0.0.1: a plain socket sends hand-written datagrams to its receive
// channels, plain sockets receive what its send channels send, and a target does what the
// device layer does on each notification.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rtp/RtpManager.h"
#include "rtp_wire.h"
#include "support/udp_loopback.h"

namespace {

using namespace Network;
using namespace std::chrono_literals;
using rtp_wire::Datagram;
using rtp_wire::Decode;
using rtp_wire::Silence;

// One packet carries 192 frames. The same value is the manager's PacketSmplSize and the timestamp
// step between consecutive packets.
constexpr uint32_t Frames = 192;

// One read cycle per notification, and optionally one send cycle, as the device layer runs them.
class Device : public ISyncTarget {
public:
    Device(RtpAudioManager& audio, size_t rtpChans, bool send = false)
        : Audio(audio), Send(send), Buffers(rtpChans * 2, std::vector<float>(Frames)), Reads(rtpChans) {
        for (auto& b : Buffers) Ptrs.push_back(b.data());
    }

    void OnSync(ISyncSource*, int64_t pos, int) override {
        // A negative position is a reset, not a cycle: nothing is read and Syncs is not counted.
        if (pos < 0) return;
        // The state is taken before RecvAudio, so each recorded distance is the one the read cycle
        // started from.
        const RtpManager::RecvState state = Audio.GetRtpManager().GetRecvState();
        Audio.RecvAudio(Ptrs, Frames);
        // One pointer is passed per mono send channel, and every one is the first receive buffer,
        // so each send echoes channel 0's left samples.
        if (Send) Audio.SendAudio(std::vector<float*>(Audio.GetRtpManager().SendMonoChannelsCount(), Ptrs[0]), Frames);
        std::lock_guard<std::mutex> lock(Mutex);
        Distances.push_back(state.SeqNum - state.SeqNumPos);
        for (size_t rc = 0; rc < Reads.size(); ++rc) {
            const long left = Decode(Buffers[2 * rc].data(), Frames, static_cast<unsigned>(rc), 0);
            const long right = Decode(Buffers[2 * rc + 1].data(), Frames, static_cast<unsigned>(rc), 1);
            // Left and right of one channel must decode to the same value; anything else is
            // recorded as Garbage.
            Reads[rc].push_back(left == right ? left : rtp_wire::Garbage);
        }
        // Syncs is raised under the mutex before notifying, so a waiter's predicate always sees
        // the new count.
        ++Syncs;
        Changed.notify_all();
    }

    bool WaitForSyncs(size_t n, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock<std::mutex> lock(Mutex);
        // This returns false on timeout. The predicate also covers spurious wakeups.
        return Changed.wait_for(lock, timeout, [&] { return Syncs >= n; });
    }
    size_t SyncCount() {
        std::lock_guard<std::mutex> lock(Mutex);
        return Syncs;
    }

    RtpAudioManager& Audio;
    const bool Send;
    // Buffers is touched only inside OnSync, so it needs no lock.
    std::vector<std::vector<float>> Buffers;  // the notifying thread's
    std::vector<float*> Ptrs;
    std::mutex Mutex;
    std::condition_variable Changed;
    std::vector<std::vector<long>> Reads;  // guarded by Mutex
    std::vector<int64_t> Distances;        // guarded by Mutex
    size_t Syncs = 0;                      // guarded by Mutex
};

class RtpWireTest : public ::testing::Test {
protected:
    // Ports[i] belongs to receive channel i. Make relies on this when it replaces the ports.
    RtpManagerInfo Info(size_t recvChans) {
        RtpManagerInfo info;
        info.SampleFreq = 48000;
        info.PacketSmplSize = Frames;
        for (size_t i = 0; i < recvChans; ++i) {
            Ports.push_back(test_support::FreeLoopbackPort());
            RtpRecvChanInfo chan;
            chan.IpAddr = SockAddr("127.0.0.1", Ports.back());
            info.RecvChans.push_back(chan);
        }
        return info;
    }
    // The receive ports are free when probed but may be taken before the channels bind them, and
    // then Init fails: such a manager is remade on new ports.
    void Make(RtpManagerInfo info, bool send = false) {
        // At most 21 Inits are attempted. The ASSERT returns only from Make, which is why callers
        // wrap Make in ASSERT_NO_FATAL_FAILURE.
        for (int attempt = 0;; ++attempt) {
            Audio = std::make_unique<RtpAudioManager>(ComponentInfo(L"wire"), *Net);
            ErrInfo err = Audio->Init(info);
            if (err.IsOk()) break;
            err.Silent();
            ASSERT_LT(attempt, 20) << "no free receive ports";
            // The failed manager is destroyed before new ports are probed and written into the
            // same channel slots.
            Audio.reset();
            for (size_t i = 0; i < info.RecvChans.size(); ++i) {
                Ports[i] = test_support::FreeLoopbackPort();
                info.RecvChans[i].IpAddr = SockAddr("127.0.0.1", Ports[i]);
            }
        }
        // The device is made only after a successful Init, with one read list per receive channel.
        Dev = std::make_unique<Device>(*Audio, info.RecvChans.size(), send);
        ASSERT_TRUE(Audio->AddTarget(Dev.get()).IsOk());
        ASSERT_TRUE(Audio->Start().IsOk());
    }
    void TearDown() override {
        // Stop runs only if Make got as far as creating a manager.
        if (Audio) Audio->Stop();
    }

    // Members are destroyed in reverse order, so Audio, which is built with a reference to *Net,
    // goes before Net.
    std::unique_ptr<INetManager> Net{NetFactory::CreateNetManager(L"rtp-itest", true, 1)};
    test_support::UdpPeer Sender;
    std::vector<uint16_t> Ports;
    std::unique_ptr<RtpAudioManager> Audio;
    std::unique_ptr<Device> Dev;
};

TEST_F(RtpWireTest, TwoChannelsAcrossSequenceAndTimestampWrap) {
    ASSERT_NO_FATAL_FAILURE(Make(Info(2)));
    // Paced one packet number at a time, so that the two sockets cannot drift five packets apart
    // inside the service thread; channel 1 loses one packet.
    const uint16_t first = 65520;
    // Sequence numbers wrap from 65535 to 0 at k = 16. The timestamp is 4096 below 2^32 and steps
    // by 192, so it wraps at k = 22.
    const uint32_t ts0 = 0xFFFFF000u;
    const int count = 40;
    for (int k = 0; k < count; ++k) {
        const auto seq = static_cast<uint16_t>(first + k);
        const auto ts = static_cast<uint32_t>(ts0 + static_cast<uint32_t>(k) * Frames);
        ASSERT_TRUE(Sender.SendTo(Ports[0], Datagram(seq, ts, Frames, 0)));
        if (k != 20) {
            ASSERT_TRUE(Sender.SendTo(Ports[1], Datagram(seq, ts, Frames, 1)));
        }
        // Each packet number clocks exactly one cycle on its first arrival, so cycle k+1 must have
        // run before the next number is sent.
        ASSERT_TRUE(Dev->WaitForSyncs(static_cast<size_t>(k) + 1)) << "packet " << k;
    }
    std::lock_guard<std::mutex> lock(Dev->Mutex);
    // The first packet locks five positions behind, so the first five cycles play silence and 35
    // of the 40 packets are read by the end.
    std::vector<long> expected0(5, Silence), expected1(5, Silence);
    for (int k = 0; k < count - 5; ++k) {
        expected0.push_back(static_cast<uint16_t>(first + k));
        // The packet channel 1 lost is silence in its own cycle only, and channel 0 still plays
        // that number.
        expected1.push_back(k == 20 ? Silence : static_cast<uint16_t>(first + k));
    }
    EXPECT_EQ(Dev->Reads[0], expected0);
    EXPECT_EQ(Dev->Reads[1], expected1);
    EXPECT_EQ(Dev->Distances, std::vector<int64_t>(count, 5));
    // The timestamp is extended past 32 bits: 4294963200 + 39 × 192 = 4294970688.
    EXPECT_EQ(Audio->GetRtpManager().GetRecvState().Timestamp,
              static_cast<int64_t>(ts0) + (count - 1) * static_cast<int64_t>(Frames));
}

TEST_F(RtpWireTest, SendsToPrimaryAndRedundantDestinations) {
    test_support::UdpPeer primary, redundant;
    RtpManagerInfo info = Info(1);
    RtpSendChanInfo send;
    send.IpAddr = primary.Addr();
    send.SetPayloadType(RtpPayloadType::AUDIO_L24_2_48000);
    info.SendChans.push_back(send);
    ASSERT_NO_FATAL_FAILURE(Make(info));
    // This adds a second destination to send channel 0, so every cycle must reach both peers.
    ASSERT_TRUE(Audio->SetSendChanAddr2(0, redundant.Addr(), SockAddr("127.0.0.1", 0)).IsOk());

    std::vector<float> left(Frames, -0.25f), right(Frames, 1.0f);
    Audio->SendAudio({left.data(), right.data()}, Frames);
    // A null right buffer makes that side silent in the second cycle.
    Audio->SendAudio({left.data(), nullptr}, Frames);
    for (test_support::UdpPeer* peer : {&primary, &redundant}) {
        for (int cycle = 0; cycle < 2; ++cycle) {
            auto d = peer->Receive();
            ASSERT_TRUE(d) << "cycle " << cycle;
            // The 12-byte header is followed by 6 bytes per frame, two 3-byte samples.
            ASSERT_EQ(d->Bytes.size(), 12 + Frames * 6);
            const std::string header = cycle == 0 ? std::string("\x80\x64\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 12)
                                                  : std::string("\x80\x64\x00\x01\x00\x00\x00\xC0\x00\x00\x00\x00", 12);
            EXPECT_EQ(d->Bytes.substr(0, 12), header);
            // -0.25 truncates toward zero to -2097151 (E00001); 1.0 is full scale (7FFFFF).
            const std::string frame = cycle == 0 ? std::string("\xE0\x00\x01\x7F\xFF\xFF", 6)
                                                 : std::string("\xE0\x00\x01\x00\x00\x00", 6);
            // Only the last frame is checked, at offset 12 + 191 × 6.
            EXPECT_EQ(d->Bytes.substr(12 + (Frames - 1) * 6, 6), frame);
        }
    }

    // A hook that replaces each packet by two copies of it.
    struct Twice : IRtpIoProcessor {
        bool ProcessSendPacket(RtpPacket& packet, std::vector<RtpPacket>& out) override {
            out = {packet, packet};
            return false;
        }
    } twice;
    Audio->SetIoProcessor(&twice);
    // Empty addresses remove the redundant destination, so only the primary peer gets the copies.
    ASSERT_TRUE(Audio->SetSendChanAddr2(0, SockAddr(), SockAddr()).IsOk());
    Audio->SendAudio({left.data(), right.data()}, Frames);
    for (int copy = 0; copy < 2; ++copy) {
        auto d = primary.Receive();
        ASSERT_TRUE(d);
        // Both copies must carry the same bytes at offsets 2 and 3.
        EXPECT_EQ(d->Bytes.substr(2, 2), std::string("\x00\x02", 2));
    }
    // The hook is local to this test, so the manager must not keep a pointer to it past here.
    Audio->SetIoProcessor(nullptr);
}

// Stop from another thread while datagrams arrive and every notification receives and sends.
TEST_F(RtpWireTest, StopWhileStreaming) {
    test_support::UdpPeer sink;
    RtpManagerInfo info = Info(2);
    RtpSendChanInfo send;
    send.IpAddr = sink.Addr();
    send.SetPayloadType(RtpPayloadType::AUDIO_L24_2_48000);
    // Two send channels with the same sink, so each send cycle sends two datagrams there.
    info.SendChans = {send, send};
    ASSERT_NO_FATAL_FAILURE(Make(info, true));

    std::atomic<bool> stop{false};
    std::thread sender([&] {
        for (uint32_t k = 0; !stop.load(); ++k) {
            // Consecutive k go to alternating ports with the same sequence number and timestamp. A
            // 1 ms pause every 16 datagrams keeps the loopback from being flooded.
            Sender.SendTo(Ports[k % 2], Datagram(static_cast<uint16_t>(k / 2), k / 2 * Frames, Frames, k % 2));
            if (k % 16 == 0) std::this_thread::sleep_for(1ms);
        }
    });
    EXPECT_TRUE(Dev->WaitForSyncs(50));
    Audio->Stop();
    // The count is taken as soon as Stop returns. It must not change during the next 50 ms, while
    // datagrams still arrive.
    const size_t atStop = Dev->SyncCount();
    std::this_thread::sleep_for(50ms);
    stop = true;
    sender.join();
    EXPECT_EQ(Dev->SyncCount(), atStop);
    // Stop also removes the receive channels.
    EXPECT_EQ(Audio->RecvChannelsCount(), 0u);
    // At least one send cycle must have reached the sink before Stop.
    EXPECT_TRUE(sink.Receive(1s).has_value());
}

} // namespace
