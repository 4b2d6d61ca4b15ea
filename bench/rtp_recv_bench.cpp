// The RTP receive path on one thread: datagrams of 8 receive channels (192 stereo L24 frames
// each, as a device sends them) carried from the sockets through a NetManager, the RtpManager and
// RecvAudio into float buffers, against a plain loop that reads the same datagrams with blocking
// recvfrom and converts them into float buffers itself. Two measurements, both receivers in each:
//
// - capacity: the receiver is held while a backlog of 1024 packets per channel is queued in the
//   8 sockets (receive buffers enlarged); then it is let go and the receiving thread times a fixed
//   stretch in the middle of the drain. Ours is held inside a callback of another socket of the
//   same manager; the plain loop's thread waits before its loop. The service thread reads the
//   sockets in turns of at most 8 datagrams, so no channel runs far ahead of the others; ours
//   runs with a receive delay of 64 packets (buffer 72), as in earlier runs of this benchmark
//   when turns were 64 datagrams long. Timing runs between the first notifications of the 2nd
//   and the 16th round of 64 packet numbers: 14 rounds of 8 x 64 datagrams. The plain loop reads
//   the channels round-robin, one datagram each, and is timed over the same number of
//   datagrams. Figure: datagrams per second. Also counted: the allocations of the service thread
//   (waiting for events, socket reads, the receive path, RecvAudio) per read cycle, over the
//   timed stretch after its first round; the goal is 0.
// - latency: a sender paces one packet number per millisecond (8 datagrams) for 2 s; ours runs
//   with the usual delay of 5 packets. Latency is the time from the sender's clock reading just
//   before it sends the first datagram of a packet number (kept in a table the receiver reads;
//   it includes the loopback send call, so it slightly overstates the time from arrival) to the
//   start of the OnSync that packet triggers; for the plain loop, to the return of its recvfrom.
//   Figures: p50 and p99 in microseconds, medians of 3 repetitions, in two placements: the
//   receiving threads on the sender's CPU, and on another CPU than the sender's. Where a
//   receiver wakes decides most of this figure (on a virtual machine a wake-up on an idle other
//   CPU costs tens of microseconds, on the sender's own a few), and the scheduler places the
//   two receivers differently from run to run; pinned, both are timed in the same place. A
//   second plain loop, waiting in epoll_wait and then reading the ready sockets, is timed beside
//   them without a goal: the cost of waiting for many sockets at once by itself.
//
// Usage: rtp_recv_bench [json output]
//
// Medians of 5 capacity repetitions are reported. The plain loop's thread gets the real-time
// priority the manager's service thread asks for. A timing program rather than a Google
// Benchmark: the receiver runs on a thread of its own, which a benchmark loop cannot time.
#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "sdk412.h"
#include "net/BaseSock.h"
#include "net/INet.h"
#include "rtp/RtpManager.h"
#include "util/myhirestimer.h"
#include "util/mythread.h"

// Counts the allocations of a thread while its flag is on (the service thread, over the timed
// stretch of the capacity run).
namespace {
thread_local bool tCountNew = false;
std::atomic<uint64_t> gNewCount{0};
} // namespace

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size) {
    if (tCountNew) gNewCount.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (tCountNew) gNewCount.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace Network;

constexpr unsigned Channels = 8;
constexpr unsigned Frames = 192;
constexpr size_t DatagramBytes = 12 + Frames * 6;
constexpr unsigned Round = 64;           // datagrams of one socket per service pass
constexpr unsigned BacklogPackets = 1024;  // per channel: 16 rounds
constexpr unsigned FirstTimedRound = 1;    // 0-based: the 2nd round
constexpr unsigned EndTimedRound = 15;     // the 16th round's start ends the timing
// Allocations are counted from the 3rd round: the 2nd begins with the first packets read, whose
// stream state change ("Stream OK") is logged once per channel.
constexpr unsigned CountFromRound = 2;
constexpr int Repetitions = 5;
constexpr unsigned LatencyPackets = 2000;
constexpr auto LatencyPeriod = std::chrono::milliseconds(1);
constexpr int LatencyRepetitions = 3;

[[noreturn]] void Fail(const char* text) {
    std::fprintf(stderr, "rtp_recv_bench: %s\n", text);
    std::exit(1);
}

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

uint16_t FreePort() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr = Loopback(0);
    socklen_t length = sizeof(addr);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    close(fd);
    return ntohs(addr.sin_port);
}

