// The SDK's public interface for the Ostrel QM412 FM tuner: find devices, open a control
// connection, read and set the tuner units, and receive their audio through a callback.
//
// Threads: call the operations from any of your threads, also several at once; Init, Start,
// SetUnitRadioFreqs and every query with update_from_device block until the device answers or
// 2000 ms pass per request. An Init, Deinit or delete on one thread never frees what a call on
// another thread still uses. The audio callbacks run on the library's audio thread, once per
// audio cycle, never two at a time, with no lock of the library held. From inside an audio
// callback you may call the getters and the tuner operations (with update_from_device false
// they never wait for the network); Stop, Deinit and delete are carried out on another thread
// as soon as the callback has returned; Init and Start are refused (false). Stop, Deinit and
// delete on another thread wait for an audio callback in progress to return, so that nothing
// it uses is freed under it: do not call them while holding a lock your audio callback takes.
// Failures come back as false, an empty text, 0 or a default record; GetLastFailure() then
// tells why (the reason also goes to the library's debug log).
//
// Texts are UTF-8, except the RDS texts, which are wide with one character per wchar_t.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Identification of the library build (each narrow text has a wide twin with a leading w).
namespace build {

extern const char* const release_string;   // "1.1.0"
extern const char* const binmod_string;    // build modification tag
extern const char* const compiler;         // name and version of the compiler
extern const char* const target_os;        // "Linux"
extern const char* const build_date;       // "Jan 25 2024"
extern const char* const build_timestamp;  // " Jan 25 2024 19:03:51"
extern const char* const version_string;   // binmod, release, timestamp, target and compiler

extern const wchar_t* const wrelease_string;
extern const wchar_t* const wbinmod_string;
extern const wchar_t* const wcompiler;
extern const wchar_t* const wtarget_os;
extern const wchar_t* const wbuild_date;
extern const wchar_t* const wbuild_timestamp;
extern const wchar_t* const wversion_string;

} // namespace build

