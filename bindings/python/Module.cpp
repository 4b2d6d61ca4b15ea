// The Python module qm412: find QM412 tuners, tune them, read reception quality and RDS, and
// take their audio as NumPy arrays. A thin layer over the public interface (sdk412.h).
//
// Threads and the GIL: every call that may wait (for the device, for audio) releases the GIL.
// The library's audio thread never takes the GIL for stream() and record(): it copies into
// memory set aside before the audio starts (AudioTaps.h). Only listen() with a Python callback
// takes the GIL on the audio thread, once per cycle. Locks of this file (Tuner::_mutex,
// Tuner::_audioMutex) are only ever taken with the GIL released, so a thread that holds one
// never waits for the GIL while another waits for the lock.
#include <arpa/inet.h>
#include <pybind11/eval.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "AudioTaps.h"
#include "LogPlacement.h"
#include "cli/FreePorts.h"
#include "sdk412.h"

namespace py = pybind11;
using namespace Ostrel::SDK;

namespace pyqm412 {
namespace {

using Ms = std::chrono::milliseconds;

// The library searches for 3 s per search message.
constexpr double SearchSeconds = 3.0;
// How long a reader waits for the audio thread before it looks for Ctrl+C again.
constexpr Ms SignalCheckSlice{200};

// ---- failures -------------------------------------------------------------------------------

// A failure on its way to Python, where it becomes the qm412.Error subclass of its cause.
struct SdkFailure {
    FailureCause Cause;
    std::string Text;
};

// SdkFailure is no std::exception, so only the translator registered at module load turns it into
// a Python error.
[[noreturn]] void Raise(FailureCause cause, std::string text) { throw SdkFailure{cause, std::move(text)}; }

[[noreturn]] void Raise(const Failure& failure, const std::string& fallback) {
    // A failure without a cause becomes Internal with the fallback text, and an empty library text
    // is also replaced by the fallback, e.g. "tuning failed".
    if (failure.Cause == FailureCause::None) Raise(FailureCause::Internal, fallback);
    Raise(failure.Cause, failure.Text.empty() ? fallback : failure.Text);
}

// The Python classes, one per cause, indexed by the cause's number; owned by the module.
constexpr size_t NumCauses = static_cast<size_t>(FailureCause::Internal) + 1;
// Slot 0 holds the base Error and slot i the subclass of cause number i, filled from the module's
// own classes at load.
py::handle ErrorClasses[NumCauses];
py::handle OverflowWarningClass;

py::handle ErrorClassFor(FailureCause cause) {
    const size_t i = static_cast<size_t>(cause);
    // A number outside the table, or an empty slot, falls back to InternalError; cause None
    // reaches slot 0, the base Error.
    return i < NumCauses && ErrorClasses[i] ? ErrorClasses[i]
                                            : ErrorClasses[static_cast<size_t>(FailureCause::Internal)];
}

// Defined in Python: multiple inheritance from the built-in exceptions (ValueError,
// TimeoutError, OSError) lets callers catch them the way they catch the standard library's.
const char* const ErrorClassesSource = R"PY(
class Error(Exception):
    """A failure of the SDK or of a device.

    ``cause`` is the failure's short stable name ("no-answer", "wrong-model", ...; one per
    subclass), ``text`` the library's own words about it.
    """
    cause = "internal"