void EnlargeReceiveBuffer(int fd) {
    const int bytes = 32 << 20;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof(bytes)) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
}

// A device's datagram: header, then a ramp of stereo L24 samples.
std::vector<uint8_t> Datagram(uint16_t seq, uint32_t ts) {
    std::vector<uint8_t> d(DatagramBytes);
    d[0] = 0x80;
    d[1] = 100;
    d[2] = static_cast<uint8_t>(seq >> 8);
    d[3] = static_cast<uint8_t>(seq);
    for (int i = 0; i < 4; ++i) d[4 + i] = static_cast<uint8_t>(ts >> (24 - 8 * i));
    for (size_t i = 12; i + 2 < d.size(); i += 3) {
        const uint32_t v = static_cast<uint32_t>(i * 2654435761u) & 0xFFFFFF;
        d[i] = static_cast<uint8_t>(v >> 16);
        d[i + 1] = static_cast<uint8_t>(v >> 8);
        d[i + 2] = static_cast<uint8_t>(v);
    }
    return d;
}

// Sends packet numbers [0, count) to the ports, every channel once per number; period 0 sends
// as fast as possible, otherwise one number per period with its send time noted in sendTimes.
void SendStream(const std::vector<uint16_t>& ports, unsigned count, std::chrono::nanoseconds period,
                std::vector<std::atomic<int64_t>>* sendTimes) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    std::vector<sockaddr_in> to;
    for (uint16_t port : ports) to.push_back(Loopback(port));
    auto next = std::chrono::steady_clock::now();
    for (unsigned s = 0; s < count; ++s) {
        const std::vector<uint8_t> d = Datagram(static_cast<uint16_t>(s), s * Frames);
        if (period.count() != 0) {
            next += period;
            std::this_thread::sleep_until(next);
        }
        if (sendTimes) (*sendTimes)[s].store(static_cast<int64_t>(hrt::GetClock()));
        for (const sockaddr_in& addr : to)
            sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    }
    close(fd);
}

// A gate the receiving thread waits at until the backlog is queued.
struct Gate {
    std::mutex M;
    std::condition_variable Cv;
    bool Waiting = false;
    bool Open = false;

