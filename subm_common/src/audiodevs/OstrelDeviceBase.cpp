#include "audiodevs/OstrelDeviceBase.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "diag/ComponentInfo.h"
#include "diag/IEnvironment.h"
#include "util/StdStringFormat.h"

namespace Ostrel {

namespace {

constexpr auto AcknowledgeWait = std::chrono::milliseconds(2000);
constexpr auto MessageWait = std::chrono::milliseconds(2000);
constexpr uint32_t BuffersPerChannel = 2;
constexpr uint16_t PortStep = 2;
// Device messages waiting for a slow application callback beyond this are not passed on.
constexpr size_t MaxPendingCallbacks = 1024;
// A description beyond these is refused: no real device comes near, and each unit costs
// buffers, sockets and ports.
constexpr uint32_t MaxUnits = MaxDescribedInputs;
constexpr uint32_t MaxOutputs = 64;
constexpr uint32_t MaxPort = 65535;

IDebugLogPtr ProcessLog() { return Environment()->DebugLog(); }

} // namespace

DeviceBase::DeviceBase(Network::INetManager& jsonUdpNetMan, Network::INetManager& rtpNetMan)
    : _debugLog(ProcessLog()),
      _udpNetMan(jsonUdpNetMan),
      _rtpNetMan(rtpNetMan),
      _callbackThread([this] { return RunMessageCallbacks(); }) {}

// A model's destructor must call Deinit itself: by the time this one runs, the model's part of
// the object (its hooks and caches) is gone.
DeviceBase::~DeviceBase() {
    Deinit();
    {
        std::lock_guard<std::mutex> lock(_callbackMutex);
        _callbackExit = true;
    }
    _callbackWake.notify_all();
    _callbackThread.StopThread();
}

// ---- the application's device-message callback ----------------------------------------------

void DeviceBase::StartMessageCallbacks(const OnDeviceMessageCallback& callback) {
    {
        std::lock_guard<std::mutex> lock(_callbackMutex);
        _callback = callback;
        _callbackQueue.clear();
    }
    // Started once and kept until destruction: Deinit and Init from inside a callback must
    // not have to end the thread they run on.
    if (callback && !_callbackThreadStarted) _callbackThreadStarted = _callbackThread.StartThread();
}

void DeviceBase::EndMessageCallbacks() {
    std::unique_lock<std::mutex> lock(_callbackMutex);
    _callback = nullptr;
    _callbackQueue.clear();
    if (_callbackThreadId.load() == std::this_thread::get_id()) return;
    _callbackIdle.wait(lock, [this] { return !_inCallback; });
}

int DeviceBase::RunMessageCallbacks() {
    _callbackThreadId = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(_callbackMutex);
    while (!_callbackExit) {
        if (_callbackQueue.empty() || !_callback) {
            _callbackWake.wait(lock);
            continue;
        }
        Network::JsonMsgPtr msg = std::move(_callbackQueue.front());
        _callbackQueue.pop_front();
        // A copy: Deinit or Init from inside the callback replaces the stored one.
        OnDeviceMessageCallback callback = _callback;
        _inCallback = true;
        lock.unlock();
        callback(msg);
        lock.lock();
        _inCallback = false;
        _callbackIdle.notify_all();
    }
    return 0;
}

// ---- control connection ---------------------------------------------------------------------

Network::IJsonUdpConnectPtr DeviceBase::Connection() const {
    std::lock_guard<std::mutex> lock(_ctrlManMutex);
    return _ctrlMan;
}

ErrInfo DeviceBase::SendMessageToDevice(const Network::JsonMsgPtr& msg, bool waitAcknowledge) {
    if (!waitAcknowledge) {
        Network::IJsonUdpConnectPtr connection = Connection();
        if (!connection) return MAKE_ERR_INFO().StrError("Device not connected").SetCause(ErrCause::NotInitialised);
        return connection->Send(msg, Network::SockAddr());
    }
    return SendAndAwait(msg, AcknowledgeWait, false);
}

ErrInfo DeviceBase::Ping(uint32_t waitMs) {
    return SendAndAwait(std::make_shared<Network::JsonMsgPing>(), std::chrono::milliseconds(waitMs), true);
}

// Each wait mutex is taken once after the change (never both together): a waiter has then
// either seen the new value or is asleep and gets the notification.
void DeviceBase::SetDeviceAbsent(bool absent) {
    _deviceAbsent = absent;
    { std::lock_guard<std::mutex> ack(_JsonUdpAcknMutex); }
    _JsonUdpAcknCv.notify_all();
    { std::lock_guard<std::mutex> message(_JsonUdpMessageMutex); }
    _JsonUdpMessageCv.notify_all();
}

ErrInfo DeviceBase::SendAwaited(const Network::JsonMsgPtr& msg, bool evenIfAbsent) {
    Network::IJsonUdpConnectPtr connection = Connection();
    if (!connection) return MAKE_ERR_INFO().StrError("Device not connected").SetCause(ErrCause::NotInitialised);
    // Not even queued: on a dead line it would hold up the pings that find the device again.
    if (!evenIfAbsent && _deviceAbsent)
        return MAKE_ERR_INFO().StrError("Device not answering").SetCause(ErrCause::NoAnswer);

    // Entered before the message is queued: its acknowledgement may come back before Send
    // returns, and other deliveries may follow it before this thread runs again.
    const uint32_t id = msg->MsgId;
    {
        std::lock_guard<std::mutex> lock(_JsonUdpAcknMutex);
        ++_awaitedAcks[id].Waiters;
    }
    ErrInfo err = connection->Send(msg, Network::SockAddr());
    if (!err) LeaveAwait(id);
    return err;
}

DeviceBase::AwaitedAck DeviceBase::LeaveAwait(uint32_t id) {
    std::lock_guard<std::mutex> lock(_JsonUdpAcknMutex);
    auto entry = _awaitedAcks.find(id);
    const AwaitedAck seen = entry->second;
    if (--entry->second.Waiters == 0) _awaitedAcks.erase(entry);
    return seen;
}

ErrInfo DeviceBase::NotAcknowledged(bool evenIfAbsent) const {
    if (!evenIfAbsent && _deviceAbsent)
        return MAKE_ERR_INFO().StrError("Device not answering").SetCause(ErrCause::NoAnswer);
    return MAKE_ERR_INFO().StrError("Message response time has expired").SetCause(ErrCause::NoAnswer);
}

DeviceBase::AwaitedAck DeviceBase::AwaitAndLeave(uint32_t id, std::chrono::steady_clock::time_point deadline,
                                                  bool evenIfAbsent) {
    {
        std::unique_lock<std::mutex> lock(_JsonUdpAcknMutex);
        _JsonUdpAcknCv.wait_until(lock, deadline,
                                  [&] { return _awaitedAcks[id].Delivered || (!evenIfAbsent && _deviceAbsent); });
    }
    return LeaveAwait(id);
}

ErrInfo DeviceBase::SendAndAwait(const Network::JsonMsgPtr& msg, std::chrono::milliseconds wait, bool evenIfAbsent) {
    const uint32_t id = msg->MsgId;
    ErrInfo err = SendAwaited(msg, evenIfAbsent);
    if (!err) return err;
    if (!AwaitAndLeave(id, std::chrono::steady_clock::now() + wait, evenIfAbsent).Delivered)
        return NotAcknowledged(evenIfAbsent);
    return MAKE_ERR_INFO();
}

bool DeviceBase::WaitConditionWithTimeout(const std::function<bool()>& condition) {
    return WaitConditionWithTimeout(condition, MessageWait);
}

bool DeviceBase::WaitConditionWithTimeout(const std::function<bool()>& condition, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(_JsonUdpMessageMutex);
    _JsonUdpMessageCv.wait_for(lock, wait, [&] { return condition() || _deviceAbsent; });
    return condition();
}

ErrInfo DeviceBase::RequestAndWait(const Network::JsonMsgPtr& request, const uint32_t& lastId, bool waitResponse,
                                   const char* expected) {
    if (!waitResponse) return SendMessageToDevice(request, true);
    uint32_t before;
    {
        std::lock_guard<std::mutex> lock(_JsonUdpMessageMutex);
        before = lastId;
    }
    const auto answered = [&] { return lastId != before; };
    // The answer follows the acknowledgement: the caller waits for the answer first and finds
    // the acknowledgement there already, so it wakes once per request, not twice. The limits
    // stay those of two waits in turn: the acknowledgement within AcknowledgeWait of the request,
    // the answer within MessageWait of the acknowledgement.
    const uint32_t id = request->MsgId;
    const auto sent = std::chrono::steady_clock::now();
    ErrInfo err = SendAwaited(request, false);
    if (!err) return err;
    const bool early = WaitConditionWithTimeout(answered, AcknowledgeWait);
    // A message of the kind may also come before the device has this request: the answer to an
    // earlier one (a retune's own answer, ahead of the query that confirms it) or one the device
    // sent by itself. It satisfies the wait, but the call ends only once the request is
    // acknowledged: otherwise the device could take it later, after a reboot say, and its answer
    // then would overwrite what this call returned with the device's new state.
    const AwaitedAck ack = AwaitAndLeave(id, sent + AcknowledgeWait, false);
    if (!ack.Delivered) return NotAcknowledged(false);
    if (early) return MAKE_ERR_INFO();
    const auto deadline = ack.DeliveredAt + MessageWait;
    const auto now = std::chrono::steady_clock::now();
    const auto left = deadline > now ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)
                                     : std::chrono::milliseconds(0);
    if (!WaitConditionWithTimeout(answered, left))
        return MAKE_ERR_INFO()
            .StrError(std::string("Device response timeout expired for expected \"") + expected + "\"")
            .SetCause(ErrCause::NoAnswer);
    return MAKE_ERR_INFO();
}

