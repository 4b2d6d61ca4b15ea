// qm412src: a live push source. Threads: properties are set from any thread under the object
// lock and read once in start(); start(), stop() and the state changes run on the state change
// thread; create() runs on the streaming thread; unlock() may come from any thread. The audio
// reaches the element through its CycleTap, filled on the library's audio thread.
//
// Timestamps follow do-timestamp: each cycle is stamped with the pipeline clock when it reached
// us, less the receive delay and one cycle, which is when its first sample was heard at the
// device. A buffer is therefore pushed (latency + 1) cycles after its timestamp, which is the
// minimum latency the element reports; the queue of the tap can hold it back further.
#include "gstqm412src.h"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "CycleTap.h"
#include "DeviceShare.h"

using namespace Ostrel::SDK;
using qm412gst::CycleTap;
using qm412gst::DeviceShare;

GST_DEBUG_CATEGORY_STATIC(gst_qm412_src_debug);
#define GST_CAT_DEFAULT gst_qm412_src_debug

namespace {

constexpr guint DefaultPort = 15001;
constexpr guint DefaultUnit = 1;
constexpr guint MaxUnit = 64;  // the most tuner units the library accepts from a device
constexpr guint DefaultLatency = 10;
constexpr guint MaxLatency = 1000;
// How much audio the tap keeps while the pipeline is slow before it drops cycles: enough for a
// downstream hiccup, small enough that a stalled consumer costs little memory.
constexpr double TapSeconds = 0.5;
constexpr uint32_t MinTapCycles = 8;
constexpr int WaitSliceMs = 250;  // create() looks at the health this often while no audio comes
constexpr int64_t HealthEveryNs = 1000000000;

enum {
    PROP_0,
    PROP_DEVICE,
    PROP_PORT,
    PROP_UNIT,
    PROP_FREQUENCY,
    PROP_HOST_ADDRESS,
    PROP_HOST_PORT,
    PROP_RTP_PORT,
    PROP_LATENCY,
};

// Property values; guarded by the object lock.
struct Props {
    std::string Device;
    guint Port = DefaultPort;
    guint Unit = DefaultUnit;
    std::string Frequency;
    std::string HostAddr;
    guint HostPort = 0;
    guint RtpPort = 0;
    guint Latency = DefaultLatency;
};

// What a started element runs with; made in start(), dropped in stop().
struct Run {
    Run() = default;
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    // The tap leaves the device before it goes; dropping the share then closes the device when
    // this was its last element.
    ~Run() {
        if (Share && Tap) Share->Unsubscribe(Tap.get());
        Tap.reset();
        Share.reset();
    }

    std::shared_ptr<DeviceShare> Share;
    std::unique_ptr<CycleTap> Tap;
    qm412gst::OpenState State;
    uint32_t Unit = 0;                        // 0-based
    std::vector<StreamHealth> Health;         // one per unit of the device; streaming thread
    uint64_t LastSilent = 0;                  // counters at the previous buffer
    uint64_t LastRelocks = 0;
    uint64_t LastDropped = 0;
    uint64_t Offset = 0;                      // frames pushed
    // Leading silent cycles still to skip: after it locks on the first packet, the library reads
    // the receive delay's worth of empty slots before that packet's turn comes.
    uint32_t LeadIn = 0;
    int64_t NextHealthNs = 0;
};

// Read by queries from any thread while the element runs; 0 when stopped.
struct Live {
    std::atomic<uint32_t> Rate{0};
    std::atomic<uint32_t> CycleSamples{0};
    std::atomic<uint32_t> Latency{0};
    std::atomic<uint32_t> TapCycles{0};
};

int64_t MonotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// kHz ("94300") or MHz ("94.3", "95"): a whole number of 1000 or more is kHz, as no broadcast
// band lies below 1 MHz.
bool ParseFrequencyKhz(const std::string& text, uint32_t& khz) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    uint64_t whole = 0;
    auto [p, ec] = std::from_chars(begin, end, whole);
    if (ec == std::errc() && p == end && whole >= 1000 && whole <= 10000000) {
        khz = static_cast<uint32_t>(whole);
        return true;
    }
    double mhz = 0;
    auto [q, ec2] = std::from_chars(begin, end, mhz);
    if (text.empty() || ec2 != std::errc() || q != end || !(mhz > 0) || mhz > 10000) return false;
    khz = static_cast<uint32_t>(std::lround(mhz * 1000));
    return true;
}

} // namespace

