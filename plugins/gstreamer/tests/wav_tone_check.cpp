// Reads a WAV file the way a player would and checks that it holds one steady tone, as a
// recording of one emulated tuner unit must: stereo 32-bit float at the given rate, the given
// number of frames, the given peaks, the pitch the unit's frequency gives, and no break.
// Usage: qm412src_wav_tone FILE RATE FRAMES TONE_HZ LEFT_PEAK RIGHT_PEAK MAX_BREAKS
//   TONE_HZ     the expected pitch, within 0.5 %
//   *_PEAK      the expected peak level of each channel (0…1), within 0.02
//   MAX_BREAKS  how many breaks (a silent or missing cycle, a jump in phase) may occur: a
//               loaded test machine can hold the emulator long enough to lose a packet
// A break is found without knowing where cycles begin: a sine obeys
// x[n] = 2 cos(w) x[n-1] - x[n-2], so any jump stands out, and a silent stretch shows as a
// window whose level is far below the tone's.
// Exits 0 and prints a summary when all holds, 1 with the reason otherwise.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/wav_file.h"

namespace {

int Fail(const std::string& file, const std::string& why) {
    std::fprintf(stderr, "%s: %s\n", file.c_str(), why.c_str());
    return 1;
}

constexpr uint16_t FormatFloat = 3;

} // namespace

int main(int argc, char** argv) {
    if (argc != 8) {
        std::fprintf(stderr, "usage: qm412src_wav_tone FILE RATE FRAMES TONE_HZ LEFT_PEAK RIGHT_PEAK MAX_BREAKS\n");
        return 2;
    }
    const std::string file = argv[1];
    const uint32_t rate = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
    const uint64_t frames = std::strtoull(argv[3], nullptr, 10);
    const double toneHz = std::atof(argv[4]);
    const double wantPeak[2] = {std::atof(argv[5]), std::atof(argv[6])};
    const long maxBreaks = std::atol(argv[7]);

    std::vector<uint8_t> bytes;
    test_support::WavLayout wav;
    if (const std::string why = test_support::ReadWavFile(file, bytes, wav); !why.empty()) return Fail(file, why);
    if (wav.Format != FormatFloat || wav.Bits != 32) return Fail(file, "not 32-bit float");
    if (const std::string why = test_support::CheckStereoLayout(wav, rate, frames); !why.empty()) return Fail(file, why);
    const uint8_t* const data = wav.Data;
    if (frames < 3) return Fail(file, "too short to judge");

    std::vector<double> ch[2];
    for (int c = 0; c < 2; ++c) ch[c].resize(frames);
    for (uint64_t f = 0; f < frames; ++f) {
        for (int c = 0; c < 2; ++c) {
            float x;
            std::memcpy(&x, data + f * 8 + c * 4, 4);
            if (!std::isfinite(x)) return Fail(file, "a sample is not a number");
            ch[c][f] = x;
        }
    }

    for (int c = 0; c < 2; ++c) {
        double peak = 0;
        for (double v : ch[c]) peak = std::fmax(peak, std::fabs(v));
        if (std::fabs(peak - wantPeak[c]) > 0.02)
            return Fail(file, std::string(c ? "right" : "left") + " peak " + std::to_string(peak));
    }

    // Pitch from the rising zero crossings of the left channel, interpolated between samples.
    const std::vector<double>& x = ch[0];
    double first = -1, last = -1;
    uint64_t crossings = 0;
    for (uint64_t n = 1; n < frames; ++n) {
        if (x[n - 1] < 0 && x[n] >= 0) {
            const double at = static_cast<double>(n - 1) + (-x[n - 1]) / (x[n] - x[n - 1]);
            if (first < 0) first = at;
            last = at;
            ++crossings;
        }
    }
    if (crossings < 3) return Fail(file, "no tone");
    const double pitch = static_cast<double>(crossings - 1) * rate / (last - first);
    if (std::fabs(pitch - toneHz) > 0.005 * toneHz)
        return Fail(file, "tone of " + std::to_string(pitch) + " Hz, wanted " + std::to_string(toneHz) + " Hz");

    // Breaks: jumps against the sine's recurrence, and windows of 2 ms far below the tone's level
    // (a silent cycle lasts 4 ms at 48 kHz, so it covers at least one whole window).
    long breaks = 0;
    for (int c = 0; c < 2; ++c) {
        const std::vector<double>& v = ch[c];
        const double k = 2 * std::cos(2 * M_PI * toneHz / rate);
        const double jump = 0.05 * wantPeak[c];
        uint64_t lastBreak = 0;
        bool any = false;
        for (uint64_t n = 2; n < frames; ++n) {
            if (std::fabs(v[n] - k * v[n - 1] + v[n - 2]) > jump) {
                if (!any || n - lastBreak > 2) ++breaks;
                lastBreak = n;
                any = true;
            }
        }
        const uint64_t window = rate / 500;
        const double quiet = 0.25 * wantPeak[c] / std::sqrt(2.0);
        for (uint64_t start = 0; start + window <= frames; start += window) {
            double sum = 0;
            for (uint64_t n = start; n < start + window; ++n) sum += v[n] * v[n];
            if (std::sqrt(sum / window) < quiet) ++breaks;
        }
    }
    if (breaks > maxBreaks)
        return Fail(file, std::to_string(breaks) + " breaks in the tone (at most " + std::to_string(maxBreaks) +
                              "): the sound is not continuous");
    std::printf("%s: ok, %llu frames at %u Hz, tone %.2f Hz, %ld breaks\n", file.c_str(),
                static_cast<unsigned long long>(frames), rate, pitch, breaks);
    return 0;
}
