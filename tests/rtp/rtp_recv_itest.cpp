// The receive path as a device stream meets it on 127.0.0.1: a plain socket plays the device,
// another plays a stranger on the LAN, and a target does what the device layer does on each
// notification. Every kind of bad or surprising datagram is thrown into a steady stream; the
// stream must keep its cadence (one cycle per packet number) and be exact again soon after.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "diag/IEnvironment.h"
#include "rtp/RtpManager.h"
#include "rtp_wire.h"
#include "support/log_capture.h"
#include "support/udp_loopback.h"
#include "util/myhirestimer.h"

// The service thread switches allocation counting on from inside a notification and off again
// from a later one, so that everything it does in between (waiting for events, reading the
// sockets, the receive path, the callback, sending) is counted.
#include "support/counting_new.h"

namespace {

using namespace Network;
using namespace std::chrono_literals;
using rtp_wire::Datagram;
using rtp_wire::Decode;
using rtp_wire::Silence;

constexpr uint32_t Frames = 192;  // 4 ms at 48 kHz: 250 packets are one second
constexpr uint32_t Delay = 5;
constexpr uint32_t DelayMax = 9;
constexpr size_t OneSecond = 250;

// The clock the manager reads for its sender takeover and its drop line.
std::atomic<uint64_t> gNow{0};
uint64_t FakeNow() { return gNow.load(); }

// One read cycle per notification, as the device layer runs it; records what channel 0 got.
class Reader : public ISyncTarget {
public:
    explicit Reader(RtpAudioManager& audio) : Audio(audio), Buffers(2, std::vector<float>(Frames)) {
        for (auto& b : Buffers) Ptrs.push_back(b.data());
        Reads.reserve(8000);
        Distances.reserve(8000);
    }

    void OnSync(ISyncSource*, int64_t pos, int) override {
        if (pos < 0) return;
        const RtpManager::RecvState state = Audio.GetRtpManager().GetRecvState();
        Audio.RecvAudio(Ptrs, Frames);
        const long left = Decode(Buffers[0].data(), Frames, 0, 0);
        const long right = Decode(Buffers[1].data(), Frames, 0, 1);
        std::lock_guard<std::mutex> lock(Mutex);
        Reads.push_back(left == right ? left : rtp_wire::Garbage);
        Distances.push_back(state.SeqNum - state.SeqNumPos);
        Changed.notify_all();
    }

    bool WaitForSyncs(size_t n, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock<std::mutex> lock(Mutex);
        return Changed.wait_for(lock, timeout, [&] { return Reads.size() >= n; });
    }
    size_t SyncCount() {
        std::lock_guard<std::mutex> lock(Mutex);
        return Reads.size();
    }

    RtpAudioManager& Audio;
    std::vector<std::vector<float>> Buffers;  // the notifying thread's
    std::vector<float*> Ptrs;
    std::mutex Mutex;
    std::condition_variable Changed;
    std::vector<long> Reads;         // guarded by Mutex: the packet number read, Silence or Garbage
    std::vector<int64_t> Distances;  // guarded by Mutex
};

class RtpRecvWire : public ::testing::Test {
protected:
    void SetUp() override { gNow = hrt::GetClock(); }

    // Receive channels on free loopback ports; a port taken before the channel binds it gets a
    // new manager on new ports.
    void Make(size_t chans) {
        for (int attempt = 0;; ++attempt) {
            RtpManagerInfo info;
            info.SampleFreq = 48000;
            info.PacketSmplSize = Frames;
            info.RecvDelay = Delay;
            info.RecvDelayMax = DelayMax;
            Ports.clear();
            for (size_t i = 0; i < chans; ++i) {
                Ports.push_back(test_support::FreeLoopbackPort());
                RtpRecvChanInfo chan;
                chan.IpAddr = SockAddr("127.0.0.1", Ports.back());
                info.RecvChans.push_back(chan);
            }
            Audio = std::make_unique<RtpAudioManager>(ComponentInfo(L"recv-wire"), *Net);
            Audio->GetRtpManager().SetClockForTest(&FakeNow);
            ErrInfo err = Audio->Init(info);
            if (err.IsOk()) break;
            err.Silent();
            ASSERT_LT(attempt, 20) << "no free receive ports";
        }
        Dev = std::make_unique<Reader>(*Audio);
        ASSERT_TRUE(Audio->AddTarget(Dev.get()).IsOk());
    }
    void TearDown() override {
        if (Audio) {
            Audio->Stop();
            Audio->DelTarget(Dev.get()).Silent();
        }
    }

