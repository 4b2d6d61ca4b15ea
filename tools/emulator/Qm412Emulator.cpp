#include "Qm412Emulator.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "ControlWire.h"
#include "FaultDice.h"
#include "Qm268Switch.h"
#include "Qm5Clock.h"
#include "RtpWriter.h"

namespace emu {

namespace {

using Clock = std::chrono::steady_clock;

// How many messages may wait for their turn; more are refused rather than stored.
constexpr size_t MaxQueued = 64;
// Datagrams read per wake-up before the queue is served again.
constexpr int ReadsPerWake = 32;
// Behind by more than this, the stream restarts its clock instead of sending a burst.
constexpr int64_t MaxLateNs = 50'000'000;
constexpr uint32_t MaxGarbageBurst = 10000;

// Fault sequences, one per direction and one per input.
enum : uint64_t { StreamControlIn = 1, StreamControlOut = 2, StreamGarbage = 3, StreamRtp = 16 };

const char* const KnownKinds[] = {
    "dev_find", "get_dev_info", "dev_info", "get_state", "set_state", "state", "get_inputs",
    "set_inputs", "inputs", "get_time", "cur_time", "get_fm_freq", "set_fm_freq", "fm_freq",
    "get_fm_quality", "fm_quality", "get_rds_data", "rds_data", "get_bypass", "bypass",
    "set_bypass", "idle", "ping", "attach", "ok", "error"};

// The counter key of a kind: unknown names share one entry, so garbage cannot grow the map.
std::string CounterKey(const std::string& kind) {
    for (const char* known : KnownKinds)
        if (kind == known) return kind;
    return "(other)";
}

bool SameAddress(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

int BindUdp(const sockaddr_in& addr) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void CloseFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

int64_t NowNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

JSON::Value IntList(const std::vector<int64_t>& items) {
    JSON::Value list;
    list.SetTypeArray();
    for (size_t i = 0; i < items.size(); ++i) list[static_cast<uint64_t>(i)] = items[i];
    return list;
}

JSON::Value TextList(const std::vector<std::string>& items) {
    JSON::Value list;
    list.SetTypeArray();
    for (size_t i = 0; i < items.size(); ++i) list[static_cast<uint64_t>(i)] = wire::Wide(items[i]);
    return list;
}

} // namespace

struct Qm412Emulator::Impl : StreamDriver::Ticker {
    // A message of the device that waits for its acknowledgement; the front one is outstanding.
    struct Outgoing {
        std::string Kind;
        std::string Bytes;
        sockaddr_in To{};
        uint32_t MsgId = 0;
        Clock::time_point NotBefore;
        Clock::time_point LastSent;
        uint32_t Transmissions = 0;
    };
    // The previous accepted message: only an immediate repeat of it, from the same sender, is a
    // duplicate. A host that restarts on the same port and counts its ids from 1 again has sent
    // others in between, so it is answered.
    struct Seen {
        sockaddr_in From{};
        uint32_t MsgId = 0;
    };

    explicit Impl(EmulatorConfig c) : Config(std::move(c)), Rate(Config.SampleRate), Switch(Config.Switch) {}

    const EmulatorConfig Config;

    mutable std::mutex Mutex;
    std::condition_variable StreamWake;  // with Mutex: an input started, or stopping
    bool Stopping = false;               // guarded by Mutex
    bool Running = false;                // guarded by Mutex
    std::vector<TunerUnit> Units;        // guarded by Mutex; one per input from Start on
    std::vector<std::optional<sockaddr_in>> Destinations;  // guarded by Mutex; per input
    FaultConfig Faults;                  // guarded by Mutex
    // "inputs" in "dev_info" when set, whatever the device has (guarded by Mutex).
    std::optional<uint32_t> DescribedInputs;
    FaultDice DiceIn, DiceOut, DiceGarbage;  // guarded by Mutex
    std::vector<FaultDice> DiceRtp;          // guarded by Mutex; per input
    EmulatorCounters Counters;               // guarded by Mutex
    std::deque<Outgoing> Outbox;             // guarded by Mutex
    std::optional<Seen> LastAccepted;        // guarded by Mutex
    // Paused: nothing is read, answered, repeated or streamed (guarded by Mutex).
    bool Paused = false;
    int64_t PausedAtNs = 0;                  // guarded by Mutex; NowNs() when the pause began
    int64_t PausedNs = 0;                    // guarded by Mutex; the pauses' total length
    // Counts restarts; the streaming thread takes new sequence and time stamp starts when it
    // changes (guarded by Mutex).
    uint32_t Generation = 0;
    std::optional<std::string> UnitIdOverride;  // guarded by Mutex; "unit_id" in "dev_info"
    std::optional<sockaddr_in> LastHost;     // guarded by Mutex
    uint32_t NextMsgId = 1;                  // guarded by Mutex
    uint32_t Rate = 0;                       // guarded by Mutex; reported and streamed
    InputSwitch Switch;                      // guarded by Mutex; a QM268's
    Clock::time_point NextTimeRequest;       // guarded by Mutex; a QM5's periodic "get_time"
    std::optional<sockaddr_in> TimeHost;     // set by Start; where a QM5 asks, else LastHost

    // Set by Start, cleared by Stop; in between only read.
    int ControlFd = -1;
    int BroadcastFd = -1;
    int RtpFd = -1;
    int WakeRead = -1, WakeWrite = -1;
    std::atomic<uint16_t> Port{0};
    std::thread ControlThread, StreamThread;
    StreamDriver* Driver = nullptr;  // set by Start when a driver streams for this device

