// qm412src inside one process, against the emulator started in-process: what the element does
// with the device (one connection per device, tuning, closing at NULL), what it puts on its
// buffers (caps, timestamps, DISCONT), what it answers (latency) and posts (health, errors).
// Every wait is bounded, so a regression fails instead of hanging.
#include <gst/gst.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "emulator/Qm412Emulator.h"

namespace {

constexpr uint32_t Rate = 48000;
constexpr uint32_t CycleFrames = 192;
// 192 frames at 48000 Hz: 1000000000 * 192 / 48000 = 4000000 ns, one cycle of 4 ms.
constexpr GstClockTime Cycle = GST_SECOND * CycleFrames / Rate;
// Bounds each single pull, so a source that stops pushing fails the test instead of hanging it.
constexpr GstClockTime PullTimeout = 5 * GST_SECOND;

// One pipeline from a gst-launch description; NULL and unref when it goes.
class Pipeline {
public:
    // A parse error is reported but the object is still built; _p may be null then, and _bus
    // follows it.
    explicit Pipeline(const std::string& description) {
        GError* error = nullptr;
        _p = gst_parse_launch(description.c_str(), &error);
        if (error) {
            ADD_FAILURE() << description << ": " << error->message;
            g_error_free(error);
        }
        _bus = _p ? gst_element_get_bus(_p) : nullptr;
    }
    // NULL comes before the unrefs so the elements stop and let go of the device; nothing is done
    // when parsing gave no pipeline.
    ~Pipeline() {
        if (_p) {
            gst_element_set_state(_p, GST_STATE_NULL);
            gst_object_unref(_bus);
            gst_object_unref(_p);
        }
    }
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    GstElement* get() const { return _p; }
    GstStateChangeReturn Set(GstState state) { return gst_element_set_state(_p, state); }
    GstElement* ByName(const char* name) {
        // gst_bin_get_by_name returns its own reference; dropping it at once keeps callers from
        // unreffing, and null comes back for an unknown name.
        GstElement* e = gst_bin_get_by_name(GST_BIN(_p), name);
        if (e) gst_object_unref(e);  // the pipeline keeps it
        return e;
    }
    // The next buffer of appsink name (with its caps), or null after the timeout.
    GstSample* Pull(const char* sink, GstClockTime timeout = PullTimeout) {
        GstSample* sample = nullptr;
        // appsink's try-pull-sample leaves sample null when nothing arrives within the timeout;
        // the caller owns a returned sample.
        g_signal_emit_by_name(ByName(sink), "try-pull-sample", timeout, &sample);
        return sample;
    }
    // The first message of the types on the bus that satisfies want, or null after the timeout.
    GstMessage* Wait(GstMessageType types, const std::function<bool(GstMessage*)>& want,
                     GstClockTime timeout = 10 * GST_SECOND) {
        // Polls the bus in 100 ms steps until the deadline; messages of the types that want
        // rejects are unreffed, so a later Wait never sees them.
        const auto end = std::chrono::steady_clock::now() + std::chrono::nanoseconds(timeout);
        while (std::chrono::steady_clock::now() < end) {
            GstMessage* m = gst_bus_timed_pop_filtered(_bus, 100 * GST_MSECOND, types);
            if (!m) continue;
            if (want(m)) return m;
            gst_message_unref(m);
        }
        return nullptr;
    }
    GstMessage* Pop(GstMessageType types) { return gst_bus_pop_filtered(_bus, types); }

private:
    GstElement* _p = nullptr;
    GstBus* _bus = nullptr;
};

// The parts of a buffer the tests check, copied out so the sample can be released at once.
struct Pulled {
    GstClockTime Pts = GST_CLOCK_TIME_NONE;
    GstClockTime Duration = GST_CLOCK_TIME_NONE;
    guint64 Offset = 0;
    guint64 OffsetEnd = 0;
    bool Discont = false;
    std::vector<float> Left;
    float RightPeak = 0;
};

// Reads the stamps, offsets and DISCONT flag, splits the interleaved floats into the left samples
// and the largest right magnitude, and consumes the sample's reference.
Pulled Take(GstSample* sample) {
    Pulled p;
    GstBuffer* buf = gst_sample_get_buffer(sample);
    p.Pts = GST_BUFFER_PTS(buf);
    p.Duration = GST_BUFFER_DURATION(buf);
    p.Offset = GST_BUFFER_OFFSET(buf);
    p.OffsetEnd = GST_BUFFER_OFFSET_END(buf);
    p.Discont = GST_BUFFER_FLAG_IS_SET(buf, GST_BUFFER_FLAG_DISCONT);
    GstMapInfo map;
    if (gst_buffer_map(buf, &map, GST_MAP_READ)) {
        const float* f = reinterpret_cast<const float*>(map.data);
        // Even indexes are left, odd are right; i + 1 < count keeps an odd trailing float from
        // reading past the map.
        for (size_t i = 0; i + 1 < map.size / sizeof(float); i += 2) {
            p.Left.push_back(f[i]);
            p.RightPeak = std::fmax(p.RightPeak, std::fabs(f[i + 1]));
        }
        gst_buffer_unmap(buf, &map);
    }
    gst_sample_unref(sample);
    return p;
}

// count buffers of appsink sink; fails the test when one does not come.
std::vector<Pulled> PullMany(Pipeline& p, const char* sink, int count) {
    std::vector<Pulled> out;
    for (int i = 0; i < count; ++i) {
        GstSample* s = p.Pull(sink);
        if (!s) {
            ADD_FAILURE() << sink << ": no buffer " << i;
            break;
        }
        out.push_back(Take(s));
    }
    return out;
}

// The pitch of the left channel of consecutive buffers, from its rising zero crossings.
double Pitch(const std::vector<Pulled>& buffers) {
    std::vector<float> x;
    for (const auto& b : buffers) x.insert(x.end(), b.Left.begin(), b.Left.end());
    double first = -1, last = -1;
    int crossings = 0;
    for (size_t n = 1; n < x.size(); ++n) {
        if (x[n - 1] < 0 && x[n] >= 0) {
            // The crossing is interpolated between the two samples: x[n-1] = -0.1 and x[n] = 0.3
            // put it at n - 1 + 0.25.
            const double at = static_cast<double>(n - 1) + -x[n - 1] / (x[n] - x[n - 1]);
            if (first < 0) first = at;
            last = at;
            ++crossings;
        }
    }
    // Fewer than 3 crossings yields 0, which fails any nearness check against a real tone.
    return crossings < 3 ? 0 : (crossings - 1) * static_cast<double>(Rate) / (last - first);
}

// The caps as one string, so a test can compare them exactly; the text from gst_caps_to_string is
// freed here.
std::string Caps(GstSample* sample) {
    gchar* text = gst_caps_to_string(gst_sample_get_caps(sample));
    std::string s = text;
    g_free(text);
    return s;
}

template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

class Qm412Src : public ::testing::Test {
protected:
    // Each test gets its own emulator; a failed start ends the test before any pipeline is built.
    void SetUp() override { ASSERT_TRUE(_emu.Start()); }