ErrInfo DeviceBase::SendGetDevInfo(bool waitAcknowledge) {
    return SendMessageToDevice(std::make_shared<Network::JsonMsgGetDevInfo>(), waitAcknowledge);
}

ErrInfo DeviceBase::SendGetState(bool waitAcknowledge) {
    return SendMessageToDevice(std::make_shared<Network::JsonMsgGetState>(), waitAcknowledge);
}

ErrInfo DeviceBase::SendGetInputs(bool waitAcknowledge) {
    return SendMessageToDevice(std::make_shared<Network::JsonMsgGetInputs>(), waitAcknowledge);
}

ErrInfo DeviceBase::SendBroadcastMessage(const Network::JsonMsgPtr& msg, const Network::SockAddr& broadcastAddr) {
    Network::IJsonUdpConnectPtr connection = Connection();
    if (!connection) return MAKE_ERR_INFO().StrError("Device not connected").SetCause(ErrCause::NotInitialised);
    return connection->SendDirect(msg, broadcastAddr);
}

void DeviceBase::OnMsgDelivered(Network::IJsonUdpManager*, const Network::JsonMsgPtr& msg) {
    {
        std::lock_guard<std::mutex> lock(_JsonUdpAcknMutex);
        _lastDeliveredMsgId = msg->MsgId;
        auto awaited = _awaitedAcks.find(msg->MsgId);
        if (awaited != _awaitedAcks.end() && !awaited->second.Delivered) {
            awaited->second.Delivered = true;
            awaited->second.DeliveredAt = std::chrono::steady_clock::now();
        }
    }
    _JsonUdpAcknCv.notify_all();
}

