// What every device model shares: the control connection with its handshake, requests that wait
// for their acknowledgement or for the answering message, the connection state, and the audio
// streams with one exchange cycle per received packet.
//
// Threads: the application calls Init, Deinit, Start, Stop, the getters and the model requests;
// the control connection hands acknowledgements and device messages to the handlers on its
// delivery thread; OnSync runs on the audio socket service thread. Handlers write what they
// learn under _JsonUdpMessageMutex and wake the waiting requests; the getters copy under the
// same mutex. The application's device-message callback runs on a thread of its own, so that
// whatever it waits for never holds up the handlers that complete the requests.
#pragma once

#include <array>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "audiodevs/IOstrelDevice.h"
#include "diag/debug_log.h"
#include "protocol/JsonMsgAsioDriver.h"
#include "protocol/JsonUdpConnect.h"
#include "rtp/IRtp.h"
#include "util/mythread.h"

namespace Ostrel {

class DeviceBase : public Network::IJsonUdpReceiver, public IDevice, public Network::ISyncTarget {
public:
    // Both managers are referenced, not owned, and must outlive the device.
    DeviceBase(Network::INetManager& jsonUdpNetMan, Network::INetManager& rtpNetMan);
    ~DeviceBase() override;
    DeviceBase(const DeviceBase&) = delete;
    DeviceBase& operator=(const DeviceBase&) = delete;

    // From the control connection.
    void OnMsgDelivered(Network::IJsonUdpManager* connection, const Network::JsonMsgPtr& msg) override;
    void OnMsgReceived(Network::IJsonUdpManager* connection, const Network::JsonMsgPtr& msg,
                       const Network::SockAddr& from) override;
    void OnError(Network::IJsonUdpManager* connection, ErrInfo err) override;

    ErrInfo Init(const DeviceInitSettings& settings) override;
    void Deinit() override;
    ErrInfo Start(const DeviceStartSettings& settings) override;
    void Stop() override;
    std::wstring GetDeviceId() const override;
    DeviceConnectState GetDeviceConnectState() const override;
    DeviceInfo GetDeviceInfo() const override;
    uint32_t GetNumRecordChannels() const override;
    uint32_t GetNumPlaybackChannels() const override;
    uint32_t GetSampleFreq() const override;
    ErrInfo Ping(uint32_t waitMs) override;
    void SetDeviceAbsent(bool absent) override;

    // One audio cycle; from the audio manager.
    void OnSync(Network::ISyncSource* source, int64_t pos, int freq) override;

protected:
    virtual void OnInit() {}
    virtual void OnDeinit() {}
    virtual ErrInfo SendGetDevInfo(bool waitAcknowledge);
    virtual void OnDevInfo(const Network::JsonMsgDevInfo& msg, const Network::SockAddr& from);
    virtual void OnState(const Network::JsonMsgState& msg, const Network::SockAddr& from);
    virtual void OnInputs(const Network::JsonMsgInputs& msg, const Network::SockAddr& from);
    virtual void OnGetTime(const Network::JsonMsgGetTime& msg, const Network::SockAddr& from);