    // --- the caller holds Mutex (the control thread, or a test API call) ---

    TunerUnit UnitAt(size_t i) const { return i < Units.size() ? Units[i] : DefaultUnit(static_cast<uint32_t>(i)); }

    uint32_t TakeMsgId() {
        if (NextMsgId == 0) NextMsgId = 1;
        return NextMsgId++;
    }

    // The configured values a device starts with, also after a restart.
    void FactoryState() {
        const uint32_t inputs = Config.NumInputs();
        Units.clear();
        for (uint32_t i = 0; i < inputs; ++i) Units.push_back(i < Config.Units.size() ? Config.Units[i] : DefaultUnit(i));
        Destinations.assign(inputs, std::nullopt);
        Outbox.clear();
        LastAccepted.reset();
        LastHost.reset();
        NextMsgId = 1;
        Rate = Config.SampleRate;
        Switch = Config.Switch;
        NextTimeRequest = Clock::now() + std::chrono::milliseconds(Config.TimeRequestIntervalMs);
        Paused = false;
    }

    void ResetDice() {
        DiceIn = FaultDice(FaultDice::StreamSeed(Faults.Seed, StreamControlIn));
        DiceOut = FaultDice(FaultDice::StreamSeed(Faults.Seed, StreamControlOut));
        DiceGarbage = FaultDice(FaultDice::StreamSeed(Faults.Seed, StreamGarbage));
        DiceRtp.clear();
        for (uint32_t i = 0; i < Config.NumInputs(); ++i)
            DiceRtp.emplace_back(FaultDice::StreamSeed(Faults.Seed, StreamRtp + i));
    }

    void Wake() const {
        const char one = 1;
        [[maybe_unused]] ssize_t n = write(WakeWrite, &one, 1);  // a full pipe already wakes
    }