void DeviceBase::OnMsgReceived(Network::IJsonUdpManager*, const Network::JsonMsgPtr& msg,
                               const Network::SockAddr& from) {
    if (const auto* devInfo = dynamic_cast<const Network::JsonMsgDevInfo*>(msg.get())) {
        OnDevInfo(*devInfo, from);
    } else if (const auto* state = dynamic_cast<const Network::JsonMsgState*>(msg.get())) {
        OnState(*state, from);
    } else if (const auto* inputs = dynamic_cast<const Network::JsonMsgInputs*>(msg.get())) {
        OnInputs(*inputs, from);
    } else if (const auto* getTime = dynamic_cast<const Network::JsonMsgGetTime*>(msg.get())) {
        OnGetTime(*getTime, from);
    }
    _JsonUdpMessageCv.notify_all();
    bool queued = false;
    {
        std::lock_guard<std::mutex> lock(_callbackMutex);
        if (_callback && _callbackQueue.size() < MaxPendingCallbacks) {
            _callbackQueue.push_back(msg);
            queued = true;
        }
    }
    if (queued) _callbackWake.notify_one();
}

void DeviceBase::OnError(Network::IJsonUdpManager*, ErrInfo) {}  // the record logs itself

void DeviceBase::OnDevInfo(const Network::JsonMsgDevInfo& msg, const Network::SockAddr& from) {
    DbgLogRecord(_debugLog, DbgLevel::ErrorsOnly,
                 wstring_format(L"Device %ls: description from %ls: unit type %ls, unit id %ls, inputs %u, outputs %u",
                                msg.UnitId.c_str(), from.ToString().c_str(), msg.UnitType.c_str(), msg.UnitId.c_str(),
                                msg.Inputs, msg.Outputs));
    if (String2DeviceType(msg.UnitType) == GetDeviceType()) {
        const bool outOfRange = msg.Inputs > MaxUnits || msg.Outputs > MaxOutputs;
        bool countsKept = false;
        uint32_t inputs = 0, outputs = 0;
        {
            std::lock_guard<std::mutex> lock(_JsonUdpMessageMutex);
            inputs = _deviceInfo.NumInputs;
            outputs = _deviceInfo.NumOutputs;
            if (outOfRange) {
                if (!_countsFixed) {
                    _refusedInputs = msg.Inputs;
                    _refusedOutputs = msg.Outputs;
                    _descriptionRefused = true;
                }
            } else {
                _deviceInfo.SetFromJsonMsg(msg);
                // The counts size every per-unit array of the caller and of the audio path: they
                // hold from a successful Init until Deinit.
                if (_countsFixed && (msg.Inputs != inputs || msg.Outputs != outputs)) {
                    _deviceInfo.NumInputs = inputs;
                    _deviceInfo.NumOutputs = outputs;
                    countsKept = true;
                }
            }
        }
        if (outOfRange)
            DbgLogRecord(_debugLog, DbgLevel::ErrorsOnly,
                         wstring_format(L"Device %ls: description refused: %u inputs, %u outputs (at most %u and %u)",
                                        msg.UnitId.c_str(), msg.Inputs, msg.Outputs, MaxUnits, MaxOutputs));
        if (countsKept)
            DbgLogRecord(_debugLog, DbgLevel::ErrorsOnly,
                         wstring_format(L"Device %ls: description changed to %u inputs, %u outputs; keeping %u and %u "
                                        L"until the next Init",
                                        msg.UnitId.c_str(), msg.Inputs, msg.Outputs, inputs, outputs));
    } else {
        {
            std::lock_guard<std::mutex> lock(_JsonUdpMessageMutex);
            // Named as the model itself names it: a text that names no model still tells the user
            // what answered.
            if (!_countsFixed) _otherModel = DeviceType2String(String2DeviceType(msg.UnitType));
        }
        DbgLogRecord(_debugLog, DbgLevel::ErrorsOnly,
                     wstring_format(L"Device %ls: unexpected device type %ls, expected %ls", msg.UnitId.c_str(),
                                    msg.UnitType.c_str(), DeviceType2String(GetDeviceType()).c_str()));
    }
}

