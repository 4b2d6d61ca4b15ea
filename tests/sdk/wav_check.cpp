// Reads a WAV file the way a player would, independently of the tool that wrote it, and checks
// it holds what a recording of the emulator must hold.
// Usage: sdk_wav_check FILE RATE FRAMES LEFT_PEAK RIGHT_PEAK [LEAD]
//   RATE       the expected sample rate
//   FRAMES     the expected number of stereo frames
//   *_PEAK     the expected peak level of each channel (0…1), within 0.02
//   LEAD       when given: the file starts with sound, the first LEAD frames reach half the
//              left peak (a file that starts with the silence before a stream locked does not)
// The emulator plays a steady sine, so once its stream has settled (the second half of the file)
// each channel's RMS level must be its peak over the square root of 2.
// Exits 0 and prints a summary when all holds, 1 with the reason otherwise.
#include <algorithm>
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

} // namespace

int main(int argc, char** argv) {
    if (argc != 6 && argc != 7) {
        std::fprintf(stderr, "usage: sdk_wav_check FILE RATE FRAMES LEFT_PEAK RIGHT_PEAK [LEAD]\n");
        return 2;
    }
    const std::string file = argv[1];
    const uint32_t rate = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
    const uint64_t frames = std::strtoull(argv[3], nullptr, 10);
    const double wantPeak[2] = {std::atof(argv[4]), std::atof(argv[5])};
    const uint64_t lead = argc == 7 ? std::strtoull(argv[6], nullptr, 10) : 0;

    std::vector<uint8_t> bytes;
    test_support::WavLayout wav;
    if (const std::string why = test_support::ReadWavFile(file, bytes, wav); !why.empty()) return Fail(file, why);
    const bool isFloat = wav.Format == 3 && wav.Bits == 32;
    const bool isPcm24 = wav.Format == 1 && wav.Bits == 24;
    if (!isFloat && !isPcm24) return Fail(file, "neither 32-bit float nor 24-bit PCM");
    if (const std::string why = test_support::CheckStereoLayout(wav, rate, frames); !why.empty()) return Fail(file, why);
    const uint8_t* const data = wav.Data;
    const uint16_t blockAlign = wav.BlockAlign, bits = wav.Bits;

    double peak[2] = {0, 0};
    double squares[2] = {0, 0};  // of the second half
    for (uint64_t f = 0; f < frames; ++f) {
        for (int c = 0; c < 2; ++c) {
            const uint8_t* p = data + f * blockAlign + c * (bits / 8);
            double v;
            if (isFloat) {
                float x;
                std::memcpy(&x, p, 4);
                v = x;
            } else {
                int32_t s = static_cast<int32_t>(test_support::Le(p, 3) << 8) >> 8;
                v = s / 8388608.0;
            }
            if (!std::isfinite(v)) return Fail(file, "a sample is not a number");
            peak[c] = std::fmax(peak[c], std::fabs(v));
            if (f >= frames / 2) squares[c] += v * v;
        }
        if (lead && f + 1 == std::min(lead, frames) && peak[0] < wantPeak[0] / 2)
            return Fail(file, "the first " + std::to_string(lead) + " frames peak at " + std::to_string(peak[0]) +
                                  ": the file does not start with sound");
    }
    for (int c = 0; c < 2; ++c)
        if (std::fabs(peak[c] - wantPeak[c]) > 0.02)
            return Fail(file, std::string(c ? "right" : "left") + " peak " + std::to_string(peak[c]));
    // A gap shows as a lower RMS. The bound leaves room for a few silent cycles of 4 ms, which a
    // test machine that holds the emulator or the tool for tens of milliseconds can cause; the
    // loss of a third of the sound cannot pass.
    double rms[2];
    for (int c = 0; c < 2; ++c) {
        rms[c] = std::sqrt(squares[c] / static_cast<double>(frames - frames / 2));
        if (std::fabs(rms[c] - wantPeak[c] / std::sqrt(2.0)) > 0.1 * wantPeak[c])
            return Fail(file, std::string(c ? "right" : "left") + " RMS " + std::to_string(rms[c]) +
                                  " in the second half: the sound is not continuous");
    }
    std::printf("%s: ok, %s, %llu frames, peaks %.3f %.3f, RMS %.3f %.3f\n", file.c_str(),
                isFloat ? "float" : "pcm24", static_cast<unsigned long long>(frames), peak[0], peak[1], rms[0], rms[1]);
    return 0;
}
