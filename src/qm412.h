// The facade behind IQm412: turns the public records into the device layer's, owns the two socket
// service managers and the tuner device object, and forwards every call to the device.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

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

class Qm412 final : public IQm412 {
public:
    Qm412() = default;
    // Releases the device, then the managers; from inside the audio callback this happens on
    // another thread once the callback has returned.
    ~Qm412() override;
    Qm412(const Qm412&) = delete;
    Qm412& operator=(const Qm412&) = delete;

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

private:
    // What one Init made: the two managers and the device on them. Every call holds the session
    // it works on, so an Init, Deinit or destruction on another thread never frees what a call
    // still uses; the last holder releases it, never on the audio thread (see Retire).
    struct Session {
        ~Session();  // the device first: it references the managers
        std::unique_ptr<Network::INetManager> UdpNetMan;
        std::unique_ptr<Network::INetManager> RtpNetMan;
        std::unique_ptr<IDevice> Device;
        IDeviceQm412* Tuner = nullptr;  // the same object as Device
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
};

} // namespace Ostrel::SDK