void DeviceBase::OnState(const Network::JsonMsgState& msg, const Network::SockAddr&) {
    std::lock_guard<std::mutex> lock(_JsonUdpMessageMutex);
    _deviceInfo.SampleFreq = msg.DeviceFreq;
}

void DeviceBase::OnInputs(const Network::JsonMsgInputs& msg, const Network::SockAddr&) {
    std::lock_guard<std::mutex> lock(_JsonUdpMessageMutex);
    _hostInputs = msg.Inputs;
}

// Runs on a thread of the control connection, which also reports the acknowledgements: the
// answer is queued without waiting for its own, so that thread is never blocked. A failure to
// queue it logs itself.
void DeviceBase::OnGetTime(const Network::JsonMsgGetTime&, const Network::SockAddr&) {
    SendMessageToDevice(std::make_shared<Network::JsonMsgCurTime>(), false);
}

Network::RecvHealthBoardPtr DeviceBase::GetRecvHealth() const {
    std::lock_guard<std::mutex> lock(_healthMutex);
    return _recvHealth;
}

DeviceFailure DeviceBase::GetLastFailure() const {
    std::lock_guard<std::mutex> lock(_failureMutex);
    return _lastFailure;
}

bool DeviceBase::NoteFailure(const ErrInfo& err) {
    if (err.IsOk()) return true;
    DeviceFailure failure{err.GetCause(), err.GetReasonText()};
    std::lock_guard<std::mutex> lock(_failureMutex);
    _lastFailure = std::move(failure);
    return false;
}

bool DeviceBase::CheckConnected() {
    if (IsConnected()) return true;
    return NoteFailure(MAKE_ERR_INFO().StrError("Device not connected").SetCause(ErrCause::NotInitialised).Silent());
}

// ---- lifecycle ------------------------------------------------------------------------------

ErrInfo DeviceBase::Init(const DeviceInitSettings& settings) {
    std::lock_guard<std::recursive_mutex> lifecycle(_lifecycleMutex);
    if (_connectState != DeviceConnectState::Disconnected)
        return MAKE_ERR_INFO().StrError("Can not init object, device already connected").SetCause(ErrCause::WrongState);
    ErrInfo err = InitUnderLock(settings);
    if (!err) StopAndCleanupJsonUdp();
    return err;
}