namespace Ostrel::SDK {

enum class DeviceConnectState : uint32_t {
    Disconnected = 0,  // no control connection
    Connected = 1,     // control connection up, device description received
    RtpActive = 2,     // audio streaming
    // Since 1.1: initialised, but the device stopped answering, or a recovery is bringing it
    // back (see SetPresenceCallback). The object keeps its settings and, with recovery on,
    // reconnects by itself. Requests to the device fail at once and Start is refused (WrongState).
    NotAnswering = 3,
};

// ==== since 1.1: why an operation failed ========================================================

enum class FailureCause : uint32_t {
    None = 0,                   // no failure recorded
    InvalidArgument = 1,        // an address that is no dotted IPv4 address, port 0, a null array, ...
    NotInitialised = 2,         // needs a successful Init (not yet, or after Deinit)
    WrongState = 3,             // not allowed in the current state (Start while streaming, ...)
    PortInUse = 4,              // a local port is taken (or needs privilege)
    NoAnswer = 5,               // the device did not answer in time
    DeviceRefused = 6,          // the device answered with an error
    WrongModel = 7,             // the device answered but is no QM412
    DescriptionOutOfRange = 8,  // the device described more units or outputs than supported
    AudioThread = 9,            // not allowed from inside an audio callback
    NetworkError = 10,          // a socket operation failed otherwise
    Internal = 11,              // anything else
};

// A short stable name of a cause: "none", "invalid-argument", "not-initialised", "wrong-state",
// "port-in-use", "no-answer", "device-refused", "wrong-model", "description-out-of-range",
// "audio-thread", "network-error", "internal".
const char* FailureCauseName(FailureCause cause);

struct Failure {
    FailureCause Cause = FailureCause::None;
    std::string Text;  // the library's own words (UTF-8); empty when Cause is None
};

// ==== since 1.1: the health of one tuner unit's audio stream =====================================

// Counters since the last Start; after Stop they keep their last values until the next Start.
struct StreamHealth {
    uint64_t PacketsReceived = 0;  // accepted into the receive buffer
    uint64_t PacketsLost = 0;      // sequence numbers that never arrived (read as silence)
    uint64_t PacketsLate = 0;      // late or duplicate: outside the receive window, dropped
    uint64_t PacketsRefused = 0;   // malformed, from a foreign sender or of the wrong type
    uint64_t Relocks = 0;          // times the stream was locked again after a jump or restart
    uint64_t CyclesDelivered = 0;  // audio cycles handed to the exchange callback
    uint64_t CyclesSilent = 0;     // of those, cycles without a packet of this unit
    uint32_t ReceiveDelay = 0;     // packets waiting in the receive buffer now
    int64_t MsSinceLastPacket = -1;  // -1: no packet since Start
};

// ==== since 1.1: device presence =================================================================

// The object pings its device once a second; two pings in a row without acknowledgement for
// 1000 ms each (the control connection has then sent each three times; one lossy second on a
// busy network is not a lost device) make the device lost, and it is
// pinged back to back until it answers. Audio counts as stopped after 1000 ms without a packet
// of any unit while streaming. DeviceLost and DeviceBack alternate; so do AudioStopped and
// AudioResumed while the audio runs (Stop ends the watch without an AudioResumed).
enum class PresenceEvent : uint32_t {
    DeviceLost = 0,      // control requests and pings go unanswered (Reason NoAnswer)
    DeviceBack = 1,      // the device answers again (recovery follows when on)
    AudioStopped = 2,    // no audio packet for a while although streaming (Reason NoAnswer)
    AudioResumed = 3,    // audio packets arrive again
    // The device came back but was not restored; the object is then as after Deinit
    // (Disconnected, no session) and streams nothing into the old callbacks. Reason WrongModel:
    // another unit id or model answers at the address; DescriptionOutOfRange: the same unit with
    // another number of tuner units or another sample rate; PortInUse and others: the audio
    // could not be started again. Call Init to connect to what is there now.
    RecoveryFailed = 4,
    Recovered = 5,       // the device was restored: same unit, tuned and streaming as before
};

// A short stable name of an event: "device-lost", "device-back", "audio-stopped",
// "audio-resumed", "recovery-failed", "recovered".
const char* PresenceEventName(PresenceEvent event);

struct PresenceReport {
    PresenceEvent Event = PresenceEvent::DeviceLost;
    Failure Reason;  // why (for DeviceLost, AudioStopped, RecoveryFailed); None otherwise
};

// Where the device is and where its control messages come back to.
struct DeviceInitSettings {
    std::string PeerAddr;            // the device's IPv4 address, dotted
    uint16_t PeerJsonPort = 15001;   // the device's control port
    std::string HostAddr;            // local IPv4 address for the control socket
    // Local control port. Must not be 0: the device's answers would never be read.
    uint16_t HostJsonPort = 0;
};

using buffer_ptrs = std::vector<float*>;  // one buffer per audio channel

struct DeviceStartSettings {
    // Base of the local RTP ports: tuner unit i streams to HostRtpPort + 2 + 2*i.
    uint16_t HostRtpPort = 0;
    uint32_t RecvDelayMax = 20;   // receive buffer length in packets
    uint32_t RecvDelayNorm = 10;  // nominal receive delay in packets
    // Once per audio cycle with the received audio: two buffers (left, right) per tuner unit,
    // samples floats each. Runs on the library's audio thread; return quickly.
    std::function<void(const buffer_ptrs& record, size_t samples)> RtpExchangeCallback;
    // Optional: called at the start of each cycle to supply your own record buffers (fill every
    // entry with a buffer of samples floats).
    std::function<void(buffer_ptrs& record, size_t samples)> RtpGetRecBufCallback;
};

// The device's description.
struct DeviceInfo {
    std::string UnitId;
    uint32_t HardwareVersion = 0;
    uint32_t FirmwareVersion = 0;
    uint32_t SoftwareVersion = 0;
    uint32_t AudioProtocolVersion = 0;
    uint32_t ControlProtocolVersion = 0;
    uint32_t PeerRtpPort = 0;
    uint32_t NumInputs = 0;   // tuner units
    uint32_t SampleFreq = 0;  // Hz
};

// A search result: the description and where the answer came from.
struct DeviceInfoEx : DeviceInfo {
    std::string UnitAddr;   // dotted IPv4 address, without port
    uint16_t UnitPort = 0;  // host byte order
};

// Reception quality of one tuner unit, as the device reports it.
struct Qm412TunerQualityValues {
    uint32_t _RSSI = 0;
    uint32_t _SNR = 0;
    uint32_t _MultiPath = 0;
    uint32_t _Pilot = 0;
    uint32_t _Valid = 0;