    void Hold() {
        std::unique_lock<std::mutex> lock(M);
        Waiting = true;
        Cv.notify_all();
        Cv.wait(lock, [this] { return Open; });
    }
    void WaitUntilHeld() {
        std::unique_lock<std::mutex> lock(M);
        Cv.wait(lock, [this] { return Waiting; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(M);
        Open = true;
        Cv.notify_all();
    }
};

// The device layer's part: one read cycle per notification, with the timing probes.
class Device : public ISyncTarget {
public:
    explicit Device(RtpAudioManager& audio) : Audio(audio), Buffers(Channels * 2, std::vector<float>(Frames)) {
        for (auto& b : Buffers) Ptrs.push_back(b.data());
    }
    void OnSync(ISyncSource*, int64_t pos, int) override {
        if (pos < 0) return;
        const int64_t now = static_cast<int64_t>(hrt::GetClock());
        const uint64_t n = ++Syncs;
        if (SendTimes) {
            const auto s = static_cast<size_t>(pos / Frames);
            if (s < SendTimes->size()) Latencies.push_back(now - (*SendTimes)[s].load());
        }
        if (n == FirstTimedRound * Round + 1) T0 = now;
        if (n == CountFromRound * Round + 1 && CountAllocations) {
            gNewCount = 0;
            tCountNew = true;
        }
        if (n == EndTimedRound * Round + 1) {
            T1 = now;
            if (tCountNew) {
                tCountNew = false;
                Allocations = gNewCount.load();
            }
        }
        Audio.RecvAudio(Ptrs, Frames);
        if (n == Target) {
            std::lock_guard<std::mutex> lock(M);
            Done = true;
            Cv.notify_all();
        }
    }
    bool WaitDone() {
        std::unique_lock<std::mutex> lock(M);
        return Cv.wait_for(lock, std::chrono::seconds(20), [this] { return Done; });
    }

    RtpAudioManager& Audio;
    std::vector<std::vector<float>> Buffers;
    std::vector<float*> Ptrs;
    std::vector<std::atomic<int64_t>>* SendTimes = nullptr;
    std::vector<int64_t> Latencies;  // service thread until Done
    uint64_t Syncs = 0;
    uint64_t Target = 0;
    int64_t T0 = 0, T1 = 0;
    bool CountAllocations = false;
    uint64_t Allocations = 0;
    std::mutex M;
    std::condition_variable Cv;
    bool Done = false;
};

class HoldReceiver : public IUdpReceiver {
public:
    explicit HoldReceiver(Gate& gate) : G(gate) {}
    void OnDatagramReceived(IUdpSock*, PacketUniqPtr, const SockAddr&) override { G.Hold(); }
    void OnError(IUdpSock*, ErrInfo error) override { error.Silent(); }
    void OnClose(IUdpSock*, ErrInfo error) override { error.Silent(); }
    Gate& G;
};

struct Ours {
    std::unique_ptr<INetManager> Net{NetFactory::CreateNetManager(L"rtp_recv_bench", true, 1)};
    std::unique_ptr<RtpAudioManager> Audio;
    std::unique_ptr<Device> Dev;
    std::vector<uint16_t> Ports;

    Ours(uint32_t delay, uint32_t delayMax) {
        for (int attempt = 0; attempt < 10; ++attempt) {
            RtpManagerInfo info;
            info.SampleFreq = 48000;
            info.PacketSmplSize = Frames;
            info.RecvDelay = delay;
            info.RecvDelayMax = delayMax;
            Ports.clear();
            for (unsigned c = 0; c < Channels; ++c) {
                Ports.push_back(FreePort());
                RtpRecvChanInfo chan;
                chan.IpAddr = SockAddr("127.0.0.1", Ports.back());
                info.RecvChans.push_back(chan);
            }
            Audio = std::make_unique<RtpAudioManager>(ComponentInfo(L"bench"), *Net);
            Audio->Init(info);
            bool open = true;
            for (unsigned c = 0; c < Channels; ++c) {
                IUdpSockPtr sock = Audio->GetRtpManager().GetRecvChan(c)->GetSocket(0);
                auto* base = sock ? dynamic_cast<BaseSock*>(sock.get()) : nullptr;
                if (!base || !base->IsHandleValid()) {
                    open = false;
                    break;
                }
                EnlargeReceiveBuffer(base->GetSystemHandle());
            }
            if (open) break;
            Audio.reset();
        }
        if (!Audio) Fail("cannot open the receive channels on 127.0.0.1");
        Dev = std::make_unique<Device>(*Audio);
        Audio->AddTarget(Dev.get());
        Audio->Start();
    }
    ~Ours() {
        Audio->Stop();
        Audio.reset();
    }
};

// Allocations per read cycle over the timed stretch of the last capacity run of ours.
double gAllocationsPerCycle = -1;

double CapacityOurs() {
    Ours ours(Round, Round + 8);
    ours.Dev->CountAllocations = true;
    Gate gate;
    HoldReceiver holder(gate);
    IUdpSockPtr hold;
    uint16_t holdPort = 0;
    for (int attempt = 0; attempt < 10 && !hold; ++attempt) {
        holdPort = FreePort();
        UdpSockInfo settings;
        settings.RecvAddr = SockAddr("127.0.0.1", holdPort);
        settings.Receiver = &holder;
        hold = ours.Net->CreateUdpSock();
        ErrInfo result = hold->Open(settings);
        if (!result.IsOk()) {
            result.Silent();
            hold.reset();
        }
    }
    if (!hold) Fail("cannot open the holding socket");
    ours.Dev->Target = EndTimedRound * Round + 1;
    SendStream({holdPort}, 1, std::chrono::nanoseconds(0), nullptr);
    gate.WaitUntilHeld();
    SendStream(ours.Ports, BacklogPackets, std::chrono::nanoseconds(0), nullptr);
    gate.Release();
    if (!ours.Dev->WaitDone()) Fail("the drain did not finish (datagrams lost?)");
    hold->Close();
    gAllocationsPerCycle = static_cast<double>(ours.Dev->Allocations) / (double{Round} * (EndTimedRound - CountFromRound));
    const double datagrams = double{Channels} * Round * (EndTimedRound - FirstTimedRound);
    return datagrams / (static_cast<double>(ours.Dev->T1 - ours.Dev->T0) / 1e9);
}

// The reference: blocking recvfrom, round-robin over the channels, each datagram converted into
// the channel's two float buffers.
struct Plain {
    std::vector<int> Fds;
    std::vector<uint16_t> Ports;
    std::vector<std::vector<float>> Buffers = std::vector<std::vector<float>>(Channels * 2, std::vector<float>(Frames));

    Plain() {
        for (unsigned c = 0; c < Channels; ++c) {
            const int fd = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in addr = Loopback(0);
            socklen_t length = sizeof(addr);
            bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
            getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
            EnlargeReceiveBuffer(fd);
            Fds.push_back(fd);
            Ports.push_back(ntohs(addr.sin_port));
        }
    }
    ~Plain() {
        for (int fd : Fds) close(fd);
    }
    // Receives one datagram of channel c and converts it; false on a short or failed read.
    bool ReceiveOne(unsigned c, uint8_t* buf) {
        sockaddr_in from{};
        socklen_t fromLength = sizeof(from);
        const ssize_t n = recvfrom(Fds[c], buf, 1472, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n != static_cast<ssize_t>(DatagramBytes)) return false;
        float* left = Buffers[2 * c].data();
        float* right = Buffers[2 * c + 1].data();
        const uint8_t* p = buf + 12;
        for (unsigned f = 0; f < Frames; ++f, p += 6) {
            const int32_t l = static_cast<int32_t>(uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8) >> 8;
            const int32_t r = static_cast<int32_t>(uint32_t{p[3]} << 24 | uint32_t{p[4]} << 16 | uint32_t{p[5]} << 8) >> 8;
            left[f] = static_cast<float>(l) * (1.0f / 8388607.0f);
            right[f] = static_cast<float>(r) * (1.0f / 8388607.0f);
        }
        return true;
    }
};

double CapacityPlain() {
    Plain plain;
    Gate gate;
    int64_t t0 = 0, t1 = 0;
    std::thread receiver([&] {
        os::MyThread::MakeCurrentThreadRealtime(os::DispatchClass::RealTime, -10);
        std::vector<uint8_t> buf(1472);
        gate.Hold();
        for (unsigned s = 0; s < EndTimedRound * Round + 1; ++s) {
            if (s == FirstTimedRound * Round) t0 = static_cast<int64_t>(hrt::GetClock());
            if (s == EndTimedRound * Round) t1 = static_cast<int64_t>(hrt::GetClock());
            for (unsigned c = 0; c < Channels; ++c)
                if (!plain.ReceiveOne(c, buf.data())) Fail("plain loop: bad datagram");
        }
    });
    gate.WaitUntilHeld();
    SendStream(plain.Ports, BacklogPackets, std::chrono::nanoseconds(0), nullptr);
    gate.Release();
    receiver.join();
    const double datagrams = double{Channels} * Round * (EndTimedRound - FirstTimedRound);
    return datagrams / (static_cast<double>(t1 - t0) / 1e9);
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Percentiles {
    double P50 = 0, P99 = 0;
};

Percentiles InMicroseconds(std::vector<int64_t> ns) {
    Percentiles p;
    if (ns.empty()) return p;
    std::sort(ns.begin(), ns.end());
    p.P50 = static_cast<double>(ns[ns.size() / 2]) / 1000.0;
    p.P99 = static_cast<double>(ns[std::min(ns.size() - 1, ns.size() * 99 / 100)]) / 1000.0;
    return p;
}

// Where the latency runs place their threads: the sender always on CPU 0, the receivers on
// CPU 0 too or on CPU 1.
struct Placement {
    const char* Name;
    int ReceiverCpu;
};
constexpr Placement SameCpu{"same_cpu", 0};
constexpr Placement OtherCpu{"other_cpu", 1};

// Pins the calling thread to one CPU; threads it creates afterwards start there too.
void PinTo(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (sched_setaffinity(0, sizeof(set), &set) != 0) Fail("cannot pin a thread to a CPU");
}

// Gives the calling thread every CPU back.
void Unpin() {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c = 0; c < CPU_SETSIZE; ++c) CPU_SET(c, &set);
    sched_setaffinity(0, sizeof(set), &set);
}

void SendPinned(const std::vector<uint16_t>& ports, std::vector<std::atomic<int64_t>>* sendTimes) {
    std::thread sender([&] {
        PinTo(0);
        SendStream(ports, LatencyPackets, LatencyPeriod, sendTimes);
    });
    sender.join();
}

Percentiles LatencyOurs(const Placement& where) {
    // The manager's service thread starts on the CPU of the thread that creates it.
    PinTo(where.ReceiverCpu);
    Ours ours(5, 9);
    Unpin();
    std::vector<std::atomic<int64_t>> sendTimes(LatencyPackets);
    ours.Dev->SendTimes = &sendTimes;
    ours.Dev->Target = LatencyPackets;
    ours.Dev->Latencies.reserve(LatencyPackets);
    SendPinned(ours.Ports, &sendTimes);
    if (!ours.Dev->WaitDone()) Fail("latency run: notifications missing (datagrams lost?)");
    return InMicroseconds(ours.Dev->Latencies);
}

// Times a plain receiving loop on its own real-time thread: loop(buf, note) receives the whole
// stream into buf and calls note(s) when channel 0's datagram of packet number s has returned.
template <class Loop>
Percentiles TimePlainLoop(const Placement& where, const Plain& plain, Loop loop) {
    std::vector<std::atomic<int64_t>> sendTimes(LatencyPackets);
    std::vector<int64_t> latencies;
    latencies.reserve(LatencyPackets);
    std::thread receiver([&] {
        PinTo(where.ReceiverCpu);
        os::MyThread::MakeCurrentThreadRealtime(os::DispatchClass::RealTime, -10);
        std::vector<uint8_t> buf(1472);
        loop(buf.data(), [&](unsigned s) {
            latencies.push_back(static_cast<int64_t>(hrt::GetClock()) - sendTimes[s].load());
        });
    });
    SendPinned(plain.Ports, &sendTimes);
    receiver.join();
    return InMicroseconds(latencies);
}

Percentiles LatencyPlain(const Placement& where) {
    Plain plain;
    return TimePlainLoop(where, plain, [&](uint8_t* buf, auto note) {
        for (unsigned s = 0; s < LatencyPackets; ++s)
            for (unsigned c = 0; c < Channels; ++c) {
                if (!plain.ReceiveOne(c, buf)) Fail("plain loop: bad datagram");
                if (c == 0) note(s);
            }
    });
}

// A second reference without a goal: the plain loop waiting in epoll_wait for any of the sockets
// and then reading the ready ones, the way any receiver of many sockets on one thread waits. It
// shows what the readiness model costs by itself (a wait and a read: two system calls where the
// blocking loop makes one).
Percentiles LatencyPlainEpoll(const Placement& where) {
    Plain plain;
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    for (unsigned c = 0; c < Channels; ++c) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = c;
        epoll_ctl(ep, EPOLL_CTL_ADD, plain.Fds[c], &ev);
    }
    const Percentiles figures = TimePlainLoop(where, plain, [&](uint8_t* buf, auto note) {
        std::vector<unsigned> received(Channels, 0);
        unsigned left = LatencyPackets * Channels;
        epoll_event events[Channels];
        while (left > 0) {
            const int n = epoll_wait(ep, events, Channels, -1);
            for (int i = 0; i < n; ++i) {
                const unsigned c = events[i].data.u32;
                if (!plain.ReceiveOne(c, buf)) Fail("plain epoll loop: bad datagram");
                if (c == 0 && received[0] < LatencyPackets) note(received[0]);
                ++received[c];
                --left;
            }
        }
    });
    close(ep);
    return figures;
}

// Medians over the repetitions of a placement, ours and the plain loops alternating.
struct LatencyFigures {
    Percentiles Ours, Plain, Epoll;
};

LatencyFigures MeasureLatency(const Placement& where) {
    std::vector<double> o50, o99, p50, p99, e50, e99;
    for (int r = 0; r < LatencyRepetitions; ++r) {
        const bool oursFirst = r % 2 == 0;
        Percentiles o, p, e;
        if (oursFirst) o = LatencyOurs(where);
        p = LatencyPlain(where);
        e = LatencyPlainEpoll(where);
        if (!oursFirst) o = LatencyOurs(where);
        o50.push_back(o.P50);
        o99.push_back(o.P99);
        p50.push_back(p.P50);
        p99.push_back(p.P99);
        e50.push_back(e.P50);
        e99.push_back(e.P99);
    }
    return {{Median(o50), Median(o99)}, {Median(p50), Median(p99)}, {Median(e50), Median(e99)}};
}

} // namespace