struct _GstQm412Src {
    GstPushSrc parent;
    Props* props;                // guarded by the object lock
    Run* run;                    // state change and streaming threads (never at the same time)
    Live* live;
    std::atomic<bool>* flushing; // set by unlock(), cleared by unlock_stop()
};

G_DEFINE_TYPE(GstQm412Src, gst_qm412_src, GST_TYPE_PUSH_SRC)

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("audio/x-raw, format=(string)F32LE, layout=(string)interleaved, channels=(int)2, "
                    "rate=(int)[1, 2147483647]"));

namespace {

void PostFailure(GstQm412Src* self, GstResourceError code, const std::string& what, const Failure& why) {
    const std::string text = what + ": " + FailureCauseName(why.Cause) + ": " + why.Text;
    GstStructure* details = gst_structure_new("details", "cause", G_TYPE_STRING, FailureCauseName(why.Cause),
                                              "reason", G_TYPE_STRING, why.Text.c_str(), nullptr);
    gst_element_message_full_with_details(GST_ELEMENT(self), GST_MESSAGE_ERROR, GST_RESOURCE_ERROR, code,
                                          g_strdup(text.c_str()), nullptr, __FILE__, GST_FUNCTION, __LINE__, details);
}

void PostHealth(GstQm412Src* self, Run& r) {
    if (!r.Share->Health(r.Health.data())) return;
    const StreamHealth& h = r.Health[r.Unit];
    GstStructure* s = gst_structure_new(
        "qm412src-health", "device", G_TYPE_STRING, r.Share->Where().c_str(), "unit", G_TYPE_UINT, r.Unit + 1,
        "packets-received", G_TYPE_UINT64, h.PacketsReceived, "packets-lost", G_TYPE_UINT64, h.PacketsLost,
        "packets-late", G_TYPE_UINT64, h.PacketsLate, "packets-refused", G_TYPE_UINT64, h.PacketsRefused, "relocks",
        G_TYPE_UINT64, h.Relocks, "cycles-delivered", G_TYPE_UINT64, h.CyclesDelivered, "cycles-silent",
        G_TYPE_UINT64, h.CyclesSilent, "cycles-dropped", G_TYPE_UINT64, r.Tap->Dropped(), "receive-delay",
        G_TYPE_UINT, h.ReceiveDelay, "ms-since-last-packet", G_TYPE_INT64, h.MsSinceLastPacket, nullptr);
    gst_element_post_message(GST_ELEMENT(self), gst_message_new_element(GST_OBJECT(self), s));
}

// True when the audio of this buffer does not follow on from the previous one: cycles were
// dropped here, the library read lost packets as silence, or the stream was locked anew (a
// restart of the stream restarts the counters, which shows as a change too).
bool Discontinuity(Run& r) {
    bool discont = false;
    const uint64_t dropped = r.Tap->Dropped();
    if (dropped != r.LastDropped) discont = true;
    r.LastDropped = dropped;
    if (r.Share->Health(r.Health.data())) {
        const StreamHealth& h = r.Health[r.Unit];
        if (h.CyclesSilent != r.LastSilent || h.Relocks != r.LastRelocks) discont = true;
        r.LastSilent = h.CyclesSilent;
        r.LastRelocks = h.Relocks;
    }
    return discont;
}

} // namespace

static void gst_qm412_src_set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
    GstQm412Src* self = GST_QM412_SRC(object);
    GST_OBJECT_LOCK(self);
    Props& p = *self->props;
    auto text = [value] {
        const gchar* s = g_value_get_string(value);
        return std::string(s ? s : "");
    };
    switch (id) {
    case PROP_DEVICE: p.Device = text(); break;
    case PROP_PORT: p.Port = g_value_get_uint(value); break;
    case PROP_UNIT: p.Unit = g_value_get_uint(value); break;
    case PROP_FREQUENCY: p.Frequency = text(); break;
    case PROP_HOST_ADDRESS: p.HostAddr = text(); break;
    case PROP_HOST_PORT: p.HostPort = g_value_get_uint(value); break;
    case PROP_RTP_PORT: p.RtpPort = g_value_get_uint(value); break;
    case PROP_LATENCY: p.Latency = g_value_get_uint(value); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
    }
    GST_OBJECT_UNLOCK(self);
}