    std::unique_ptr<INetManager> Net{NetFactory::CreateNetManager(L"rtp-recv-itest", true, 1)};
    std::vector<uint16_t> Ports;
    std::unique_ptr<RtpAudioManager> Audio;
    std::unique_ptr<Reader> Dev;
};

// What a case sends, in order, to channel 0: stream packets from the device's socket and raw
// datagrams from it or from a stranger. Sending waits now and then for the reader to keep up,
// so that no kernel buffer overflows on a busy machine (the order of datagrams is what counts).
class Script {
public:
    Script(RtpRecvWire* test, test_support::UdpPeer& device, test_support::UdpPeer& stranger, Reader& reader,
           uint16_t port)
        : Device(device), Stranger(stranger), Dev(reader), Port(port) {
        (void)test;
    }

    void Packet(uint16_t seq, uint32_t ts, size_t frames = Frames) { Raw(Datagram(seq, ts, frames, 0), false); }
    // Packets first..last of a stream whose timestamp is tsBase + number * Frames.
    void Stream(uint32_t first, uint32_t last, uint32_t tsBase = 0, bool fromStranger = false) {
        for (uint32_t n = first; n <= last; ++n)
            Raw(Datagram(static_cast<uint16_t>(n), tsBase + n * Frames, Frames, 0), fromStranger);
    }
    void Raw(const std::string& bytes, bool fromStranger) {
        ASSERT_TRUE((fromStranger ? Stranger : Device).SendTo(Port, bytes));
        if (++Sent % 8 == 0) Dev.WaitForSyncs(Sent > 48 ? Sent - 48 : 0, 5000ms);
    }