ErrInfo DeviceBase::InitUnderLock(const DeviceInitSettings& settings) {
    {
        std::lock_guard<std::mutex> lock(_JsonUdpMessageMutex);
        _deviceInfo = ImplDeviceInfo();
        _hostInputs.clear();
        _countsFixed = false;
        _descriptionRefused = false;
        _otherModel.clear();
    }
    // Checked before any traffic: each would otherwise cost the full wait for an answer that can
    // never be read, and end in a misleading time-out.
    const Network::SockAddr host(settings.HostAddr, settings.HostJsonPort);
    const Network::SockAddr peer(settings.PeerAddr, settings.PeerJsonPort);
    if (!host.IsSet())
        return MAKE_ERR_INFO()
            .StrError(L"Bad host address \"" + settings.HostAddr + L"\": not an IPv4 address")
            .SetCause(ErrCause::InvalidArgument);
    if (settings.HostJsonPort == 0)
        return MAKE_ERR_INFO()
            .StrError("Host control port 0: the device's answers could not be received")
            .SetCause(ErrCause::InvalidArgument);
    if (!peer.IsSet())
        return MAKE_ERR_INFO()
            .StrError(L"Bad device address \"" + settings.PeerAddr + L"\": not an IPv4 address")
            .SetCause(ErrCause::InvalidArgument);
    if (settings.PeerJsonPort == 0)
        return MAKE_ERR_INFO().StrError("Device control port 0").SetCause(ErrCause::InvalidArgument);
    Network::IJsonUdpConnectPtr connection = Network::JsonUdpFactory::CreateJsonUdpConnect(
        Network::ComponentInfo("OstrelDevice.JsonUdpConnect"), _udpNetMan);
    if (!connection) return MAKE_ERR_INFO().StrError("Can not create objects");
    _initSettings = settings;
    StartMessageCallbacks(settings.OnDeviceMessageReceivedCallback);

    Network::JsonUdpConnectInfo info;
    info.ManagerInfo.Receiver = this;
    info.ManagerInfo.MsgFactory = Network::GetAsioDriverJsonMsgFactory();
    // An address text that does not parse stays unset; the connection reports what follows.
    info.ManagerInfo.RecvAddr = Network::SockAddr(settings.HostAddr, settings.HostJsonPort);
    info.ManagerInfo.DefaultSendAddr = Network::SockAddr(settings.PeerAddr, settings.PeerJsonPort);
    // The handlers note what arrived, wake the waiters and queue the application's callbacks
    // for their own thread: they never wait.
    info.Params.PromptReceiver = true;
    {
        std::lock_guard<std::mutex> lock(_ctrlManMutex);
        _ctrlMan = connection;
    }
    ErrInfo err = connection->Init(info);
    if (!err) return err;
    err = connection->Start();
    if (!err) return err;

    err = SendGetDevInfo(true);
    if (!err) return err;
    // A description of another model ends the wait at once: that device will not change.
    if (!WaitConditionWithTimeout(
            [this] { return !_deviceInfo.UnitId.empty() || _descriptionRefused || !_otherModel.empty(); }))
        return MAKE_ERR_INFO().StrError("Message response time has expired").SetCause(ErrCause::NoAnswer);
    {
        std::lock_guard<std::mutex> lock(_JsonUdpMessageMutex);
        if (_deviceInfo.UnitId.empty() && _descriptionRefused)
            return MAKE_ERR_INFO()
                .StrError(wstring_format(L"Device description out of range: %u inputs, %u outputs (at most %u and %u)",
                                         _refusedInputs, _refusedOutputs, MaxUnits, MaxOutputs))
                .SetCause(ErrCause::DescriptionOutOfRange);
        if (_deviceInfo.UnitId.empty() && !_otherModel.empty())
            return MAKE_ERR_INFO()
                .StrError(wstring_format(L"Device at %ls is a %ls, not a %ls", peer.ToString().c_str(),
                                         _otherModel.c_str(), DeviceType2String(GetDeviceType()).c_str()))
                .SetCause(ErrCause::WrongModel);
    }
    err = SendGetState(true);
    if (!err) return err;
    if (!WaitConditionWithTimeout([this] { return _deviceInfo.SampleFreq != 0; }))
        return MAKE_ERR_INFO().StrError("Message response time has expired").SetCause(ErrCause::NoAnswer);

    {
        std::lock_guard<std::mutex> lock(_JsonUdpMessageMutex);
        _countsFixed = true;
    }
    SetConnectState(DeviceConnectState::Connected);
    OnInit();

    const DeviceInfo described = GetDeviceInfo();
    DbgLogRecord(_debugLog, DbgLevel::ErrorsOnly,
                 wstring_format(L"Device connected: %ls, type %ls, unit id %ls, record channels %u, playback channels %u",
                                info.ManagerInfo.DefaultSendAddr.ToString().c_str(),
                                DeviceType2String(GetDeviceType()).c_str(), described.UnitId.c_str(),
                                described.NumInputs, described.NumOutputs));
    return MAKE_ERR_INFO();
}

