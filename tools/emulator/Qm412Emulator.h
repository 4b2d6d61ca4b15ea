// An emulated device on a UDP control port, a QM412 tuner by default, or a QM268 input switch or
// a QM5 clock (EmulatorConfig::Model): it acknowledges and answers the JSON control protocol,
// streams each input's tone as RTP to the destination the host names, and injects faults on
// request. All models share the control wire (acknowledgements, repeats, duplicate filter) and
// the streaming; each answers its own requests. Tests start it in-process; the program qm412-emu
// wraps it.
//
// Threads: Start() runs two threads of its own. The control thread owns the control socket: it
// reads requests, acknowledges and answers them, sends a QM5's periodic time requests and
// repeats unacknowledged messages. The streaming thread sends one packet per input every 192
// frames, on absolute deadlines. Every other member may be called from any thread; all of them
// share one lock.
//
// A test typically:
//     emu::EmulatorConfig config;            // 127.0.0.1, kernel-chosen port, 4 units, 48000 Hz
//     config.Faults.NeverAnswer = {"get_rds_data"};
//     emu::Qm412Emulator device(config);
//     ASSERT_TRUE(device.Start());
//     ... talk to 127.0.0.1:device.Port() ...
//     EXPECT_EQ(device.Counters().Requests["get_state"], 1u);
//
// A clock device asks the host that spoke last for the time, and counts the answers:
//     config.Model = emu::DeviceModel::Qm5;
//     ... once the host has spoken: device.Push("get_time");
//     EXPECT_TRUE(Eventually([&] { return device.Counters().Time.AnsweredOnce == 1; }));
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "EmulatorConfig.h"

namespace emu {

// One thread that streams for many emulators of one process and ticks them together: a host of
// many devices then runs one timer instead of one streaming thread per device (each device keeps
// its own sockets and control thread). An emulator started with a driver (Start) sends its audio
// from the driver's thread; the driver must outlive the emulators started with it.
class StreamDriver {
public:
    // What the driver ticks: the streams of one emulator. Tick sends what is due and returns
    // the time (CLOCK_MONOTONIC ns) of its next tick, or nullopt when it is done; streams that
    // start begin on a multiple of gridNs.
    class Ticker {
    public:
        virtual ~Ticker() = default;
        virtual std::optional<int64_t> Tick(int64_t gridNs) = 0;
    };

    // realtime: the streaming thread asks for a real-time priority above the SDK's service
    // threads, as a device's own clock is not held up by its host's load (a refusal is
    // ignored). For hosts that measure the SDK beside the emulators on one machine.
    explicit StreamDriver(bool realtime = false);
    ~StreamDriver();  // joins the thread
    StreamDriver(const StreamDriver&) = delete;
    StreamDriver& operator=(const StreamDriver&) = delete;

    // Called on the streaming thread with the time (CLOCK_MONOTONIC ns) at which each pass that
    // ticks a device begins: when the packets due by then leave. Set before the first Add.
    void ObservePasses(std::function<void(int64_t)> observer);

    void Add(Ticker* ticker);
    // Once it returns, ticker is not called any more.
    void Remove(Ticker* ticker);

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

class Qm412Emulator {
public:
    explicit Qm412Emulator(EmulatorConfig config = {});
    ~Qm412Emulator();  // stops
    Qm412Emulator(const Qm412Emulator&) = delete;
    Qm412Emulator& operator=(const Qm412Emulator&) = delete;

    // Binds the sockets and starts both threads; false with the reason in error when the
    // configuration is unusable or a socket cannot be bound. Fails while running. With a
    // driver, the driver's thread streams instead of a thread of the emulator's own.
    bool Start(std::string* error = nullptr, StreamDriver* driver = nullptr);
    // Joins both threads and closes the sockets; queued messages are dropped. Start may follow.
    void Stop();
    bool IsRunning() const;

    // The control port bound (the kernel's choice when the configured port is 0); 0 before Start.
    uint16_t Port() const;
    const EmulatorConfig& Config() const;

    EmulatorCounters Counters() const;
    // Replaces the faults and restarts their sequences from faults.Seed.
    void SetFaults(const FaultConfig& faults);

    uint32_t NumUnits() const;
    TunerUnit Unit(uint32_t unit) const;
    // As if the unit were retuned or received new RDS at the device; nothing is sent (see Push).
    // Takes effect while running (Start sets every unit from the configuration).
    void SetUnit(uint32_t unit, const TunerUnit& value);
    // What the unit plays now (ToneForFmFrequency of its frequency).
    Tone ToneOf(uint32_t unit) const;
    // Per input, "a.b.c.d:port" of its stream destination, or empty while it does not stream.
    std::vector<std::string> Destinations() const;

    // A device that describes itself with another number of inputs than it has: "dev_info"
    // reports inputs (any value, beyond MaxInputs too) from now on; nullopt restores the truth.
    // Nothing is sent (see Push).
    void SetDescribedInputs(std::optional<uint32_t> inputs);

    // The rate reported in "state" and streamed at; a QM268's host may change it. Setting it is
    // as if it changed at the device: nothing is sent (see Push). Start sets the configured one.
    uint32_t SampleRate() const;
    void SetSampleRate(uint32_t hz);
    // A QM268's input switch as it stands; setting it is as if switched at the device: nothing
    // is sent. Start sets the configured one.
    InputSwitch Switch() const;
    void SetSwitch(const InputSwitch& value);

    // Sends a message of the device on its own, reliably, to the host that sent the last request:
    // "dev_info", "state" or "inputs" as they stand; for a QM412 also "fm_freq", "fm_quality",
    // "rds_data"; for a QM268 of control protocol 2 or later "bypass"; for a QM5 "get_time", a
    // time request (Counters().Time). False for another kind, when no host has spoken yet, or
    // when too many messages wait.
    bool Push(std::string_view kind);
    // The same to a given host.
    bool PushTo(std::string_view kind, const std::string& address, uint16_t port);

    // A device cut off the network for a while: while paused it reads no control datagram (so
    // acknowledges and answers nothing, discovery included), repeats nothing and streams
    // nothing; its clock runs on, so the streams resume with the sequence numbers and time
    // stamps of the time passed. Resume carries on where it left off: same destinations, same
    // host, same tuning. No effect while stopped.
    void Pause();
    void Resume();
    bool IsPaused() const;
    // A device that reboots: it forgets the host and every stream destination, drops the
    // messages it was sending, counts its message ids from 1 again, draws new RTP sequence and
    // time stamp starts (from the fault seed and the number of restarts), and is tuned, switched
    // and clocked as configured again. Ends a pause. Counters carry on. No effect while stopped.
    void Restart();
    // Another device at the same address: "dev_info" names this unit id from now on; nullopt
    // restores the configured one. Nothing is sent (see Push).
    void SetUnitId(std::optional<std::string> unitId);

    // Sends count (at most 10000) garbage datagrams from the control port to address:port, drawn
    // from the fault seed.
    void SendGarbage(const std::string& address, uint16_t port, uint32_t count);

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

// The same emulator under a name that fits every model.
using DeviceEmulator = Qm412Emulator;

} // namespace emu