    // Hands msg to the connection for the device; with waitAcknowledge, returns once the device
    // has acknowledged it, or "Message response time has expired" after 2000 ms.
    ErrInfo SendMessageToDevice(const Network::JsonMsgPtr& msg, bool waitAcknowledge);
    // Waits up to 2000 ms (or wait) for condition, which is evaluated under _JsonUdpMessageMutex;
    // ends early when the device is marked absent.
    bool WaitConditionWithTimeout(const std::function<bool()>& condition);
    bool WaitConditionWithTimeout(const std::function<bool()>& condition, std::chrono::milliseconds wait);
    // Sends request with acknowledgement and, with waitResponse, waits until lastId (a field
    // guarded by _JsonUdpMessageMutex) moves on from its value before the request: any newer
    // message of the kind will do, also one the device sent on its own. On expiry fails with
    // "Device response timeout expired for expected \"<expected>\"".
    ErrInfo RequestAndWait(const Network::JsonMsgPtr& request, const uint32_t& lastId, bool waitResponse,
                           const char* expected);
    ErrInfo SendGetState(bool waitAcknowledge);
    ErrInfo SendGetInputs(bool waitAcknowledge);
    ErrInfo SendBroadcastMessage(const Network::JsonMsgPtr& msg, const Network::SockAddr& broadcastAddr);
    void SetConnectState(DeviceConnectState state) { _connectState = state; }
    bool IsConnected() const { return _connectState != DeviceConnectState::Disconnected; }
    DeviceFailure GetLastFailure() const override;
    Network::RecvHealthBoardPtr GetRecvHealth() const override;
    // Keeps err as the last failure (for operations that report only false) and returns false.
    bool NoteFailure(const ErrInfo& err);
    // NotInitialised when disconnected (the failure noted), else true.
    bool CheckConnected();

    // The description's input count, read by the models under _JsonUdpMessageMutex.
    uint32_t NumInputsUnderLock() const { return _deviceInfo.NumInputs; }

    IDebugLogPtr _debugLog;

    // Guards every field that the message handlers write (_deviceInfo, _hostInputs and the
    // models' caches); held while a wait condition is evaluated. Never held together with
    // _JsonUdpAcknMutex.
    mutable std::mutex _JsonUdpMessageMutex;
    std::condition_variable _JsonUdpMessageCv;

private:
    ErrInfo InitUnderLock(const DeviceInitSettings& settings);
    // SendMessageToDevice with a wait of its own; evenIfAbsent: sent and awaited also while the
    // device is marked absent.
    ErrInfo SendAndAwait(const Network::JsonMsgPtr& msg, std::chrono::milliseconds wait, bool evenIfAbsent);
    struct AwaitedAck;
    // Enters msg in the table of awaited acknowledgements and hands it to the connection; on
    // success the caller must LeaveAwait(msg->MsgId), which returns the entry as it was.
    ErrInfo SendAwaited(const Network::JsonMsgPtr& msg, bool evenIfAbsent);
    AwaitedAck LeaveAwait(uint32_t id);
    // Waits until the device acknowledged message id (or, unless evenIfAbsent, is marked absent)
    // or deadline passes, then leaves the await.
    AwaitedAck AwaitAndLeave(uint32_t id, std::chrono::steady_clock::time_point deadline, bool evenIfAbsent);
    // The failure of a message that was not acknowledged in time.
    ErrInfo NotAcknowledged(bool evenIfAbsent) const;
    ErrInfo StartUnderLock(const DeviceStartSettings& settings);
    void StopUnderLock();
    ErrInfo SetupRtpFromDeviceToHost(const Network::RtpManagerInfo& info);
    ErrInfo CleanupRtpFromDeviceToHost();
    void StopAndCleanupRtp();
    void StopAndCleanupJsonUdp();
    void CreateBuffers();
    void DeleteBuffers();
    void RestoreBufferLists();
    Network::IJsonUdpConnectPtr Connection() const;
    // Stop and Deinit from inside the exchange callback would free what the cycle uses.
    bool RefusedOnAudioThread(const char* operation);
    // The application's device-message callbacks: set up by Init, ended by Deinit, which
    // drops what has not run and waits for a callback in progress (unless called from it).
    void StartMessageCallbacks(const OnDeviceMessageCallback& callback);
    void EndMessageCallbacks();
    int RunMessageCallbacks();  // the callback thread's body