void DeviceBase::Deinit() {
    if (RefusedOnAudioThread("Deinit")) return;
    std::lock_guard<std::recursive_mutex> lifecycle(_lifecycleMutex);
    if (_connectState == DeviceConnectState::Disconnected) return;
    StopUnderLock();
    StopAndCleanupJsonUdp();
    {
        std::lock_guard<std::mutex> lock(_healthMutex);
        _recvHealth.reset();
    }
    SetConnectState(DeviceConnectState::Disconnected);
    OnDeinit();
}

void DeviceBase::StopAndCleanupJsonUdp() {
    Network::IJsonUdpConnectPtr connection;
    {
        std::lock_guard<std::mutex> lock(_ctrlManMutex);
        connection = std::move(_ctrlMan);
        _ctrlMan.reset();
    }
    if (connection) {
        connection->SetDefaultSendAddr(Network::SockAddr());
        // Stop returns once no handler runs any more; only then may the settings go.
        connection->Stop();
        connection.reset();
    }
    EndMessageCallbacks();
    {
        std::lock_guard<std::mutex> lock(_JsonUdpMessageMutex);
        _deviceInfo = ImplDeviceInfo();
        _countsFixed = false;
    }
    _initSettings = DeviceInitSettings();
}

// ---- audio ----------------------------------------------------------------------------------

ErrInfo DeviceBase::Start(const DeviceStartSettings& settings) {
    std::lock_guard<std::recursive_mutex> lifecycle(_lifecycleMutex);
    return StartUnderLock(settings);
}

ErrInfo DeviceBase::StartUnderLock(const DeviceStartSettings& settings) {
    if (_connectState != DeviceConnectState::Connected)
        return MAKE_ERR_INFO()
            .StrError("Cannot start: device not connected")
            .SetCause(_connectState == DeviceConnectState::RtpActive ? ErrCause::WrongState : ErrCause::NotInitialised);
    const DeviceInfo described = GetDeviceInfo();
    // Unit i streams to HostRtpPort + 2 + 2i, output i goes to PeerRtpPort + 2i: none may pass
    // the last port, or a unit would silently stream somewhere else.
    if (described.NumInputs != 0 &&
        uint64_t{settings.HostRtpPort} + PortStep + uint64_t{PortStep} * (described.NumInputs - 1) > MaxPort)
        return MAKE_ERR_INFO()
            .StrError(wstring_format(L"Cannot start: RTP ports from %u for %u units pass %u",
                                     static_cast<unsigned>(settings.HostRtpPort + PortStep), described.NumInputs, MaxPort))
            .SetCause(ErrCause::InvalidArgument);
    if (described.NumOutputs != 0 &&
        uint64_t{described.PeerRtpPort} + uint64_t{PortStep} * (described.NumOutputs - 1) > MaxPort)
        return MAKE_ERR_INFO()
            .StrError(wstring_format(L"Cannot start: the device's RTP ports from %u for %u outputs pass %u",
                                     described.PeerRtpPort, described.NumOutputs, MaxPort))
            .SetCause(ErrCause::DeviceRefused);

    Network::RtpPayloadType payloadType;
    const bool legacy = described.AudioProtocolVersion < 2;
    if (described.SampleFreq == 44100) {
        payloadType = legacy ? Network::RtpPayloadType::KESTA_BAD_AUDIO_L24_2_44100 : Network::RtpPayloadType::AUDIO_L24_2_44100;
    } else if (described.SampleFreq == 48000) {
        payloadType = legacy ? Network::RtpPayloadType::KESTA_BAD_AUDIO_L24_2_48000 : Network::RtpPayloadType::AUDIO_L24_2_48000;
    } else {
        return MAKE_ERR_INFO().StrError("Cannot start: invalid sample frequency").SetCause(ErrCause::DeviceRefused);
    }

    _rtpAudioMan.reset(Network::RtpFactory::CreateRtpAudioManager(Network::ComponentInfo("OstrelDevice.RtpManager"), _rtpNetMan));
    if (!_rtpAudioMan) return MAKE_ERR_INFO().StrError("Can not create objects");

    _startSettings = settings;
    _ExchangeCbFlag = static_cast<bool>(settings.RtpExchangeCallback);
    _UserRecordBuffersFlag = static_cast<bool>(settings.RtpGetRecBufCallback);
    _UserPlaybkBuffersFlag = !settings.AllocSendBuffers;
    _rtpAudioMan->AddTarget(this);
    CreateBuffers();

    Network::RtpManagerInfo info;
    info.SampleFreq = described.SampleFreq;
    info.PacketSmplSize = GetNumCycleSamples();
    info.RecvDelay = settings.RecvDelayNorm;
    info.RecvDelayMax = settings.RecvDelayMax;
    for (uint32_t i = 0; i < described.NumInputs; ++i) {
        Network::RtpRecvChanInfo channel;
        channel.Init(_initSettings.HostAddr, L"", static_cast<uint16_t>(settings.HostRtpPort + PortStep + PortStep * i));
        info.RecvChans.push_back(channel);
    }
    for (uint32_t i = 0; i < described.NumOutputs; ++i) {
        Network::RtpSendChanInfo channel;
        channel.SetPayloadType(payloadType);
        channel.Init(_initSettings.PeerAddr, L"", static_cast<uint16_t>(described.PeerRtpPort + PortStep * i));
        info.SendChans.push_back(channel);
    }

    _cycleEnabled = true;
    ErrInfo err = _rtpAudioMan->Init(info);
    {
        std::lock_guard<std::mutex> lock(_healthMutex);
        _recvHealth = _rtpAudioMan->GetRecvHealth();
    }
    if (err) err = SetupRtpFromDeviceToHost(info);
    if (err) err = _rtpAudioMan->Start();
    if (!err) {
        StopAndCleanupRtp();
        return err;
    }
    SetConnectState(DeviceConnectState::RtpActive);
    return MAKE_ERR_INFO();
}

