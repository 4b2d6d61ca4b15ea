// The facade behind IQm412: turns the public records into the device layer's, owns the two socket
// service managers and the tuner device object, and forwards every call to the device.
//
// Presence: from the first successful Init one monitor thread per object pings the device,
// watches the audio's receive health, calls the presence callback (only from there, with no lock
// held) and recovers a device that returns by building a fresh session beside the old one: the
// old session is released first (its control socket holds the host port), the fresh one is
// published only once it is the same unit with the same counts, retuned and streaming. Init,
// Deinit and destruction call a recovery off by marking its device absent, so none of them waits
// for the device; destruction waits for the monitor (one ping at most) unless it runs in a
// presence or audio callback, where the monitor ends by itself, holding the shared core.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audiodevs/IOstrelDevice.h"
#include "net/INet.h"
#include "sdk412.h"

namespace Ostrel::SDK {

// A fixed two-way map between two enumerations; a value without a pair maps to the default of
// the other side.
template <class A, class B>
class EnumPairMap {
public:
    EnumPairMap(std::initializer_list<std::pair<A, B>> pairs, A defaultA, B defaultB)
        : _defaultA(defaultA), _defaultB(defaultB) {
        for (const auto& [a, b] : pairs) {
            _toB.emplace(a, b);
            _toA.emplace(b, a);
        }
    }
    B ToB(A a) const {
        const auto it = _toB.find(a);
        return it == _toB.end() ? _defaultB : it->second;
    }
    A ToA(B b) const {
        const auto it = _toA.find(b);
        return it == _toA.end() ? _defaultA : it->second;
    }

private:
    std::map<A, B> _toB;
    std::map<B, A> _toA;
    A _defaultA;
    B _defaultB;
};

extern const EnumPairMap<DeviceConnectState, Ostrel::DeviceConnectState> DeviceConnectStateConv;

Ostrel::DeviceInitSettings ConvertDeviceInitSettings(const DeviceInitSettings& settings);
DeviceInfo ConvertDeviceInfo(const Ostrel::DeviceInfo& info);
DeviceInfoEx ConvertDeviceInfoEx(const Ostrel::DeviceInfoEx& info);

// The device layer keeps a character above U+FFFF as a surrogate pair (as the JSON library
// stores it); a public wide text holds one character per wchar_t. Each valid pair becomes one
// character, a lone surrogate U+FFFD.
std::wstring JoinSurrogatePairs(const std::wstring& text);

// How quickly the facade notices that a device went away or came back (see SetPresenceCallback
// in sdk412.h for what it does then). The defaults suit a LAN; tests and benchmarks shorten them.
struct PresenceTiming {
    // Between two pings while the device answers.
    uint32_t ProbeIntervalMs = 1000;
    // How long a ping waits for its acknowledgement; ProbesBeforeLost unanswered pings in a row
    // make the device lost (the second leaves at once after the first). Never
    // below 1000: the connection sends a message three times, 300 ms apart, before it gives up,
    // and a shorter wait would queue pings faster than a dead line drops them.
    uint32_t ProbeWaitMs = 1000;
    uint32_t ProbesBeforeLost = 2;
    // No audio packet for this long while streaming: the audio counts as stopped.
    uint32_t AudioTimeoutMs = 1000;
    // Back-off between recovery attempts: the first wait, doubled after each failed attempt up
    // to the last.
    uint32_t BackoffFirstMs = 250;
    uint32_t BackoffMaxMs = 4000;
};

// Everything of the facade, shared by the object the application holds and the monitor thread:
// when the application deletes the object (from any thread, its audio callback included), the
// monitor finishes with the core still alive and releases it last.
class Qm412Core final : public IQm412, public std::enable_shared_from_this<Qm412Core> {
public:
    Qm412Core() = default;
    ~Qm412Core() override = default;
    Qm412Core(const Qm412Core&) = delete;
    Qm412Core& operator=(const Qm412Core&) = delete;

    // The application's object goes: ends the monitor (waits for it unless called on its own
    // thread or in an audio callback) and releases the device, then the managers; from inside
    // the audio callback this happens on another thread once the callback has returned.
    void Shutdown();

    bool Init(const DeviceInitSettings& settings) override;
    void Deinit() override;
    bool Start(const DeviceStartSettings& settings) override;
    void Stop() override;

    DeviceConnectState GetDeviceConnectState() const override;
    std::string GetDeviceId() const override;
    DeviceInfo GetDeviceInfo() const override;
    uint32_t GetNumRecordChannels() const override;
    uint32_t GetNumCycleSamples() const override;
    uint32_t GetSampleFreq() const override;