static void gst_qm412_src_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
    GstQm412Src* self = GST_QM412_SRC(object);
    GST_OBJECT_LOCK(self);
    const Props& p = *self->props;
    auto text = [value](const std::string& s) { g_value_set_string(value, s.empty() ? nullptr : s.c_str()); };
    switch (id) {
    case PROP_DEVICE: text(p.Device); break;
    case PROP_PORT: g_value_set_uint(value, p.Port); break;
    case PROP_UNIT: g_value_set_uint(value, p.Unit); break;
    case PROP_FREQUENCY: text(p.Frequency); break;
    case PROP_HOST_ADDRESS: text(p.HostAddr); break;
    case PROP_HOST_PORT: g_value_set_uint(value, p.HostPort); break;
    case PROP_RTP_PORT: g_value_set_uint(value, p.RtpPort); break;
    case PROP_LATENCY: g_value_set_uint(value, p.Latency); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
    }
    GST_OBJECT_UNLOCK(self);
}

static gboolean gst_qm412_src_start(GstBaseSrc* base) {
    GstQm412Src* self = GST_QM412_SRC(base);
    GST_OBJECT_LOCK(self);
    const Props p = *self->props;
    GST_OBJECT_UNLOCK(self);

    if (p.Device.empty()) {
        GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND, ("No device given"),
                          ("set the device property to the IPv4 address of the QM412"));
        return FALSE;
    }
    uint32_t khz = 0;
    if (!p.Frequency.empty() && !ParseFrequencyKhz(p.Frequency, khz)) {
        GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS, ("Bad frequency \"%s\": give MHz (94.3) or kHz (94300)",
                                                     p.Frequency.c_str()), (nullptr));
        return FALSE;
    }

    auto run = std::make_unique<Run>();
    run->Share = DeviceShare::Acquire(p.Device, static_cast<uint16_t>(p.Port));
    const std::string where = run->Share->Where();
    qm412gst::OpenSettings wanted;
    wanted.HostAddr = p.HostAddr;
    wanted.HostPort = static_cast<uint16_t>(p.HostPort);
    wanted.RtpPort = static_cast<uint16_t>(p.RtpPort);
    wanted.Latency = p.Latency;
    Failure why;
    if (!run->Share->Open(wanted, run->State, why)) {
        PostFailure(self, GST_RESOURCE_ERROR_OPEN_READ, "Cannot open the QM412 at " + where, why);
        return FALSE;
    }
    const auto& st = run->State;
    if (p.Unit > st.NumUnits) {
        GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS,
                          ("The QM412 at %s has %u tuner units; there is no unit %u", where.c_str(), st.NumUnits, p.Unit),
                          (nullptr));
        return FALSE;
    }
    // Another element opened the device first: it streams as that one asked.
    const auto& used = st.Settings;
    if ((!p.HostAddr.empty() && p.HostAddr != used.HostAddr) || (p.HostPort && p.HostPort != used.HostPort) ||
        (p.RtpPort && p.RtpPort != used.RtpPort) || p.Latency != used.Latency) {
        GST_ELEMENT_WARNING(self, RESOURCE, SETTINGS,
                            ("The QM412 at %s is already open in this process with host-address %s, host-port %u, "
                             "rtp-port %u and latency %u; this element shares it as it is",
                             where.c_str(), used.HostAddr.c_str(), used.HostPort, used.RtpPort, used.Latency),
                            (nullptr));
    }
    run->Unit = p.Unit - 1;
    if (khz) {
        uint32_t settled = 0;
        if (!run->Share->Tune(run->Unit, khz, settled, why)) {
            PostFailure(self, GST_RESOURCE_ERROR_SETTINGS,
                        "Cannot tune unit " + std::to_string(p.Unit) + " of the QM412 at " + where + " to " +
                            std::to_string(khz) + " kHz",
                        why);
            return FALSE;
        }
        GST_INFO_OBJECT(self, "unit %u tuned to %u kHz (asked for %u kHz)", p.Unit, settled, khz);
    }
    const uint32_t tapCycles = std::max<uint32_t>(
        MinTapCycles, static_cast<uint32_t>(std::ceil(TapSeconds * st.SampleRate / st.CycleSamples)));
    run->Tap = std::make_unique<CycleTap>(run->Unit, st.CycleSamples, tapCycles);
    if (run->Tap->WaitFd() < 0) {
        GST_ELEMENT_ERROR(self, RESOURCE, FAILED, ("Cannot make an event descriptor"), GST_ERROR_SYSTEM);
        return FALSE;
    }
    run->Health.resize(st.NumUnits);
    if (run->Share->Health(run->Health.data())) {
        run->LastSilent = run->Health[run->Unit].CyclesSilent;
        run->LastRelocks = run->Health[run->Unit].Relocks;
    }
    run->NextHealthNs = MonotonicNs() + HealthEveryNs;
    run->LeadIn = used.Latency;
    if (!run->Share->Subscribe(run->Tap.get(), GST_ELEMENT(self))) {
        GST_ELEMENT_ERROR(self, RESOURCE, BUSY, ("Too many qm412src elements on the QM412 at %s", where.c_str()),
                          (nullptr));
        return FALSE;
    }
    self->live->Rate = st.SampleRate;
    self->live->CycleSamples = st.CycleSamples;
    self->live->Latency = used.Latency;
    self->live->TapCycles = tapCycles;
    GST_INFO_OBJECT(self, "unit %u of %s: %u Hz, %u frames per cycle, latency %u packets", p.Unit, where.c_str(),
                    st.SampleRate, st.CycleSamples, used.Latency);
    self->run = run.release();
    return TRUE;
}