    def __init__(self, text=""):
        super().__init__(text)
        self.text = text

class InvalidArgumentError(Error, ValueError):
    """An address that is no dotted IPv4 address, a port of 0, a unit that does not exist, ..."""
    cause = "invalid-argument"

class NotInitialisedError(Error):
    """The tuner is not open: use it inside ``with`` (or call open())."""
    cause = "not-initialised"

class WrongStateError(Error):
    """Not allowed now, e.g. a second stream while the audio already runs."""
    cause = "wrong-state"

class PortInUseError(Error, OSError):
    """A local port is taken (or needs privilege)."""
    cause = "port-in-use"

class NoAnswerError(Error, TimeoutError):
    """The device did not answer in time, or sent no audio."""
    cause = "no-answer"

class DeviceRefusedError(Error):
    """The device answered with an error."""
    cause = "device-refused"

class WrongModelError(Error):
    """The device answered but is no QM412."""
    cause = "wrong-model"

class DescriptionOutOfRangeError(Error):
    """The device described more units or outputs than supported."""
    cause = "description-out-of-range"

class AudioThreadError(Error):
    """Not allowed from inside an audio callback (listen())."""
    cause = "audio-thread"

class NetworkError(Error, OSError):
    """A socket operation failed otherwise, or no route leads to the device."""
    cause = "network-error"

class InternalError(Error):
    """Anything else."""
    cause = "internal"

class OverflowWarning(UserWarning):
    """A stream's reader fell behind: whole audio cycles were dropped (see Stream.overflows)."""

_ERROR_CLASSES = [None, InvalidArgumentError, NotInitialisedError, WrongStateError, PortInUseError,
                  NoAnswerError, DeviceRefusedError, WrongModelError, DescriptionOutOfRangeError,
                  AudioThreadError, NetworkError, InternalError]
)PY";

// ---- text ---------------------------------------------------------------------------------------

// Texts from the device may be anything: undecodable bytes become U+FFFD instead of an exception.
py::str Utf8(const std::string& text) {
    // A null result means Python already set an error, which error_already_set carries up;
    // otherwise reinterpret_steal takes over the new reference.
    PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

// RDS texts are wide, one character per wchar_t; a value that is no Unicode scalar becomes U+FFFD.
py::str Wide(const std::wstring& text) {
    std::u32string chars;
    chars.reserve(text.size());
    for (wchar_t c : text) {
        const auto v = static_cast<uint32_t>(c);
        // Surrogates D800–DFFF and values above 10FFFF become U+FFFD, so a stray 0xD83D is shown
        // as the replacement character.
        chars.push_back((v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) ? U'\uFFFD' : static_cast<char32_t>(v));
    }
    PyObject* s = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, chars.data(), static_cast<Py_ssize_t>(chars.size()));
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

// Goes through Python's repr, so a name shows with quotes and escapes as Python would print it.
std::string Quote(const std::string& text) { return py::repr(Utf8(text)).cast<std::string>(); }

bool IsDotted(const std::string& address) {
    in_addr a{};
    // With AF_INET, inet_pton accepts only four decimal octets, so a host name or "1.2.3" is
    // refused.
    return inet_pton(AF_INET, address.c_str(), &a) == 1;
}

// ---- records ------------------------------------------------------------------------------------

// A device's description and where it answers; what find() returns and Tuner.info says.
struct PyDeviceInfo {
    std::string UnitId;
    std::string Address;
    uint16_t Port = 0;
    uint32_t NumInputs = 0;
    uint32_t SampleFreq = 0;
    uint32_t HardwareVersion = 0;
    uint32_t FirmwareVersion = 0;
    uint32_t SoftwareVersion = 0;
    uint32_t AudioProtocolVersion = 0;
    uint32_t ControlProtocolVersion = 0;
    uint32_t PeerRtpPort = 0;

    // The address and port come from the caller: Info passes the ones the tuner was made with,
    // Find the ones the answer came from.
    static PyDeviceInfo From(const DeviceInfo& d, const std::string& address, uint16_t port) {
        PyDeviceInfo i;
        i.UnitId = d.UnitId;
        i.Address = address;
        i.Port = port;
        i.NumInputs = d.NumInputs;
        i.SampleFreq = d.SampleFreq;
        i.HardwareVersion = d.HardwareVersion;
        i.FirmwareVersion = d.FirmwareVersion;
        i.SoftwareVersion = d.SoftwareVersion;
        i.AudioProtocolVersion = d.AudioProtocolVersion;
        i.ControlProtocolVersion = d.ControlProtocolVersion;
        i.PeerRtpPort = d.PeerRtpPort;
        return i;
    }
    // A tuple of references compared field by field. __eq__ uses all of them, and __hash__ uses
    // only the unit id, address and port, which equal records share.
    auto Key() const {
        return std::tie(UnitId, Address, Port, NumInputs, SampleFreq, HardwareVersion, FirmwareVersion, SoftwareVersion,
                        AudioProtocolVersion, ControlProtocolVersion, PeerRtpPort);
    }
    std::string Repr() const {
        char tail[320];
        // snprintf cuts at sizeof tail instead of writing past it; the two strings are quoted
        // separately because they may be of any length.
        std::snprintf(tail, sizeof tail,
                      ", port=%u, num_inputs=%u, sample_freq=%u, hardware_version=%u, firmware_version=%u, "
                      "software_version=%u, audio_protocol_version=%u, control_protocol_version=%u, peer_rtp_port=%u)",
                      Port, NumInputs, SampleFreq, HardwareVersion, FirmwareVersion, SoftwareVersion,
                      AudioProtocolVersion, ControlProtocolVersion, PeerRtpPort);
        return "DeviceInfo(unit_id=" + Quote(UnitId) + ", address=" + Quote(Address) + tail;
    }
};

struct PyQuality {
    uint32_t Rssi = 0, Snr = 0, MultiPath = 0, Pilot = 0;
    bool Valid = false;
    std::string Repr() const {
        char text[160];
        std::snprintf(text, sizeof text, "Quality(rssi=%u, snr=%u, multipath=%u, pilot=%u, valid=%s)", Rssi, Snr,
                      MultiPath, Pilot, Valid ? "True" : "False");
        return text;
    }
};

struct PyRds {
    std::wstring Ps, Text, Time;
};

// ---- the device object --------------------------------------------------------------------------

// Set while this thread runs a tap for the library's audio thread: starting or stopping the
// audio from there would wait for the very callback that asks.
thread_local bool InAudioCallback = false;

// The flag is thread_local, so only the thread running a tap's Push is refused.
void RefuseOnAudioThread(const char* what) {
    if (InAudioCallback)
        Raise(FailureCause::AudioThread, std::string(what) + " is not allowed inside an audio callback");
}

using DevicePtr = std::shared_ptr<IQm412>;

// One audio consumer at a time: what the running audio's callback feeds.
struct AudioTap {
    virtual ~AudioTap() = default;
    // Shared by Tuner::_tap and the library's copy of the start callback, so it lives until both
    // let go.
    virtual void Push(const buffer_ptrs& record, size_t frames) = 0;  // audio thread
    virtual void End() {}                                             // after the audio stopped
};

struct RingTap final : AudioTap {
    explicit RingTap(std::shared_ptr<AudioRing> ring) : Ring(std::move(ring)) {}
    void Push(const buffer_ptrs& record, size_t frames) override { Ring->Push(record, frames); }
    void End() override { Ring->End(); }
    std::shared_ptr<AudioRing> Ring;
};

struct FillTap final : AudioTap {
    explicit FillTap(std::shared_ptr<AudioFill> fill) : Fill(std::move(fill)) {}
    void Push(const buffer_ptrs& record, size_t frames) override { Fill->Push(record, frames); }
    std::shared_ptr<AudioFill> Fill;
};

// The opt-in form that runs Python on the audio thread: the GIL once per cycle, and a new array.
struct CallbackTap final : AudioTap {
    CallbackTap(PyObject* callback, UnitList units) : Callback(callback), Units(std::move(units)) {}
    void Push(const buffer_ptrs& record, size_t frames) override {
        // After the first failure, later cycles return at once without taking the GIL, and none is
        // taken while the interpreter finalises.
        if (Failed.load(std::memory_order_acquire) || _Py_IsFinalizing()) return;
        py::gil_scoped_acquire gil;
        try {
            // A new array per cycle; a stride of frames lays the channels out back to back in its
            // (units, 2, frames) shape.
            py::array_t<float> block({Units.size(), size_t(2), frames});
            CopyUnits(record, Units, frames, block.mutable_data(), frames);
            const py::handle function(Callback);
            function(block);
            // Counted only when the callback returned without raising.
            Calls.fetch_add(1, std::memory_order_acq_rel);
        } catch (py::error_already_set& e) {
            // The first exception ends the calls; the listener raises it when it closes.
            Error = py::reinterpret_borrow<py::object>(e.value());
            Failed.store(true, std::memory_order_release);
        } catch (const std::exception& e) {
            // Nothing may leave the callback into the library's audio thread.
            Error = py::reinterpret_steal<py::object>(PyObject_CallFunction(PyExc_RuntimeError, "s", e.what()));
            Failed.store(true, std::memory_order_release);
        }
    }
    PyObject* const Callback;  // kept alive by the Listener that made this tap
    const UnitList Units;
    std::atomic<bool> Failed{false};
    std::atomic<uint64_t> Calls{0};
    py::object Error;  // guarded by the GIL; cleared by the Listener (with the GIL) after Stop
};

class Tuner;
std::mutex OpenTunersMutex;
// Entries are raw pointers: Open inserts, Close erases, and the atexit hook closes whatever is
// left.
std::set<Tuner*> OpenTuners;  // guarded by OpenTunersMutex; closed at interpreter exit

class Tuner {
public:
    // An empty host and zero ports mean "pick one": Open picks the host and control port,
    // StartAudio the audio ports.
    Tuner(std::string address, uint16_t port, std::optional<std::string> host, std::optional<uint16_t> hostPort,
          std::optional<uint16_t> rtpPort, bool recovery)
        : _address(std::move(address)),
          _port(port),
          _host(host.value_or("")),
          _givenHostPort(hostPort.value_or(0)),
          _rtpPort(rtpPort.value_or(0)),
          _recovery(recovery) {}
    ~Tuner() {
        // Destructors must not throw, so a failure while closing is dropped here.
        try {
            Close();
        } catch (...) {
        }
    }
    Tuner(const Tuner&) = delete;
    Tuner& operator=(const Tuner&) = delete;

    void Open() {
        // These checks run with the GIL held because Quote calls into Python. A host picked here
        // stays in _host for later opens.
        if (_host.empty()) {
            if (!IsDotted(_address))
                Raise(FailureCause::InvalidArgument,
                      "the device address " + Quote(_address) + " is no dotted IPv4 address");
            _host = LocalAddressFor(_address);
            if (_host.empty()) Raise(FailureCause::NetworkError, "no route leads to " + _address);
        }
        if (!IsDotted(_host))
            Raise(FailureCause::InvalidArgument, "the host address " + Quote(_host) + " is no dotted IPv4 address");
        // From here Raise throws with the GIL released; the release's destructor takes it back
        // while the exception unwinds, before the translator runs.
        py::gil_scoped_release nogil;
        std::lock_guard<std::mutex> lock(_mutex);
        if (_device) Raise(FailureCause::WrongState, "the tuner is open already");
        DevicePtr device(CreateQm412());
        if (!device) Raise(FailureCause::Internal, "the library made no device object");
        device->SetRecovery(_recovery);
        const bool pickPort = _givenHostPort == 0;
        bool ok = false;
        // A picked port may be taken by someone else before Init binds it: pick again.
        for (int attempt = 0; attempt < 3 && !ok; ++attempt) {
            DeviceInitSettings s;
            s.PeerAddr = _address;
            s.PeerJsonPort = _port;
            s.HostAddr = _host;
            // A picked port is picked again on each attempt, since the previous one may have been
            // taken meanwhile.
            s.HostJsonPort = pickPort ? cli::FreeUdpPort(_host) : _givenHostPort;
            if (s.HostJsonPort == 0) Raise(FailureCause::PortInUse, "no free UDP port on " + _host);
            ok = device->Init(s);
            if (ok) _hostPort = s.HostJsonPort;
            // Only a port clash on a picked port earns another try. A given port, or any other
            // cause such as NoAnswer, ends the loop after one attempt.
            if (!ok && !(pickPort && device->GetLastFailure().Cause == FailureCause::PortInUse)) break;
        }
        if (!ok) {
            // The failure is read before Deinit, then the half-initialised device is deinitialised
            // before raising.
            const Failure failure = device->GetLastFailure();
            device->Deinit();
            Raise(failure, "cannot connect to the QM412 at " + _address + ":" + std::to_string(_port));
        }
        _device = std::move(device);
        // OpenTunersMutex is taken while _mutex is still held; Close takes it only after letting
        // _mutex go.
        std::lock_guard<std::mutex> registry(OpenTunersMutex);
        OpenTuners.insert(this);
    }

    // Stops the audio, disconnects and frees the device object; nothing happens when closed.
    void Close() {
        RefuseOnAudioThread("closing the tuner");
        std::optional<py::gil_scoped_release> nogil;
        // Close runs from Python calls and from destructors and atexit; it releases the GIL only
        // when this thread holds it.
        if (PyGILState_Check()) nogil.emplace();
        // The audio is stopped first, so a stream's reader sees its ring end before the device
        // goes away.
        StopAudio(nullptr);
        DevicePtr device;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            // Moving _device out under the lock makes a second Close find null and return. Stop
            // and Deinit then run outside the lock.
            device = std::move(_device);
            if (!device) return;
        }
        {
            std::lock_guard<std::mutex> registry(OpenTunersMutex);
            OpenTuners.erase(this);
        }
        device->Stop();
        device->Deinit();
    }

    bool IsOpen() {
        py::gil_scoped_release nogil;
        std::lock_guard<std::mutex> lock(_mutex);
        return _device != nullptr;
    }

    // The open device; GIL released by the caller.
    DevicePtr Device() {
        // Returns a copy of the shared pointer, so the device lives through the caller's call even
        // if Close runs meanwhile.
        std::lock_guard<std::mutex> lock(_mutex);
        if (!_device)
            Raise(FailureCause::NotInitialised, "the tuner is not open: use it in a with block or call open()");
        return _device;
    }

    [[noreturn]] void Fail(const DevicePtr& device, const std::string& what) {
        // Turns the device's last failure into an exception; an empty text becomes e.g. "tuning
        // failed".
        Raise(device->GetLastFailure(), what + " failed");
    }

    PyDeviceInfo Info() {
        DevicePtr device;
        DeviceInfo d;
        {
            // The library call runs without the GIL; the description is turned into a record after
            // the GIL is back.
            py::gil_scoped_release nogil;
            device = Device();
            d = device->GetDeviceInfo();
        }
        return PyDeviceInfo::From(d, _address, _port);
    }

    uint32_t NumUnits() {
        py::gil_scoped_release nogil;
        return Device()->GetDeviceInfo().NumInputs;
    }
    uint32_t SampleRate() {
        py::gil_scoped_release nogil;
        return Device()->GetSampleFreq();
    }
    uint32_t CycleSamples() {
        py::gil_scoped_release nogil;
        return Device()->GetNumCycleSamples();
    }
    std::string State() {
        DeviceConnectState state = DeviceConnectState::Disconnected;
        {
            py::gil_scoped_release nogil;
            std::lock_guard<std::mutex> lock(_mutex);
            // Read under _mutex without Device(), so a closed tuner reports "disconnected" instead
            // of raising NotInitialised.
            if (_device) state = _device->GetDeviceConnectState();
        }
        switch (state) {
        case DeviceConnectState::Connected: return "connected";
        case DeviceConnectState::RtpActive: return "streaming";
        case DeviceConnectState::NotAnswering: return "not-answering";
        case DeviceConnectState::Disconnected: break;
        }
        return "disconnected";
    }

    std::vector<uint32_t> Frequencies(bool fresh) {
        py::gil_scoped_release nogil;
        DevicePtr device = Device();
        // The list is sized from the description, and a device with no units returns an empty list
        // without asking.
        std::vector<uint32_t> freqs(device->GetDeviceInfo().NumInputs);
        if (freqs.empty()) return freqs;
        if (!device->GetUnitRadioFreqs(freqs.data(), fresh)) Fail(device, "reading the frequencies");
        return freqs;
    }

    void SetFrequencies(const std::vector<std::optional<int64_t>>& wanted) {
        py::gil_scoped_release nogil;
        DevicePtr device = Device();
        std::vector<uint32_t> freqs(device->GetDeviceInfo().NumInputs);
        if (wanted.size() != freqs.size())
            Raise(FailureCause::InvalidArgument, "the tuner has " + std::to_string(freqs.size()) + " units, " +
                                                     std::to_string(wanted.size()) + " frequencies were given");
        if (freqs.empty()) return;
        // Current values are read first, so None entries keep their frequency when the whole array
        // is sent. On a tuner at [87500, 100000], [96300, None] sends [96300, 100000].
        if (!device->GetUnitRadioFreqs(freqs.data(), false)) Fail(device, "reading the frequencies");
        for (size_t i = 0; i < wanted.size(); ++i) {
            if (!wanted[i]) continue;
            // Zero and negative values are refused, and so is anything too large for the uint32_t
            // the library takes, before anything is sent.
            if (*wanted[i] <= 0 || *wanted[i] > int64_t(UINT32_MAX))
                Raise(FailureCause::InvalidArgument, "frequency " + std::to_string(*wanted[i]) + " kHz of unit " +
                                                         std::to_string(i) + " is out of range");
            freqs[i] = static_cast<uint32_t>(*wanted[i]);
        }
        if (!device->SetUnitRadioFreqs(freqs.data())) Fail(device, "tuning");
    }

    std::vector<PyQuality> Quality(bool fresh) {
        std::vector<Qm412TunerQualityValues> values;
        {
            py::gil_scoped_release nogil;
            DevicePtr device = Device();
            values.resize(device->GetDeviceInfo().NumInputs);
            if (!values.empty() && !device->GetUnitRadioQuality(values.data(), fresh))
                Fail(device, "reading the reception quality");
        }
        std::vector<PyQuality> out;
        // The device's _Valid becomes a bool through != 0.
        for (const auto& v : values) out.push_back({v._RSSI, v._SNR, v._MultiPath, v._Pilot, v._Valid != 0});
        return out;
    }

    std::vector<PyRds> Rds(bool fresh) {
        std::vector<Qm412TunerRdsDataValues> values;
        {
            py::gil_scoped_release nogil;
            DevicePtr device = Device();
            values.resize(device->GetDeviceInfo().NumInputs);
            if (!values.empty() && !device->GetUnitRdsData(values.data(), fresh)) Fail(device, "reading the RDS data");
        }
        std::vector<PyRds> out;
        // The RDS texts stay wide strings here; they become Python str only when a property or
        // repr reads them.
        for (const auto& v : values) out.push_back({v._RdsPSrv, v._RdsText, v._RdsTime});
        return out;
    }

    std::vector<StreamHealth> Health() {
        py::gil_scoped_release nogil;
        DevicePtr device = Device();
        std::vector<StreamHealth> units(device->GetDeviceInfo().NumInputs);
        if (!units.empty() && !device->GetStreamHealth(units.data())) Fail(device, "reading the stream health");
        return units;
    }

    Failure LastFailure() {
        py::gil_scoped_release nogil;
        std::lock_guard<std::mutex> lock(_mutex);
        return _device ? _device->GetLastFailure() : Failure{};
    }

    // units from Python (None: all) checked against the device; GIL held.
    UnitList Units(const std::optional<std::vector<int64_t>>& units) {
        // NumUnits releases the GIL on its own. None means every unit in order; given units keep
        // their order and duplicates, e.g. [2, 0] copies unit 2 first.
        const uint32_t n = NumUnits();
        UnitList list;
        if (!units) {
            for (uint32_t i = 0; i < n; ++i) list.push_back(i);
        } else {
            for (int64_t u : *units) {
                if (u < 0 || u >= int64_t(n))
                    Raise(FailureCause::InvalidArgument, "unit " + std::to_string(u) +
                                                             " does not exist; the tuner has units 0 to " +
                                                             std::to_string(int64_t(n) - 1));
                list.push_back(static_cast<uint32_t>(u));
            }
        }
        // An empty list such as [] is refused.
        if (list.empty()) Raise(FailureCause::InvalidArgument, "no unit to take audio from");
        return list;
    }

    // Starts the audio feeding tap; GIL released by the caller.
    void StartAudio(const std::shared_ptr<AudioTap>& tap) {
        RefuseOnAudioThread("starting the audio");
        DevicePtr device = Device();
        // Device() has already let _mutex go, so the order _audioMutex before _mutex also holds
        // here.
        std::lock_guard<std::mutex> lock(_audioMutex);
        if (_tap)
            Raise(FailureCause::WrongState, "the audio already runs for a stream, record or listen; close that first");
        const uint32_t units = device->GetDeviceInfo().NumInputs;
        const bool pickPort = _rtpPort == 0;
        bool ok = false;
        for (int attempt = 0; attempt < 3 && !ok; ++attempt) {
            DeviceStartSettings s;
            // The base is picked for the unit count; by the class docs unit i receives on base + 2
            // + 2*i.
            s.HostRtpPort = pickPort ? cli::FreeRtpPortBase(_host, units) : _rtpPort;
            if (s.HostRtpPort == 0) Raise(FailureCause::PortInUse, "no free UDP ports for the audio on " + _host);
            // Captures the tap by shared pointer, so the library's copy keeps it alive after _tap
            // is reset. The flag makes calls from inside the tap refuse to start, stop or close.
            s.RtpExchangeCallback = [tap](const buffer_ptrs& record, size_t frames) {
                InAudioCallback = true;
                tap->Push(record, frames);
                InAudioCallback = false;
            };
            ok = device->Start(s);
            // Atomic because RtpPort reads it without any lock.
            if (ok) _lastRtpPort = s.HostRtpPort;
            if (!ok && !(pickPort && device->GetLastFailure().Cause == FailureCause::PortInUse)) break;
        }
        if (!ok) Fail(device, "starting the audio");
        // Set only after success, so a failed start leaves no tap and the next start may try
        // again.
        _tap = tap;
    }

    // Stops the audio when it feeds tap (any tap when null); GIL released by the caller. Once it
    // returns, the audio thread no longer touches the tap.
    void StopAudio(const AudioTap* tap) {
        RefuseOnAudioThread("stopping the audio");
        std::shared_ptr<AudioTap> stopped;
        {
            std::lock_guard<std::mutex> lock(_audioMutex);
            // A stream or listener closing after another consumer took over leaves that consumer's
            // audio running.
            if (!_tap || (tap && _tap.get() != tap)) return;
            DevicePtr device;
            {
                // _mutex nests inside _audioMutex, the same order as in StartAudio.
                std::lock_guard<std::mutex> deviceLock(_mutex);
                device = _device;
            }
            if (device) device->Stop();
            stopped = std::move(_tap);
        }
        // End runs outside the lock; for a ring it wakes the reader, who then finds it ended once
        // empty.
        stopped->End();
    }

    uint16_t HostPort() {
        py::gil_scoped_release nogil;
        std::lock_guard<std::mutex> lock(_mutex);
        return _hostPort;
    }
    const std::string& Host() const { return _host; }
    const std::string& Address() const { return _address; }
    uint16_t Port() const { return _port; }
    uint16_t RtpPort() const {
        // The base of the last start, or the given port (0 when none was given) before any start.
        const uint16_t last = _lastRtpPort.load();
        return last ? last : _rtpPort;
    }

private:
    const std::string _address;
    const uint16_t _port;
    std::string _host;                      // set by the first Open when not given
    const uint16_t _givenHostPort;          // 0: picked at every Open
    uint16_t _hostPort = 0;                 // guarded by _mutex; the port of the last Open
    const uint16_t _rtpPort;                // 0: picked at every start
    std::atomic<uint16_t> _lastRtpPort{0};  // base of the last start's ports
    const bool _recovery;
    std::mutex _mutex;               // guards _device and _hostPort
    DevicePtr _device;               // null while closed
    std::mutex _audioMutex;          // guards _tap; taken before _mutex
    std::shared_ptr<AudioTap> _tap;  // what the running audio feeds; null while it does not run
};

// Waits with the GIL released until wait(slice) says done, looking for Ctrl+C between slices;
// false when limit passed first. Throws error_already_set after a signal handler raised.
template <class WaitFn>
bool WaitInterruptibly(WaitFn wait, Ms limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // left may be negative after a long slice, so it is clamped to 0. A 5000 ms limit gives at
        // most 25 slices, each followed by a signal check with the GIL held.
        const auto left = std::chrono::duration_cast<Ms>(until - std::chrono::steady_clock::now());
        bool done = false;
        {
            py::gil_scoped_release nogil;
            done = wait(std::max(Ms(0), std::min(left, SignalCheckSlice)));
        }
        if (done) return true;
        // A signal handler that raised, e.g. KeyboardInterrupt on Ctrl+C, ends the wait with its
        // exception.
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        if (std::chrono::steady_clock::now() >= until) return false;
    }
}