ErrInfo DeviceBase::SetupRtpFromDeviceToHost(const Network::RtpManagerInfo& info) {
    auto msg = std::make_shared<Network::JsonMsgSetInputs>();
    for (const Network::RtpRecvChanInfo& channel : info.RecvChans) msg->Inputs.emplace_back(true, channel.IpAddr);
    ErrInfo err = SendMessageToDevice(msg, true);
    if (!err) return err;
    return SendGetInputs(true);
}

ErrInfo DeviceBase::CleanupRtpFromDeviceToHost() {
    auto msg = std::make_shared<Network::JsonMsgSetInputs>();
    msg->Inputs.assign(GetNumRecordChannels(), std::make_pair(true, Network::SockAddr()));
    ErrInfo err = SendMessageToDevice(msg, true);
    if (!err) return err;
    return SendGetInputs(true);
}

void DeviceBase::Stop() {
    if (RefusedOnAudioThread("Stop")) return;
    std::lock_guard<std::recursive_mutex> lifecycle(_lifecycleMutex);
    StopUnderLock();
}

void DeviceBase::StopUnderLock() {
    if (_connectState != DeviceConnectState::RtpActive) return;
    StopAndCleanupRtp();
    SetConnectState(DeviceConnectState::Connected);
}

void DeviceBase::StopAndCleanupRtp() {
    // No new cycle from here on; the manager's Stop returns once its sockets are closed, and the
    // cycle lock waits out a cycle that had already begun.
    _cycleEnabled = false;
    if (_rtpAudioMan) _rtpAudioMan->Stop();
    CleanupRtpFromDeviceToHost();  // dropped: a failure logs itself
    {
        std::unique_lock<std::mutex> cycle(_cycleMutex);
        _cycleEnded.wait(cycle, [this] { return !_cycleRunning; });
        _rtpAudioMan.reset();
        _ExchangeCbFlag = false;
        _UserRecordBuffersFlag = false;
        _UserPlaybkBuffersFlag = false;
        DeleteBuffers();
    }
    _startSettings = DeviceStartSettings();
}

bool DeviceBase::RefusedOnAudioThread(const char* operation) {
    if (_cycleThread.load() != std::this_thread::get_id()) return false;
    MAKE_ERR_INFO().StrError(std::string(operation) + " refused: called from the audio callback, which would free what the running cycle uses");
    return true;
}