static gboolean gst_qm412_src_stop(GstBaseSrc* base) {
    GstQm412Src* self = GST_QM412_SRC(base);
    self->live->Rate = 0;
    self->live->CycleSamples = 0;
    self->live->Latency = 0;
    self->live->TapCycles = 0;
    delete self->run;
    self->run = nullptr;
    return TRUE;
}

static GstStateChangeReturn gst_qm412_src_change_state(GstElement* element, GstStateChange transition) {
    GstQm412Src* self = GST_QM412_SRC(element);
    // Only audio heard while playing is kept: what arrives in PAUSED would be stale by PLAYING.
    if (transition == GST_STATE_CHANGE_PAUSED_TO_PLAYING && self->run) self->run->Tap->SetActive(true, MonotonicNs());
    if (transition == GST_STATE_CHANGE_PLAYING_TO_PAUSED && self->run) self->run->Tap->SetActive(false, MonotonicNs());
    return GST_ELEMENT_CLASS(gst_qm412_src_parent_class)->change_state(element, transition);
}

static GstCaps* gst_qm412_src_get_caps(GstBaseSrc* base, GstCaps* filter) {
    GstQm412Src* self = GST_QM412_SRC(base);
    const uint32_t rate = self->live->Rate;
    GstCaps* caps;
    if (rate) {
        caps = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "F32LE", "layout", G_TYPE_STRING,
                                   "interleaved", "channels", G_TYPE_INT, 2, "rate", G_TYPE_INT, static_cast<int>(rate),
                                   nullptr);
    } else {
        caps = gst_pad_get_pad_template_caps(GST_BASE_SRC_PAD(base));
    }
    if (filter) {
        GstCaps* both = gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST);
        gst_caps_unref(caps);
        caps = both;
    }
    return caps;
}

static gboolean gst_qm412_src_query(GstBaseSrc* base, GstQuery* query) {
    GstQm412Src* self = GST_QM412_SRC(base);
    if (GST_QUERY_TYPE(query) == GST_QUERY_LATENCY) {
        const uint32_t rate = self->live->Rate;
        if (!rate) return FALSE;
        const GstClockTime cycle = gst_util_uint64_scale_int(self->live->CycleSamples, GST_SECOND, static_cast<int>(rate));
        const GstClockTime min = (self->live->Latency + 1) * cycle;
        const GstClockTime max = min + self->live->TapCycles * cycle;
        GST_DEBUG_OBJECT(self, "latency min %" GST_TIME_FORMAT " max %" GST_TIME_FORMAT, GST_TIME_ARGS(min),
                         GST_TIME_ARGS(max));
        gst_query_set_latency(query, TRUE, min, max);
        return TRUE;
    }
    return GST_BASE_SRC_CLASS(gst_qm412_src_parent_class)->query(base, query);
}