    std::mutex _JsonUdpAcknMutex;
    std::condition_variable _JsonUdpAcknCv;
    uint32_t _lastDeliveredMsgId = 0;  // guarded by _JsonUdpAcknMutex
    // The messages whose acknowledgement a caller waits for, entered before the message is
    // queued and removed by the last of its waiters; a delivery marks its own entry. So a waiter
    // sees its acknowledgement however many others follow before it looks, and the table never
    // holds more than the waiting callers (guarded by _JsonUdpAcknMutex).
    struct AwaitedAck {
        uint32_t Waiters = 0;
        bool Delivered = false;
        std::chrono::steady_clock::time_point DeliveredAt;  // set with Delivered
    };
    std::unordered_map<uint32_t, AwaitedAck> _awaitedAcks;

    Network::INetManager& _udpNetMan;
    Network::INetManager& _rtpNetMan;

    mutable std::mutex _ctrlManMutex;  // guards the pointer only
    Network::IJsonUdpConnectPtr _ctrlMan;
    std::unique_ptr<Network::IRtpAudioManager> _rtpAudioMan;
    std::atomic<DeviceConnectState> _connectState{DeviceConnectState::Disconnected};
    // See SetDeviceAbsent.
    std::atomic<bool> _deviceAbsent{false};

    // The lists handed to the application each cycle, and the device's own buffers behind them
    // (null where the application supplies its own); once audio runs, the running cycle's, and
    // freed by Stop only after no cycle runs (_cycleRunning).
    buffer_ptrs _recAudioTmp;
    buffer_ptrs _plyAudioTmp;
    buffer_ptrs _recOwned;
    buffer_ptrs _plyOwned;
    bool _ExchangeCbFlag = false;
    bool _UserRecordBuffersFlag = false;
    bool _UserPlaybkBuffersFlag = false;

    DeviceInitSettings _initSettings;
    DeviceStartSettings _startSettings;
    ImplDeviceInfo _deviceInfo;                    // guarded by _JsonUdpMessageMutex
    // Set once Init has fixed the unit and output counts, until Deinit (guarded by
    // _JsonUdpMessageMutex): a later description does not change them.
    bool _countsFixed = false;
    // A description during Init declared counts beyond the bounds (guarded by _JsonUdpMessageMutex).
    bool _descriptionRefused = false;
    std::wstring _otherModel;
    mutable std::mutex _healthMutex;  // guards _recvHealth only
    Network::RecvHealthBoardPtr _recvHealth;
    mutable std::mutex _failureMutex;  // guards _lastFailure only
    DeviceFailure _lastFailure;  // the model another device's description named during Init
    uint32_t _refusedInputs = 0;
    uint32_t _refusedOutputs = 0;
    std::vector<Network::SockAddr> _hostInputs;    // guarded by _JsonUdpMessageMutex

    // The application's device-message callback and what waits for it.
    os::MyThreadCb _callbackThread;
    std::mutex _callbackMutex;
    std::condition_variable _callbackWake;   // a message queued, or the thread's end
    std::condition_variable _callbackIdle;   // a callback returned
    OnDeviceMessageCallback _callback;        // guarded by _callbackMutex; empty after Deinit
    std::deque<Network::JsonMsgPtr> _callbackQueue;  // guarded by _callbackMutex
    bool _inCallback = false;                 // guarded by _callbackMutex
    bool _callbackExit = false;               // guarded by _callbackMutex
    bool _callbackThreadStarted = false;      // guarded by _lifecycleMutex
    std::atomic<std::thread::id> _callbackThreadId{};

    // Serialises Init, Deinit, Start and Stop.
    std::recursive_mutex _lifecycleMutex;
    // An audio cycle runs the application's callbacks with no lock held: it marks itself
    // running, and Stop waits for the mark to clear before it frees what the cycle uses.
    std::mutex _cycleMutex;  // guards _cycleRunning and the check of _cycleEnabled/_rtpAudioMan
    std::condition_variable _cycleEnded;
    bool _cycleRunning = false;
    std::atomic<bool> _cycleEnabled{false};
    std::atomic<std::thread::id> _cycleThread{};
};

} // namespace Ostrel
