// Why an operation failed, as the public interface tells it: one case per cause an application
// can act on, each against the in-process emulator on 127.0.0.1 or nothing at all.
#include "sdk412.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "emulator/Qm412Emulator.h"
#include "support/udp_loopback.h"

namespace {

using namespace Ostrel::SDK;
using namespace std::chrono_literals;
using test_support::FreeLoopbackPort;
using test_support::RtpPortBlock;

// The number of tuner units the emulator describes; it also sizes the frequency and quality arrays
// and the RTP port blocks below.
constexpr uint32_t Units = 2;

// Each unit gets emu::DefaultUnit values. An empty unitType leaves the emulator's own model; the
// "wrong model" case passes "QM268".
emu::EmulatorConfig Device(const std::string& unitType = "") {
    emu::EmulatorConfig config;
    config.UnitId = "QM412-FAILURES";
    config.UnitType = unitType;
    config.Inputs = Units;
    for (uint32_t i = 0; i < Units; ++i) config.Units.push_back(emu::DefaultUnit(i));
    return config;
}

// Everything runs on loopback. The host control port comes from FreeLoopbackPort, so it can be
// taken again before Init binds it.
DeviceInitSettings Settings(uint16_t devicePort) {
    DeviceInitSettings settings;
    settings.PeerAddr = "127.0.0.1";
    settings.PeerJsonPort = devicePort;
    settings.HostAddr = "127.0.0.1";
    settings.HostJsonPort = FreeLoopbackPort();
    return settings;
}

// Init with a few attempts: a free port may be taken by another process before Init binds it.
bool InitWithRetry(IQm412& device, uint16_t devicePort) {
    // Three attempts cover that race. A failure caused by anything else fails all three.
    for (int attempt = 0; attempt < 3; ++attempt)
        if (device.Init(Settings(devicePort))) return true;
    return false;
}

// Wraps an emulator built from Device(unitType). Its lifetime is the scope that declares it, so
// inside a case lambda the emulator exists only while that lambda runs.
struct Emulated {
    explicit Emulated(const std::string& unitType = "") : Emulator(Device(unitType)) {}
    emu::Qm412Emulator Emulator;
};

// Each case runs on a fresh object. The object must start with FailureCause::None, the operation
// must return false, and afterwards both the cause and a part of the text must match.
TEST(PublicFailures, EachFailureTellsItsCause) {
    struct Case {
        const char* name;
        FailureCause cause;
        const char* textHas;  // a part of the library's text; '|' separates alternatives
        // Runs the failing operation on a fresh object; returns its result.
        std::function<bool(IQm412&)> run;
    };
    // Cases that need a running device start their own emulator. Cases that fail on argument
    // checks or call order need none.
    const Case cases[] = {
        {"address that does not parse", FailureCause::InvalidArgument, "300.1.1.1",
         [](IQm412& d) {
             DeviceInitSettings s = Settings(15001);
             s.PeerAddr = "300.1.1.1";
             return d.Init(s);
         }},
        {"host port 0", FailureCause::InvalidArgument, "port 0",
         [](IQm412& d) {
             DeviceInitSettings s = Settings(15001);
             s.HostJsonPort = 0;
             return d.Init(s);
         }},
        {"nothing listening", FailureCause::NoAnswer, "expired",
         [](IQm412& d) { return d.Init(Settings(FreeLoopbackPort())); }},
        {"wrong model", FailureCause::WrongModel, "QM268",
         [](IQm412& d) {
             // A device that answers but reports the model QM268; the failure text is expected to
             // name that model.
             Emulated qm268("QM268");
             EXPECT_TRUE(qm268.Emulator.Start());
             return d.Init(Settings(qm268.Emulator.Port()));
         }},
        {"absurd description", FailureCause::DescriptionOutOfRange, "65 inputs",
         [](IQm412& d) {
             Emulated device;
             EXPECT_TRUE(device.Emulator.Start());
             // SetDescribedInputs(65) is called after Start. The description then claims one unit
             // more than the limit of 64.
             device.Emulator.SetDescribedInputs(65);
             return d.Init(Settings(device.Emulator.Port()));
         }},
        {"control port in use", FailureCause::PortInUse, "bind",
         [](IQm412& d) {
             Emulated device;
             EXPECT_TRUE(device.Emulator.Start());
             // The block keeps base+2 bound. Using that port as the host control port makes Init's
             // bind fail.
             RtpPortBlock taken(1);  // holds base+2
             DeviceInitSettings s = Settings(device.Emulator.Port());
             s.HostJsonPort = static_cast<uint16_t>(taken.Base() + 2);
             return d.Init(s);
         }},
        {"Start before Init", FailureCause::NotInitialised, "Init",
         [](IQm412& d) { return d.Start(DeviceStartSettings()); }},
        {"tuner call before Init", FailureCause::NotInitialised, "Init",
         [](IQm412& d) {
             // Before Init, the tuner query fails without touching the array, even with
             // update_from_device true.
             uint32_t freqs[Units] = {};
             return d.GetUnitRadioFreqs(freqs, true);
         }},
        {"audio port in use at Start", FailureCause::PortInUse, "bind",
         [](IQm412& d) {
             Emulated device;
             EXPECT_TRUE(device.Emulator.Start());
             EXPECT_TRUE(InitWithRetry(d, device.Emulator.Port()));
             // Start needs one port per unit. ReleaseAllBut(1) leaves one of them held, so binding
             // that unit's port fails.
             RtpPortBlock ports(Units);
             DeviceStartSettings start;
             start.HostRtpPort = ports.Base();
             ports.ReleaseAllBut(1);
             const bool ok = d.Start(start);
             // Deinit runs before the result is returned, so the next case gets a fresh object and
             // no leftover session.
             d.Deinit();
             return ok;
         }},
        {"Start while streaming", FailureCause::WrongState, "Cannot start",
         [](IQm412& d) {
             Emulated device;
             EXPECT_TRUE(device.Emulator.Start());
             EXPECT_TRUE(InitWithRetry(d, device.Emulator.Port()));
             RtpPortBlock ports(Units);
             DeviceStartSettings start;
             start.HostRtpPort = ports.Base();
             // All ports are freed so the first Start succeeds. The second Start on the same
             // object must then be refused as being in the wrong state.
             ports.Release();
             EXPECT_TRUE(d.Start(start));
             const bool ok = d.Start(start);
             d.Deinit();
             return ok;
         }},
        {"ports past 65535", FailureCause::InvalidArgument, "65535",
         [](IQm412& d) {
             Emulated device;
             EXPECT_TRUE(device.Emulator.Start());
             EXPECT_TRUE(InitWithRetry(d, device.Emulator.Port()));
             DeviceStartSettings start;
             // Unit 0 streams to 65532+2 = 65534 and unit 1 to 65532+2+2 = 65536, past 65535.
             // Start must refuse before binding anything.
             start.HostRtpPort = 65532;
             const bool ok = d.Start(start);
             d.Deinit();
             return ok;
         }},
        // The request's own wait may expire first, or the presence probe may find the device
        // gone while the request waits: both are the same cause.
        {"device gone after Init", FailureCause::NoAnswer, "expired|not answering",
         [](IQm412& d) {
             Emulated device;
             EXPECT_TRUE(device.Emulator.Start());
             EXPECT_TRUE(InitWithRetry(d, device.Emulator.Port()));
             // Stopping the emulator after a successful Init means the quality query, with
             // update_from_device true, gets no answer.
             device.Emulator.Stop();
             Qm412TunerQualityValues quality[Units];
             return d.GetUnitRadioQuality(quality, true);
         }},
        {"null array", FailureCause::InvalidArgument, "array",
         [](IQm412& d) {
             Emulated device;
             EXPECT_TRUE(device.Emulator.Start());
             EXPECT_TRUE(InitWithRetry(d, device.Emulator.Port()));
             // A null array passed to SetUnitRadioFreqs after a successful Init must be refused as
             // an invalid argument.
             return d.SetUnitRadioFreqs(nullptr);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<IQm412> device(CreateQm412());
        EXPECT_EQ(device->GetLastFailure().Cause, FailureCause::None);
        EXPECT_FALSE(c.run(*device));
        const Failure failure = device->GetLastFailure();
        EXPECT_EQ(failure.Cause, c.cause) << FailureCauseName(failure.Cause) << ": " << failure.Text;
        bool textFound = false;
        std::string alternatives = c.textHas;
        // Splits textHas on '|'. For "expired|not answering": first from=0, bar=7 gives "expired";
        // then from=8, bar=size gives "not answering"; then from=size+1 ends the loop.
        for (size_t from = 0; from <= alternatives.size();) {
            // When no '|' remains, find returns npos. min turns that into size, so the last
            // alternative runs to the end of the text.
            const size_t bar = std::min(alternatives.find('|', from), alternatives.size());
            textFound = textFound || failure.Text.find(alternatives.substr(from, bar - from)) != std::string::npos;
            from = bar + 1;
        }
        EXPECT_TRUE(textFound) << failure.Text << " has none of: " << c.textHas;
    }
}

// Refused from the audio thread: the cause says so, and the stream goes on.
TEST(PublicFailures, ACallFromTheAudioThreadSaysSo) {
    Emulated emulated;
    ASSERT_TRUE(emulated.Emulator.Start());
    std::unique_ptr<IQm412> device(CreateQm412());
    ASSERT_TRUE(InitWithRetry(*device, emulated.Emulator.Port()));
    std::mutex mutex;
    std::condition_variable done;
    std::optional<bool> result;
    RtpPortBlock ports(Units);
    DeviceStartSettings start;
    start.HostRtpPort = ports.Base();
    IQm412* self = device.get();
    // The callback runs once per audio cycle. Only the first cycle calls Start; later cycles see a
    // result and return.
    start.RtpExchangeCallback = [&](const buffer_ptrs&, size_t) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (result) return;
        }
        // Start is called without holding the mutex. Only the result is stored under the lock.
        const bool r = self->Start(DeviceStartSettings());
        std::lock_guard<std::mutex> lock(mutex);
        result = r;
        done.notify_all();
    };
    // The block only finds free ports. Releasing them lets Start bind them.
    ports.Release();
    ASSERT_TRUE(device->Start(start));
    {
        std::unique_lock<std::mutex> lock(mutex);
        // If no cycle arrives within 10 s, the test fails here instead of waiting forever.
        ASSERT_TRUE(done.wait_for(lock, 10s, [&] { return result.has_value(); }));
    }
    EXPECT_EQ(result, std::optional<bool>(false));
    const Failure failure = device->GetLastFailure();
    EXPECT_EQ(failure.Cause, FailureCause::AudioThread) << failure.Text;
    // The refused Start leaves the running stream untouched.
    EXPECT_EQ(device->GetDeviceConnectState(), DeviceConnectState::RtpActive);
    device->Deinit();
}

TEST(PublicFailures, SearchTellsWhyItCouldNotRun) {
    std::vector<DeviceInfoEx> found;
    Failure failure;
    // A host port of 0 is rejected before any search runs.
    EXPECT_FALSE(FindActiveDevices("127.0.0.1", 0, "127.0.0.1", 15001, found, &failure));
    EXPECT_EQ(failure.Cause, FailureCause::InvalidArgument) << failure.Text;
    // A fresh free port is used as the host port, so only "localhost", which is not dotted IPv4,
    // is at fault. The failure text must name it.
    EXPECT_FALSE(FindActiveDevices("127.0.0.1", FreeLoopbackPort(), "localhost", 15001, found, &failure));
    EXPECT_EQ(failure.Cause, FailureCause::InvalidArgument) << failure.Text;
    EXPECT_NE(failure.Text.find("localhost"), std::string::npos) << failure.Text;

    RtpPortBlock taken(1);
    // The host port is one that the block keeps bound, so the search cannot bind it.
    EXPECT_FALSE(FindActiveDevices("127.0.0.1", taken.Base() + 2, "127.0.0.1", 15001, found, &failure));
    EXPECT_EQ(failure.Cause, FailureCause::PortInUse) << failure.Text;
}

TEST(PublicFailures, CauseNamesAreStable) {
    EXPECT_STREQ(FailureCauseName(FailureCause::None), "none");
    EXPECT_STREQ(FailureCauseName(FailureCause::NoAnswer), "no-answer");
    EXPECT_STREQ(FailureCauseName(FailureCause::PortInUse), "port-in-use");
    // A value outside the enum gets the name "internal".
    EXPECT_STREQ(FailureCauseName(static_cast<FailureCause>(999)), "internal");
}

TEST(PublicFailures, LocalAddressForLoopbackAndNonsense) {
    EXPECT_EQ(LocalAddressFor("127.0.0.1"), "127.0.0.1");
    // A loopback broadcast address maps to the local loopback address. Names and out-of-range
    // octets give an empty text.
    EXPECT_EQ(LocalAddressFor("127.255.255.255"), "127.0.0.1");
    EXPECT_EQ(LocalAddressFor("localhost"), "");
    EXPECT_EQ(LocalAddressFor("300.1.1.1"), "");
}

} // namespace