static gboolean gst_qm412_src_unlock(GstBaseSrc* base) {
    GstQm412Src* self = GST_QM412_SRC(base);
    self->flushing->store(true);
    if (self->run) self->run->Tap->Wake();
    return TRUE;
}

static gboolean gst_qm412_src_unlock_stop(GstBaseSrc* base) {
    GST_QM412_SRC(base)->flushing->store(false);
    return TRUE;
}

static GstFlowReturn gst_qm412_src_create(GstPushSrc* psrc, GstBuffer** out) {
    GstQm412Src* self = GST_QM412_SRC(psrc);
    Run* r = self->run;
    if (!r) return GST_FLOW_FLUSHING;
    const uint32_t rate = r->State.SampleRate;
    const GstClockTime cycle = gst_util_uint64_scale_int(r->State.CycleSamples, GST_SECOND, static_cast<int>(rate));
    const GstClockTime behind = (r->State.Settings.Latency + 1) * cycle;
    for (;;) {
        if (self->flushing->load()) return GST_FLOW_FLUSHING;
        const int64_t nowNs = MonotonicNs();
        if (nowNs >= r->NextHealthNs) {
            PostHealth(self, *r);
            r->NextHealthNs = nowNs + HealthEveryNs;
        }
        size_t samples = 0;
        int64_t arrivalNs = 0;
        if (!r->Tap->Peek(samples, arrivalNs)) {
            pollfd pfd{r->Tap->WaitFd(), POLLIN, 0};
            poll(&pfd, 1, WaitSliceMs);
            r->Tap->ClearWake();
            continue;
        }
        if (arrivalNs < r->Tap->ActiveSinceNs()) {  // queued before a pause
            r->Tap->Discard();
            continue;
        }
        if (r->LeadIn > 0) {
            if (r->Tap->PeekIsSilent()) {
                --r->LeadIn;
                r->Tap->Discard();
                continue;
            }
            r->LeadIn = 0;  // the stream has begun: silence from now on is the device's
        }
        GstClockTime pts = GST_CLOCK_TIME_NONE;
        if (GstClock* clock = gst_element_get_clock(GST_ELEMENT(self))) {
            const GstClockTime now = gst_clock_get_time(clock);
            const int64_t sinceArrival = MonotonicNs() - arrivalNs;
            gst_object_unref(clock);
            const int64_t heard = static_cast<int64_t>(now) - sinceArrival - static_cast<int64_t>(behind) -
                                  static_cast<int64_t>(gst_element_get_base_time(GST_ELEMENT(self)));
            if (heard < 0) {  // heard before the pipeline played
                r->Tap->Discard();
                continue;
            }
            pts = static_cast<GstClockTime>(heard);
        }
        GstBuffer* buf = gst_buffer_new_allocate(nullptr, samples * 2 * sizeof(float), nullptr);
        GstMapInfo map;
        if (!buf || !gst_buffer_map(buf, &map, GST_MAP_WRITE)) {
            if (buf) gst_buffer_unref(buf);
            GST_ELEMENT_ERROR(self, RESOURCE, FAILED, ("Cannot allocate an audio buffer"), (nullptr));
            return GST_FLOW_ERROR;
        }
        r->Tap->PopInto(reinterpret_cast<float*>(map.data));
        gst_buffer_unmap(buf, &map);
        GST_BUFFER_PTS(buf) = pts;
        GST_BUFFER_DURATION(buf) = gst_util_uint64_scale_int(samples, GST_SECOND, static_cast<int>(rate));
        GST_BUFFER_OFFSET(buf) = r->Offset;
        r->Offset += samples;
        GST_BUFFER_OFFSET_END(buf) = r->Offset;
        if (Discontinuity(*r)) GST_BUFFER_FLAG_SET(buf, GST_BUFFER_FLAG_DISCONT);
        *out = buf;
        return GST_FLOW_OK;
    }
}

static void gst_qm412_src_finalize(GObject* object) {
    GstQm412Src* self = GST_QM412_SRC(object);
    delete self->run;
    delete self->props;
    delete self->live;
    delete self->flushing;
    G_OBJECT_CLASS(gst_qm412_src_parent_class)->finalize(object);
}