    bool GetUnitRadioFreqs(uint32_t* freqs, bool update_from_device) override;
    bool SetUnitRadioFreqs(const uint32_t* freqs) override;
    bool GetUnitRadioQuality(Qm412TunerQualityValues* unit_values, bool update_from_device) override;
    bool GetUnitRdsData(Qm412TunerRdsDataValues* unit_values, bool update_from_device) override;

    Failure GetLastFailure() const override;
    bool GetStreamHealth(StreamHealth* units) const override;
    void SetPresenceCallback(std::function<void(const PresenceReport& report)> callback) override;
    void SetRecovery(bool on) override;

    // Not part of IQm412: for tests and benchmarks that cannot wait the default times. Takes
    // effect at the monitor's next step.
    void SetPresenceTiming(const PresenceTiming& timing);

private:
    // What one Init made: the two managers and the device on them. Every call holds the session
    // it works on, so an Init, Deinit or destruction on another thread never frees what a call
    // still uses; the last holder releases it, never on the audio thread (see Retire).
    struct Session {
        ~Session();  // the device first: it references the managers
        std::unique_ptr<Network::INetManager> UdpNetMan;
        // Its own, or one shared by the sessions of several objects (SetSharedAudioThreads).
        std::shared_ptr<Network::INetManager> RtpNetMan;
        std::unique_ptr<IDevice> Device;
        IDeviceQm412* Tuner = nullptr;  // the same object as Device
        // The tuning the device last reported while this session was connected: what a
        // recovery restores (guarded by TuningMutex).
        std::mutex TuningMutex;
        std::vector<uint32_t> TunedFreqs;
    };
    using SessionPtr = std::shared_ptr<Session>;

    SessionPtr Current() const;
    // Ends a session that no new call can reach: Deinit, then release once the calls still
    // holding it are done. On the audio thread both happen on a thread of their own.
    static void Retire(SessionPtr session);
    // True (and the refusal logged) when called from inside this object's audio callback.
    bool OnOwnAudioThread(const char* operation);
    // Records why an operation failed and returns false.
    bool Fail(FailureCause cause, const std::string& text);
    bool Fail(const ErrInfo& err);
    bool Fail(const DeviceFailure& failure);
    // The session when there is one; otherwise the failure NotInitialised is recorded.
    SessionPtr CurrentOrFail(const char* operation);

    mutable std::mutex _sessionMutex;  // guards _session only; never held across a call
    SessionPtr _session;
    mutable std::mutex _failureMutex;  // guards _lastFailure only
    Failure _lastFailure;
    // Serialises Init, so that two Inits never build sessions at once.
    std::mutex _initMutex;

    // ---- presence and recovery: one monitor thread per object, started by the first Init ----

    // Where the monitor stands; GetDeviceConnectState says NotAnswering while Lost.
    enum class Presence {
        Idle,     // no connection to watch (before Init, after Deinit or a failed recovery)
        Present,  // the device answers
        Lost,     // the device stopped answering; pinged until it is back, then recovered
    };
    // Shared with the monitor thread, which holds it: a presence callback may delete the object,
    // and the thread must then end without touching it.
    struct MonitorLife {
        std::atomic<bool> Exit{false};
    };
    Ostrel::DeviceStartSettings MakeDeviceStart(const DeviceStartSettings& settings);
    // Keeps the tuning the device reports for session, to restore it after a reboot.
    static void RememberTuning(const SessionPtr& session);
    SessionPtr MakeSession(std::string& why);
    void StartMonitor();
    void MonitorLoop(std::shared_ptr<MonitorLife> life);
    // Calls the presence callback on the monitor thread with no lock held; false when the
    // object was destroyed meanwhile (the thread must then return at once).
    bool Emit(const std::shared_ptr<MonitorLife>& life, PresenceEvent event, const Failure& reason = {});
    // Brings the device up again on a fresh session. Returns false when the object was
    // destroyed during a callback.
    bool Recover(const std::shared_ptr<MonitorLife>& life, bool afterLoss);
    // Init, Deinit and Shutdown: whatever device the recovery waits for stops being waited for.
    void CallOffRecoveryUnderLock();  // under _presenceMutex
    // Sleeps up to ms, or until told to exit or the watched session changes; false then.
    bool MonitorSleep(uint32_t ms, uint64_t generation);
    // Checks whether the audio stopped or resumed; emits the events. False: object destroyed.
    // nextCheckMs: how long the audio may go unlooked at; set while it flows (until the moment
    // it could first count as stopped), left as it is otherwise.
    bool CheckAudio(const std::shared_ptr<MonitorLife>& life, const SessionPtr& session, uint64_t generation,
                    bool& stoppedWhilePresent, uint32_t& nextCheckMs);