Ms Seconds(double seconds) {
    // !(seconds > 0) also refuses NaN; infinity and anything above 1e6 s are refused too.
    if (!(seconds > 0) || !std::isfinite(seconds) || seconds > 1e6)
        Raise(FailureCause::InvalidArgument, "a time of " + std::to_string(seconds) + " s is out of range");
    // Rounded up, so 0.0001 s becomes 1 ms rather than 0.
    return Ms(static_cast<int64_t>(std::ceil(seconds * 1000)));
}

// ---- stream, listener, record ------------------------------------------------------------------

class Stream {
public:
    Stream(py::object owner, Tuner* tuner, std::shared_ptr<AudioRing> ring, Ms timeout)
        : _owner(std::move(owner)),
          _tuner(tuner),
          _ring(std::move(ring)),
          _tap(std::make_shared<RingTap>(_ring)),
          _timeout(timeout) {}
    ~Stream() {
        try {
            Close();
        } catch (...) {
        }
    }

    void Start() {
        py::gil_scoped_release nogil;
        _tuner->StartAudio(_tap);
    }

    py::array_t<float> Next() {
        // Iteration ends once the stream is closed.
        if (_closed) throw py::stop_iteration();
        size_t frames = 0;
        const bool got = WaitInterruptibly(
            [&](Ms slice) { return (frames = _ring->WaitFront(slice)) != 0 || _ring->Ended(); }, _timeout);
        // Dropped cycles are reported even when this read then raises or ends.
        WarnOfOverflow();
        if (frames == 0) {
            // Done with no frames means the ring ended and is empty.
            if (got) {  // ended: the tuner closed
                Close();
                throw py::stop_iteration();
            }
            Raise(FailureCause::NoAnswer, "no audio from the device for " + std::to_string(_timeout.count()) + " ms");
        }
        // Sized from this cycle's own length, which PopFront fills compactly.
        py::array_t<float> block({_ring->Units().size(), size_t(2), frames});
        _ring->PopFront(block.mutable_data());
        return block;
    }