    test_support::UdpPeer& Device;
    test_support::UdpPeer& Stranger;
    Reader& Dev;
    const uint16_t Port;
    size_t Sent = 0;
};

std::string WithByte(std::string d, size_t at, uint8_t value) {
    d[at] = static_cast<char>(value);
    return d;
}

struct StreamCase {
    const char* Name;
    std::function<void(Script&)> Send;
    size_t Cycles;        // read cycles in all: one per packet number of the stream
    size_t Silent;        // silent cycles after the first sounding one
    uint32_t LastNumber;  // the stream's last packet number (low 16 bits)
};

TEST_F(RtpRecvWire, StreamKeepsItsCadenceAndIsExactAgainThroughEveryKindOfTrouble) {
    const uint32_t jumpTs = 1u << 30;
    // The datagram that once silenced a unit: 12 bytes, version 0, payload type 0, far ahead.
    std::string item(12, '\0');
    item[2] = static_cast<char>((100 + 2000) >> 8), item[3] = static_cast<char>(100 + 2000);
    item[4] = 0x40;
    const StreamCase cases[] = {
        {"the 12-byte version-0 datagram from a stranger", [&](Script& s) {
             s.Stream(0, 100);
             for (int i = 0; i < 5; ++i) s.Raw(item, true);
             s.Stream(101, 599);
         }, 600, 0, 599},
        {"bad version from the device's own socket, far ahead", [&](Script& s) {
             s.Stream(0, 100);
             for (uint8_t v : {0x00, 0x40, 0xC0})
                 for (int i = 0; i < 4; ++i) s.Raw(WithByte(Datagram(2100 + i, 2100 * Frames + jumpTs, Frames, 0), 0, v), false);
             s.Stream(101, 599);
         }, 600, 0, 599},
        {"wrong payload types: 0, another rate, not audio", [&](Script& s) {
             s.Stream(0, 100);
             for (uint8_t pt : {0, 101, 74, 80, 127})
                 for (int i = 0; i < 4; ++i) s.Raw(Datagram(3000 + i, jumpTs, Frames, 0, pt), false);
             s.Stream(101, 599);
         }, 600, 0, 599},
        {"another sender: far ahead, and the next packet number with other samples", [&](Script& s) {
             s.Stream(0, 100);
             for (int i = 0; i < 8; ++i) s.Raw(Datagram(static_cast<uint16_t>(2100 + i), jumpTs + i * Frames, Frames, 0), true);
             for (uint32_t n = 101; n <= 140; ++n) {
                 s.Packet(static_cast<uint16_t>(n), n * Frames);
                 s.Raw(Datagram(static_cast<uint16_t>(n), n * Frames, Frames, 1), true);  // channel 1's pattern
             }
             s.Stream(141, 599);
         }, 600, 0, 599},
        {"short datagrams and a header without samples", [&](Script& s) {
             s.Stream(0, 100);
             for (size_t len : {1, 5, 11}) s.Raw(Datagram(2100, jumpTs, 0, 0).substr(0, len), false);
             s.Raw(Datagram(2100, jumpTs, 0, 0), false);
             s.Raw(Datagram(101, 101 * Frames, 0, 0), false);
             s.Stream(101, 599);
         }, 600, 0, 599},
        {"a packet longer than the receive size, cut by the kernel, in place of packet 130", [&](Script& s) {
             s.Stream(0, 129);
             s.Packet(130, 130 * Frames, 400);  // 12 + 2400 bytes
             s.Stream(131, 599);
         }, 600, 1, 599},
        {"a packet whose samples are not whole frames, and one of another frame count", [&](Script& s) {
             s.Stream(0, 119);
             s.Raw(Datagram(120, 120 * Frames, Frames, 0) + "x", false);
             s.Packet(121, 121 * Frames, 48);
             s.Stream(122, 599);
         }, 600, 2, 599},
        {"one packet of the device's own far ahead, and one far behind", [&](Script& s) {
             s.Stream(0, 100);
             s.Packet(2100, jumpTs);
             s.Stream(101, 110);
             s.Packet(40000, 7);
             s.Stream(111, 599);
         }, 600, 0, 599},
        {"the sender restarts 1000 packets back", [&](Script& s) {
             s.Stream(1000, 1299);
             s.Stream(300, 599);
         }, 598, 5, 599},
        {"the sender restarts far ahead", [&](Script& s) {
             s.Stream(1000, 1299);
             s.Stream(30000, 30299, jumpTs);
         }, 598, 5, 30299},
        {"the device restarts from another port after a pause", [&](Script& s) {
             s.Stream(1000, 1299);
             s.Dev.WaitForSyncs(300);
             gNow += hrt::GetClockTicksByMillisecs(1500);
             s.Stream(300, 599, 0, true);
         }, 598, 5, 599},
        {"loss: one packet, then three in a row", [&](Script& s) {
             s.Stream(0, 99);
             s.Stream(101, 149);
             s.Stream(153, 599);
         }, 600, 4, 599},
        {"adjacent swaps every 50 packets over 3000 packets, no loss", [&](Script& s) {
             for (uint32_t n = 0; n < 3000; n += 50) {
                 s.Stream(n, n + 47);
                 s.Packet(static_cast<uint16_t>(n + 49), (n + 49) * Frames);
                 s.Packet(static_cast<uint16_t>(n + 48), (n + 48) * Frames);
             }
         }, 3000, 0, 2999},
    };
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.Name);
        gNow = hrt::GetClock();
        ASSERT_NO_FATAL_FAILURE(Make(1));
        test_support::UdpPeer device, stranger;
        Script script(this, device, stranger, *Dev, Ports[0]);
        c.Send(script);
        ASSERT_TRUE(Dev->WaitForSyncs(c.Cycles)) << Dev->SyncCount() << " cycles";
        // Anything beyond the expected count would come from datagrams still queued.
        std::this_thread::sleep_for(50ms);
        Audio->Stop();
        std::vector<long> reads;
        std::vector<int64_t> distances;
        {
            std::lock_guard<std::mutex> lock(Dev->Mutex);
            reads = Dev->Reads;
            distances = Dev->Distances;
        }
        EXPECT_EQ(reads.size(), c.Cycles);
        size_t firstSound = 0;
        while (firstSound < reads.size() && reads[firstSound] == Silence) ++firstSound;
        size_t silent = 0, garbage = 0;
        for (size_t i = firstSound; i < reads.size(); ++i) {
            silent += reads[i] == Silence;
            garbage += reads[i] == rtp_wire::Garbage;
        }
        EXPECT_EQ(silent, c.Silent);
        EXPECT_EQ(garbage, 0u);
        // The last second is the stream itself, packet by packet, at the usual delay.
        ASSERT_GE(reads.size(), OneSecond);
        for (size_t k = 0; k < OneSecond; ++k) {
            const long expected = static_cast<long>((c.LastNumber - Delay - k) & 0xFFFF);
            ASSERT_EQ(reads[reads.size() - 1 - k], expected) << k << " cycles before the end";
        }
        EXPECT_EQ(distances.back(), Delay);
        for (int64_t d : distances) EXPECT_LE(d, Delay + 3);
        Dev.reset();
        Audio.reset();
    }
}

