#include "qm412.h"

#include <algorithm>
#include <thread>
#include <vector>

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

Qm412::Session::~Session() {
    Device.reset();
    RtpNetMan.reset();
    UdpNetMan.reset();
}

// Takes no lock of the facade's: it may run inside the audio callback, on a thread that holds
// locks of the audio path that an Init on another thread would wait for.
Qm412::~Qm412() {
    SessionPtr session;
    {
        std::lock_guard<std::mutex> lock(_sessionMutex);
        session = std::move(_session);
    }
    Retire(std::move(session));
}

Qm412::SessionPtr Qm412::Current() const {
    std::lock_guard<std::mutex> lock(_sessionMutex);
    return _session;
}

void Qm412::Retire(SessionPtr session) {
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

bool Qm412::OnOwnAudioThread(const char* operation) {
    if (tl_inAudioCallbackOf != this) return false;
    ErrInfo err = MAKE_ERR_INFO()
                      .StrError(std::string(operation) + " refused: called from the audio callback")
                      .SetCause(ErrCause::AudioThread);
    Fail(err);
    return true;
}

bool Qm412::Fail(FailureCause cause, const std::string& text) {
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

bool Qm412::Fail(const ErrInfo& err) {
    if (err.IsOk()) return true;
    return Fail(PublicCause(err.GetCause()), text::UTF16_UTF8(err.GetReasonText()));
}

bool Qm412::Fail(const DeviceFailure& failure) {
    return Fail(PublicCause(failure.Cause), text::UTF16_UTF8(failure.Text));
}

Qm412::SessionPtr Qm412::CurrentOrFail(const char* operation) {
    SessionPtr session = Current();
    if (!session) Fail(FailureCause::NotInitialised, std::string(operation) + ": not initialised (call Init first)");
    return session;
}

bool Qm412::Init(const DeviceInitSettings& settings) {
    if (OnOwnAudioThread("Init")) return false;
    std::lock_guard<std::mutex> init(_initMutex);
    SessionPtr previous;
    {
        std::lock_guard<std::mutex> lock(_sessionMutex);
        previous = std::move(_session);
    }
    Retire(std::move(previous));

    auto session = std::make_shared<Session>();
    session->UdpNetMan.reset(Network::NetFactory::CreateNetManager(L"OstrelQm412Device control", true, 0));
    session->RtpNetMan.reset(Network::NetFactory::CreateNetManager(L"OstrelQm412Device audio", true, 0));
    if (!session->UdpNetMan || !session->RtpNetMan)
        return Fail(FailureCause::Internal, "Init: the socket service threads could not be made");
    session->Device.reset(CreateDevice(DeviceType::Qm412, *session->UdpNetMan, *session->RtpNetMan));
    if (!session->Device) return Fail(FailureCause::Internal, "Init: the device object could not be made");
    session->Tuner = static_cast<IDeviceQm412*>(*session->Device);
    if (!session->Tuner) return Fail(FailureCause::Internal, "Init: the device object could not be made");

    // A failed record writes its reason to the debug log when it goes out of scope.
    const ErrInfo err = session->Device->Init(ConvertDeviceInitSettings(settings));
    {
        std::lock_guard<std::mutex> lock(_sessionMutex);
        _session = std::move(session);
    }
    return Fail(err);
}

void Qm412::Deinit() {
    SessionPtr session = Current();
    if (!session) return;
    // Deinit waits for the running cycle: from inside it, it runs right after the callback.
    if (tl_inAudioCallbackOf == this) {
        std::thread([session] { session->Device->Deinit(); }).detach();
        return;
    }
    session->Device->Deinit();
}

bool Qm412::Start(const DeviceStartSettings& settings) {
    if (OnOwnAudioThread("Start")) return false;
    SessionPtr session = CurrentOrFail("Start");
    if (!session) return false;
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
    const ErrInfo err = session->Device->Start(start);
    return Fail(err);
}

void Qm412::Stop() {
    SessionPtr session = Current();
    if (!session) return;
    // Stop waits for the running cycle: from inside it, it runs right after the callback.
    if (tl_inAudioCallbackOf == this) {
        std::thread([session] { session->Device->Stop(); }).detach();
        return;
    }
    session->Device->Stop();
}

DeviceConnectState Qm412::GetDeviceConnectState() const {
    SessionPtr session = Current();
    if (!session) return DeviceConnectState::Disconnected;
    return DeviceConnectStateConv.ToA(session->Device->GetDeviceConnectState());
}

std::string Qm412::GetDeviceId() const {
    SessionPtr session = Current();
    return session ? text::UTF16_UTF8(session->Device->GetDeviceId()) : std::string();
}

DeviceInfo Qm412::GetDeviceInfo() const {
    SessionPtr session = Current();
    return session ? ConvertDeviceInfo(session->Device->GetDeviceInfo()) : DeviceInfo();
}

uint32_t Qm412::GetNumRecordChannels() const {
    SessionPtr session = Current();
    return session ? session->Device->GetNumRecordChannels() : 0;
}

uint32_t Qm412::GetNumCycleSamples() const {
    SessionPtr session = Current();
    return session ? session->Device->GetNumCycleSamples() : 0;
}

uint32_t Qm412::GetSampleFreq() const {
    SessionPtr session = Current();
    return session ? session->Device->GetSampleFreq() : 0;
}

// The device fixes its unit count from its Init until its Deinit, and its tuner calls copy
// exactly that many entries, or none once it is disconnected: the caller's arrays, sized by
// GetDeviceInfo().NumInputs, are never overrun.
bool Qm412::GetUnitRadioFreqs(uint32_t* freqs, bool update_from_device) {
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

bool Qm412::SetUnitRadioFreqs(const uint32_t* freqs) {
    SessionPtr session = CurrentOrFail("SetUnitRadioFreqs");
    if (!session) return false;
    if (!freqs) return Fail(FailureCause::InvalidArgument, "SetUnitRadioFreqs: no array given");
    return session->Tuner->SetUnitRadioFreqs(freqs) || Fail(session->Device->GetLastFailure());
}

bool Qm412::GetUnitRadioQuality(Qm412TunerQualityValues* unit_values, bool update_from_device) {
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

bool Qm412::GetUnitRdsData(Qm412TunerRdsDataValues* unit_values, bool update_from_device) {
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

Failure Qm412::GetLastFailure() const {
    std::lock_guard<std::mutex> lock(_failureMutex);
    return _lastFailure;
}

bool Qm412::GetStreamHealth(StreamHealth* units) const {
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

void Qm412::SetPresenceCallback(std::function<void(const PresenceReport&)>) {}

void Qm412::SetRecovery(bool) {}

} // namespace Ostrel::SDK