    void Close() {
        if (_closed) return;
        // Set before stopping, so a repeated Close, or the destructor after close(), does nothing.
        _closed = true;
        std::optional<py::gil_scoped_release> nogil;
        if (PyGILState_Check()) nogil.emplace();
        // Stops only the audio fed by this stream's own tap.
        _tuner->StopAudio(_tap.get());
    }

    uint64_t Overflows() const { return _ring->Overflows(); }
    uint64_t Received() const { return _ring->Pushed(); }
    size_t Capacity() const { return _ring->Capacity(); }
    bool Closed() const { return _closed; }

private:
    void WarnOfOverflow() {
        const uint64_t overflows = _ring->Overflows();
        // With 12 overflows of which 5 were already reported, the warning says 7 cycles were
        // dropped, 12 in all.
        if (overflows <= _warned) return;
        const std::string text = std::to_string(overflows - _warned) +
                                 " audio cycles dropped: the reader fell behind (" + std::to_string(overflows) +
                                 " in all; a larger blocks= or a faster reader helps)";
        _warned = overflows;
        // PyErr_WarnEx returns non-zero when a warnings filter turns the warning into an error;
        // that error is raised from here.
        if (PyErr_WarnEx(OverflowWarningClass.ptr(), text.c_str(), 1) != 0) throw py::error_already_set();
    }