static void gst_qm412_src_init(GstQm412Src* self) {
    self->props = new Props();
    self->run = nullptr;
    self->live = new Live();
    self->flushing = new std::atomic<bool>(false);
    GstBaseSrc* base = GST_BASE_SRC(self);
    gst_base_src_set_live(base, TRUE);
    gst_base_src_set_format(base, GST_FORMAT_TIME);
}

static void gst_qm412_src_class_init(GstQm412SrcClass* klass) {
    GObjectClass* gobject = G_OBJECT_CLASS(klass);
    GstElementClass* element = GST_ELEMENT_CLASS(klass);
    GstBaseSrcClass* base = GST_BASE_SRC_CLASS(klass);
    GstPushSrcClass* push = GST_PUSH_SRC_CLASS(klass);

    gobject->set_property = gst_qm412_src_set_property;
    gobject->get_property = gst_qm412_src_get_property;
    gobject->finalize = gst_qm412_src_finalize;

    const auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                                GST_PARAM_MUTABLE_READY);
    g_object_class_install_property(
        gobject, PROP_DEVICE,
        g_param_spec_string("device", "Device", "IPv4 address of the QM412 (dotted)", nullptr, flags));
    g_object_class_install_property(
        gobject, PROP_PORT,
        g_param_spec_uint("port", "Port", "Control port of the QM412", 1, 65535, DefaultPort, flags));
    g_object_class_install_property(
        gobject, PROP_UNIT,
        g_param_spec_uint("unit", "Unit", "Tuner unit to record, counted from 1", 1, MaxUnit, DefaultUnit, flags));
    g_object_class_install_property(
        gobject, PROP_FREQUENCY,
        g_param_spec_string("frequency", "Frequency",
                            "Tune the unit to this frequency when starting: MHz (94.3) or kHz (94300); "
                            "unset leaves the unit as it is tuned",
                            nullptr, flags));
    g_object_class_install_property(
        gobject, PROP_HOST_ADDRESS,
        g_param_spec_string("host-address", "Host address",
                            "Local IPv4 address for the control and audio sockets; unset: the address that "
                            "routes to the device",
                            nullptr, flags));
    g_object_class_install_property(
        gobject, PROP_HOST_PORT,
        g_param_spec_uint("host-port", "Host port", "Local control port; 0 picks a free one", 0, 65535, 0, flags));
    g_object_class_install_property(
        gobject, PROP_RTP_PORT,
        g_param_spec_uint("rtp-port", "RTP port",
                          "Base of the local audio ports (unit N streams to rtp-port + 2N); 0 picks free ones", 0,
                          65535, 0, flags));
    g_object_class_install_property(
        gobject, PROP_LATENCY,
        g_param_spec_uint("latency", "Latency",
                          "Receive delay in packets (cycles) that absorbs network jitter; elements that share "
                          "a device use the first one's",
                          1, MaxLatency, DefaultLatency, flags));

    gst_element_class_add_static_pad_template(element, &src_template);
    gst_element_class_set_static_metadata(element, "QM412 tuner source", "Source/Audio/Network",
                                          "Live audio of one tuner unit of an Ostrel QM412 received over the network",
                                          "Ostrel SDK");
    element->change_state = gst_qm412_src_change_state;

    base->start = gst_qm412_src_start;
    base->stop = gst_qm412_src_stop;
    base->get_caps = gst_qm412_src_get_caps;
    base->query = gst_qm412_src_query;
    base->unlock = gst_qm412_src_unlock;
    base->unlock_stop = gst_qm412_src_unlock_stop;
    push->create = gst_qm412_src_create;

    GST_DEBUG_CATEGORY_INIT(gst_qm412_src_debug, "qm412src", 0, "QM412 tuner source");
}

static gboolean plugin_init(GstPlugin* plugin) {
    // The host program is not ours: without a settings file beside it, the library's log goes
    // only where the user asks.
    const char* logFolder = g_getenv("QM412_LOG_DIR");
    Ostrel::SDK::SetProcessLogFolder(logFolder ? logFolder : "");
    return gst_element_register(plugin, "qm412src", GST_RANK_NONE, GST_TYPE_QM412_SRC);
}

#define PACKAGE "sdk-ostrel-412"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, qm412, "Ostrel QM412 tuner sources", plugin_init,
                  QM412_PLUGIN_VERSION, "Proprietary", "sdk-ostrel-412", "sdk-ostrel-412")