void DeviceBase::CreateBuffers() {
    const uint32_t samples = GetNumCycleSamples();
    const DeviceInfo described = GetDeviceInfo();
    _recOwned.assign(BuffersPerChannel * described.NumInputs, nullptr);
    if (!_UserRecordBuffersFlag)
        for (float*& buffer : _recOwned) buffer = new float[samples]();
    _plyOwned.assign(BuffersPerChannel * described.NumOutputs, nullptr);
    if (!_UserPlaybkBuffersFlag)
        for (float*& buffer : _plyOwned) buffer = new float[samples]();
    _recAudioTmp = _recOwned;
    _plyAudioTmp = _plyOwned;
}

// Only what the device made itself: the lists the application saw may hold its own pointers.
void DeviceBase::DeleteBuffers() {
    for (float* buffer : _recOwned) delete[] buffer;
    for (float* buffer : _plyOwned) delete[] buffer;
    _recOwned.clear();
    _plyOwned.clear();
    _recAudioTmp.clear();
    _plyAudioTmp.clear();
}

// The application may have changed the lists (they are its to fill in a cycle): each cycle
// starts from the device's own buffers again, null where the application supplies them.
// Allocates only when the application took the lists' room away.
void DeviceBase::RestoreBufferLists() {
    if (_recAudioTmp.size() == _recOwned.size())
        std::copy(_recOwned.begin(), _recOwned.end(), _recAudioTmp.begin());
    else
        _recAudioTmp.assign(_recOwned.begin(), _recOwned.end());
    if (_plyAudioTmp.size() == _plyOwned.size())
        std::copy(_plyOwned.begin(), _plyOwned.end(), _plyAudioTmp.begin());
    else
        _plyAudioTmp.assign(_plyOwned.begin(), _plyOwned.end());
}

void DeviceBase::OnSync(Network::ISyncSource*, int64_t pos, int) {
    if (pos < 0) return;  // a position reset of the stream
    {
        std::lock_guard<std::mutex> cycle(_cycleMutex);
        if (!_cycleEnabled || !_rtpAudioMan || _cycleRunning) return;
        _cycleRunning = true;
    }
    // Also when a callback throws (the service thread carries on).
    struct CycleEnd {
        DeviceBase& Device;
        ~CycleEnd() {
            Device._cycleThread = std::thread::id();
            {
                std::lock_guard<std::mutex> cycle(Device._cycleMutex);
                Device._cycleRunning = false;
            }
            Device._cycleEnded.notify_all();
        }
    } cycleEnd{*this};
    _cycleThread = std::this_thread::get_id();
    const uint32_t samples = GetNumCycleSamples();
    RestoreBufferLists();
    if (_UserRecordBuffersFlag) _startSettings.RtpGetRecBufCallback(_recAudioTmp, samples);
    // Every buffer in the list gets this cycle's samples or silence, never what it held before.
    _rtpAudioMan->RecvAudio(_recAudioTmp, samples);
    if (_ExchangeCbFlag) _startSettings.RtpExchangeCallback(_recAudioTmp, _plyAudioTmp, samples);
    _rtpAudioMan->SendAudio(_plyAudioTmp, samples);
    // Buffers the application supplied are used for this cycle only.
    RestoreBufferLists();
}

// ---- getters --------------------------------------------------------------------------------

std::wstring DeviceBase::GetDeviceId() const {
    std::lock_guard<std::mutex> lock(_JsonUdpMessageMutex);
    return _deviceInfo.UnitId;
}

DeviceConnectState DeviceBase::GetDeviceConnectState() const { return _connectState; }

DeviceInfo DeviceBase::GetDeviceInfo() const {
    std::lock_guard<std::mutex> lock(_JsonUdpMessageMutex);
    return _deviceInfo;
}

uint32_t DeviceBase::GetNumRecordChannels() const {
    std::lock_guard<std::mutex> lock(_JsonUdpMessageMutex);
    return _deviceInfo.NumInputs;
}

uint32_t DeviceBase::GetNumPlaybackChannels() const {
    std::lock_guard<std::mutex> lock(_JsonUdpMessageMutex);
    return _deviceInfo.NumOutputs;
}

uint32_t DeviceBase::GetSampleFreq() const {
    std::lock_guard<std::mutex> lock(_JsonUdpMessageMutex);
    return _deviceInfo.SampleFreq;
}

} // namespace Ostrel
