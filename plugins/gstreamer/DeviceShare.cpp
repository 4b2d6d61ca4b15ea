/*
 * Keeps one device handle per canonical address:port in a process-wide registry of weak pointers,
 * so every element naming the same device gets the same share. Open initialises and starts the
 * library once, picking a local address and ports where none are given; later calls return the
 * recorded state. OnAudio hands each cycle to the taps held in lock-free slots. Subscribe and
 * Unsubscribe change those slots under the Owners lock, and Unsubscribe waits out a running
 * callback through the odd/even sequence counter. Presence reports go through the separately
 * shared Owners and become element warnings.
 */
#include "DeviceShare.h"

#include <arpa/inet.h>
#include <time.h>

#include <map>
#include <thread>

#include "cli/FreePorts.h"

using namespace Ostrel::SDK;

namespace qm412gst {

namespace {

int64_t MonotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Arrival stamps are compared with activation times taken from CLOCK_MONOTONIC by the
    // consumer, so this must read the same clock.
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// "127.000.0.1" and "127.0.0.1" are one device.
std::string CanonicalAddress(const std::string& address) {
    in_addr a{};
    char text[INET_ADDRSTRLEN] = {};
    // An address that inet_aton parses is printed back in dotted form; one it cannot parse is used
    // as given.
    if (inet_aton(address.c_str(), &a) == 1 && inet_ntop(AF_INET, &a, text, sizeof text)) return text;
    return address;
}

const char* EventText(PresenceEvent event) {
    switch (event) {
    case PresenceEvent::DeviceLost: return "the device stopped answering";
    case PresenceEvent::DeviceBack: return "the device answers again";
    case PresenceEvent::AudioStopped: return "the device's audio stopped";
    case PresenceEvent::AudioResumed: return "the device's audio resumed";
    case PresenceEvent::RecoveryFailed: return "the device came back but could not be restored";
    case PresenceEvent::Recovered: return "the device was restored and streams again";
    }
    // Reached only for a value outside the listed enumerators.
    return "unknown presence event";
}

Failure Own(FailureCause cause, std::string text) {
    Failure f;
    f.Cause = cause;
    f.Text = std::move(text);
    return f;
}

// The shares of the process by "address:port". Weak: a share lives as long as its elements use it.
std::mutex& RegistryLock() {
    static std::mutex lock;
    return lock;
}
std::map<std::string, std::weak_ptr<DeviceShare>>& Registry() {
    static std::map<std::string, std::weak_ptr<DeviceShare>> shares;  // guarded by RegistryLock()
    return shares;
}

} // namespace

std::shared_ptr<DeviceShare> DeviceShare::Acquire(const std::string& device, uint16_t port) {
    const std::string address = CanonicalAddress(device);
    const std::string key = address + ":" + std::to_string(port);
    std::lock_guard<std::mutex> lock(RegistryLock());
    auto& shares = Registry();
    // operator[] inserts an empty weak_ptr for a new key, and lock() of an empty or expired one
    // yields null, so both cases fall through and make a new share.
    if (auto existing = shares[key].lock()) return existing;
    // Entries of shares that are gone are dropped here, so the map stays as small as the use.
    for (auto it = shares.begin(); it != shares.end();) {
        // The entry for key is skipped because it is overwritten just below.
        if (it->first != key && it->second.expired())
            it = shares.erase(it);
        else
            ++it;
    }
    // The constructor is private, so make_shared cannot reach it.
    std::shared_ptr<DeviceShare> share(new DeviceShare(address, port));
    shares[key] = share;
    return share;
}

DeviceShare::DeviceShare(std::string device, uint16_t port)
    : _device(std::move(device)),
      _port(port),
      _where(_device + ":" + std::to_string(port)),
      _qm(CreateQm412()),
      _owners(std::make_shared<Owners>()) {
    for (auto& tap : _taps) tap.store(nullptr);
    _owners->Where = _where;
    // The callback captures the shared Owners rather than this, so a report still running while
    // the share is destroyed touches an object that is still alive.
    _qm->SetPresenceCallback([owners = _owners](const PresenceReport& report) { owners->OnPresence(report); });
}

DeviceShare::~DeviceShare() {
    std::lock_guard<std::mutex> lock(_control);
    // The presence callback is cleared before Stop and Deinit, so no report arrives while the
    // device is being torn down.
    _qm->SetPresenceCallback(nullptr);
    _qm->Stop();
    _qm->Deinit();
    _qm.reset();
}

bool DeviceShare::Open(const OpenSettings& settings, OpenState& state, Failure& why) {
    std::lock_guard<std::mutex> lock(_control);
    // The first successful Open wins: later callers get the stored state, whatever settings they
    // pass.
    if (_open) {
        state = _state;
        return true;
    }
    OpenSettings s = settings;
    if (s.HostAddr.empty()) s.HostAddr = LocalAddressFor(_device);
    if (s.HostAddr.empty()) {
        why = Own(FailureCause::InvalidArgument, "no local address leads to " + _device);
        return false;
    }
    if (s.HostPort == 0) s.HostPort = cli::FreeUdpPort(s.HostAddr);
    if (s.HostPort == 0) {
        why = Own(FailureCause::PortInUse, "no free local UDP port on " + s.HostAddr);
        return false;
    }
    DeviceInitSettings init;
    init.PeerAddr = _device;
    init.PeerJsonPort = _port;
    init.HostAddr = s.HostAddr;
    init.HostJsonPort = s.HostPort;
    if (!_qm->Init(init)) {
        why = _qm->GetLastFailure();
        return false;
    }
    OpenState st;
    st.NumUnits = _qm->GetDeviceInfo().NumInputs;
    st.SampleRate = _qm->GetSampleFreq();
    st.CycleSamples = _qm->GetNumCycleSamples();
    if (st.NumUnits == 0 || st.SampleRate == 0 || st.CycleSamples == 0) {
        // Every failure after a successful Init calls Deinit, so a later Open starts again from
        // scratch.
        _qm->Deinit();
        why = Own(FailureCause::Internal, "the device at " + _where + " describes no audio to stream");
        return false;
    }
    // The audio port base is picked only now because it needs NumUnits consecutive ports, and only
    // Init tells how many units there are.
    if (s.RtpPort == 0) s.RtpPort = cli::FreeRtpPortBase(s.HostAddr, st.NumUnits);
    if (s.RtpPort == 0) {
        _qm->Deinit();
        why = Own(FailureCause::PortInUse, "no free local UDP ports for the audio on " + s.HostAddr);
        return false;
    }
    DeviceStartSettings start;
    start.HostRtpPort = s.RtpPort;
    start.RecvDelayNorm = s.Latency;
    // Room for as many late packets again before the stream is locked anew.
    start.RecvDelayMax = 2 * s.Latency;
    // The callback captures this; the destructor stops the library before any member is destroyed.
    start.RtpExchangeCallback = [this](const buffer_ptrs& record, size_t samples) { OnAudio(record, samples); };
    if (!_qm->Start(start)) {
        why = _qm->GetLastFailure();
        _qm->Deinit();
        return false;
    }
    st.Settings = s;
    _state = st;
    _open = true;
    state = st;
    return true;
}

bool DeviceShare::Tune(uint32_t unit, uint32_t khz, uint32_t& settledKhz, Failure& why) {
    std::lock_guard<std::mutex> lock(_control);
    if (!_open || unit >= _state.NumUnits) {
        why = Own(FailureCause::InvalidArgument, "no tuner unit " + std::to_string(unit + 1) + " to tune");
        return false;
    }
    // The setter takes every unit's frequency, so all are read, one is replaced and all are
    // written back. The read-back reports what the device settled on. Example: unit 2 of 4 with
    // 94300 kHz reads four values, sets freqs[2] and returns the re-read freqs[2].
    std::vector<uint32_t> freqs(_state.NumUnits);
    if (!_qm->GetUnitRadioFreqs(freqs.data(), false)) {
        why = _qm->GetLastFailure();
        return false;
    }
    freqs[unit] = khz;
    if (!_qm->SetUnitRadioFreqs(freqs.data()) || !_qm->GetUnitRadioFreqs(freqs.data(), false)) {
        why = _qm->GetLastFailure();
        return false;
    }
    settledKhz = freqs[unit];
    return true;
}

// Takes no lock; units must hold at least NumUnits records.
bool DeviceShare::Health(StreamHealth* units) const { return _qm->GetStreamHealth(units); }

bool DeviceShare::Subscribe(CycleTap* tap, GstElement* owner) {
    std::lock_guard<std::mutex> lock(_owners->Lock);
    for (size_t i = 0; i < MaxTaps; ++i) {
        // The first free slot is taken. The owner is stored before the tap is published, so a
        // report never finds a tap without its element.
        if (_taps[i].load() == nullptr) {
            _owners->Elements[i] = owner;
            _taps[i].store(tap);
            return true;
        }
    }
    return false;
}

void DeviceShare::Unsubscribe(CycleTap* tap) {
    {
        std::lock_guard<std::mutex> lock(_owners->Lock);
        // The loop does not stop at the first match, so a tap subscribed twice is cleared from
        // both slots.
        for (size_t i = 0; i < MaxTaps; ++i) {
            if (_taps[i].load() == tap) {
                _taps[i].store(nullptr);
                _owners->Elements[i] = nullptr;
            }
        }
    }
    // A callback that began before the slot was cleared may still be writing into the tap. Both
    // sides use sequentially consistent operations, so either the callback saw the empty slot or
    // this load sees its odd count.
    const uint64_t seq = _callbackSeq.load();
    if (seq & 1) {
        while (_callbackSeq.load() == seq) std::this_thread::yield();
    }
}

void DeviceShare::OnAudio(const buffer_ptrs& record, size_t samples) {
    const int64_t now = MonotonicNs();
    // The counter is odd from here until the second increment, while taps are being read.
    _callbackSeq.fetch_add(1);
    for (auto& slot : _taps) {
        CycleTap* tap = slot.load();
        if (!tap) continue;
        // The record holds two buffers per unit, left then right: unit 3 uses indices 6 and 7 and
        // needs a size of at least 8. Otherwise the tap is skipped.
        const size_t left = 2 * static_cast<size_t>(tap->Unit());
        if (left + 1 < record.size()) tap->Push(record[left], record[left + 1], samples, now);
    }
    _callbackSeq.fetch_add(1);
}

void DeviceShare::Owners::OnPresence(const PresenceReport& report) {
    std::vector<GstElement*> owners;
    {
        std::lock_guard<std::mutex> lock(Lock);
        // References are taken under the lock and the warnings are posted after it is released.
        // Each reference keeps its element alive even if it unsubscribes meanwhile.
        for (GstElement* owner : Elements)
            if (owner) owners.push_back(GST_ELEMENT(gst_object_ref(owner)));
    }
    // The cause and text are added only when the report carries a failure cause.
    const bool withReason = report.Reason.Cause != FailureCause::None;
    std::string text = Where + ": " + EventText(report.Event);
    if (withReason) text += std::string(" (") + FailureCauseName(report.Reason.Cause) + ": " + report.Reason.Text + ")";
    for (GstElement* owner : owners) {
        // Posted unlocked: a bus sync handler is application code.
        GST_ELEMENT_WARNING_WITH_DETAILS(owner, RESOURCE, READ, ("%s", text.c_str()), (nullptr),
                                         ("event", G_TYPE_STRING, PresenceEventName(report.Event), "cause",
                                          G_TYPE_STRING, FailureCauseName(report.Reason.Cause), "reason", G_TYPE_STRING,
                                          report.Reason.Text.c_str(), nullptr));
        gst_object_unref(owner);
    }
}

} // namespace qm412gst
