// One QM412 shared by every qm412src element of the process that names the same device
// (address:port): the device is opened and its audio started by the first element, each element
// taps its unit's cycles, and the device is stopped and closed when the last element lets go.
//
// Threads: Acquire, Open, Tune, Subscribe and Unsubscribe are called from the elements' state
// change threads; a lock of this share (never held by the audio callback) serialises them. The
// audio callback runs on the library's audio thread and only reads the taps through atomics. The
// presence callback runs on a library thread and posts warnings to the subscribed elements; it
// takes only the lock of the element list, which no call into the library is made under.
#pragma once

#include <gst/gst.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CycleTap.h"
#include "sdk412.h"

namespace qm412gst {

struct OpenSettings {
    std::string HostAddr;   // empty: the local address that routes to the device
    uint16_t HostPort = 0;  // 0: a free one
    uint16_t RtpPort = 0;   // 0: a free base
    uint32_t Latency = 10;  // receive delay in packets
};

// What the share is running with, once open.
struct OpenState {
    uint32_t NumUnits = 0;
    uint32_t SampleRate = 0;
    uint32_t CycleSamples = 0;
    OpenSettings Settings;  // as used, with the picked address and ports filled in
};

class DeviceShare {
public:
    // The share of device:port, made on first use; the device is not opened yet.
    static std::shared_ptr<DeviceShare> Acquire(const std::string& device, uint16_t port);

    ~DeviceShare();  // stops and closes the device
    DeviceShare(const DeviceShare&) = delete;
    DeviceShare& operator=(const DeviceShare&) = delete;

    const std::string& Where() const { return _where; }

    // Connects and starts the audio unless already done; state tells what the device runs with
    // (the first opener's settings win). False with the reason in why.
    bool Open(const OpenSettings& settings, OpenState& state, Ostrel::SDK::Failure& why);

    // Tunes one unit (0-based), leaving the others as they are; settledKhz is what the device
    // settled on.
    bool Tune(uint32_t unit, uint32_t khz, uint32_t& settledKhz, Ostrel::SDK::Failure& why);

    // The health of every unit into units (NumUnits records). Any thread.
    bool Health(Ostrel::SDK::StreamHealth* units) const;

    // The tap receives its unit's cycles until Unsubscribe returns; owner gets the presence
    // warnings. False when too many taps are subscribed.
    bool Subscribe(CycleTap* tap, GstElement* owner);
    // After it returns the audio callback no longer touches the tap.
    void Unsubscribe(CycleTap* tap);

private:
    DeviceShare(std::string device, uint16_t port);

    // Runs on the library's audio thread.
    void OnAudio(const Ostrel::SDK::buffer_ptrs& record, size_t samples);
    static constexpr size_t MaxTaps = 64;

    // The elements that hear about presence. Shared with the presence callback, so that a report
    // still under way while the share goes away finds it intact (and empty).
    struct Owners {
        std::string Where;
        std::mutex Lock;                           // guards Elements
        std::array<GstElement*, MaxTaps> Elements{};  // the element of each tap slot
        // Runs on a library thread, never the audio thread.
        void OnPresence(const Ostrel::SDK::PresenceReport& report);
    };

    const std::string _device;
    const uint16_t _port;
    const std::string _where;  // "address:port" for messages

    std::mutex _control;                         // serialises Open, Tune and the destructor
    std::unique_ptr<Ostrel::SDK::IQm412> _qm;    // made in the constructor; guarded by _control for Init/Start
    bool _open = false;                          // guarded by _control
    OpenState _state;                            // guarded by _control

    // The taps the audio callback fills; slots are set and cleared under _owners->Lock.
    std::array<std::atomic<CycleTap*>, MaxTaps> _taps{};
    // Odd while the audio callback walks the taps, so that Unsubscribe can wait it out.
    std::atomic<uint64_t> _callbackSeq{0};
    const std::shared_ptr<Owners> _owners;
};

} // namespace qm412gst