int main(int argc, char** argv) {
    // A benchmark keeps no log: none under /var/log, none beside the program.
    Ostrel::SDK::SetProcessLogFolder(std::string());
    const char* jsonPath = argc > 1 ? argv[1] : nullptr;
    std::vector<double> ours, plain;
    for (int r = 0; r < Repetitions; ++r) {
        // Alternating order, so that neither always runs on a warmer machine.
        if (r % 2 == 0) {
            ours.push_back(CapacityOurs());
            plain.push_back(CapacityPlain());
        } else {
            plain.push_back(CapacityPlain());
            ours.push_back(CapacityOurs());
        }
    }
    const double oursRate = Median(ours), plainRate = Median(plain);
    const double ratio = oursRate / plainRate;
    if (std::thread::hardware_concurrency() < 2) Fail("the latency placements need two CPUs");
    const LatencyFigures same = MeasureLatency(SameCpu);
    const LatencyFigures other = MeasureLatency(OtherCpu);

    std::printf("capacity, datagrams/s (8 channels x 192 stereo L24 frames):\n");
    std::printf("  rtp_manager     %10.0f\n  plain_recvfrom  %10.0f\n  ratio           %10.3f\n", oursRate, plainRate,
                ratio);
    std::printf("allocations per read cycle on the service thread (ours): %.3f\n", gAllocationsPerCycle);
    for (const auto& [where, figures] : {std::pair{SameCpu, same}, std::pair{OtherCpu, other}}) {
        std::printf("latency send -> OnSync (ours) / recvfrom return (plain), receivers on %s, us:\n", where.Name);
        std::printf("  rtp_manager     p50 %7.1f  p99 %7.1f\n", figures.Ours.P50, figures.Ours.P99);
        std::printf("  plain_recvfrom  p50 %7.1f  p99 %7.1f\n", figures.Plain.P50, figures.Plain.P99);
        std::printf("  plain_epoll     p50 %7.1f  p99 %7.1f\n", figures.Epoll.P50, figures.Epoll.P99);
    }
    if (jsonPath) {
        std::ofstream out(jsonPath);
        out << "{\"channels\": " << Channels << ", \"frames_per_packet\": " << Frames
            << ", \"datagram_bytes\": " << DatagramBytes << ", \"repetitions\": " << Repetitions
            << ", \"results\": [\n"
            << "  {\"impl\": \"rtp_manager\", \"datagrams_per_second\": " << oursRate
            << ", \"latency_p50_us\": " << same.Ours.P50 << ", \"latency_p99_us\": " << same.Ours.P99
            << ", \"latency_other_cpu_p50_us\": " << other.Ours.P50
            << ", \"latency_other_cpu_p99_us\": " << other.Ours.P99 << "},\n"
            << "  {\"impl\": \"plain_recvfrom\", \"datagrams_per_second\": " << plainRate
            << ", \"latency_p50_us\": " << same.Plain.P50 << ", \"latency_p99_us\": " << same.Plain.P99
            << ", \"latency_other_cpu_p50_us\": " << other.Plain.P50
            << ", \"latency_other_cpu_p99_us\": " << other.Plain.P99 << "}\n"
            << "], \"plain_epoll_latency\": {\"p50_us\": " << same.Epoll.P50 << ", \"p99_us\": " << same.Epoll.P99
            << ", \"other_cpu_p50_us\": " << other.Epoll.P50 << ", \"other_cpu_p99_us\": " << other.Epoll.P99 << "}"
            << ", \"rate_ratio\": " << ratio << ", \"allocations_per_cycle\": " << gAllocationsPerCycle << "}\n";
    }
    return 0;
}
