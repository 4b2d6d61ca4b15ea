// Reads the header of a WAV file the way a player would, for the programs that check the
// recordings of the tool and of the GStreamer element: the RIFF frame, the "fmt " chunk (the
// extensible form resolved to its real format) and where the "data" chunk lies.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace test_support {

inline uint32_t Le(const uint8_t* p, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

struct WavLayout {
    uint16_t Format = 0;  // 1 PCM, 3 float
    uint16_t Channels = 0;
    uint16_t Bits = 0;
    uint16_t BlockAlign = 0;
    uint32_t Rate = 0;
    const uint8_t* Data = nullptr;  // into the file's bytes
    uint32_t DataSize = 0;
};

// Empty when the file's frame and chunks hold together, else what is wrong.
inline std::string ReadWavLayout(const std::vector<uint8_t>& b, WavLayout& out) {
    constexpr uint16_t FormatExtensible = 0xFFFE;
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0)
        return "no RIFF/WAVE header";
    if (Le(&b[4], 4) != b.size() - 8) return "RIFF size does not match the file size";
    for (size_t pos = 12; pos + 8 <= b.size();) {
        const uint32_t size = Le(&b[pos + 4], 4);
        if (pos + 8 + size > b.size()) return "a chunk runs past the end";
        const uint8_t* body = &b[pos + 8];
        if (std::memcmp(&b[pos], "fmt ", 4) == 0 && size >= 16) {
            out.Format = static_cast<uint16_t>(Le(body, 2));
            out.Channels = static_cast<uint16_t>(Le(body + 2, 2));
            out.Rate = Le(body + 4, 4);
            out.BlockAlign = static_cast<uint16_t>(Le(body + 12, 2));
            out.Bits = static_cast<uint16_t>(Le(body + 14, 2));
            if (Le(body + 8, 4) != out.Rate * out.BlockAlign) return "byte rate inconsistent";
            // The extensible form names the real format in the first two bytes of its GUID.
            if (out.Format == FormatExtensible && size >= 40) out.Format = static_cast<uint16_t>(Le(body + 24, 2));
        } else if (std::memcmp(&b[pos], "data", 4) == 0) {
            out.Data = body;
            out.DataSize = size;
        }
        pos += 8 + size + (size & 1);
    }
    if (!out.Data || !out.Channels) return "fmt or data chunk missing";
    return std::string();
}

// Reads the file into bytes (which out then points into) and its layout; empty or what is wrong.
inline std::string ReadWavFile(const std::string& path, std::vector<uint8_t>& bytes, WavLayout& out) {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return ReadWavLayout(bytes, out);
}

// Empty when the layout is interleaved stereo at rate holding exactly frames, else what is not.
inline std::string CheckStereoLayout(const WavLayout& wav, uint32_t rate, uint64_t frames) {
    if (wav.Channels != 2 || wav.BlockAlign != 2 * wav.Bits / 8) return "not stereo";
    if (wav.Rate != rate) return "sample rate " + std::to_string(wav.Rate);
    if (wav.DataSize != frames * wav.BlockAlign)
        return std::to_string(wav.DataSize / wav.BlockAlign) + " frames, wanted " + std::to_string(frames);
    return std::string();
}

} // namespace test_support