TEST_F(RtpRecvWire, DropsAreCountedAndLoggedAtMostOncePerMinute) {
    test_support::LogCapture log(Environment()->DebugLog());
    ASSERT_NO_FATAL_FAILURE(Make(1));
    test_support::UdpPeer device, stranger;
    Script script(this, device, stranger, *Dev, Ports[0]);
    script.Stream(0, 20);
    for (int i = 0; i < 10; ++i) script.Raw(std::string(5, '\x80'), false);
    for (int i = 0; i < 10; ++i) script.Raw(WithByte(Datagram(21, 0, Frames, 0), 0, 0x40), false);
    for (int i = 0; i < 10; ++i) script.Raw(Datagram(21, 0, Frames, 0, 0), false);
    for (int i = 0; i < 10; ++i) script.Raw(Datagram(21, 0, Frames, 0), true);
    script.Packet(9000, 0);
    script.Stream(21, 30);
    ASSERT_TRUE(Dev->WaitForSyncs(31));
    RtpManager& rtp = Audio->GetRtpManager();
    const auto drops = [&] {
        return rtp.DroppedCount(RtpManager::DropSize) + rtp.DroppedCount(RtpManager::DropVersion) +
               rtp.DroppedCount(RtpManager::DropPayloadType) + rtp.DroppedCount(RtpManager::DropSender) +
               rtp.DroppedCount(RtpManager::DropOutOfStream);
    };
    EXPECT_EQ(rtp.DroppedCount(RtpManager::DropSize), 10u);
    EXPECT_EQ(rtp.DroppedCount(RtpManager::DropVersion), 10u);
    EXPECT_EQ(rtp.DroppedCount(RtpManager::DropPayloadType), 10u);
    EXPECT_EQ(rtp.DroppedCount(RtpManager::DropSender), 10u);
    EXPECT_EQ(rtp.DroppedCount(RtpManager::DropOutOfStream), 1u);
    ASSERT_TRUE(Environment()->DebugLog()->Flush(10s));
    const std::wstring line = L"recv-wire: RTP datagrams dropped: ";
    ASSERT_EQ(log.Matching(line).size(), 1u);  // the first drop, at once
    EXPECT_EQ(log.Matching(line + L"1 (size 1,").size(), 1u);

    // A minute later the next drop writes what gathered meanwhile, itself included.
    gNow += hrt::GetClockTicksBySeconds(61);
    script.Raw(std::string(3, '\x80'), false);
    for (int i = 0; i < 100 && drops() < 42; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(drops(), 42u);
    ASSERT_TRUE(Environment()->DebugLog()->Flush(10s));
    EXPECT_EQ(log.Matching(line).size(), 2u);
    EXPECT_EQ(log.Matching(line + L"41 (size 10, version 10, payload type 10, other sender 10, outside the stream 1)")
                  .size(),
              1u);
}

// Each of a channel's two paths has a sender of its own: the redundant path fills what the first
// one lost, and a stranger on either path is dropped.
TEST_F(RtpRecvWire, RedundantPathFillsGapsAndKeepsItsOwnSender) {
    ASSERT_NO_FATAL_FAILURE(Make(1));
    RtpManagerInfo info;
    info.SampleFreq = 48000;
    info.PacketSmplSize = Frames;
    info.RecvDelay = Delay;
    info.RecvDelayMax = DelayMax;
    RtpRecvChanInfo chan;
    chan.IpAddr = SockAddr("127.0.0.1", Ports[0]);
    const uint16_t second = test_support::FreeLoopbackPort();
    chan.IpAddr2 = SockAddr("127.0.0.1", second);
    info.RecvChans.push_back(chan);
    Audio->Stop();
    ASSERT_TRUE(Audio->Init(info).IsOk());
    const IUdpSockPtr socket2 = Audio->GetRtpManager().GetRecvChan(0)->GetSocket(1);
    ErrInfo probe = socket2 ? socket2->SetSendAddr(SockAddr()) : ErrInfo();
    const bool open = socket2 && probe.IsOk();
    probe.Silent();
    if (!open) GTEST_SKIP() << "port " << second << " was taken";
    test_support::UdpPeer primary, redundant, stranger;
    for (uint32_t n = 0; n < 400; ++n) {
        const std::string d = Datagram(static_cast<uint16_t>(n), n * Frames, Frames, 0);
        if (n % 7 != 3) {  // the first path loses one in seven
            ASSERT_TRUE(primary.SendTo(Ports[0], d));
        }
        ASSERT_TRUE(redundant.SendTo(second, d));
        if (n % 50 == 10) {
            ASSERT_TRUE(stranger.SendTo(second, Datagram(static_cast<uint16_t>(n + 1), (n + 1) * Frames, Frames, 1)));
        }
        // Paced as a device is: the two sockets are read in turns, so a backlog in both would
        // keep whatever lead one path had over the other.
        ASSERT_TRUE(Dev->WaitForSyncs(n + 1));
    }
    Audio->Stop();
    std::lock_guard<std::mutex> lock(Dev->Mutex);
    ASSERT_EQ(Dev->Reads.size(), 400u);
    for (size_t i = Delay; i < Dev->Reads.size(); ++i) ASSERT_EQ(Dev->Reads[i], static_cast<long>(i - Delay)) << i;
    EXPECT_EQ(Audio->GetRtpManager().DroppedCount(RtpManager::DropSender), 8u);
}

// A target as lean as the device layer's cycle: receive into its buffers, send them back.
class LeanDevice : public ISyncTarget {
public:
    LeanDevice(RtpAudioManager& audio, size_t chans) : Audio(audio), Buffers(2 * chans, std::vector<float>(Frames)) {
        for (auto& b : Buffers) Ptrs.push_back(b.data());
    }
    void OnSync(ISyncSource*, int64_t pos, int) override {
        if (pos < 0) return;
        // Switches counting on for this thread from the first counted cycle to the last.
        const uint64_t cycle = Cycles.load();
        if (cycle == CountFrom) {
            gNewCount = 0;
            tCountNew = true;
        }
        Audio.RecvAudio(Ptrs, Frames);
        Audio.SendAudio(Ptrs, Frames);
        if (cycle == CountTo) {
            tCountNew = false;
            Counted = gNewCount.load();
        }
        Cycles.store(cycle + 1);
    }
    RtpAudioManager& Audio;
    std::vector<std::vector<float>> Buffers;
    std::vector<float*> Ptrs;
    std::atomic<uint64_t> CountFrom{0}, CountTo{0};
    std::atomic<uint64_t> Cycles{0};
    std::atomic<size_t> Counted{~size_t{0}};
};

TEST_F(RtpRecvWire, FromSocketReadToTheEndOfTheCycleNothingIsAllocated) {
    constexpr size_t Chans = 4;
    ASSERT_NO_FATAL_FAILURE(Make(Chans));
    ASSERT_TRUE(Audio->DelTarget(Dev.get()).IsOk());
    test_support::UdpPeer device, sink;
    // The send side: one channel per receive channel, to a plain socket that nobody reads.
    RtpManagerInfo info;
    info.SampleFreq = 48000;
    info.PacketSmplSize = Frames;
    info.RecvDelay = Delay;
    info.RecvDelayMax = DelayMax;
    for (size_t i = 0; i < Chans; ++i) {
        RtpRecvChanInfo recv;
        recv.IpAddr = SockAddr("127.0.0.1", Ports[i]);
        info.RecvChans.push_back(recv);
        RtpSendChanInfo send;
        send.SetPayloadType(RtpPayloadType::AUDIO_L24_2_48000);
        send.IpAddr = sink.Addr();
        info.SendChans.push_back(send);
    }
    Audio->Stop();
    ErrInfo reinit = Audio->Init(info);
    if (!reinit.IsOk()) {
        reinit.Silent();
        GTEST_SKIP() << "a receive port was taken between the two Inits";
    }
    LeanDevice lean(*Audio, Chans);
    // Up to five windows of 200 cycles: a window in which a traced lock was held 5 ms or more
    // (a preempted thread on a busy machine) logs that, and that log line allocates.
    size_t best = ~size_t{0};
    uint32_t number = 0;
    for (int window = 0; window < 5 && best != 0; ++window) {
        lean.CountFrom = lean.Cycles.load() + 50;
        lean.CountTo = lean.CountFrom + 200;
        lean.Counted = ~size_t{0};
        if (window == 0) {
            ASSERT_TRUE(Audio->AddTarget(&lean).IsOk());
        }
        while (lean.Cycles.load() <= lean.CountTo) {
            for (size_t ch = 0; ch < Chans; ++ch)
                ASSERT_TRUE(device.SendTo(Ports[ch], Datagram(static_cast<uint16_t>(number), number * Frames, Frames,
                                                              static_cast<unsigned>(ch))));
            ++number;
            // Paced a little behind the reader, as a device is.
            for (int i = 0; i < 1000 && lean.Cycles.load() + 4 < number; ++i) std::this_thread::sleep_for(100us);
        }
        for (int i = 0; i < 1000 && lean.Counted.load() == ~size_t{0}; ++i) std::this_thread::sleep_for(1ms);
        best = std::min(best, lean.Counted.load());
    }
    Audio->Stop();
    Audio->DelTarget(&lean);
    EXPECT_EQ(best, 0u) << "allocations in 200 cycles of the whole path";
}

} // namespace
