#include "qm412.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "diag/ErrInfo.h"
#include "diag/IEnvironment.h"
#include "diag/debug_log.h"

#include "util/myhirestimer.h"
#include "util/utfconv.h"

namespace Ostrel::SDK {

const EnumPairMap<DeviceConnectState, Ostrel::DeviceConnectState> DeviceConnectStateConv{
    {
        {DeviceConnectState::Disconnected, Ostrel::DeviceConnectState::Disconnected},
        {DeviceConnectState::Connected, Ostrel::DeviceConnectState::Connected},
        {DeviceConnectState::RtpActive, Ostrel::DeviceConnectState::RtpActive},
    },
    DeviceConnectState::Disconnected,
    Ostrel::DeviceConnectState::Disconnected,
};

Ostrel::DeviceInitSettings ConvertDeviceInitSettings(const DeviceInitSettings& settings) {
    Ostrel::DeviceInitSettings out;
    out.PeerAddr = text::UTF8_UTF16(settings.PeerAddr);
    out.PeerJsonPort = settings.PeerJsonPort;
    out.HostAddr = text::UTF8_UTF16(settings.HostAddr);
    out.HostJsonPort = settings.HostJsonPort;
    return out;
}

DeviceInfo ConvertDeviceInfo(const Ostrel::DeviceInfo& info) {
    DeviceInfo out;
    out.UnitId = text::UTF16_UTF8(info.UnitId);
    out.HardwareVersion = info.HardwareVersion;
    out.FirmwareVersion = info.FirmwareVersion;
    out.SoftwareVersion = info.SoftwareVersion;
    out.AudioProtocolVersion = info.AudioProtocolVersion;
    out.ControlProtocolVersion = info.ControlProtocolVersion;
    out.PeerRtpPort = info.PeerRtpPort;
    out.NumInputs = info.NumInputs;
    out.SampleFreq = info.SampleFreq;
    return out;
}

DeviceInfoEx ConvertDeviceInfoEx(const Ostrel::DeviceInfoEx& info) {
    DeviceInfoEx out;
    static_cast<DeviceInfo&>(out) = ConvertDeviceInfo(info);
    out.UnitAddr = text::UTF16_UTF8(info.UnitIpAddress.ToStringWithoutPort());
    out.UnitPort = info.UnitIpAddress.GetPort();
    return out;
}

std::wstring JoinSurrogatePairs(const std::wstring& text) {
    auto isHigh = [](wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; };
    auto isLow = [](wchar_t c) { return c >= 0xDC00 && c <= 0xDFFF; };
    std::wstring out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const wchar_t c = text[i];
        if (isHigh(c) && i + 1 < text.size() && isLow(text[i + 1])) {
            out.push_back(static_cast<wchar_t>(0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00)));
            ++i;
        } else if (isHigh(c) || isLow(c)) {
            out.push_back(L'\xFFFD');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

namespace {

// The facade whose audio callback this thread is running, if any.
thread_local const void* tl_inAudioCallbackOf = nullptr;

// Marks the audio callbacks of one facade on their thread. Restores, never reads the facade:
// the callback may have deleted it.
class AudioCallbackScope {
public:
    explicit AudioCallbackScope(const void* owner) : _previous(tl_inAudioCallbackOf) { tl_inAudioCallbackOf = owner; }
    ~AudioCallbackScope() { tl_inAudioCallbackOf = _previous; }
    AudioCallbackScope(const AudioCallbackScope&) = delete;
    AudioCallbackScope& operator=(const AudioCallbackScope&) = delete;

private:
    const void* _previous;
};

} // namespace

namespace {

// The audio service threads that device objects share (SetSharedAudioThreads). Only weak
// references: each manager lives as long as the sessions on it.
struct SharedAudioPool {
    std::mutex Mutex;
    unsigned Threads = 0;  // 0: a manager of its own per session
    std::vector<std::weak_ptr<Network::INetManager>> Managers;
    unsigned Next = 0;     // the next session's turn
};

SharedAudioPool& AudioPool() {
    static SharedAudioPool pool;
    return pool;
}

std::shared_ptr<Network::INetManager> AudioManagerForNewSession() {
    SharedAudioPool& pool = AudioPool();
    std::lock_guard<std::mutex> lock(pool.Mutex);
    if (pool.Threads == 0)
        return std::shared_ptr<Network::INetManager>(
            Network::NetFactory::CreateNetManager(L"OstrelQm412Device audio", true, 0));
    std::weak_ptr<Network::INetManager>& slot = pool.Managers[pool.Next++ % pool.Threads];
    std::shared_ptr<Network::INetManager> manager = slot.lock();
    if (!manager) {
        manager.reset(Network::NetFactory::CreateNetManager(L"OstrelQm412Device shared audio", true, 0));
        if (manager) manager->SetWakeInterval(std::chrono::microseconds(SharedAudioWakeIntervalUs));
        slot = manager;
    }
    return manager;
}

} // namespace

void SetSharedAudioThreads(unsigned threads) {
    SharedAudioPool& pool = AudioPool();
    std::lock_guard<std::mutex> lock(pool.Mutex);
    pool.Threads = std::min(threads, MaxSharedAudioThreads);
    // Managers in use stay with their sessions; the new count applies from the next Init.
    pool.Managers.assign(pool.Threads, {});
    pool.Next = 0;
}

Qm412Core::Session::~Session() {
    Device.reset();
    RtpNetMan.reset();
    UdpNetMan.reset();
}

// Takes no lock of the facade's: it may run inside the audio callback, on a thread that holds
// locks of the audio path that an Init on another thread would wait for.
void Qm412Core::Shutdown() {
    {
        std::lock_guard<std::mutex> lock(_presenceMutex);
        if (_monitorLife) _monitorLife->Exit = true;
        ++_generation;
        CallOffRecoveryUnderLock();
    }
    _presenceWake.notify_all();
    if (_monitorThread.joinable()) {
        // From a presence callback the monitor returns once the callback has. From an audio
        // callback it must not be waited for: it may be stopping this very audio. Either way it
        // holds the core until it ends.
        if (_monitorThread.get_id() == std::this_thread::get_id() || tl_inAudioCallbackOf != nullptr)
            _monitorThread.detach();
        else
            _monitorThread.join();
    }
    SessionPtr session;
    {
        std::lock_guard<std::mutex> lock(_sessionMutex);
        session = std::move(_session);
    }
    Retire(std::move(session));
}

Qm412Core::SessionPtr Qm412Core::Current() const {
    std::lock_guard<std::mutex> lock(_sessionMutex);
    return _session;
}

void Qm412Core::Retire(SessionPtr session) {
    if (!session) return;
    auto end = [](SessionPtr s) {
        if (s->Device) s->Device->Deinit();
        // Released here unless another call still holds it; that call releases it when done.
        s.reset();
    };
    // The audio thread is a manager's service thread: a manager cannot end its own thread, and
    // the device's Deinit waits for the cycle that this thread is running.
    if (tl_inAudioCallbackOf != nullptr) {
        std::thread(end, std::move(session)).detach();
        return;
    }
    end(std::move(session));
}

bool Qm412Core::OnOwnAudioThread(const char* operation) {
    if (tl_inAudioCallbackOf != this) return false;
    ErrInfo err = MAKE_ERR_INFO()
                      .StrError(std::string(operation) + " refused: called from the audio callback")
                      .SetCause(ErrCause::AudioThread);
    Fail(err);
    return true;
}

bool Qm412Core::Fail(FailureCause cause, const std::string& text) {
    std::lock_guard<std::mutex> lock(_failureMutex);
    _lastFailure.Cause = cause;
    _lastFailure.Text = text;
    return false;
}

namespace {

// The device layer's causes carry the public values.
FailureCause PublicCause(ErrCause cause) {
    const auto value = static_cast<uint32_t>(cause);
    if (cause == ErrCause::None || value > static_cast<uint32_t>(FailureCause::Internal)) return FailureCause::Internal;
    return static_cast<FailureCause>(value);
}

static_assert(static_cast<uint32_t>(ErrCause::NoAnswer) == static_cast<uint32_t>(FailureCause::NoAnswer) &&
              static_cast<uint32_t>(ErrCause::Internal) == static_cast<uint32_t>(FailureCause::Internal));

} // namespace

bool Qm412Core::Fail(const ErrInfo& err) {
    if (err.IsOk()) return true;
    return Fail(PublicCause(err.GetCause()), text::UTF16_UTF8(err.GetReasonText()));
}

bool Qm412Core::Fail(const DeviceFailure& failure) {
    return Fail(PublicCause(failure.Cause), text::UTF16_UTF8(failure.Text));
}

Qm412Core::SessionPtr Qm412Core::CurrentOrFail(const char* operation) {
    SessionPtr session = Current();
    if (!session) Fail(FailureCause::NotInitialised, std::string(operation) + ": not initialised (call Init first)");
    return session;
}

Qm412Core::SessionPtr Qm412Core::MakeSession(std::string& why) {
    auto session = std::make_shared<Session>();
    session->UdpNetMan.reset(Network::NetFactory::CreateNetManager(L"OstrelQm412Device control", true, 0));
    session->RtpNetMan = AudioManagerForNewSession();
    if (!session->UdpNetMan || !session->RtpNetMan) {
        why = "the socket service threads could not be made";
        return nullptr;
    }
    session->Device.reset(CreateDevice(DeviceType::Qm412, *session->UdpNetMan, *session->RtpNetMan));
    if (session->Device) session->Tuner = static_cast<IDeviceQm412*>(*session->Device);
    if (!session->Device || !session->Tuner) {
        why = "the device object could not be made";
        return nullptr;
    }
    return session;
}

bool Qm412Core::Init(const DeviceInitSettings& settings) {
    if (OnOwnAudioThread("Init")) return false;
    std::lock_guard<std::mutex> init(_initMutex);
    bool wasLost = false;
    {
        // A recovery in progress is called off and lets go of the host port before the new
        // connection needs it. Not from the monitor thread: no recovery runs during a callback.
        std::unique_lock<std::mutex> lock(_presenceMutex);
        ++_generation;
        wasLost = _presence == Presence::Lost;
        _presence = Presence::Idle;
        _startSettings.reset();
        CallOffRecoveryUnderLock();
        if (_monitorThreadId.load() != std::this_thread::get_id())
            _presenceWake.wait_for(lock, std::chrono::seconds(10), [this] { return !_recovering; });
    }
    SessionPtr previous;
    {
        std::lock_guard<std::mutex> lock(_sessionMutex);
        previous = std::move(_session);
    }
    // A device known to be gone is not waited for.
    if (previous && wasLost) previous->Device->SetDeviceAbsent(true);
    Retire(std::move(previous));

    std::string why;
    SessionPtr session = MakeSession(why);
    if (!session) return Fail(FailureCause::Internal, "Init: " + why);

    // A failed record writes its reason to the debug log when it goes out of scope.
    const ErrInfo err = session->Device->Init(ConvertDeviceInitSettings(settings));
    const bool connected = err.IsOk();
    if (connected) {
        const Ostrel::DeviceInfo info = session->Device->GetDeviceInfo();
        RememberTuning(session);
        std::lock_guard<std::mutex> lock(_presenceMutex);
        ++_generation;
        _initSettings = settings;
        _unitId = text::UTF16_UTF8(info.UnitId);
        _units = info.NumInputs;
        _sampleFreq = info.SampleFreq;
        _startSettings.reset();
        _audioStopped = false;
        _audioRecoveries = 0;
        _presence = Presence::Present;
    }
    {
        std::lock_guard<std::mutex> lock(_sessionMutex);
        _session = std::move(session);
    }
    if (connected) StartMonitor();
    _presenceWake.notify_all();
    return Fail(err);
}

void Qm412Core::Deinit() {
    {
        std::lock_guard<std::mutex> lock(_presenceMutex);
        ++_generation;
        _presence = Presence::Idle;
        _startSettings.reset();
        CallOffRecoveryUnderLock();
    }
    _presenceWake.notify_all();
    SessionPtr session = Current();
    if (!session) return;
    // Deinit waits for the running cycle: from inside it, it runs right after the callback.
    if (tl_inAudioCallbackOf == this) {
        std::thread([session] { session->Device->Deinit(); }).detach();
        return;
    }
    session->Device->Deinit();
}

bool Qm412Core::Start(const DeviceStartSettings& settings) {
    if (OnOwnAudioThread("Start")) return false;
    SessionPtr session = CurrentOrFail("Start");
    if (!session) return false;
    if (_presence == Presence::Lost)
        return Fail(FailureCause::WrongState, "Start: the device is not answering (recovery brings back a running Start)");
    // Noted before: once the audio runs, its callback may delete this object, so nothing of it
    // is touched after a successful Start. The monitor looks only at a session that streams.
    uint64_t generation;
    {
        std::lock_guard<std::mutex> lock(_presenceMutex);
        generation = _generation;
        _startSettings = settings;
        _audioSince = std::chrono::steady_clock::now();
        _audioSession = session.get();
        _audioStopped = false;
        _audioStoppedAtTick = 0;
    }
    const ErrInfo err = session->Device->Start(MakeDeviceStart(settings));
    if (err.IsOk()) return true;
    {
        std::lock_guard<std::mutex> lock(_presenceMutex);
        if (_generation == generation && _audioSession == session.get()) {
            _startSettings.reset();
            _audioSession = nullptr;
        }
    }
    return Fail(err);
}

// The device layer's start settings for the application's, with the adapters that mark the
// audio thread; a recovery makes them again from the same settings, so the same callbacks and
// buffers carry on.
Ostrel::DeviceStartSettings Qm412Core::MakeDeviceStart(const DeviceStartSettings& settings) {
    Ostrel::DeviceStartSettings start;
    start.HostRtpPort = settings.HostRtpPort;
    start.RecvDelayMax = settings.RecvDelayMax;
    start.RecvDelayNorm = settings.RecvDelayNorm;
    if (settings.RtpGetRecBufCallback) {
        start.RtpGetRecBufCallback = [callback = settings.RtpGetRecBufCallback, owner = static_cast<const void*>(this)](
                                         Ostrel::buffer_ptrs& record, size_t samples) {
            AudioCallbackScope scope(owner);
            callback(record, samples);
        };
    }
    start.AllocSendBuffers = false;
    // The adapter owns its copy of the callback, so a later Start (refused while streaming)
    // cannot change what the running audio thread calls.
    start.RtpExchangeCallback = [callback = settings.RtpExchangeCallback, owner = static_cast<const void*>(this)](
                                    const Ostrel::buffer_ptrs& record, Ostrel::buffer_ptrs&, size_t samples) {
        AudioCallbackScope scope(owner);
        if (callback) callback(record, samples);
    };
    return start;
}

void Qm412Core::Stop() {
    {
        std::lock_guard<std::mutex> lock(_presenceMutex);
        // A recovery letting go of the old session holds it: not waited for.
        if (_recovering)
            if (const SessionPtr old = Current()) old->Device->SetDeviceAbsent(true);
        _startSettings.reset();
        _audioStopped = false;
        _audioSession = nullptr;
    }
    SessionPtr session = Current();
    if (!session) return;
    // Stop waits for the running cycle: from inside it, it runs right after the callback.
    if (tl_inAudioCallbackOf == this) {
        std::thread([session] { session->Device->Stop(); }).detach();
        return;
    }
    session->Device->Stop();
}

DeviceConnectState Qm412Core::GetDeviceConnectState() const {
    if (_presence == Presence::Lost) return DeviceConnectState::NotAnswering;
    SessionPtr session = Current();
    if (!session) return DeviceConnectState::Disconnected;
    return DeviceConnectStateConv.ToA(session->Device->GetDeviceConnectState());
}

std::string Qm412Core::GetDeviceId() const {
    SessionPtr session = Current();
    return session ? text::UTF16_UTF8(session->Device->GetDeviceId()) : std::string();
}

DeviceInfo Qm412Core::GetDeviceInfo() const {
    SessionPtr session = Current();
    return session ? ConvertDeviceInfo(session->Device->GetDeviceInfo()) : DeviceInfo();
}

uint32_t Qm412Core::GetNumRecordChannels() const {
    SessionPtr session = Current();
    return session ? session->Device->GetNumRecordChannels() : 0;
}

uint32_t Qm412Core::GetNumCycleSamples() const {
    SessionPtr session = Current();
    return session ? session->Device->GetNumCycleSamples() : 0;
}

uint32_t Qm412Core::GetSampleFreq() const {
    SessionPtr session = Current();
    return session ? session->Device->GetSampleFreq() : 0;
}

// The device fixes its unit count from its Init until its Deinit, and its tuner calls copy
// exactly that many entries, or none once it is disconnected: the caller's arrays, sized by
// GetDeviceInfo().NumInputs, are never overrun.
bool Qm412Core::GetUnitRadioFreqs(uint32_t* freqs, bool update_from_device) {
    SessionPtr session = CurrentOrFail("GetUnitRadioFreqs");
    if (!session) return false;
    if (!freqs) return Fail(FailureCause::InvalidArgument, "GetUnitRadioFreqs: no array given");
    // As for the quality below: the count read here bounds what reaches the caller.
    const uint32_t units = std::min(session->Device->GetNumRecordChannels(), Ostrel::MaxDescribedInputs);
    std::vector<uint32_t> values(Ostrel::MaxDescribedInputs);
    if (!session->Tuner->GetUnitRadioFreqs(values.data(), update_from_device)) return Fail(session->Device->GetLastFailure());
    std::copy_n(values.begin(), units, freqs);
    return true;
}

bool Qm412Core::SetUnitRadioFreqs(const uint32_t* freqs) {
    SessionPtr session = CurrentOrFail("SetUnitRadioFreqs");
    if (!session) return false;
    if (!freqs) return Fail(FailureCause::InvalidArgument, "SetUnitRadioFreqs: no array given");
    if (!session->Tuner->SetUnitRadioFreqs(freqs)) return Fail(session->Device->GetLastFailure());
    RememberTuning(session);
    return true;
}

// Kept in the session, not in this object: a call that tuned may return after an audio callback
// deleted the object, while the session it holds lives on.
void Qm412Core::RememberTuning(const SessionPtr& session) {
    // Read and stored under one lock: the monitor (after a ping) and the application (after a
    // retune) both remember, and a copy read before the other's retune must not be stored after
    // the other's newer one, or the recovery would tune back to the old frequencies.
    std::lock_guard<std::mutex> lock(session->TuningMutex);
    // Room for the most units a device may have: the count may change under a concurrent Deinit.
    const uint32_t units = std::min(session->Device->GetNumRecordChannels(), Ostrel::MaxDescribedInputs);
    std::vector<uint32_t> freqs(Ostrel::MaxDescribedInputs);
    if (!session->Tuner->GetUnitRadioFreqs(freqs.data(), false) ||
        session->Device->GetDeviceConnectState() == Ostrel::DeviceConnectState::Disconnected)
        return;
    freqs.resize(units);
    session->TunedFreqs = std::move(freqs);
}

bool Qm412Core::GetUnitRadioQuality(Qm412TunerQualityValues* unit_values, bool update_from_device) {
    SessionPtr session = CurrentOrFail("GetUnitRadioQuality");
    if (!session) return false;
    if (!unit_values) return Fail(FailureCause::InvalidArgument, "GetUnitRadioQuality: no array given");
    // The count may change under a concurrent Deinit or Init between this read and the copy
    // below: the device's copy gets room for the most it ever holds.
    const uint32_t units = std::min(session->Device->GetNumRecordChannels(), Ostrel::MaxDescribedInputs);
    std::vector<Ostrel::Qm412TunerQualityValues> values(Ostrel::MaxDescribedInputs);
    if (!session->Tuner->GetUnitRadioQuality(values.data(), update_from_device))
        return Fail(session->Device->GetLastFailure());
    for (uint32_t i = 0; i < units; ++i) {
        unit_values[i]._RSSI = values[i]._RSSI;
        unit_values[i]._SNR = values[i]._SNR;
        unit_values[i]._MultiPath = values[i]._MultiPath;
        unit_values[i]._Pilot = values[i]._Pilot;
        unit_values[i]._Valid = values[i]._Valid;
    }
    return true;
}

bool Qm412Core::GetUnitRdsData(Qm412TunerRdsDataValues* unit_values, bool update_from_device) {
    SessionPtr session = CurrentOrFail("GetUnitRdsData");
    if (!session) return false;
    if (!unit_values) return Fail(FailureCause::InvalidArgument, "GetUnitRdsData: no array given");
    // The count may change under a concurrent Deinit or Init between this read and the copy
    // below: the device's copy gets room for the most it ever holds.
    const uint32_t units = std::min(session->Device->GetNumRecordChannels(), Ostrel::MaxDescribedInputs);
    std::vector<Ostrel::Qm412TunerRdsData> values(Ostrel::MaxDescribedInputs);
    if (!session->Tuner->GetUnitRdsData(values.data(), update_from_device))
        return Fail(session->Device->GetLastFailure());
    for (uint32_t i = 0; i < units; ++i) {
        unit_values[i]._RdsPSrv = JoinSurrogatePairs(values[i]._RdsPSrv);
        unit_values[i]._RdsText = JoinSurrogatePairs(values[i]._RdsText);
        unit_values[i]._RdsTime = JoinSurrogatePairs(values[i]._RdsTime);
    }
    return true;
}

Failure Qm412Core::GetLastFailure() const {
    std::lock_guard<std::mutex> lock(_failureMutex);
    return _lastFailure;
}

bool Qm412Core::GetStreamHealth(StreamHealth* units) const {
    SessionPtr session = Current();
    if (!session || !units || session->Device->GetDeviceConnectState() == Ostrel::DeviceConnectState::Disconnected)
        return false;
    const uint32_t count = session->Device->GetNumRecordChannels();
    const Network::RecvHealthBoardPtr board = session->Device->GetRecvHealth();
    const uint64_t now = hrt::GetClock();
    const uint64_t ticksPerMs = hrt::GetClockTicksByMillisecs(1);
    for (uint32_t i = 0; i < count; ++i) {
        StreamHealth out;
        if (board && i < board->Size()) {
            const Network::RecvChanHealth in = board->Read(i);
            out.PacketsReceived = in.Received;
            out.PacketsLost = in.Lost;
            out.PacketsLate = in.Late;
            out.PacketsRefused = in.Refused;
            out.Relocks = in.Relocks;
            out.CyclesDelivered = in.Cycles;
            out.CyclesSilent = in.Silent;
            out.ReceiveDelay = in.Delay;
            if (in.LastPacketTick != 0)
                out.MsSinceLastPacket =
                    now > in.LastPacketTick ? static_cast<int64_t>((now - in.LastPacketTick) / ticksPerMs) : 0;
        }
        units[i] = out;
    }
    return true;
}

void Qm412Core::SetPresenceCallback(std::function<void(const PresenceReport&)> callback) {
    std::lock_guard<std::mutex> lock(_callbackMutex);
    _presenceCallback = std::move(callback);
}

void Qm412Core::SetRecovery(bool on) {
    std::lock_guard<std::mutex> lock(_presenceMutex);
    _recoveryOn = on;
}

void Qm412Core::SetPresenceTiming(const PresenceTiming& timing) {
    {
        std::lock_guard<std::mutex> lock(_presenceMutex);
        _timing = timing;
        _timing.ProbeWaitMs = std::max<uint32_t>(_timing.ProbeWaitMs, 1000);
        _timing.BackoffMaxMs = std::max(_timing.BackoffMaxMs, _timing.BackoffFirstMs);
    }
    _presenceWake.notify_all();
}

// ---- presence and recovery ------------------------------------------------------------------

namespace {

using SteadyClock = std::chrono::steady_clock;

Failure MakeFailure(FailureCause cause, std::string text) {
    Failure f;
    f.Cause = cause;
    f.Text = std::move(text);
    return f;
}

std::string PeerText(const DeviceInitSettings& s) { return s.PeerAddr + ":" + std::to_string(s.PeerJsonPort); }

uint32_t MsUntil(SteadyClock::time_point due) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(due - SteadyClock::now()).count();
    return static_cast<uint32_t>(std::clamp<int64_t>(ms, 0, 60'000));
}

// Between two looks at the audio: often enough to notice a stop soon after its time-out.
uint32_t AudioCheckMs(const PresenceTiming& t) { return std::clamp<uint32_t>(t.AudioTimeoutMs / 4, 10, 100); }

} // namespace

void Qm412Core::StartMonitor() {
    std::lock_guard<std::mutex> lock(_presenceMutex);
    if (_monitorLife) return;
    _monitorLife = std::make_shared<MonitorLife>();
    _monitorThread = std::thread([self = shared_from_this(), life = _monitorLife] { self->MonitorLoop(life); });
}

bool Qm412Core::Emit(const std::shared_ptr<MonitorLife>& life, PresenceEvent event, const Failure& reason) {
    static const char* const names[] = {"device lost", "device back", "audio stopped", "audio resumed",
                                        "recovery failed", "recovered"};
    const auto index = static_cast<size_t>(event);
    std::string line = std::string("Presence: ") + (index < std::size(names) ? names[index] : "?");
    if (reason.Cause != FailureCause::None) line += " (" + std::string(FailureCauseName(reason.Cause)) + ": " + reason.Text + ")";
    DbgLogRecord(Environment()->DebugLog(), DbgLevel::ErrorsOnly, text::UTF8_UTF16(line));
    std::function<void(const PresenceReport&)> callback;
    {
        std::lock_guard<std::mutex> lock(_callbackMutex);
        callback = _presenceCallback;
    }
    if (callback) {
        PresenceReport report;
        report.Event = event;
        report.Reason = reason;
        callback(report);
    }
    // Read through the shared block only: the callback may have deleted this object.
    return !life->Exit;
}

// Every device a recovery may be waiting for: the one being brought up, and the old one while
// it is being let go.
void Qm412Core::CallOffRecoveryUnderLock() {
    if (_recoverySession) _recoverySession->Device->SetDeviceAbsent(true);
    if (_recovering)
        if (const SessionPtr old = Current()) old->Device->SetDeviceAbsent(true);
}

bool Qm412Core::MonitorSleep(uint32_t ms, uint64_t generation) {
    std::unique_lock<std::mutex> lock(_presenceMutex);
    _presenceWake.wait_for(lock, std::chrono::milliseconds(ms),
                           [&] { return _monitorLife->Exit || _generation != generation; });
    return !_monitorLife->Exit && _generation == generation;
}

bool Qm412Core::CheckAudio(const std::shared_ptr<MonitorLife>& life, const SessionPtr& session, uint64_t generation,
                       bool& recoveryDue, uint32_t& nextCheckMs) {
    recoveryDue = false;
    if (session->Device->GetDeviceConnectState() != Ostrel::DeviceConnectState::RtpActive) return true;
    const Network::RecvHealthBoardPtr board = session->Device->GetRecvHealth();
    uint64_t newest = 0;
    for (size_t i = 0; board && i < board->Size(); ++i) newest = std::max(newest, board->Read(i).LastPacketTick);
    const uint64_t nowTick = hrt::GetClock();
    const uint64_t packetAgeTicks = newest == 0 ? 0 : nowTick - std::min(newest, nowTick);
    const auto now = SteadyClock::now();
    bool stopped = false, resumed = false;
    uint32_t timeoutMs = 0;
    {
        std::lock_guard<std::mutex> lock(_presenceMutex);
        if (_generation != generation || !_startSettings || _audioSession != session.get()) return true;
        timeoutMs = _timing.AudioTimeoutMs;
        const auto timeout = std::chrono::milliseconds(timeoutMs);
        if (!_audioStopped) {
            const bool quietSinceStart = now - _audioSince > timeout;
            const bool quietSincePacket = newest == 0 || packetAgeTicks > hrt::GetClockTicksByMillisecs(timeoutMs);
            if (quietSinceStart && quietSincePacket) {
                _audioStopped = true;
                _audioStoppedAtTick = newest;
                // A stall of the network or of this machine is not a reboot: the device gets
                // another time-out to resume by itself before it is connected anew.
                _audioRecoveryDue = now + timeout;
                stopped = true;
            } else {
                // Flowing: nothing can change before both the start and the newest packet are a
                // time-out old. Newer packets and a new start only put that moment off, so one
                // look then replaces the polling (a streaming device's monitor sleeps through
                // most of the time-out instead of waking several times in it).
                const uint64_t packetAgeMs = hrt::GetMicrosecsByClockTicks(packetAgeTicks) / 1000;
                const auto sinceStart = std::chrono::duration_cast<std::chrono::milliseconds>(now - _audioSince).count();
                const uint64_t startLeft = sinceStart >= static_cast<int64_t>(timeoutMs) ? 0 : timeoutMs - sinceStart;
                const uint64_t packetLeft = newest == 0 || packetAgeMs >= timeoutMs ? 0 : timeoutMs - packetAgeMs;
                // One past the moment: the check compares with "longer than".
                nextCheckMs = static_cast<uint32_t>(std::max(startLeft, packetLeft) + 1);
            }
        } else if (newest > _audioStoppedAtTick) {
            _audioStopped = false;
            _audioRecoveries = 0;
            resumed = true;
        }
        // A device that answers but sends no audio may have restarted unnoticed and forgotten
        // where to stream.
        recoveryDue = _audioStopped && _recoveryOn && _presence == Presence::Present && now >= _audioRecoveryDue;
    }
    if (stopped && !Emit(life, PresenceEvent::AudioStopped,
                         MakeFailure(FailureCause::NoAnswer,
                                     "no audio packet for " + std::to_string(timeoutMs) + " ms while streaming")))
        return false;
    if (resumed && !Emit(life, PresenceEvent::AudioResumed)) return false;
    return true;
}

void Qm412Core::MonitorLoop(std::shared_ptr<MonitorLife> life) {
    _monitorThreadId = std::this_thread::get_id();
    uint64_t watched = ~uint64_t{0};
    SteadyClock::time_point nextProbe;
    uint32_t misses = 0;  // unanswered pings in a row
    for (;;) {
        uint64_t generation;
        Presence presence;
        PresenceTiming timing;
        DeviceInitSettings init;
        {
            std::unique_lock<std::mutex> lock(_presenceMutex);
            _presenceWake.wait(lock, [&] { return life->Exit || _presence != Presence::Idle; });
            if (life->Exit) return;
            generation = _generation;
            presence = _presence;
            timing = _timing;
            init = _initSettings;
        }
        if (generation != watched) {
            watched = generation;
            misses = 0;
            nextProbe = SteadyClock::now() + std::chrono::milliseconds(timing.ProbeIntervalMs);
        }
        const SessionPtr session = Current();
        if (!session) {
            MonitorSleep(AudioCheckMs(timing), generation);
            continue;
        }
        bool recoveryDue = false;
        uint32_t audioCheckMs = AudioCheckMs(timing);
        if (!CheckAudio(life, session, generation, recoveryDue, audioCheckMs)) return;

        if (presence == Presence::Present) {
            if (recoveryDue) {
                if (!Recover(life, false)) return;
                continue;
            }
            if (SteadyClock::now() < nextProbe) {
                MonitorSleep(std::min(MsUntil(nextProbe), audioCheckMs), generation);
                continue;
            }
            const ErrInfo ping = session->Device->Ping(timing.ProbeWaitMs);
            nextProbe = SteadyClock::now() + std::chrono::milliseconds(timing.ProbeIntervalMs);
            if (ping.IsOk()) {
                misses = 0;
                // Also what the device reported on its own (retuned at the device).
                RememberTuning(session);
                continue;
            }
            if (ping.GetCause() != ErrCause::NoAnswer) continue;  // disconnected meanwhile
            // One unanswered ping on a lossy line is not a lost device: the next leaves at once.
            if (++misses < std::max<uint32_t>(timing.ProbesBeforeLost, 1)) {
                nextProbe = SteadyClock::now();
                continue;
            }
            misses = 0;
            {
                std::lock_guard<std::mutex> lock(_presenceMutex);
                if (_generation != generation || _presence != Presence::Present) continue;
                _presence = Presence::Lost;
            }
            // Requests of the application now fail at once instead of waiting for a dead line.
            session->Device->SetDeviceAbsent(true);
            if (!Emit(life, PresenceEvent::DeviceLost,
                      MakeFailure(FailureCause::NoAnswer, "no answer from " + PeerText(init) + " to " +
                                                              std::to_string(std::max<uint32_t>(timing.ProbesBeforeLost, 1)) +
                                                              " pings in a row, each given " +
                                                              std::to_string(timing.ProbeWaitMs) + " ms")))
                return;
            continue;
        }

        // Lost: one ping after the other (each given up by the connection before the next one
        // leaves) until the device answers.
        const ErrInfo ping = session->Device->Ping(timing.ProbeWaitMs);
        if (!ping.IsOk()) {
            if (ping.GetCause() != ErrCause::NoAnswer) MonitorSleep(timing.ProbeWaitMs, generation);
            continue;
        }
        bool recover;
        {
            std::lock_guard<std::mutex> lock(_presenceMutex);
            if (_generation != generation || _presence != Presence::Lost) continue;  // Init or Deinit meanwhile
            recover = _recoveryOn;
            if (!recover) _presence = Presence::Present;
        }
        session->Device->SetDeviceAbsent(false);
        if (!Emit(life, PresenceEvent::DeviceBack)) return;
        if (recover && !Recover(life, true)) return;
    }
}

bool Qm412Core::Recover(const std::shared_ptr<MonitorLife>& life, bool afterLoss) {
    uint64_t generation;
    DeviceInitSettings init;
    std::vector<uint32_t> freqs;
    std::string unitId;
    uint32_t units, sampleFreq;
    PresenceTiming timing;
    {
        std::lock_guard<std::mutex> lock(_presenceMutex);
        generation = _generation;
        init = _initSettings;
        unitId = _unitId;
        units = _units;
        sampleFreq = _sampleFreq;
        timing = _timing;
        _recovering = true;
        // Not usable until restored: NotAnswering, and Start is refused.
        _presence = Presence::Lost;
    }
    // Ends the recovery without publishing anything (the object was re-initialised, deinitialised
    // or is being destroyed): Init may go on.
    const auto callOff = [&](SessionPtr fresh) {
        if (fresh) fresh->Device->SetDeviceAbsent(true);
        {
            std::lock_guard<std::mutex> lock(_presenceMutex);
            _recoverySession.reset();
        }
        Retire(std::move(fresh));
        {
            std::lock_guard<std::mutex> lock(_presenceMutex);
            _recovering = false;
        }
        _presenceWake.notify_all();
        return !life->Exit;
    };

    // The old connection holds the host port: it goes first. The device answers now, so it is
    // told to stop streaming to the old session (a device that was only cut off would stream on
    // otherwise); the new session tells it everything again.
    if (const SessionPtr old = Current()) {
        {
            std::lock_guard<std::mutex> lock(old->TuningMutex);
            freqs = old->TunedFreqs;
        }
        old->Device->Deinit();
    }
    const std::string where = PeerText(init);
    uint32_t backoff = timing.BackoffFirstMs;
    for (;;) {
        std::string why;
        SessionPtr fresh = MakeSession(why);
        bool transient = fresh == nullptr;
        Failure failed;
        if (fresh) {
            {
                std::lock_guard<std::mutex> lock(_presenceMutex);
                if (_generation != generation) return callOff(std::move(fresh));
                _recoverySession = fresh;
            }
            const ErrInfo err = fresh->Device->Init(ConvertDeviceInitSettings(init));
            if (!err.IsOk()) {
                const ErrCause cause = err.GetCause();
                if (cause == ErrCause::WrongModel || cause == ErrCause::DescriptionOutOfRange)
                    failed = MakeFailure(PublicCause(cause), text::UTF16_UTF8(err.GetReasonText()));
                else
                    transient = true;
            } else {
                const Ostrel::DeviceInfo info = fresh->Device->GetDeviceInfo();
                const std::string id = text::UTF16_UTF8(info.UnitId);
                if (id != unitId)
                    failed = MakeFailure(FailureCause::WrongModel,
                                         "the device at " + where + " is now unit " + id + ", not " + unitId);
                else if (info.NumInputs != units)
                    failed = MakeFailure(FailureCause::DescriptionOutOfRange,
                                         "the device at " + where + " now has " + std::to_string(info.NumInputs) +
                                             " tuner units, not " + std::to_string(units));
                else if (info.SampleFreq != sampleFreq)
                    failed = MakeFailure(FailureCause::DescriptionOutOfRange,
                                         "the device at " + where + " now runs at " + std::to_string(info.SampleFreq) +
                                             " Hz, not " + std::to_string(sampleFreq) + " Hz");
                else if (freqs.size() == units && units != 0 && !fresh->Tuner->SetUnitRadioFreqs(freqs.data()))
                    transient = true;
                else
                    RememberTuning(fresh);
            }
            std::optional<DeviceStartSettings> start;
            if (!transient && failed.Cause == FailureCause::None) {
                {
                    std::lock_guard<std::mutex> lock(_presenceMutex);
                    start = _startSettings;
                }
                if (start) {
                    const ErrInfo started = fresh->Device->Start(MakeDeviceStart(*start));
                    if (!started.IsOk()) {
                        if (started.GetCause() == ErrCause::NoAnswer)
                            transient = true;
                        else
                            failed = MakeFailure(PublicCause(started.GetCause()), text::UTF16_UTF8(started.GetReasonText()));
                    }
                }
            }
            if (!transient && failed.Cause == FailureCause::None) {
                SessionPtr old;
                bool stopAfter = false, published = false;
                {
                    std::lock_guard<std::mutex> lock(_presenceMutex);
                    _recoverySession.reset();
                    if (_generation == generation) {
                        published = true;
                        {
                            std::lock_guard<std::mutex> sessionLock(_sessionMutex);
                            old = std::move(_session);
                            _session = fresh;
                        }
                        // Stopped by the application while this Start was on its way.
                        stopAfter = start && !_startSettings;
                        _presence = Presence::Present;
                        _audioSince = SteadyClock::now();
                        _audioSession = fresh.get();
                        _audioStoppedAtTick = 0;
                        // The new streams get their time-out to arrive before the next
                        // recovery for lack of audio, and longer after each one that brought
                        // none.
                        uint64_t wait = 0;
                        if (!afterLoss) {
                            ++_audioRecoveries;
                            wait = std::min<uint64_t>(uint64_t{timing.BackoffFirstMs} << std::min<uint32_t>(_audioRecoveries, 16),
                                                      timing.BackoffMaxMs);
                        }
                        _audioRecoveryDue = SteadyClock::now() + std::chrono::milliseconds(timing.AudioTimeoutMs + wait);
                        _recovering = false;
                    }
                }
                if (!published) return callOff(std::move(fresh));
                _presenceWake.notify_all();
                if (stopAfter) fresh->Device->Stop();
                Retire(std::move(old));
                return Emit(life, PresenceEvent::Recovered);
            }
            // Not this one: it lets go of the host port before the next attempt.
            fresh->Device->SetDeviceAbsent(true);
            {
                std::lock_guard<std::mutex> lock(_presenceMutex);
                _recoverySession.reset();
            }
            Retire(std::move(fresh));
        }
        if (failed.Cause != FailureCause::None) {
            // A different device, or the same one changed: nothing streams into the old
            // callbacks; the application decides (Deinit, then Init to take what is there).
            SessionPtr old;
            {
                std::lock_guard<std::mutex> lock(_presenceMutex);
                if (_generation != generation) return callOff(nullptr);
                ++_generation;
                _presence = Presence::Idle;
                _startSettings.reset();
                _recovering = false;
                std::lock_guard<std::mutex> sessionLock(_sessionMutex);
                old = std::move(_session);
            }
            _presenceWake.notify_all();
            Fail(failed.Cause, "Recovery failed: " + failed.Text);
            Retire(std::move(old));
            return Emit(life, PresenceEvent::RecoveryFailed, failed);
        }
        if (!MonitorSleep(backoff, generation)) return callOff(nullptr);
        backoff = std::min(backoff * 2, timing.BackoffMaxMs);
    }
}

} // namespace Ostrel::SDK