    // Holds the Python Tuner, so the raw _tuner pointer stays valid while the stream exists.
    py::object _owner;  // the Python Tuner, kept alive while the stream is
    Tuner* const _tuner;
    const std::shared_ptr<AudioRing> _ring;
    const std::shared_ptr<RingTap> _tap;
    const Ms _timeout;
    uint64_t _warned = 0;  // overflows already warned of
    bool _closed = false;
};

class Listener {
public:
    Listener(py::object owner, Tuner* tuner, py::function callback, UnitList units)
        : _owner(std::move(owner)),
          _tuner(tuner),
          _callback(std::move(callback)),
          _tap(std::make_shared<CallbackTap>(_callback.ptr(), std::move(units))) {}
    // Stops first; the error is cleared here with the GIL held, because the library may drop its
    // copy of the tap later on a thread without the GIL.
    ~Listener() {
        try {
            Stop();
        } catch (...) {
        }
        // The library may drop its copy of the tap later, on a thread without the GIL.
        _tap->Error = py::object();
    }

    void Start() {
        py::gil_scoped_release nogil;
        _tuner->StartAudio(_tap);
    }

    // Stops the calls; raises the first exception the callback raised.
    void Close() {
        Stop();
        if (_tap->Error) {
            // Moved out, so a second Close does not raise the same exception again.
            py::object error = std::move(_tap->Error);
            // Restores the exception with its own type and value, so Python raises exactly what
            // the callback raised.
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
            throw py::error_already_set();
        }
    }