    // A qm412src element description for unit of the emulator, plus extra properties.
    std::string Src(const std::string& name, uint32_t unit, const std::string& extra = "") const {
        return "qm412src name=" + name + " device=127.0.0.1 port=" + std::to_string(_emu.Port()) +
               " unit=" + std::to_string(unit) + " " + extra;
    }
    static std::string Sink(const std::string& name, const std::string& extra = "") {
        // sync=false keeps the sink from waiting on the clock, so buffers can be pulled as soon as
        // they come.
        return " ! appsink name=" + name + " sync=false " + extra + " ";
    }
    // How many control requests of that kind the emulator has answered so far.
    uint64_t Requests(const std::string& kind) { return _emu.Counters().Requests[kind]; }
    // True while any unit of the emulator has a destination set, that is while it is told to
    // stream somewhere.
    bool Streaming() {
        for (const auto& d : _emu.Destinations())
            if (!d.empty()) return true;
        return false;
    }

    emu::Qm412Emulator _emu;
};

TEST_F(Qm412Src, TwoUnitsOfOneDeviceShareOneConnectionAndEachGetsItsOwnTone) {
    // Units 1 and 3 of the same emulator in one pipeline, each to its own appsink.
    Pipeline p(Src("a", 1) + Sink("sa") + Src("b", 3) + Sink("sb"));
    ASSERT_NE(p.Set(GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    GstSample* first = p.Pull("sa");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(Caps(first), "audio/x-raw, format=(string)F32LE, layout=(string)interleaved, channels=(int)2, rate=(int)48000");
    gst_sample_unref(first);
    const auto a = PullMany(p, "sa", 60);
    const auto b = PullMany(p, "sb", 60);
    ASSERT_EQ(a.size(), 60u);
    ASSERT_EQ(b.size(), 60u);
    // The emulator indexes its units from 0, so unit 1 plays ToneOf(0) and unit 3 ToneOf(2); 2 %
    // tolerance covers the crossing estimate.
    EXPECT_NEAR(Pitch(a), _emu.ToneOf(0).FrequencyHz, 0.02 * _emu.ToneOf(0).FrequencyHz);
    EXPECT_NEAR(Pitch(b), _emu.ToneOf(2).FrequencyHz, 0.02 * _emu.ToneOf(2).FrequencyHz);
    EXPECT_NEAR(b.back().RightPeak, 0.25, 0.02);
    // One device object: described once, told once where to stream.
    EXPECT_EQ(Requests("get_dev_info"), 1u);
    EXPECT_EQ(_emu.Counters().SetInputsSeen, 1u);
}

TEST_F(Qm412Src, TwoPipelinesStartingAtOnceOpenTheDeviceOnce) {
    Pipeline p1(Src("a", 2) + Sink("s"));
    Pipeline p2(Src("a", 4) + Sink("s"));
    // p2 goes to PLAYING on its own thread while p1 does on this one, so both open the device at
    // the same moment.
    std::thread t([&] { EXPECT_NE(p2.Set(GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE); });
    EXPECT_NE(p1.Set(GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    t.join();
    EXPECT_EQ(PullMany(p1, "s", 10).size(), 10u);
    EXPECT_EQ(PullMany(p2, "s", 10).size(), 10u);
    EXPECT_EQ(Requests("get_dev_info"), 1u);
    // The device stays open for the pipeline that still plays.
    p1.Set(GST_STATE_NULL);
    EXPECT_EQ(PullMany(p2, "s", 10).size(), 10u);
    p2.Set(GST_STATE_NULL);
    // Only once the last user is at NULL does the emulator lose every destination.
    EXPECT_TRUE(Eventually([&] { return !Streaming(); })) << "the device was not stopped";
}

TEST_F(Qm412Src, NullClosesTheDeviceAndPlayingOpensItAgain) {
    Pipeline p(Src("src", 2) + Sink("s"));
    // Each round goes from NULL to PLAYING, so the count of device descriptions must equal the
    // round number.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_NE(p.Set(GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
        const auto got = PullMany(p, "s", 30);
        ASSERT_EQ(got.size(), 30u);
        EXPECT_TRUE(got.front().Discont) << "a new stream begins with DISCONT";
        EXPECT_EQ(got.front().Offset, 0u) << "offsets count from the start";
        for (size_t i = 1; i < got.size(); ++i) {
            // Offsets are contiguous: each buffer starts at the frame where the one before ended.
            EXPECT_EQ(got[i].Offset, got[i - 1].OffsetEnd);
            EXPECT_GE(got[i].Pts, got[i - 1].Pts);
        }
        EXPECT_EQ(Requests("get_dev_info"), static_cast<uint64_t>(round)) << "the device was not opened anew";
        ASSERT_EQ(p.Set(GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
        EXPECT_TRUE(Eventually([&] { return !Streaming(); })) << "the device was not stopped at NULL";
    }
}

TEST_F(Qm412Src, TheFirstBufferHoldsAudioAlsoWhenTheStreamBeginsLate) {
    // The device starts sending only well after the pipeline plays, so the library's lead-in
    // (the empty slots of the receive delay) arrives when the pipeline already takes audio.
    emu::FaultConfig mute;
    // With all audio lost the device effectively sends nothing for the 300 ms that follow PLAYING.
    mute.RtpLoss = 1;
    _emu.SetFaults(mute);
    Pipeline p(Src("src", 2) + Sink("s"));
    ASSERT_NE(p.Set(GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    _emu.SetFaults(emu::FaultConfig{});
    const auto got = PullMany(p, "s", 3);
    ASSERT_EQ(got.size(), 3u);
    float peak = 0;
    for (float v : got.front().Left) peak = std::fmax(peak, std::fabs(v));
    // The first buffer must carry the tone at peak 0.5, not the empty slots that led in before
    // audio arrived.
    EXPECT_NEAR(peak, 0.5, 0.02) << "the recording begins with silence the device never sent";
}

TEST_F(Qm412Src, BuffersAreStampedCyclesWithLatencyFromTheReceiveDelay) {
    struct Case {
        uint32_t Packets;
    };
    // The latency property is counted in packets: 4 and 10.
    for (const Case c : {Case{4}, Case{10}}) {
        SCOPED_TRACE("latency " + std::to_string(c.Packets));
        Pipeline p(Src("src", 1, "latency=" + std::to_string(c.Packets)) + Sink("s"));
        ASSERT_NE(p.Set(GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
        const auto got = PullMany(p, "s", 20);
        ASSERT_EQ(got.size(), 20u);
        for (const auto& b : got) {
            EXPECT_TRUE(GST_CLOCK_TIME_IS_VALID(b.Pts));
            // Every buffer is one cycle: 4 ms long and 192 frames wide.
            EXPECT_EQ(b.Duration, Cycle);
            EXPECT_EQ(b.OffsetEnd - b.Offset, CycleFrames);
        }
        GstQuery* q = gst_query_new_latency();
        ASSERT_TRUE(gst_element_query(p.ByName("src"), q));
        gboolean live = FALSE;
        GstClockTime min = 0, max = 0;
        gst_query_parse_latency(q, &live, &min, &max);
        gst_query_unref(q);
        EXPECT_TRUE(live);
        // A cycle is pushed after the receive delay and its own length have passed.
        EXPECT_EQ(min, (c.Packets + 1) * Cycle);
        EXPECT_GT(max, min);
        // The stamp is when the cycle was heard: never after the pipeline's clock now.
        GstClock* clock = gst_element_get_clock(p.get());
        ASSERT_NE(clock, nullptr);
        // Running time is the clock's now minus the pipeline's base time.
        const GstClockTime running = gst_clock_get_time(clock) - gst_element_get_base_time(p.get());
        gst_object_unref(clock);
        // One cycle of slack covers the time between pulling the last buffer and reading the
        // clock.
        EXPECT_LE(got.back().Pts + min, running + Cycle);
    }
}

TEST_F(Qm412Src, ALaterElementSharesTheDeviceAsItRunsAndSaysSo) {
    // The first element opens the device with latency 6; the second asks for 12 on the already
    // open device.
    Pipeline first(Src("a", 1, "latency=6") + Sink("s"));
    ASSERT_NE(first.Set(GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    ASSERT_EQ(PullMany(first, "s", 5).size(), 5u);
    Pipeline second(Src("b", 2, "latency=12") + Sink("s"));
    ASSERT_NE(second.Set(GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    GstMessage* m = second.Wait(GST_MESSAGE_WARNING, [](GstMessage*) { return true; });
    ASSERT_NE(m, nullptr) << "no warning about the settings that do not apply";
    GError* e = nullptr;
    gst_message_parse_warning(m, &e, nullptr);
    EXPECT_NE(std::string(e->message).find("already open in this process"), std::string::npos) << e->message;
    EXPECT_NE(std::string(e->message).find("latency 6"), std::string::npos) << e->message;
    g_error_free(e);
    gst_message_unref(m);
    ASSERT_EQ(PullMany(second, "s", 5).size(), 5u);
    // Its latency is the one the device runs with.
    GstQuery* q = gst_query_new_latency();
    ASSERT_TRUE(gst_element_query(second.ByName("b"), q));
    GstClockTime min = 0;
    gst_query_parse_latency(q, nullptr, &min, nullptr);
    gst_query_unref(q);
    // The device's 6 packets plus the cycle itself: 7 * 4 ms = 28 ms, not what the second element
    // asked for.
    EXPECT_EQ(min, 7 * Cycle);
    EXPECT_EQ(Requests("get_dev_info"), 1u);
}

TEST_F(Qm412Src, FrequencyIsTakenInMHzOrKHzAndTunesOnlyItsUnit) {
    struct Case {
        const char* Text;
        uint32_t Khz;  // what the emulator settles on (50 kHz steps)
    };
    // Unit 3's frequency before the loop, to show that tuning unit 2 leaves it alone.
    const uint32_t unit3Before = _emu.Unit(2).FmFreqKhz;
    // Values with a decimal point are read as MHz, others as kHz; 96.32 MHz settles on 96300 kHz
    // at the emulator's 50 kHz steps.
    for (const Case c : {Case{"97.5", 97500}, Case{"92500", 92500}, Case{"95", 95000}, Case{"96.32", 96300}}) {
        SCOPED_TRACE(c.Text);
        Pipeline p(Src("src", 2, std::string("frequency=") + c.Text) + Sink("s"));
        ASSERT_NE(p.Set(GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
        // Unit(1) is unit 2, since the emulator indexes from 0.
        EXPECT_EQ(_emu.Unit(1).FmFreqKhz, c.Khz);
        EXPECT_EQ(_emu.Unit(2).FmFreqKhz, unit3Before);
        const auto got = PullMany(p, "s", 50);
        EXPECT_NEAR(Pitch(got), emu::ToneForFmFrequency(c.Khz).FrequencyHz, 0.02 * emu::ToneForFmFrequency(c.Khz).FrequencyHz);
    }
    // A decimal comma, words, zero and a negative value must each fail the state change and post a
    // Bad frequency error.
    for (const char* bad : {"94,3", "ninety", "0", "-5"}) {
        SCOPED_TRACE(bad);
        Pipeline p(Src("src", 2, std::string("frequency=") + bad) + Sink("s"));
        EXPECT_EQ(p.Set(GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
        GstMessage* m = p.Wait(GST_MESSAGE_ERROR, [](GstMessage*) { return true; });
        ASSERT_NE(m, nullptr);
        GError* e = nullptr;
        gst_message_parse_error(m, &e, nullptr);
        EXPECT_NE(std::string(e->message).find("Bad frequency"), std::string::npos) << e->message;
        g_error_free(e);
        gst_message_unref(m);
    }
}

TEST_F(Qm412Src, HealthOfTheUnitIsPostedEverySecond) {
    // A small dropping sink that is never pulled, so the sink cannot back up into the element and
    // any drop counted would be the element's own.
    Pipeline p(Src("src", 2) + Sink("s", "max-buffers=5 drop=true"));
    ASSERT_NE(p.Set(GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    std::vector<guint64> delivered;
    for (int i = 0; i < 2; ++i) {
        GstMessage* m = p.Wait(GST_MESSAGE_ELEMENT, [](GstMessage* m) {
            return gst_structure_has_name(gst_message_get_structure(m), "qm412src-health");
        });
        ASSERT_NE(m, nullptr) << "no health message";
        const GstStructure* s = gst_message_get_structure(m);
        guint unit = 0;
        // lost and dropped start at 1 so a field missing from the structure cannot pass the checks
        // for 0.
        guint64 received = 0, cycles = 0, lost = 1, dropped = 1;
        EXPECT_TRUE(gst_structure_get_uint(s, "unit", &unit));
        EXPECT_TRUE(gst_structure_get_uint64(s, "packets-received", &received));
        EXPECT_TRUE(gst_structure_get_uint64(s, "packets-lost", &lost));
        EXPECT_TRUE(gst_structure_get_uint64(s, "cycles-delivered", &cycles));
        EXPECT_TRUE(gst_structure_get_uint64(s, "cycles-dropped", &dropped));
        for (const char* field : {"packets-late", "packets-refused", "relocks", "cycles-silent"})
            EXPECT_TRUE(gst_structure_has_field_typed(s, field, G_TYPE_UINT64)) << field;
        EXPECT_TRUE(gst_structure_has_field_typed(s, "receive-delay", G_TYPE_UINT));
        EXPECT_TRUE(gst_structure_has_field_typed(s, "ms-since-last-packet", G_TYPE_INT64));
        EXPECT_EQ(unit, 2u);
        EXPECT_GT(received, 0u);
        EXPECT_EQ(lost, 0u);
        EXPECT_EQ(dropped, 0u) << "the element queue dropped cycles of a free-flowing pipeline";
        delivered.push_back(cycles);
        gst_message_unref(m);
    }
    // Two messages in a row: the delivered count has grown between them.
    EXPECT_GT(delivered[1], delivered[0]);
}

// Pulls buffers of sink until one after the first carries DISCONT; false when none does in limit.
bool DiscontComes(Pipeline& p, const char* sink, int limit) {
    for (int i = 0; i < limit; ++i) {
        GstSample* s = p.Pull(sink);
        if (!s) return false;
        if (Take(s).Discont) return true;
    }
    return false;
}

TEST_F(Qm412Src, LostAudioAndRelocksMarkTheNextBufferDiscont) {
    struct Case {
        const char* Name;
        double Loss;
        int Ms;
    };
    // A burst longer than the receive buffer makes the stream lock anew; scattered losses are
    // read as silent cycles.
    for (const Case c : {Case{"burst", 1.0, 300}, Case{"scattered", 0.3, 300}}) {
        SCOPED_TRACE(c.Name);
        Pipeline p(Src("src", 1) + Sink("s"));
        ASSERT_NE(p.Set(GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
        const auto steady = PullMany(p, "s", 30);
        ASSERT_EQ(steady.size(), 30u);
        emu::FaultConfig faults;
        faults.RtpLoss = c.Loss;
        _emu.SetFaults(faults);
        std::this_thread::sleep_for(std::chrono::milliseconds(c.Ms));
        _emu.SetFaults(emu::FaultConfig{});
        // Up to 500 buffers, two seconds of audio, for the DISCONT to show.
        EXPECT_TRUE(DiscontComes(p, "s", 500));
    }
}

TEST_F(Qm412Src, AStalledConsumerLosesCyclesOnlyInItsOwnQueue) {
    // a is not pulled while b flows: a's queue fills and drops; b must not notice.
    Pipeline p(Src("a", 1) + Sink("sa", "max-buffers=1 drop=false") + Src("b", 2) + Sink("sb", "max-buffers=5 drop=true"));
    ASSERT_NE(p.Set(GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    GstSample* s = p.Pull("sa");
    ASSERT_NE(s, nullptr);
    gst_sample_unref(s);
    // Long enough to fill a's queue several times over (it holds half a second).
    std::vector<Pulled> b;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < end) {
        // 1.5 s of pulling b, about 1500 / 4 = 375 cycles.
        GstSample* sb = p.Pull("sb", 200 * GST_MSECOND);
        if (sb) b.push_back(Take(sb));
    }
    // About 375 cycles came meanwhile. Had the audio callback waited for a's queue, b would have
    // got none but what its own queue held when a stalled.
    EXPECT_GT(b.size(), 100u) << "b starved while a stalled";

    // a goes on where its queue stands, flagged, and reports what it lost.
    EXPECT_TRUE(DiscontComes(p, "sa", 200));
    guint64 dropped = 0;
    GstMessage* m = nullptr;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Keeps both sinks flowing while looking for a health message from unit 1; Wait discards the
    // others, unit 2's health included.
    while (!m && std::chrono::steady_clock::now() < until) {
        if (GstSample* x = p.Pull("sa", 50 * GST_MSECOND)) gst_sample_unref(x);
        if (GstSample* x = p.Pull("sb", 0)) gst_sample_unref(x);
        m = p.Wait(GST_MESSAGE_ELEMENT, [](GstMessage* msg) {
            const GstStructure* st = gst_message_get_structure(msg);
            guint unit = 0;
            return gst_structure_has_name(st, "qm412src-health") && gst_structure_get_uint(st, "unit", &unit) && unit == 1;
        }, 10 * GST_MSECOND);
    }
    ASSERT_NE(m, nullptr) << "no health message from a";
    gst_structure_get_uint64(gst_message_get_structure(m), "cycles-dropped", &dropped);
    gst_message_unref(m);
    EXPECT_GT(dropped, 0u);
}

TEST_F(Qm412Src, KeepsRunningWhileTheDeviceIsGoneAndGoesOnWhenItIsBack) {
    Pipeline p(Src("src", 3) + Sink("s"));
    ASSERT_NE(p.Set(GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    ASSERT_EQ(PullMany(p, "s", 10).size(), 10u);
    // Kept so that a new emulator can later take the same port.
    const uint16_t port = _emu.Port();
    _emu.Stop();
    // No error, and the health keeps coming, counting the silence; a presence warning, when the
    // library sends one, names the event and the reason.
    int64_t silentMs = -1;
    bool lost = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits for a report of at least a second of silence and a device-lost warning, or 10 s,
    // whichever comes first.
    while ((silentMs < 1000 || !lost) && std::chrono::steady_clock::now() < until) {
        GstMessage* m = p.Wait(static_cast<GstMessageType>(GST_MESSAGE_ELEMENT | GST_MESSAGE_ERROR | GST_MESSAGE_WARNING),
                               [](GstMessage*) { return true; }, GST_SECOND);
        if (!m) continue;
        ASSERT_NE(GST_MESSAGE_TYPE(m), GST_MESSAGE_ERROR) << "the element gave up";
        if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_WARNING) {
            const GstStructure* details = nullptr;
            gst_message_parse_warning_details(m, &details);
            ASSERT_NE(details, nullptr);
            const char* event = gst_structure_get_string(details, "event");
            ASSERT_NE(event, nullptr);
            if (std::string(event) == "device-lost") {
                lost = true;
                // A device-lost warning must carry a cause other than none.
                EXPECT_STRNE(gst_structure_get_string(details, "cause"), "none");
            }
        } else if (gst_structure_has_name(gst_message_get_structure(m), "qm412src-health")) {
            gst_structure_get_int64(gst_message_get_structure(m), "ms-since-last-packet", &silentMs);
        }
        gst_message_unref(m);
    }
    EXPECT_GE(silentMs, 1000);
    GstState state = GST_STATE_NULL;
    // A timeout of 0 reads the current state without waiting for a change.
    gst_element_get_state(p.ByName("src"), &state, nullptr, 0);
    EXPECT_EQ(state, GST_STATE_PLAYING);

    // Only tried when the library did report the device lost.
    if (lost) {
        // The library recovers the device: the audio comes back to the same element, flagged.
        emu::EmulatorConfig config = _emu.Config();
        config.Port = port;
        emu::Qm412Emulator back(config);
        ASSERT_TRUE(back.Start());
        bool resumed = false;
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!resumed && std::chrono::steady_clock::now() < limit) {
            GstSample* s = p.Pull("s", GST_SECOND);
            // Only a buffer flagged DISCONT counts as resumed audio; unflagged ones keep the loop
            // going.
            if (s) resumed = Take(s).Discont;
        }
        EXPECT_TRUE(resumed) << "no audio after the device came back";
    }
    // Closing does not wait for the vanished device longer than its requests time out.
    EXPECT_EQ(p.Set(GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
}

TEST(Qm412SrcNoAnswer, ADeviceThatDoesNotAnswerEndsThePipelineWithTheReason) {
    emu::EmulatorConfig config;
    config.Faults.ControlDropIn = 1;  // there, but every request goes unheard
    emu::Qm412Emulator silent(config);
    ASSERT_TRUE(silent.Start());
    Pipeline p("qm412src device=127.0.0.1 port=" + std::to_string(silent.Port()) + " ! fakesink");
    EXPECT_EQ(p.Set(GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    GstMessage* m = p.Wait(GST_MESSAGE_ERROR, [](GstMessage*) { return true; });
    ASSERT_NE(m, nullptr);
    GError* e = nullptr;
    gst_message_parse_error(m, &e, nullptr);
    const std::string text = e->message;
    g_error_free(e);
    // The message begins with the address, the port and the cause, and goes on with more text.
    EXPECT_NE(text.find("Cannot open the QM412 at 127.0.0.1:" + std::to_string(silent.Port()) + ": no-answer: "),
              std::string::npos)
        << text;
    const GstStructure* details = nullptr;
    gst_message_parse_error_details(m, &details);
    ASSERT_NE(details, nullptr);
    EXPECT_STREQ(gst_structure_get_string(details, "cause"), "no-answer");
    gst_message_unref(m);
}

TEST_F(Qm412Src, RefusesToStartWithSettingsThatCannotWork) {
    struct Case {
        std::string Properties;
        std::string Says;
    };
    const std::string device = "device=127.0.0.1 port=" + std::to_string(_emu.Port());
    // A host name given without a port is reported with port 15001; unit 5 is past the 4 units; a
    // host port equal to the emulator's own is already taken.
    const Case cases[] = {
        {"", "No device given"},
        {"device=tuner.local", "Cannot open the QM412 at tuner.local:15001: invalid-argument: "},
        {device + " unit=5", "The QM412 at 127.0.0.1:" + std::to_string(_emu.Port()) + " has 4 tuner units; there is no unit 5"},
        {device + " host-address=127.0.0.1 host-port=" + std::to_string(_emu.Port()),
         "Cannot open the QM412 at 127.0.0.1:" + std::to_string(_emu.Port()) + ": port-in-use: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Properties);
        Pipeline p("qm412src " + c.Properties + " ! fakesink");
        EXPECT_EQ(p.Set(GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
        GstMessage* m = p.Wait(GST_MESSAGE_ERROR, [](GstMessage*) { return true; });
        ASSERT_NE(m, nullptr);
        GError* e = nullptr;
        gst_message_parse_error(m, &e, nullptr);
        // rfind from position 0 returns 0 only when the message begins with the expected text.
        EXPECT_EQ(std::string(e->message).rfind(c.Says, 0), 0u) << e->message;
        g_error_free(e);
        gst_message_unref(m);
    }
    // None of them left the device streaming.
    EXPECT_FALSE(Streaming());
}

} // namespace

// Both macros come from the build; setenv comes before gst_init, which reads the registry
// location, and the plugin file is loaded explicitly so qm412src is known without any
// installation.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // GStreamer's registry goes to the build tree, never to $HOME.
    setenv("GST_REGISTRY", QM412SRC_TEST_REGISTRY, 1);
    gst_init(&argc, &argv);
    GError* error = nullptr;
    GstPlugin* plugin = gst_plugin_load_file(QM412SRC_PLUGIN_FILE, &error);
    // Without the plugin no test could run, so the program exits with 1 before any of them.
    if (!plugin) {
        std::fprintf(stderr, "cannot load %s: %s\n", QM412SRC_PLUGIN_FILE, error ? error->message : "?");
        return 1;
    }
    // Once the plugin is loaded its elements are registered, and the reference returned here is no
    // longer needed.
    gst_object_unref(plugin);
    return RUN_ALL_TESTS();
}