    void SendControl(const std::string& bytes, const sockaddr_in& to) {
        const bool drop = DiceOut.Chance(Faults.ControlDropOut);
        const bool twice = DiceOut.Chance(Faults.ControlDupOut);
        if (drop) {
            ++Counters.ControlDroppedOut;
            return;
        }
        for (int i = twice ? 2 : 1; i > 0; --i)
            sendto(ControlFd, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        if (twice) ++Counters.ControlDuplicatedOut;
    }

    bool Queue(std::string_view kind, JSON::Value body, const sockaddr_in& to, uint32_t answersId, uint32_t delayMs) {
        if (Outbox.size() >= MaxQueued) {
            ++Counters.QueueOverflows;
            return false;
        }
        Outgoing out;
        out.Kind = kind;
        out.MsgId = TakeMsgId();
        out.Bytes = wire::Build(std::move(body), kind, out.MsgId, answersId);
        out.To = to;
        out.NotBefore = Clock::now() + std::chrono::milliseconds(delayMs);
        Outbox.push_back(std::move(out));
        return true;
    }

    // Sends, repeats or gives up the front message as its time has come.
    void ServiceOutbox() {
        if (Paused) return;
        const auto now = Clock::now();
        const auto repeatAfter = std::chrono::milliseconds(std::max<uint32_t>(Config.RepeatTimeoutMs, 1));
        while (!Outbox.empty()) {
            Outgoing& front = Outbox.front();
            if (front.Transmissions == 0) {
                if (now < front.NotBefore) return;
                ++Counters.MessagesSent;
                if (front.Kind == "get_time") {
                    ++Counters.Time.RequestsSent;
                    ++Counters.Time.Waiting;
                }
            } else {
                if (now - front.LastSent < repeatAfter) return;
                if (front.Transmissions >= std::max<uint32_t>(Config.MaxTransmissions, 1)) {
                    ++Counters.GivenUp;
                    Outbox.pop_front();
                    continue;
                }
                ++Counters.Repeats;
            }
            ++front.Transmissions;
            front.LastSent = now;
            SendControl(front.Bytes, front.To);
            return;
        }
    }

    bool Push(std::string_view kind, const sockaddr_in& to) {
        if (!Running) return false;
        JSON::Value body = Body(kind);
        if (body.Type() != JSON::typeObject || !Queue(kind, std::move(body), to, 0, 0)) return false;
        Wake();
        return true;
    }

    // Milliseconds until ServiceOutbox has work, rounded up; -1 for none.
    int OutboxTimeoutMs() const {
        if (Outbox.empty()) return -1;
        const Outgoing& front = Outbox.front();
        const auto due = front.Transmissions == 0
                             ? front.NotBefore
                             : front.LastSent + std::chrono::milliseconds(std::max<uint32_t>(Config.RepeatTimeoutMs, 1));
        return MsUntil(due);
    }

    static int MsUntil(Clock::time_point due) {
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
        return static_cast<int>(std::clamp<int64_t>(wait, 0, 60'000));
    }

    bool PeriodicTime() const { return Config.Model == DeviceModel::Qm5 && Config.TimeRequestIntervalMs > 0; }

    // A QM5's periodic time request, queued when due; skipped while it knows no host to ask.
    void RequestTimeIfDue() {
        if (!PeriodicTime() || Clock::now() < NextTimeRequest) return;
        NextTimeRequest = Clock::now() + std::chrono::milliseconds(Config.TimeRequestIntervalMs);
        const std::optional<sockaddr_in> to = TimeHost ? TimeHost : LastHost;
        if (to) Queue("get_time", Body("get_time"), *to, 0, 0);
    }

    // Milliseconds until the control thread has work; -1 for none.
    int WakeTimeoutMs() const {
        if (Paused) return -1;  // Resume wakes the thread
        const int outbox = OutboxTimeoutMs();
        if (!PeriodicTime()) return outbox;
        const int time = MsUntil(NextTimeRequest);
        return outbox < 0 ? time : std::min(outbox, time);
    }

    bool IsRepeat(const sockaddr_in& from, uint32_t msgId) {
        if (LastAccepted && LastAccepted->MsgId == msgId && SameAddress(LastAccepted->From, from)) return true;
        LastAccepted = Seen{from, msgId};
        return false;
    }

    // --- the device's messages ---

    bool IsTuner() const { return Config.Model == DeviceModel::Qm412; }
    bool HasBypass() const { return Config.Model == DeviceModel::Qm268 && Config.ControlProtocol >= 2; }

    // The body of a message the device sends; undefined for a kind this model does not send.
    JSON::Value Body(std::string_view kind) const {
        JSON::Value body;
        body.SetTypeObject();
        const size_t lists = static_cast<size_t>(std::max<int64_t>(0, int64_t{Config.NumInputs()} + Faults.ListLengthDelta));
        if (kind == "dev_info") {
            body[L"unit_id"] = wire::Wide(UnitIdOverride ? *UnitIdOverride : Config.Id());
            body[L"unit_type"] = wire::Wide(Config.Type());
            body[L"hardware"] = Config.Hardware;
            body[L"firmware"] = Config.Firmware;
            body[L"software"] = Config.Software;
            body[L"audio_protocol"] = Config.AudioProtocol;
            body[L"control_protocol"] = Config.ControlProtocol;
            body[L"rtp_port"] = Config.RtpPort;
            body[L"inputs"] = DescribedInputs ? *DescribedInputs : Config.NumInputs();
            body[L"outputs"] = Config.Outputs;
        } else if (kind == "state") {
            if (Rate != 0) body[L"device_freq"] = Rate;
            if (Config.Model == DeviceModel::Qm268) body[L"inputs"] = qm268::StateInputs(Switch, Faults);
        } else if (kind == "inputs") {
            std::vector<std::string> texts;
            for (const auto& d : Destinations) texts.push_back(d ? wire::AddressText(*d) : std::string());
            body[L"inputs"] = TextList(texts);
        } else if (IsTuner() && kind == "fm_freq") {
            std::vector<int64_t> freqs;
            for (size_t i = 0; i < lists; ++i) freqs.push_back(UnitAt(i).FmFreqKhz);
            body[L"freq"] = IntList(freqs);
        } else if (IsTuner() && kind == "fm_quality") {
            std::vector<int64_t> rssi, snr, multipath, pilot, valid;
            for (size_t i = 0; i < lists; ++i) {
                const TunerUnit u = UnitAt(i);
                rssi.push_back(u.Rssi);
                snr.push_back(u.Snr);
                multipath.push_back(u.Multipath);
                pilot.push_back(u.Pilot);
                valid.push_back(u.Valid);
            }
            body[L"rssi"] = IntList(rssi);
            body[L"snr"] = IntList(snr);
            body[L"multipath"] = IntList(multipath);
            body[L"pilot"] = IntList(pilot);
            body[L"valid"] = IntList(valid);
        } else if (IsTuner() && kind == "rds_data") {
            std::vector<std::string> psrv, text, time;
            for (size_t i = 0; i < lists; ++i) {
                const TunerUnit u = UnitAt(i);
                psrv.push_back(u.PSrv);
                text.push_back(u.Text);
                time.push_back(u.Time);
            }
            body[L"psrv"] = TextList(psrv);
            body[L"text"] = TextList(text);
            body[L"time"] = TextList(time);
        } else if (HasBypass() && kind == "bypass") {
            qm268::WriteBypass(Switch, body);
        } else if (Config.Model == DeviceModel::Qm5 && kind == "get_time") {
            // the envelope says it all
        } else {
            body.Clear();  // not a kind the device sends
        }
        return body;
    }

    uint32_t Tune(int64_t requestedKhz) const {
        const int64_t lo = Config.FmMinKhz, hi = std::max<int64_t>(Config.FmMaxKhz, lo), step = Config.FmStepKhz;
        int64_t khz = std::clamp(requestedKhz, lo, hi);
        if (step > 0) {
            khz = lo + (khz - lo + step / 2) / step * step;
            if (khz > hi) khz -= step;
        }
        return static_cast<uint32_t>(khz);
    }

    // "set_inputs": per input the empty text keeps it as it is, "off" stops it, an address
    // starts it there (or moves it). A text that is no address stops the input: there is nowhere
    // to stream to.
    void SetInputs(const JSON::Value& request) {
        const JSON::Value* list = request.Find(L"inputs");
        if (list == nullptr || list->Type() != JSON::typeArray) return;
        const size_t n = std::min<size_t>(list->ArraySize(), Destinations.size());
        for (size_t i = 0; i < n; ++i) {
            const JSON::Value& entry = (*list)[static_cast<uint64_t>(i)];
            if (entry.Type() != JSON::typeString) continue;
            const std::string text = wire::Utf8(static_cast<std::wstring_view>(entry));
            sockaddr_in addr{};
            if (text.empty()) continue;
            if (text != "off" && wire::ParseAddress(text, addr))
                Destinations[i] = addr;
            else
                Destinations[i].reset();
        }
        StreamWake.notify_all();
    }

    // "set_fm_freq": units in order; the list ends at its first entry that is no integer.
    void SetFmFreq(const JSON::Value& request) {
        const JSON::Value* list = request.Find(L"freq");
        if (list == nullptr || list->Type() != JSON::typeArray) return;
        const size_t n = std::min<size_t>(list->ArraySize(), Config.NumInputs());
        for (size_t i = 0; i < n; ++i) {
            const JSON::Value& entry = (*list)[static_cast<uint64_t>(i)];
            if (entry.Type() != JSON::typeIntNumber) break;
            Units[i].FmFreqKhz = Tune(static_cast<int64_t>(entry));
        }
    }

    // Each model does what a request asks and names its answer; empty for none. Pings, idles and
    // anything the model does not know are acknowledged only.

    std::string_view ServeTuner(const wire::Message& request) {
        const std::string& kind = request.Kind;
        if (kind == "get_fm_freq") return "fm_freq";
        if (kind == "set_fm_freq") {
            SetFmFreq(request.Body);
            return "fm_freq";  // what the units are tuned to now, which may differ from the request
        }
        if (kind == "get_fm_quality") return "fm_quality";
        if (kind == "get_rds_data") return "rds_data";
        return {};
    }

    // Firmware of control protocol 1 has no bypass and does not know its requests, so it
    // acknowledges them and never answers.
    std::string_view ServeSwitch(const wire::Message& request) {
        const std::string& kind = request.Kind;
        if (kind == "set_state") {
            qm268::ApplySetState(request.Body, Config.AudioProtocol, Switch, Rate);
            StreamWake.notify_all();
            return "state";  // as the device is now, which may differ from the request
        }
        if (!HasBypass()) return {};
        if (kind == "get_bypass") return "bypass";
        if (kind == "set_bypass") {
            qm268::ApplySetBypass(request.Body, Switch);
            return "bypass";
        }
        return {};
    }

    std::string_view ServeClock(const wire::Message& request) {
        if (request.Kind == "cur_time") qm5::CheckAnswer(request.Body, std::chrono::system_clock::now(), Counters.Time);
        return {};
    }

    void Answer(const wire::Message& request, const sockaddr_in& from) {
        const std::string& kind = request.Kind;
        std::string_view answer;
        if (kind == "dev_find" || kind == "get_dev_info") {
            answer = "dev_info";
        } else if (kind == "get_state") {
            answer = "state";
        } else if (kind == "get_inputs") {
            answer = "inputs";
        } else if (kind == "set_inputs") {
            ++Counters.SetInputsSeen;
            SetInputs(request.Body);
            answer = "inputs";
        } else {
            switch (Config.Model) {
            case DeviceModel::Qm412: answer = ServeTuner(request); break;
            case DeviceModel::Qm268: answer = ServeSwitch(request); break;
            case DeviceModel::Qm5: answer = ServeClock(request); break;
            }
        }
        if (answer.empty() || Faults.NeverAnswer.count(kind) != 0) return;
        Queue(answer, Body(answer), from, request.MsgId, Faults.AnswerDelayMs);
    }

    void Handle(const char* data, size_t size, const sockaddr_in& from) {
        std::optional<wire::Message> msg = wire::Parse(data, size);
        if (!msg) {
            ++Counters.Garbage;
            return;
        }
        if (msg->Kind == "ack") {
            if (!Outbox.empty() && Outbox.front().Transmissions > 0 && Outbox.front().MsgId == msg->AckMsgId) {
                ++Counters.AcksReceived;
                Outbox.pop_front();
            } else {
                ++Counters.StrayAcks;
            }
            return;
        }
        if (Faults.NeverAck.count(msg->Kind) == 0) {
            ++Counters.AcksSent;
            SendControl(wire::Build(JSON::Value(), "ack", TakeMsgId(), msg->MsgId), from);
        }
        if (IsRepeat(from, msg->MsgId)) {
            ++Counters.Duplicates;
            return;
        }
        ++Counters.Requests[CounterKey(msg->Kind)];
        LastHost = from;
        // The device takes no attachments: a segment, or a message whose attachment is still to
        // come in segments, is acknowledged (so the host's transfer can finish) and dropped.
        if (msg->Kind == "attach" || !msg->AttachmentWhole) {
            ++Counters.AttachmentsIgnored;
            return;
        }
        Answer(*msg, from);
    }

    void Received(const char* data, size_t size, const sockaddr_in& from) {
        ++Counters.DatagramsReceived;
        if (Paused) {
            ++Counters.IgnoredWhilePaused;
            return;
        }
        const bool drop = DiceIn.Chance(Faults.ControlDropIn);
        const bool twice = DiceIn.Chance(Faults.ControlDupIn);
        if (drop) {
            ++Counters.ControlDroppedIn;
            return;
        }
        Handle(data, size, from);
        if (twice) {
            ++Counters.ControlDuplicatedIn;
            Handle(data, size, from);
        }
    }

    // --- threads ---

    // Runs on the control thread: reads datagrams, answers them, serves the outbox.
    void ControlLoop() {
        // Larger than any UDP datagram, so none is cut short and misread.
        std::vector<char> buffer(65536);
        for (;;) {
            int timeout;
            {
                std::lock_guard<std::mutex> lock(Mutex);
                if (Stopping) return;
                timeout = WakeTimeoutMs();
            }
            pollfd fds[3] = {{WakeRead, POLLIN, 0}, {ControlFd, POLLIN, 0}, {BroadcastFd, POLLIN, 0}};
            const int ready = poll(fds, BroadcastFd >= 0 ? 3 : 2, timeout);
            if (ready < 0 && errno != EINTR) return;
            if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
                char drain[64];
                while (read(WakeRead, drain, sizeof(drain)) > 0) {
                }
            }
            for (int f = 1; f < 3 && ready > 0; ++f) {
                if (fds[f].fd < 0 || (fds[f].revents & POLLIN) == 0) continue;
                for (int i = 0; i < ReadsPerWake; ++i) {
                    sockaddr_in from{};
                    socklen_t length = sizeof(from);
                    const ssize_t n = recvfrom(fds[f].fd, buffer.data(), buffer.size(), 0,
                                               reinterpret_cast<sockaddr*>(&from), &length);
                    if (n < 0) {
                        if (errno == EINTR) continue;
                        break;  // EAGAIN: drained; anything else: try again next wake
                    }
                    std::lock_guard<std::mutex> lock(Mutex);
                    Received(buffer.data(), static_cast<size_t>(n), from);
                }
            }
            std::lock_guard<std::mutex> lock(Mutex);
            RequestTimeIfDue();
            ServiceOutbox();
        }
    }

    // Where the streams of this device stand between two ticks: the state of the streaming
    // thread (or of the shared StreamDriver's thread), never touched by anyone else.
    struct StreamRun {
        struct Planned {
            std::optional<sockaddr_in> To;
            Tone Sound;
            bool Lose = false, Twice = false, Hold = false;
        };
        explicit StreamRun(uint32_t inputs)
            : streams(inputs), plan(inputs), streaming(inputs, false), held(inputs), packet(rtp::PacketBytes),
              made(inputs, 0), sent(inputs, 0) {}
        uint32_t rate = 0;  // of the packets being sent
        std::optional<uint8_t> typeByte;
        std::vector<rtp::StreamState> streams;
        uint16_t sequence = 0;   // the device clock's start
        uint32_t timestamp = 0;
        uint64_t deviceTicks = 0;  // packets' worth of time since the start; reset by a restart only
        uint32_t generation = 0;
        int64_t pausedNs = 0;      // PausedNs as last seen
        std::vector<Planned> plan;
        std::vector<bool> streaming;
        std::vector<std::vector<uint8_t>> held;  // a packet waiting to be sent late
        std::vector<uint8_t> packet;
        std::vector<uint64_t> made, sent;
        int64_t base = 0, tick = 0;
        bool idle = true;
    };

    // One device clock: every input's stream shares its sequence numbers and time stamps (the
    // host keeps one read position for all of them). Each restart draws new starts. Under Mutex.
    void StartClock(StreamRun& s) {
        s.generation = Generation;
        FaultDice start(s.generation == 0 ? FaultDice::StreamSeed(Faults.Seed, 0)
                                          : FaultDice::StreamSeed(Faults.Seed ^ FaultDice::StreamSeed(s.generation, 0), 0));
        s.sequence = static_cast<uint16_t>(start.Next());
        s.timestamp = static_cast<uint32_t>(start.Next());
        s.deviceTicks = 0;
        for (size_t i = 0; i < s.streams.size(); ++i) {
            s.streams[i].Sequence = s.sequence;
            s.streams[i].Timestamp = s.timestamp;
            s.streams[i].Ssrc = 0x51410000u + static_cast<uint32_t>(i);
        }
    }

    void InitStreamRun(StreamRun& s) {
        std::lock_guard<std::mutex> lock(Mutex);
        StartClock(s);
        s.pausedNs = PausedNs;
    }

    // One tick: one packet per streaming input. Returns the deadline of the next tick, or
    // nullopt when stopping. An idle device waits for an input to start (wait) or is looked at
    // again after pollNs. alignNs > 0 puts the first tick of a stream on a multiple of it, so
    // that the devices of one driver tick together.
    std::optional<int64_t> StreamTick(StreamRun& s, bool wait, int64_t pollNs, int64_t alignNs) {
        const uint32_t inputs = static_cast<uint32_t>(s.streams.size());
        {
            std::unique_lock<std::mutex> lock(Mutex);
            const auto anyActive = [&] {
                return std::any_of(Destinations.begin(), Destinations.end(), [](const auto& d) { return d.has_value(); });
            };
            const auto streamable = [&] {
                return !Paused && rtp::PayloadTypeByte(Rate, Config.AudioProtocol).has_value();
            };
            if (!streamable() || !anyActive()) {
                s.idle = true;
                std::fill(s.streaming.begin(), s.streaming.end(), false);
                for (auto& h : s.held) h.clear();  // a stopped stream sends nothing more
                if (!wait) return Stopping ? std::nullopt : std::optional<int64_t>(NowNs() + pollNs);
                StreamWake.wait(lock, [&] { return Stopping || (streamable() && anyActive()); });
            }
            if (Stopping) return std::nullopt;
            if (Generation != s.generation) {
                StartClock(s);
                std::fill(s.streaming.begin(), s.streaming.end(), false);
                for (auto& h : s.held) h.clear();
                s.idle = true;
            }
            // A paused device kept running: its clock went on, only the network was cut.
            if (PausedNs != s.pausedNs) {
                if (s.rate != 0)
                    s.deviceTicks += static_cast<uint64_t>((PausedNs - s.pausedNs) * int64_t{s.rate} /
                                                           (int64_t{rtp::FramesPerPacket} * 1'000'000'000));
                s.pausedNs = PausedNs;
                s.idle = true;
            }
            if (Rate != s.rate) {  // the ticks change length: count them from a new start
                s.rate = Rate;
                s.typeByte = rtp::PayloadTypeByte(s.rate, Config.AudioProtocol);
                s.idle = true;
            }
            for (uint32_t i = 0; i < inputs; ++i) {
                auto& p = s.plan[i];
                p.To = Destinations[i];
                if (!p.To) continue;
                p.Sound = ToneForFmFrequency(UnitAt(i).FmFreqKhz);
                p.Lose = DiceRtp[i].Chance(Faults.RtpLoss);
                p.Twice = DiceRtp[i].Chance(Faults.RtpDuplicate);
                p.Hold = DiceRtp[i].Chance(Faults.RtpSwap);
            }
        }
        const auto restartClock = [&] {
            s.base = NowNs();
            if (alignNs > 0) s.base += alignNs - s.base % alignNs;
            s.tick = 0;
        };
        bool sendNow = true;
        if (s.idle) {
            restartClock();
            s.idle = false;
            // Aligned: the first tick waits for the grid.
            sendNow = alignNs <= 0;
        }
        if (!sendNow) return s.base;
        uint64_t lost = 0, duplicated = 0, swapped = 0;
        std::fill(s.made.begin(), s.made.end(), 0);
        std::fill(s.sent.begin(), s.sent.end(), 0);
        for (uint32_t i = 0; i < inputs; ++i) {
            const auto& p = s.plan[i];
            if (!p.To) {
                s.streaming[i] = false;
                s.held[i].clear();  // a stopped stream sends nothing more
                continue;
            }
            if (!s.streaming[i]) s.streams[i].Phase = 0;
            s.streaming[i] = true;
            // The device's clock runs whether or not an input streams.
            s.streams[i].Sequence = static_cast<uint16_t>(s.sequence + s.deviceTicks);
            s.streams[i].Timestamp = s.timestamp + static_cast<uint32_t>(s.deviceTicks) * rtp::FramesPerPacket;
            rtp::WritePacket(s.packet.data(), s.streams[i], *s.typeByte, p.Sound, s.rate);
            ++s.made[i];
            const auto send = [&](const std::vector<uint8_t>& bytes) {
                sendto(RtpFd, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&*p.To), sizeof(*p.To));
                ++s.sent[i];
            };
            if (p.Lose) {
                ++lost;
            } else if (p.Hold && s.held[i].empty()) {
                s.held[i] = s.packet;
                ++swapped;
                continue;
            } else {
                send(s.packet);
                if (p.Twice) {
                    send(s.packet);
                    ++duplicated;
                }
            }
            if (!s.held[i].empty()) {
                send(s.held[i]);
                s.held[i].clear();
            }
        }
        {
            std::lock_guard<std::mutex> lock(Mutex);
            for (uint32_t i = 0; i < inputs; ++i) {
                Counters.RtpPackets[i] += s.made[i];
                Counters.RtpDatagrams[i] += s.sent[i];
            }
            Counters.RtpLost += lost;
            Counters.RtpDuplicated += duplicated;
            Counters.RtpSwapped += swapped;
        }
        // Deadlines from one start point: rounding never accumulates into drift.
        ++s.tick;
        ++s.deviceTicks;
        int64_t deadline = s.base + s.tick * int64_t{rtp::FramesPerPacket} * 1'000'000'000 / s.rate;
        if (NowNs() - deadline > MaxLateNs) {
            restartClock();
            deadline = s.base;
        }
        return deadline;
    }

    // The driver's tick; DriverRun belongs to the driver's thread while this device is added.
    std::unique_ptr<StreamRun> DriverRun;
    std::optional<int64_t> Tick(int64_t gridNs) override {
        // An idle device is looked at again after a packet's worth of time at 48 kHz.
        return StreamTick(*DriverRun, false, 4'000'000, gridNs);
    }

    // Runs on the streaming thread: one packet per streaming input per tick of 192 frames.
    // The stream state is this thread's own; what it shares is read under Mutex once per tick.
    void StreamLoop() {
        StreamRun run(Config.NumInputs());
        InitStreamRun(run);
        for (;;) {
            const std::optional<int64_t> deadline = StreamTick(run, true, 0, 0);
            if (!deadline) return;
            timespec at{static_cast<time_t>(*deadline / 1'000'000'000), static_cast<long>(*deadline % 1'000'000'000)};
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
            }
        }
    }
};

Qm412Emulator::Qm412Emulator(EmulatorConfig config) : _impl(std::make_unique<Impl>(std::move(config))) {}

Qm412Emulator::~Qm412Emulator() { Stop(); }

bool Qm412Emulator::Start(std::string* error, StreamDriver* driver) {
    const auto fail = [&](const std::string& why) {
        if (error != nullptr) *error = why;
        Stop();
        return false;
    };
    Impl& d = *_impl;
    const EmulatorConfig& c = d.Config;
    {
        std::lock_guard<std::mutex> lock(d.Mutex);
        if (d.Running) {
            if (error != nullptr) *error = "already running";
            return false;
        }
    }
    if (c.NumInputs() > EmulatorConfig::MaxInputs) return fail("too many inputs (at most " + std::to_string(EmulatorConfig::MaxInputs) + ")");
    sockaddr_in addr{};
    if (!wire::MakeAddress(c.BindAddress, c.Port, addr)) return fail("not an IPv4 address: " + c.BindAddress);
    sockaddr_in timeHost{};
    if (!c.TimeHost.empty() && !wire::ParseAddress(c.TimeHost, timeHost)) return fail("not an address:port: " + c.TimeHost);
    int pipeFds[2];
    if (pipe2(pipeFds, O_NONBLOCK | O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
    d.WakeRead = pipeFds[0];
    d.WakeWrite = pipeFds[1];
    d.ControlFd = BindUdp(addr);
    if (d.ControlFd < 0) return fail("cannot bind " + wire::AddressText(addr) + ": " + std::strerror(errno));
    socklen_t length = sizeof(addr);
    getsockname(d.ControlFd, reinterpret_cast<sockaddr*>(&addr), &length);
    d.Port = ntohs(addr.sin_port);
    sockaddr_in broadcast{};
    // Optional: where the control socket already hears broadcasts (bound to 0.0.0.0), this bind fails.
    if (!c.BroadcastAddress.empty() && wire::MakeAddress(c.BroadcastAddress, d.Port, broadcast))
        d.BroadcastFd = BindUdp(broadcast);
    sockaddr_in rtpFrom = addr;
    rtpFrom.sin_port = 0;
    d.RtpFd = BindUdp(rtpFrom);
    if (d.RtpFd < 0) return fail(std::string("cannot bind the RTP socket: ") + std::strerror(errno));

    {
        std::lock_guard<std::mutex> lock(d.Mutex);
        const uint32_t inputs = c.NumInputs();
        d.FactoryState();
        d.Generation = 0;
        d.PausedNs = 0;
        d.Faults = c.Faults;
        d.ResetDice();
        d.Counters = EmulatorCounters{};
        d.Counters.RtpPackets.assign(inputs, 0);
        d.Counters.RtpDatagrams.assign(inputs, 0);
        d.TimeHost = c.TimeHost.empty() ? std::nullopt : std::optional<sockaddr_in>(timeHost);
        d.Stopping = false;
        d.Running = true;
    }
    d.ControlThread = std::thread([&d] { d.ControlLoop(); });
    if (driver != nullptr) {
        d.DriverRun = std::make_unique<Impl::StreamRun>(c.NumInputs());
        d.InitStreamRun(*d.DriverRun);
        d.Driver = driver;
        driver->Add(&d);
    } else {
        d.StreamThread = std::thread([&d] { d.StreamLoop(); });
    }
    return true;
}

void Qm412Emulator::Stop() {
    Impl& d = *_impl;
    {
        // Not running from here on, so no caller writes to the wake pipe once it is closed.
        std::lock_guard<std::mutex> lock(d.Mutex);
        d.Stopping = true;
        d.Running = false;
        d.StreamWake.notify_all();
    }
    if (d.WakeWrite >= 0) d.Wake();
    if (d.ControlThread.joinable()) d.ControlThread.join();
    if (d.StreamThread.joinable()) d.StreamThread.join();
    if (d.Driver != nullptr) {
        d.Driver->Remove(&d);
        d.Driver = nullptr;
        d.DriverRun.reset();
    }
    CloseFd(d.ControlFd);
    CloseFd(d.BroadcastFd);
    CloseFd(d.RtpFd);
    CloseFd(d.WakeRead);
    CloseFd(d.WakeWrite);
    d.Port = 0;
    std::lock_guard<std::mutex> lock(d.Mutex);
    d.Outbox.clear();
    d.Destinations.assign(d.Destinations.size(), std::nullopt);
}

bool Qm412Emulator::IsRunning() const {
    std::lock_guard<std::mutex> lock(_impl->Mutex);
    return _impl->Running;
}

uint16_t Qm412Emulator::Port() const { return _impl->Port; }

const EmulatorConfig& Qm412Emulator::Config() const { return _impl->Config; }

EmulatorCounters Qm412Emulator::Counters() const {
    std::lock_guard<std::mutex> lock(_impl->Mutex);
    return _impl->Counters;
}

void Qm412Emulator::SetFaults(const FaultConfig& faults) {
    std::lock_guard<std::mutex> lock(_impl->Mutex);
    _impl->Faults = faults;
    _impl->ResetDice();
}

void Qm412Emulator::Pause() {
    std::lock_guard<std::mutex> lock(_impl->Mutex);
    if (!_impl->Running || _impl->Paused) return;
    _impl->Paused = true;
    _impl->PausedAtNs = NowNs();
    ++_impl->Counters.Pauses;
}

void Qm412Emulator::Resume() {
    std::lock_guard<std::mutex> lock(_impl->Mutex);
    if (!_impl->Running || !_impl->Paused) return;
    _impl->Paused = false;
    _impl->PausedNs += NowNs() - _impl->PausedAtNs;
    _impl->StreamWake.notify_all();
    _impl->Wake();
}

bool Qm412Emulator::IsPaused() const {
    std::lock_guard<std::mutex> lock(_impl->Mutex);
    return _impl->Paused;
}

void Qm412Emulator::Restart() {
    std::lock_guard<std::mutex> lock(_impl->Mutex);
    if (!_impl->Running) return;
    _impl->FactoryState();
    ++_impl->Generation;
    ++_impl->Counters.Restarts;
    _impl->StreamWake.notify_all();
    _impl->Wake();
}

void Qm412Emulator::SetUnitId(std::optional<std::string> unitId) {
    std::lock_guard<std::mutex> lock(_impl->Mutex);
    _impl->UnitIdOverride = std::move(unitId);
}

uint32_t Qm412Emulator::NumUnits() const { return _impl->Config.NumInputs(); }

uint32_t Qm412Emulator::SampleRate() const {
    std::lock_guard<std::mutex> lock(_impl->Mutex);
    return _impl->Rate;
}

void Qm412Emulator::SetDescribedInputs(std::optional<uint32_t> inputs) {
    std::lock_guard<std::mutex> lock(_impl->Mutex);
    _impl->DescribedInputs = inputs;
}

void Qm412Emulator::SetSampleRate(uint32_t hz) {
    std::lock_guard<std::mutex> lock(_impl->Mutex);
    _impl->Rate = hz;
    _impl->StreamWake.notify_all();
}

InputSwitch Qm412Emulator::Switch() const {
    std::lock_guard<std::mutex> lock(_impl->Mutex);
    return _impl->Switch;
}

void Qm412Emulator::SetSwitch(const InputSwitch& value) {
    std::lock_guard<std::mutex> lock(_impl->Mutex);
    _impl->Switch = value;
}

TunerUnit Qm412Emulator::Unit(uint32_t unit) const {
    std::lock_guard<std::mutex> lock(_impl->Mutex);
    return _impl->UnitAt(unit);
}

void Qm412Emulator::SetUnit(uint32_t unit, const TunerUnit& value) {
    std::lock_guard<std::mutex> lock(_impl->Mutex);
    if (unit < _impl->Units.size()) _impl->Units[unit] = value;
}

Tone Qm412Emulator::ToneOf(uint32_t unit) const { return ToneForFmFrequency(Unit(unit).FmFreqKhz); }

std::vector<std::string> Qm412Emulator::Destinations() const {
    std::lock_guard<std::mutex> lock(_impl->Mutex);
    std::vector<std::string> out;
    for (const auto& d : _impl->Destinations) out.push_back(d ? wire::AddressText(*d) : std::string());
    return out;
}

bool Qm412Emulator::Push(std::string_view kind) {
    std::lock_guard<std::mutex> lock(_impl->Mutex);
    return _impl->LastHost && _impl->Push(kind, *_impl->LastHost);
}

bool Qm412Emulator::PushTo(std::string_view kind, const std::string& address, uint16_t port) {
    sockaddr_in to{};
    if (!wire::MakeAddress(address, port, to)) return false;
    std::lock_guard<std::mutex> lock(_impl->Mutex);
    return _impl->Push(kind, to);
}

void Qm412Emulator::SendGarbage(const std::string& address, uint16_t port, uint32_t count) {
    sockaddr_in to{};
    if (!wire::MakeAddress(address, port, to)) return;
    std::lock_guard<std::mutex> lock(_impl->Mutex);
    if (!_impl->Running) return;
    for (uint32_t i = 0; i < std::min(count, MaxGarbageBurst); ++i) {
        const std::string bytes = wire::Garbage(_impl->DiceGarbage);
        sendto(_impl->ControlFd, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        ++_impl->Counters.GarbageSent;
    }
}

// --- the shared streaming thread ---------------------------------------------------------------

struct StreamDriver::Impl {
    struct Entry {
        Ticker* Who = nullptr;
        int64_t Due = 0;  // CLOCK_MONOTONIC ns of its next tick
    };
    // One packet of 192 frames at 48 kHz: streams that start wait for the next multiple, so the
    // devices of a host send in one burst per tick instead of each at its own moment.
    static constexpr int64_t GridNs = 4'000'000;
    static constexpr int64_t IdleNs = 50'000'000;

    std::mutex Mutex;
    std::condition_variable Wake;  // with Mutex: a device added, or the end
    std::vector<Entry> Entries;    // guarded by Mutex
    bool Exit = false;             // guarded by Mutex
    std::function<void(int64_t)> Observer;  // guarded by Mutex
    std::thread Thread;

    void Loop() {
        std::unique_lock<std::mutex> lock(Mutex);
        while (!Exit) {
            const int64_t now = NowNs();
            int64_t next = now + IdleNs;
            if (Observer && std::any_of(Entries.begin(), Entries.end(), [&](const Entry& e) { return e.Due <= now; }))
                Observer(now);
            // Ticks run under Mutex, so Remove waits for a tick in progress.
            for (Entry& e : Entries) {
                if (e.Due <= now) e.Due = e.Who->Tick(GridNs).value_or(INT64_MAX);
                next = std::min(next, e.Due);
            }
            if (next > NowNs())
                Wake.wait_until(lock, Clock::time_point(std::chrono::nanoseconds(next)));
        }
    }
};

StreamDriver::StreamDriver(bool realtime) : _impl(std::make_unique<Impl>()) {
    _impl->Thread = std::thread([d = _impl.get(), realtime] {
        if (realtime) {
            sched_param param{};
            param.sched_priority = sched_get_priority_max(SCHED_FIFO) - 5;
            pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
        }
        d->Loop();
    });
}

StreamDriver::~StreamDriver() {
    {
        std::lock_guard<std::mutex> lock(_impl->Mutex);
        _impl->Exit = true;
    }
    _impl->Wake.notify_all();
    _impl->Thread.join();
}

void StreamDriver::ObservePasses(std::function<void(int64_t)> observer) {
    std::lock_guard<std::mutex> lock(_impl->Mutex);
    _impl->Observer = std::move(observer);
}

void StreamDriver::Add(Ticker* ticker) {
    {
        std::lock_guard<std::mutex> lock(_impl->Mutex);
        _impl->Entries.push_back(Impl::Entry{ticker, 0});
    }
    _impl->Wake.notify_all();
}

void StreamDriver::Remove(Ticker* ticker) {
    std::lock_guard<std::mutex> lock(_impl->Mutex);
    auto& entries = _impl->Entries;
    entries.erase(std::remove_if(entries.begin(), entries.end(), [&](const Impl::Entry& e) { return e.Who == ticker; }),
                  entries.end());
}

} // namespace emu