    mutable std::mutex _presenceMutex;      // guards the fields below up to _monitorThread
    std::condition_variable _presenceWake;  // with _presenceMutex: exit, or a new session
    PresenceTiming _timing;
    bool _recoveryOn = true;
    std::atomic<Presence> _presence{Presence::Idle};  // written under _presenceMutex
    // Bumped by every Init and Deinit: a recovery that sees it change gives up its work.
    uint64_t _generation = 0;
    DeviceInitSettings _initSettings;                  // of the watched session
    std::optional<DeviceStartSettings> _startSettings; // the audio to bring back; empty: none
    std::string _unitId;                               // the device the session connected to
    uint32_t _units = 0;
    uint32_t _sampleFreq = 0;
    // Audio watch: when the audio of the watched session started, whether it was reported
    // stopped, and the newest packet seen then.
    std::chrono::steady_clock::time_point _audioSince;
    bool _audioStopped = false;
    uint64_t _audioStoppedAtTick = 0;
    const Session* _audioSession = nullptr;
    uint32_t _audioRecoveries = 0;  // recoveries in a row that did not bring the audio back
    std::chrono::steady_clock::time_point _audioRecoveryDue;  // the next one not before
    SessionPtr _recoverySession;    // being brought up by the monitor; marked absent to call off
    bool _recovering = false;
    std::shared_ptr<MonitorLife> _monitorLife;
    std::thread _monitorThread;
    std::atomic<std::thread::id> _monitorThreadId{};

    std::mutex _callbackMutex;  // guards _presenceCallback only; never held while it runs
    std::function<void(const PresenceReport&)> _presenceCallback;
};

class Qm412 final : public IQm412 {
public:
    Qm412() : _core(std::make_shared<Qm412Core>()) {}
    ~Qm412() override { _core->Shutdown(); }
    Qm412(const Qm412&) = delete;
    Qm412& operator=(const Qm412&) = delete;

    bool Init(const DeviceInitSettings& settings) override { return Core()->Init(settings); }
    void Deinit() override { Core()->Deinit(); }
    bool Start(const DeviceStartSettings& settings) override { return Core()->Start(settings); }
    void Stop() override { Core()->Stop(); }
    DeviceConnectState GetDeviceConnectState() const override { return Core()->GetDeviceConnectState(); }
    std::string GetDeviceId() const override { return Core()->GetDeviceId(); }
    DeviceInfo GetDeviceInfo() const override { return Core()->GetDeviceInfo(); }
    uint32_t GetNumRecordChannels() const override { return Core()->GetNumRecordChannels(); }
    uint32_t GetNumCycleSamples() const override { return Core()->GetNumCycleSamples(); }
    uint32_t GetSampleFreq() const override { return Core()->GetSampleFreq(); }
    bool GetUnitRadioFreqs(uint32_t* freqs, bool update_from_device) override {
        return Core()->GetUnitRadioFreqs(freqs, update_from_device);
    }
    bool SetUnitRadioFreqs(const uint32_t* freqs) override { return Core()->SetUnitRadioFreqs(freqs); }
    bool GetUnitRadioQuality(Qm412TunerQualityValues* unit_values, bool update_from_device) override {
        return Core()->GetUnitRadioQuality(unit_values, update_from_device);
    }
    bool GetUnitRdsData(Qm412TunerRdsDataValues* unit_values, bool update_from_device) override {
        return Core()->GetUnitRdsData(unit_values, update_from_device);
    }
    Failure GetLastFailure() const override { return Core()->GetLastFailure(); }
    bool GetStreamHealth(StreamHealth* units) const override { return Core()->GetStreamHealth(units); }
    void SetPresenceCallback(std::function<void(const PresenceReport& report)> callback) override {
        Core()->SetPresenceCallback(std::move(callback));
    }
    void SetRecovery(bool on) override { Core()->SetRecovery(on); }
    // Not part of IQm412: see PresenceTiming.
    void SetPresenceTiming(const PresenceTiming& timing) { Core()->SetPresenceTiming(timing); }

private:
    // A reference for the length of one call: an audio callback may delete this object while a
    // call of another thread is still inside the core.
    std::shared_ptr<Qm412Core> Core() const { return _core; }

    // Never empty. A call in progress on another thread keeps working on it after a delete:
    // the core outlives this object while anything of it runs.
    const std::shared_ptr<Qm412Core> _core;
};

} // namespace Ostrel::SDK