    void Clear();  // every field 0
};

// RDS data of one tuner unit.
struct Qm412TunerRdsDataValues {
    std::wstring _RdsPSrv;  // programme service name
    std::wstring _RdsText;  // radio text
    std::wstring _RdsTime;  // clock time as broadcast

    void Clear();  // every text empty
};

// One QM412. Order of use: Init, then any number of Start/Stop pairs, then Deinit. The getters
// and tuner operations work any time after a successful Init; before it and after Deinit the
// tuner operations return false and write nothing. The tuner arrays hold one element per tuner
// unit (GetDeviceInfo().NumInputs), a count that stays fixed from a successful Init until
// Deinit, whatever the device reports meanwhile; frequencies are in kHz.
class IQm412 {
public:
    virtual ~IQm412() = default;

    // Connects and reads the device's description, sample rate and tuner values. Fails at once,
    // without network traffic, for an address that is not a dotted IPv4 address or a host port
    // of 0; fails for a device that describes more than 64 tuner units or outputs.
    virtual bool Init(const DeviceInitSettings& settings) = 0;
    virtual void Deinit() = 0;
    // Starts the audio streams; needs the state Connected. Fails, leaving nothing started, when
    // a unit's port would pass 65535 or cannot be bound (taken, or below 1024 without privilege).
    virtual bool Start(const DeviceStartSettings& settings) = 0;
    virtual void Stop() = 0;

    virtual DeviceConnectState GetDeviceConnectState() const = 0;
    virtual std::string GetDeviceId() const = 0;
    virtual DeviceInfo GetDeviceInfo() const = 0;
    virtual uint32_t GetNumRecordChannels() const = 0;
    virtual uint32_t GetNumCycleSamples() const = 0;
    virtual uint32_t GetSampleFreq() const = 0;

    // update_from_device: true asks the device and waits for its answer; false returns the
    // values last received, without network traffic.
    virtual bool GetUnitRadioFreqs(uint32_t* freqs, bool update_from_device) = 0;
    // Tunes every unit, then reads back what the device settled on (it may round).
    virtual bool SetUnitRadioFreqs(const uint32_t* freqs) = 0;
    virtual bool GetUnitRadioQuality(Qm412TunerQualityValues* unit_values, bool update_from_device) = 0;
    virtual bool GetUnitRdsData(Qm412TunerRdsDataValues* unit_values, bool update_from_device) = 0;

    // ---- since 1.1 (after the 1.0 functions, so that 1.0 programs keep running) ----