    uint64_t Calls() const { return _tap->Calls.load(std::memory_order_acquire); }

private:
    void Stop() {
        // One stop per listener; Close and the destructor both come here.
        if (_stopped) return;
        _stopped = true;
        {
            std::optional<py::gil_scoped_release> nogil;
            if (PyGILState_Check()) nogil.emplace();
            _tuner->StopAudio(_tap.get());
        }
    }

    py::object _owner;
    Tuner* const _tuner;
    py::function _callback;
    const std::shared_ptr<CallbackTap> _tap;
    bool _stopped = false;
};

py::array_t<float> Record(py::object self, double seconds, const std::optional<std::vector<int64_t>>& units,
                          std::optional<double> timeout) {
    Tuner& tuner = self.cast<Tuner&>();
    // Seconds checks the range; the frame count below uses the raw value.
    const Ms length = Seconds(seconds);
    const UnitList list = tuner.Units(units);
    const uint32_t rate = tuner.SampleRate();
    // A rate of 0 would give no frames to wait for.
    if (rate == 0) Raise(FailureCause::WrongState, "the device reports no sample rate");
    // Rounded to the nearest frame: 1.5 s at 48000 Hz gives 72000 frames, and out is (units, 2,
    // 72000).
    const auto frames = static_cast<size_t>(std::llround(seconds * rate));
    if (frames == 0)
        Raise(FailureCause::InvalidArgument, "a recording of " + std::to_string(seconds) + " s has no frame");
    py::array_t<float> out({list.size(), size_t(2), frames});
    // The fill writes straight into the NumPy array's buffer, so no copy follows the recording.
    auto fill = std::make_shared<AudioFill>(list, out.mutable_data(), frames);
    auto tap = std::make_shared<FillTap>(fill);
    {
        py::gil_scoped_release nogil;
        tuner.StartAudio(tap);
    }
    // The audio stops before this returns or throws: the buffer is Python's again.
    struct StopGuard {
        Tuner& T;
        const AudioTap* Tap;
        // Runs on return and on any throw (timeout, Ctrl+C), so the audio stops before out is
        // handed back or freed; when StartAudio throws, no guard exists yet.
        ~StopGuard() {
            py::gil_scoped_release nogil;
            T.StopAudio(Tap);
        }
    } guard{tuner, tap.get()};
    // By default the recording's length plus five seconds.
    const Ms limit = timeout ? Seconds(*timeout) : length + Ms(5000);
    if (!WaitInterruptibly([&](Ms slice) { return fill->WaitDone(slice); }, limit))
        Raise(FailureCause::NoAnswer, "the device sent " + std::to_string(fill->Filled()) + " of " +
                                          std::to_string(frames) + " frames in " + std::to_string(limit.count()) +
                                          " ms");
    return out;
}

// ---- find ---------------------------------------------------------------------------------------

std::vector<PyDeviceInfo> Find(const std::string& broadcast, uint16_t port, double timeout,
                               std::optional<std::string> host, std::optional<uint16_t> hostPort) {
    // The result is dropped; only the range check is wanted.
    Seconds(timeout);  // checks the range
    if (!IsDotted(broadcast))
        Raise(FailureCause::InvalidArgument, "the search address " + Quote(broadcast) + " is no dotted IPv4 address");
    std::string from = host.value_or(LocalAddressFor(broadcast));
    // Without a route, the search uses the wildcard address.
    if (from.empty()) from = "0.0.0.0";
    if (!IsDotted(from))
        Raise(FailureCause::InvalidArgument, "the host address " + Quote(from) + " is no dotted IPv4 address");
    // One round per 3 s, at least one: 3.0 gives 1, 3.1 gives 2, 7 gives 3. The small subtraction
    // keeps an exact multiple such as 6.0 at 2.
    const int rounds = std::max(1, static_cast<int>(std::ceil(timeout / SearchSeconds - 1e-9)));
    std::vector<PyDeviceInfo> found;
    for (int round = 0; round < rounds; ++round) {
        std::vector<DeviceInfoEx> list;
        Failure failure;
        bool ok = false;
        {
            py::gil_scoped_release nogil;
            // Without host_port, each round picks a fresh free port.
            const uint16_t local = hostPort.value_or(cli::FreeUdpPort(from));
            if (local == 0) Raise(FailureCause::PortInUse, "no free UDP port on " + from);
            ok = FindActiveDevices(from, local, broadcast, port, list, &failure);
        }
        if (!ok) Raise(failure, "the search from " + from + " failed");
        for (const DeviceInfoEx& d : list) {
            PyDeviceInfo info = PyDeviceInfo::From(d, d.UnitAddr, d.UnitPort);
            // Devices are keyed by address and port; the first answer is kept and later ones are
            // dropped.
            const bool known = std::any_of(found.begin(), found.end(), [&](const PyDeviceInfo& f) {
                return f.Address == info.Address && f.Port == info.Port;
            });
            if (!known) found.push_back(std::move(info));
        }
        // Ctrl+C is looked for between rounds.
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
    return found;
}

void CloseAllTuners() {
    std::vector<Tuner*> open;
    {
        py::gil_scoped_release nogil;
        std::lock_guard<std::mutex> lock(OpenTunersMutex);
        // Copied under the lock and closed outside it, because Close erases from the same set
        // under the same mutex.
        open.assign(OpenTuners.begin(), OpenTuners.end());
    }
    for (Tuner* t : open) t->Close();
}

} // namespace
} // namespace pyqm412

using namespace pyqm412;