    // The last failure of an operation of this object, from any thread; a success does not
    // clear it. Cause None when nothing failed yet.
    virtual Failure GetLastFailure() const = 0;
    // One record per tuner unit into units (GetDeviceInfo().NumInputs of them), from any thread,
    // without disturbing the audio. False (nothing written) before Init or after Deinit.
    virtual bool GetStreamHealth(StreamHealth* units) const = 0;
    // Called when the device stops or starts answering, when its audio stops or resumes, and
    // about recovery (see PresenceEvent). Runs on a thread of this object that is watching the
    // device (never the audio thread), never two at a time, with no lock of the library held.
    // It may call every operation of this object, Stop and Deinit included, and may delete it
    // (the object's thread then ends once the callback has returned). Deleting the object from
    // another thread waits for a callback in progress. An empty function removes it. Set it
    // before Init; watching starts with the first successful Init.
    virtual void SetPresenceCallback(std::function<void(const PresenceReport& report)> callback) = 0;
    // Recovery (on by default): when the device answers again after it was lost, or answers but
    // has sent no audio for twice the audio time-out while streaming (it may have restarted
    // between two pings), the object connects anew: it repeats the handshake, checks that it is the same
    // unit with the same number of tuner units and sample rate, tunes the units as they were
    // last known and restarts the audio with the same settings, callbacks and buffers (the first
    // cycles after it may be silent until the stream locks). A failed attempt is repeated after
    // 250 ms, then after twice as long each time, at most every 4 s. Stop, Deinit and delete
    // during a recovery return promptly and call it off (after Stop the audio is not restarted).
    // Off: the object only reports, and after DeviceBack carries on with the connection it has.
    virtual void SetRecovery(bool on) = 0;
};

// A new device object; delete it when done.
IQm412* CreateQm412();

// Sends one search message from host_ip_addr:host_port to broadcast_ip_addr:broadcast_port (a
// broadcast address, or one device's own address), then collects answers for 3 seconds on the
// host port, which must not be 0. True with the devices found in arrival order (possibly none);
// false with an empty list when the search could not run, at once for a host port of 0 or an
// address that is not a dotted IPv4 address.
bool FindActiveDevices(const std::string& host_ip_addr, uint32_t host_port, const std::string& broadcast_ip_addr,
                       uint32_t broadcast_port, std::vector<DeviceInfoEx>& devices_list);

// Since 1.1: the same search; on false, failure (when not null) tells why.
bool FindActiveDevices(const std::string& host_ip_addr, uint32_t host_port, const std::string& broadcast_ip_addr,
                       uint32_t broadcast_port, std::vector<DeviceInfoEx>& devices_list, Failure* failure);

// Since 1.1: the dotted IPv4 address of the local interface the system would send to
// device_addr from: what DeviceInitSettings::HostAddr should say. Empty when device_addr is no
// dotted IPv4 address or no route leads there. Sends nothing.
std::string LocalAddressFor(const std::string& device_addr);

// Since 1.1: where this process's debug log goes, for a program that cannot keep a log settings
// file beside its executable (an interpreter, a plugin host). folder: the log's folder, created
// when missing; empty: no log on disk. A settings file beside the program still wins (it is the
// administrator's choice), and the call takes effect only before the library's first device
// object or search in the process: false, and no effect, in either case.
bool SetProcessLogFolder(const std::string& folder);

// Since 1.1: many devices in one process. From the next Init on, device objects receive their
// audio on `threads` service threads shared by all of them, given out in turn, instead of one
// audio thread per object (0, the default). A few threads carry many devices at a fraction of
// the CPU time, because one wake-up reads the packets of several devices: while busy, a shared
// thread wakes at most once per SharedAudioWakeIntervalUs and handles what arrived meanwhile
// together, so its callbacks come up to that much later than on a thread of their own (well
// inside the receive delay). The price: a shared thread runs the exchange callbacks of all its
// devices one after the other, so a callback that does not return quickly, or calls what waits
// (a fresh query, Init, Stop), holds up the audio of every device on that thread. Objects
// initialised before keep their thread. Any thread; at most MaxSharedAudioThreads.
constexpr unsigned MaxSharedAudioThreads = 64;
constexpr unsigned SharedAudioWakeIntervalUs = 1000;
void SetSharedAudioThreads(unsigned threads);

} // namespace Ostrel::SDK