PYBIND11_MODULE(qm412, m) {
    m.doc() = R"(Find, tune, monitor and capture QM412 FM tuners.

    import qm412
    for d in qm412.find(broadcast="127.255.255.255"):
        print(d)
    with qm412.Tuner("127.0.0.1", port=15001) as t:
        t.frequencies = [96300, None, None, None]   # kHz; None keeps a unit
        audio = t.record(5)                         # float32, (units, 2, frames)

Blocking calls release the GIL. Failures raise qm412.Error subclasses (one per cause). The
library's debug log goes where a settings file beside the interpreter says, without one to
$QM412_LOG_DIR when set, and otherwise nowhere.)";

    // Placed before anything else in the module uses the library.
    PlaceProcessLog();

    // Runs the source in the module's dict, so the classes become module attributes.
    py::exec(ErrorClassesSource, m.attr("__dict__"));
    py::list classes = m.attr("_ERROR_CLASSES");
    // Entry i of the Python list is the class of cause number i; its entry 0 is None, so slot 0
    // gets the base Error.
    for (size_t i = 1; i < NumCauses; ++i) ErrorClasses[i] = classes[i];
    ErrorClasses[0] = m.attr("Error");
    OverflowWarningClass = m.attr("OverflowWarning");
    py::delattr(m, "_ERROR_CLASSES");

    py::register_exception_translator([](std::exception_ptr p) {
        try {
            // Only SdkFailure is caught here; other exceptions fall through to pybind11's own
            // translators.
            if (p) std::rethrow_exception(p);
        } catch (const SdkFailure& f) {
            const py::handle cls = ErrorClassFor(f.Cause);
            // The class is called with the decoded text, so the instance's text attribute is set
            // as the Python __init__ defines.
            const py::object error = cls(Utf8(f.Text));
            PyErr_SetObject(cls.ptr(), error.ptr());
        }
    });

    m.attr("__version__") = build::release_string;
    m.def(
        "failure_cause_name", [](uint32_t cause) { return FailureCauseName(static_cast<FailureCause>(cause)); },
        py::arg("cause"), "The short stable name of a failure cause number (0 'none' ... 11 'internal').");

    py::class_<PyDeviceInfo>(m, "DeviceInfo", "A device's description and the address it answers from.")
        .def_property_readonly(
            "unit_id", [](const PyDeviceInfo& d) { return Utf8(d.UnitId); }, "The unit identifier.")
        .def_property_readonly(
            "address", [](const PyDeviceInfo& d) { return Utf8(d.Address); }, "Dotted IPv4 address.")
        .def_readonly("port", &PyDeviceInfo::Port, "Control port.")
        .def_readonly("num_inputs", &PyDeviceInfo::NumInputs, "Tuner units.")
        .def_readonly("sample_freq", &PyDeviceInfo::SampleFreq, "Sample rate in Hz (0 when not reported).")
        .def_readonly("hardware_version", &PyDeviceInfo::HardwareVersion)
        .def_readonly("firmware_version", &PyDeviceInfo::FirmwareVersion)
        .def_readonly("software_version", &PyDeviceInfo::SoftwareVersion)
        .def_readonly("audio_protocol_version", &PyDeviceInfo::AudioProtocolVersion)
        .def_readonly("control_protocol_version", &PyDeviceInfo::ControlProtocolVersion)
        .def_readonly("peer_rtp_port", &PyDeviceInfo::PeerRtpPort, "The device's own RTP port.")
        .def("__repr__", &PyDeviceInfo::Repr)
        .def("__eq__", [](const PyDeviceInfo& a, const PyDeviceInfo& b) { return a.Key() == b.Key(); })
        .def("__hash__",
             [](const PyDeviceInfo& d) { return py::hash(py::make_tuple(Utf8(d.UnitId), Utf8(d.Address), d.Port)); });

    py::class_<PyQuality>(m, "Quality", "Reception quality of one tuner unit, as the device reports it.")
        .def_readonly("rssi", &PyQuality::Rssi)
        .def_readonly("snr", &PyQuality::Snr)
        .def_readonly("multipath", &PyQuality::MultiPath)
        .def_readonly("pilot", &PyQuality::Pilot)
        .def_readonly("valid", &PyQuality::Valid)
        .def("__repr__", &PyQuality::Repr);

    py::class_<PyRds>(m, "Rds", "RDS data of one tuner unit.")
        .def_property_readonly(
            "ps", [](const PyRds& r) { return Wide(r.Ps); }, "Programme service name.")
        .def_property_readonly(
            "text", [](const PyRds& r) { return Wide(r.Text); }, "Radio text.")
        .def_property_readonly(
            "time", [](const PyRds& r) { return Wide(r.Time); }, "Clock time as broadcast.")
        .def("__repr__", [](const PyRds& r) {
            return "Rds(ps=" + py::repr(Wide(r.Ps)).cast<std::string>() +
                   ", text=" + py::repr(Wide(r.Text)).cast<std::string>() +
                   ", time=" + py::repr(Wide(r.Time)).cast<std::string>() + ")";
        });

    py::class_<StreamHealth>(m, "StreamHealth", "Counters of one unit's audio stream since the last start.")
        .def_readonly("packets_received", &StreamHealth::PacketsReceived)
        .def_readonly("packets_lost", &StreamHealth::PacketsLost)
        .def_readonly("packets_late", &StreamHealth::PacketsLate)
        .def_readonly("packets_refused", &StreamHealth::PacketsRefused)
        .def_readonly("relocks", &StreamHealth::Relocks)
        .def_readonly("cycles_delivered", &StreamHealth::CyclesDelivered)
        .def_readonly("cycles_silent", &StreamHealth::CyclesSilent)
        .def_readonly("receive_delay", &StreamHealth::ReceiveDelay)
        .def_readonly("ms_since_last_packet", &StreamHealth::MsSinceLastPacket, "-1: no packet since the start.")
        .def("__repr__", [](const StreamHealth& h) {
            char text[400];
            std::snprintf(
                text, sizeof text,
                "StreamHealth(packets_received=%llu, packets_lost=%llu, packets_late=%llu, packets_refused=%llu, "
                "relocks=%llu, cycles_delivered=%llu, cycles_silent=%llu, receive_delay=%u, ms_since_last_packet=%lld)",
                (unsigned long long)h.PacketsReceived, (unsigned long long)h.PacketsLost,
                (unsigned long long)h.PacketsLate, (unsigned long long)h.PacketsRefused, (unsigned long long)h.Relocks,
                (unsigned long long)h.CyclesDelivered, (unsigned long long)h.CyclesSilent, h.ReceiveDelay,
                (long long)h.MsSinceLastPacket);
            return std::string(text);
        });

    py::class_<Stream>(m, "Stream", R"(Audio blocks as they arrive; made by Tuner.stream().

Iterating yields one float32 array shaped (units, 2, samples) per audio cycle. The library's
audio thread writes into a bounded ring set aside in advance and never waits for Python: when
the reader falls behind and the ring is full, whole cycles are dropped, counted in overflows and
reported with an OverflowWarning at the next read. close() ends it at once; after the tuner
closed it hands out the cycles it still holds, then ends.)")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &Stream::Next)
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__",
             [](Stream& s, py::args) {
                 s.Close();
                 // Returns False, so an exception from the with body still propagates.
                 return false;
             })
        .def("close", &Stream::Close, "Stops the audio; iteration ends.")
        .def_property_readonly("overflows", &Stream::Overflows, "Cycles dropped because the ring was full.")
        .def_property_readonly("received", &Stream::Received, "Cycles put into the ring.")
        .def_property_readonly("capacity", &Stream::Capacity, "Cycles the ring holds.")
        .def_property_readonly("closed", &Stream::Closed);

    py::class_<Listener>(m, "Listener", R"(A Python function called on the audio thread; made by Tuner.listen().

Closing it (or leaving its with block) stops the audio and raises the first exception the
callback raised, if any.)")
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__",
             [](Listener& l, py::args) {
                 l.Close();
                 return false;
             })
        .def("close", &Listener::Close, "Stops the calls; raises what the callback raised.")
        .def_property_readonly("calls", &Listener::Calls, "Calls that returned normally.");

    py::class_<Tuner>(m, "Tuner", R"(One QM412: `with qm412.Tuner(address, port=15001) as t:` connects on enter
and stops the audio and disconnects on exit, also when the body raises.

host: the local address to use (default: the one the system routes to address from);
host_port, rtp_port: local control port and base of the audio ports (unit i receives on
rtp_port + 2 + 2*i); picked free when not given. recovery: reconnect by itself after the device
was lost. Units are numbered from 0, in the order of t.frequencies.)")
        .def(py::init<std::string, uint16_t, std::optional<std::string>, std::optional<uint16_t>,
                      std::optional<uint16_t>, bool>(),
             py::arg("address"), py::arg("port") = 15001, py::kw_only(), py::arg("host") = py::none(),
             py::arg("host_port") = py::none(), py::arg("rtp_port") = py::none(), py::arg("recovery") = true)
        .def("open", &Tuner::Open, "Connects and reads the description, sample rate and tuner values.")
        .def("close", &Tuner::Close, "Stops the audio and disconnects; does nothing when closed.")
        .def("__enter__",
             [](py::object self) {
                 // Opens on entry; a failed open raises before the body runs.
                 self.cast<Tuner&>().Open();
                 return self;
             })
        .def("__exit__",
             [](Tuner& t, py::args) {
                 t.Close();
                 return false;
             })
        .def_property_readonly("is_open", &Tuner::IsOpen)
        .def_property_readonly("address", [](const Tuner& t) { return t.Address(); })
        .def_property_readonly("port", &Tuner::Port)
        .def_property_readonly(
            "host", [](const Tuner& t) { return t.Host(); }, "Local address (set when opened).")
        .def_property_readonly("host_port", &Tuner::HostPort, "Local control port (set when opened).")
        .def_property_readonly("rtp_port", &Tuner::RtpPort,
                               "Base of the local audio ports (set when the audio starts).")
        .def_property_readonly("info", &Tuner::Info, "The device's description.")
        .def_property_readonly("num_units", &Tuner::NumUnits, "Tuner units.")
        .def_property_readonly("sample_rate", &Tuner::SampleRate, "Hz.")
        .def_property_readonly("cycle_samples", &Tuner::CycleSamples, "Samples per audio cycle and channel.")
        .def_property_readonly("state", &Tuner::State, "'disconnected', 'connected', 'streaming' or 'not-answering'.")
        .def_property(
            "frequencies", [](Tuner& t) { return t.Frequencies(true); }, &Tuner::SetFrequencies,
            "Tuned frequencies in kHz, asked from the device. Setting takes one entry per unit (None keeps "
            "the unit) and waits until the device settled (it rounds to its step).")
        .def(
            "cached_frequencies", [](Tuner& t) { return t.Frequencies(false); },
            "The frequencies last received, without asking the device.")
        .def("quality", &Tuner::Quality, py::arg("fresh") = true,
             "Reception quality per unit; fresh=False gives the values last received without asking.")
        .def("rds", &Tuner::Rds, py::arg("fresh") = true, "RDS data per unit; fresh=False as for quality().")
        .def("health", &Tuner::Health, "The audio stream's counters per unit since the last start.")
        .def(
            "last_failure",
            [](Tuner& t) {
                const Failure f = t.LastFailure();
                return py::make_tuple(FailureCauseName(f.Cause), Utf8(f.Text));
            },
            "(cause name, text) of the last failure of this device object.")
        .def(
            "stream",
            [](py::object self, std::optional<std::vector<int64_t>> units, size_t blocks, double timeout) {
                Tuner& t = self.cast<Tuner&>();
                const UnitList list = t.Units(units);
                const uint32_t cycle = t.CycleSamples();
                if (blocks == 0) Raise(FailureCause::InvalidArgument, "a stream needs room for at least one block");
                // The ring is sized for one cycle of at least one frame, even when the device
                // reports a cycle of 0; a longer cycle counts as overflow.
                auto ring = std::make_shared<AudioRing>(list, std::max<uint32_t>(cycle, 1), blocks);
                auto stream = std::make_unique<Stream>(self, &t, std::move(ring), Seconds(timeout));
                // Started after the Stream exists; if the start fails, the Stream's destructor
                // finds no tap of its own and stops nothing.
                stream->Start();
                return stream;
            },
            py::arg("units") = py::none(), py::arg("blocks") = 256, py::arg("timeout") = 5.0,
            R"(Starts the audio and returns a Stream of float32 arrays (len(units), 2, cycle_samples).

units: unit numbers (default all); blocks: cycles the ring holds (256 are about 1 s at 48 kHz);
timeout: seconds a read waits for audio before it raises NoAnswerError.)")
        .def("record", &Record, py::arg("seconds"), py::arg("units") = py::none(), py::arg("timeout") = py::none(),
             R"(Records seconds of audio: float32 array (len(units), 2, round(seconds * sample_rate)).

Starts the audio, waits (GIL released) and stops it. Raises NoAnswerError when the audio does
not arrive within timeout (default seconds + 5).)")
        .def(
            "listen",
            [](py::object self, py::function callback, std::optional<std::vector<int64_t>> units) {
                Tuner& t = self.cast<Tuner&>();
                // Units are checked before the Listener takes the callback; the start follows as
                // for stream().
                auto listener = std::make_unique<Listener>(self, &t, std::move(callback), t.Units(units));
                listener->Start();
                return listener;
            },
            py::arg("callback"), py::arg("units") = py::none(),
            R"(Starts the audio and calls callback(block) on the library's audio thread for every cycle.

Opt-in and costly: each cycle (every 4 ms at 192 samples and 48 kHz) the audio thread waits for
the GIL, which any busy Python thread holds for up to its switch interval (5 ms), and a new array
is made. A slow callback delays the audio of every unit (late packets, see health()). Prefer
stream(), which never takes the GIL on the audio thread. The callback must not close the
tuner or the listener. Returns a Listener; close it to stop.)");

    m.def("find", &Find, py::arg("broadcast") = "255.255.255.255", py::arg("port") = 15001, py::arg("timeout") = 3.0,
          py::kw_only(), py::arg("host") = py::none(), py::arg("host_port") = py::none(),
          R"(Searches for devices: sends a search to broadcast:port and collects the answers.

broadcast: a broadcast address or one device's own address. timeout: seconds to search; the
library listens 3 s per search message, so a longer timeout sends one more search every 3 s
(devices are listed once). host, host_port: where the answers come back (default: the local
address routed to broadcast, and a free port). Returns DeviceInfo records in arrival order.)");

    // A tuner still open when the interpreter ends would run its audio thread into a
    // finalising interpreter.
    py::module_::import("atexit").attr("register")(py::cpp_function(&CloseAllTuners));
}
