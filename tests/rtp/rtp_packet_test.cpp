// RTP packets: the payload-type catalogue and its look-ups, the header's wire bytes and the legacy
// payload-type form, packet building, and the sample conversions byte for byte at their edges,
// in round trips, and on datagrams too short, too small or of the wrong type.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "rtp/RtpPacket.h"

namespace {

using Network::AllocateAudioRtpPacket;
using Network::Packet;
using Network::PacketPtr;
using Network::RtpHeader;
using Network::RtpPacket;
using Network::RtpPayloadType;
using Bytes = std::vector<uint8_t>;

// Casts a raw byte value to the payload-type enum, so cases can name types by number, including
// values with no named enumerator such as 127.
RtpPayloadType PT(int value) { return static_cast<RtpPayloadType>(value); }

// A datagram whose buffer is exactly its data, so that a read past the data reaches the heap's
// red zone under ASan.
PacketPtr Datagram(const Bytes& bytes) {
    // The capacity equals the data size, so the datagram has no spare bytes after its data.
    auto packet = std::make_shared<Packet>(bytes.size());
    packet->SetDataSize(bytes.size());
    // An empty vector may give a null data pointer, which memcpy must not receive, so the copy is
    // skipped when there is nothing to copy.
    if (!bytes.empty()) std::memcpy(packet->GetDataPtr(), bytes.data(), bytes.size());
    return packet;
}

// A version 2 datagram of type with the given payload bytes.
PacketPtr AudioDatagram(RtpPayloadType type, const Bytes& payload) {
    // Byte 0 is 0x80: version 2, with no padding, extension or contributing sources. Byte 1
    // carries the type, with the marker bit clear for values below 128. The sequence number,
    // timestamp and source id are zero, which completes the 12-byte header.
    Bytes bytes = {0x80, static_cast<uint8_t>(type), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return Datagram(bytes);
}

Bytes PayloadOf(const Packet& packet) {
    // Copies the bytes after the fixed 12-byte header up to the data size. Callers pass only
    // datagrams that are at least a header long.
    return Bytes(packet.GetDataPtr() + RtpHeader::Size, packet.GetDataPtr() + packet.GetDataSize());
}

// --- catalogue -----------------------------------------------------------------------------------

struct CatalogueRow {
    int value;
    bool standard;  // audio and not legacy
    bool legacy;
    // Rate, channel count and bytes per sample are all 0 for row 80 and for unlisted values, so
    // the packet size of such an audio type is the 12-byte header alone.
    uint32_t rate;
    uint32_t channels;
    uint32_t bytes;
    int counterpart;  // 0: none
};

// Legacy rows 72, 74, 84, 86 and 88 pair with standard rows 100, 101, 106, 107 and 108 and share
// their format, and each row of a pair names the other as its counterpart. Row 80 counts as
// standard audio but has no rate, channels or width.
constexpr CatalogueRow Catalogue[] = {
    {72, false, true, 48000, 2, 3, 100},    {74, false, true, 44100, 2, 3, 101},
    {80, true, false, 0, 0, 0, 0},          {84, false, true, 16000, 17, 2, 106},
    {86, false, true, 16000, 1, 2, 107},    {88, false, true, 48000, 17, 2, 108},
    {90, true, false, 16000, 64, 2, 0},     {91, true, false, 48000, 64, 2, 0},
    {92, true, false, 16000, 128, 2, 0},    {93, true, false, 48000, 128, 2, 0},
    {94, true, false, 16000, 2, 2, 0},      {95, true, false, 48000, 2, 2, 0},
    {96, true, false, 16000, 4, 2, 0},      {97, true, false, 48000, 4, 2, 0},
    {98, true, false, 16000, 6, 2, 0},      {99, true, false, 48000, 6, 2, 0},
    {100, true, false, 48000, 2, 3, 72},    {101, true, false, 44100, 2, 3, 74},
    {102, true, false, 16000, 5, 2, 0},     {103, true, false, 16000, 9, 2, 0},
    {104, true, false, 16000, 13, 2, 0},    {105, true, false, 16000, 16, 2, 0},
    {106, true, false, 16000, 17, 2, 84},   {107, true, false, 16000, 1, 2, 86},
    {108, true, false, 48000, 17, 2, 88},   {109, true, false, 48000, 16, 2, 0},
    {110, true, false, 48000, 1, 2, 0},     {111, true, false, 32000, 17, 2, 0},
    {112, true, false, 32000, 16, 2, 0},    {113, true, false, 32000, 1, 2, 0},
    {114, true, false, 16000, 96, 2, 0},    {115, true, false, 32000, 96, 2, 0},
    {116, true, false, 48000, 96, 2, 0},    {117, true, false, 16000, 8, 2, 0},
    {118, true, false, 32000, 8, 2, 0},     {119, true, false, 48000, 8, 2, 0},
    {120, true, false, 16000, 24, 2, 0},    {121, true, false, 32000, 24, 2, 0},
    {122, true, false, 48000, 24, 2, 0},    {123, true, false, 16000, 32, 2, 0},
    {124, true, false, 32000, 32, 2, 0},    {125, true, false, 48000, 32, 2, 0},
};

TEST(RtpCatalogue, EveryByteValueMatchesTheTable) {
    for (int value = 0; value < 256; ++value) {
        SCOPED_TRACE(value);
        CatalogueRow row{value, false, false, 0, 0, 0, 0};  // not listed: nothing, converts to itself
        for (const CatalogueRow& r : Catalogue)
            if (r.value == value) row = r;
        const RtpPayloadType type = PT(value);
        EXPECT_EQ(RtpHeader::IsAudioPayloadType(type), row.standard || row.legacy);
        EXPECT_EQ(RtpHeader::IsStandardPayloadType(type), row.standard);
        EXPECT_EQ(RtpHeader::AudioSampleRateFromPayloadType(type), row.rate);
        EXPECT_EQ(RtpHeader::AudioNumChannelsFromPayloadType(type), row.channels);
        EXPECT_EQ(RtpHeader::AudioBytePerSampleFromPayloadType(type), row.bytes);
        // A listed row without a counterpart converts to itself, as does every unlisted value.
        const RtpPayloadType twin = row.counterpart != 0 ? PT(row.counterpart) : type;
        EXPECT_EQ(RtpHeader::ConvertToStandard(type), row.legacy ? twin : type);
        EXPECT_EQ(RtpHeader::ConvertToLegacy(type), row.standard ? twin : type);
        // With ten frames, type 100 gives 12 + 10 * 2 * 3 = 72 bytes and type 80 gives 12, since
        // it has 0 channels. Non-audio values give 0.
        EXPECT_EQ(RtpHeader::GetPacketSizeInBytes(type, 10),
                  row.standard || row.legacy ? 12 + 10 * row.channels * row.bytes : 0u);
    }
}

TEST(RtpCatalogue, PayloadTypeForRateAndChannels) {
    // Rows of the channel-count table: channels, then the type at 16000, 32000, 48000 (0: none).
    const int table[][4] = {
        {1, 107, 113, 110},  {2, 94, 0, 95},     {4, 96, 0, 97},       {6, 98, 0, 99},
        {8, 117, 118, 119},  {16, 105, 112, 109}, {17, 106, 111, 108}, {24, 120, 121, 122},
        {32, 123, 124, 125}, {64, 90, 0, 91},    {96, 114, 115, 116},  {128, 92, 0, 93},
    };
    // Only 16000, 32000 and 48000 have columns. 44100 is checked below and yields no type for any
    // channel count, even 2, although the catalogue holds 44100 stereo types.
    const uint32_t rates[] = {16000, 32000, 48000};
    // Sweeping to 300 covers counts between and beyond the table's rows, including 0 and counts
    // above 128, and each of these expects no type.
    for (uint32_t channels = 0; channels <= 300; ++channels) {
        for (int column = 0; column < 3; ++column) {
            // expected stays 0 when the count has no row, or when its row has 0 in this rate's
            // column, e.g. 2 channels at 32000.
            int expected = 0;
            for (const auto& row : table)
                if (static_cast<uint32_t>(row[0]) == channels) expected = row[column + 1];
            EXPECT_EQ(RtpHeader::AudioGetPayloadType(rates[column], channels), PT(expected))
                << channels << " channels at " << rates[column];
        }
        EXPECT_EQ(RtpHeader::AudioGetPayloadType(44100, channels), RtpPayloadType::INVALID);
        EXPECT_EQ(RtpHeader::AudioGetPayloadType(0, channels), RtpPayloadType::INVALID);
    }
    // The frequency default picks the 24-bit stereo type at 44100 and 48000 only. 16000 and 32000
    // give INVALID even though they have types for several channel counts above.
    EXPECT_EQ(RtpHeader::AudioGetDefaultPayloadTypeFromFreq(44100), RtpPayloadType::AUDIO_L24_2_44100);
    EXPECT_EQ(RtpHeader::AudioGetDefaultPayloadTypeFromFreq(48000), RtpPayloadType::AUDIO_L24_2_48000);
    for (uint32_t freq : {0u, 16000u, 32000u, 44099u, 96000u})
        EXPECT_EQ(RtpHeader::AudioGetDefaultPayloadTypeFromFreq(freq), RtpPayloadType::INVALID) << freq;
}

// --- header and packet building ------------------------------------------------------------------

TEST(RtpHeader, FieldsAreBigEndianWireBytes) {
    RtpHeader header;
    // Filling with 0xFF first shows that Clear writes all 12 bytes rather than leaving stale bits
    // behind.
    std::memset(&header, 0xFF, sizeof header);
    header.Clear(6);  // only the low two bits count
    // 6 keeps its low bits 10, which is version 2. The version sits in the top two bits of byte 0
    // as 0x80, and every other byte is zero.
    EXPECT_EQ(Bytes(reinterpret_cast<uint8_t*>(&header), reinterpret_cast<uint8_t*>(&header) + 12),
              Bytes({0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    header.SetMarker(true);
    header.SetPayloadType(PT(0xE4));  // the top bit is not part of the type
    header.SetSeqNum(0x1234);
    header.SetTimestamp(0x89ABCDEF);
    header.SetSSrc(0x01020304);
    // Byte 1 is 0xE4: the marker bit 0x80 plus type 0x64. The 16-bit sequence number, the 32-bit
    // timestamp and the source id follow, most significant byte first.
    EXPECT_EQ(Bytes(reinterpret_cast<uint8_t*>(&header), reinterpret_cast<uint8_t*>(&header) + 12),
              Bytes({0x80, 0xE4, 0x12, 0x34, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x02, 0x03, 0x04}));
    EXPECT_EQ(header.Version(), 2);
    EXPECT_TRUE(header.Marker());
    // Reading the type masks off the marker bit, so 0xE4 comes back as 0x64.
    EXPECT_EQ(header.PayloadType(), PT(0x64));
    EXPECT_EQ(header.SeqNum(), 0x1234);
    EXPECT_EQ(header.Timestamp(), 0x89ABCDEFu);
    EXPECT_EQ(header.SSrc(), 0x01020304u);
    EXPECT_EQ(header.PayloadPtr(), reinterpret_cast<uint8_t*>(&header) + RtpHeader::PayloadOffset());
}

TEST(RtpHeader, BuildsPacketsInStandardOrLegacyForm) {
    struct Case {
        RtpPayloadType type;
        size_t frames;
        size_t size;
        uint8_t byte1;
    };
    // Sizes are 12 + frames * channels * bytes; 48 stereo L16 frames give 12 + 48 * 4 = 204.
    // Standard types put the type itself in byte 1, while legacy types also set the top bit: 0xC8
    // is 0x80 plus 72, the legacy row paired with 100. The custom type has no sample width, so ten
    // frames still allocate only the header.
    const Case cases[] = {
        {RtpPayloadType::AUDIO_L16_2_48000, 48, 204, 0x5F},
        {RtpPayloadType::AUDIO_L24_2_48000, 192, 12 + 192 * 6, 0x64},
        {RtpPayloadType::KESTA_BAD_AUDIO_L24_2_48000, 4, 12 + 4 * 6, 0xC8},  // 100 shifted
        {RtpPayloadType::KESTA_BAD_AUDIO_L24_2_44100, 4, 12 + 4 * 6, 0xCA},
        {RtpPayloadType::QM6XX_BAD_AUDIO_L16_1_16000, 3, 12 + 3 * 2, 0xD6},  // 107 shifted
        {RtpPayloadType::AUDIO_PLOVIN_CUSTOM, 10, 12, 80},
        {RtpPayloadType::INVALID, 10, 12, 0},  // header alone, never a write past the data
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        const PacketPtr packet = AllocateAudioRtpPacket(c.type, c.frames);
        ASSERT_EQ(packet->GetDataSize(), c.size);
        EXPECT_EQ(packet->GetDataPtr()[0], 0x80);
        EXPECT_EQ(packet->GetDataPtr()[1], c.byte1);
        // Everything after byte 1 is zero: sequence number, timestamp, source id and payload.
        EXPECT_EQ(Bytes(packet->GetDataPtr() + 2, packet->GetDataPtr() + c.size), Bytes(c.size - 2, 0));
    }
    // What a standard reader makes of the legacy byte: the catalogue maps it back.
    const RtpPacket legacy(AllocateAudioRtpPacket(RtpPayloadType::KESTA_BAD_AUDIO_L24_2_48000, 4));
    const RtpHeader* header = legacy.GetHeader();
    // The legacy byte's top bit reads back as the marker, and its low seven bits as the legacy
    // type itself. The catalogue entry for that type still supplies rate, channels and width.
    EXPECT_TRUE(header->Marker());
    EXPECT_EQ(header->PayloadType(), RtpPayloadType::KESTA_BAD_AUDIO_L24_2_48000);
    EXPECT_EQ(RtpHeader::AudioSampleRateFromPayloadType(header->PayloadType()), 48000u);
    EXPECT_EQ(header->AudioPayloadChannels(), 2u);
    EXPECT_EQ(header->AudioPayloadBytePerSample(), 3u);
    // 24 payload bytes at 6 bytes per frame give 4 frames.
    EXPECT_EQ(legacy.AudioPayloadSmplSize(), 4u);
}

// --- per-channel conversions at their edges --------------------------------------------------------

struct WriteCase {
    float x;
    Bytes bytes;
};

// Writes x into frame 1 of channel 1 of a two-frame stereo packet and returns that sample's bytes,
// checking that no other byte moved.
Bytes WriteOne(RtpPayloadType type, float x) {
    const size_t width = RtpHeader::AudioBytePerSampleFromPayloadType(type);
    // Four samples fill two stereo frames. Channel 1 of frame 1 is the last of them, at byte 3 *
    // width.
    const PacketPtr packet = AudioDatagram(type, Bytes(4 * width, 0xAA));
    // The arguments are the buffer, channel 1, stride 1, start frame 1 and one frame. The expected
    // bytes in the cases do not depend on the 0xAA fill, so the call replaces the sample rather
    // than adding to it.
    RtpPacket(packet).AddAudioPayloadChan(&x, 1, 1, 1, 1);
    const Bytes payload = PayloadOf(*packet);
    // The three earlier samples must still hold their 0xAA fill.
    EXPECT_EQ(Bytes(payload.begin(), payload.begin() + 3 * width), Bytes(3 * width, 0xAA));
    return Bytes(payload.begin() + 3 * width, payload.end());
}

TEST(RtpConvert, WritesL16LittleEndianClippedSymmetrically) {
    // L16 scales by 32767, truncates toward zero, clips to plus or minus 32767 and stores the low
    // byte first. For example, 0.5 gives 16383.5, truncated to 16383 = 0x3FFF, and 0x1p-14 gives
    // 1.99994, so 1. -1.0 gives -32767 = 0x8001, never 0x8000.
    const WriteCase cases[] = {
        {1.0f, {0xFF, 0x7F}},          {2.0f, {0xFF, 0x7F}},          {-1.0f, {0x01, 0x80}},
        {-5.0f, {0x01, 0x80}},         {0.5f, {0xFF, 0x3F}},          {-0.5f, {0x01, 0xC0}},
        {0.0f, {0x00, 0x00}},          {-0.0f, {0x00, 0x00}},         {0x1p-14f, {0x01, 0x00}},
        {0x1p-15f, {0x00, 0x00}},      {-0x1p-14f, {0xFF, 0xFF}},     {0x1.fffffep-1f, {0xFE, 0x7F}},
        {-0x1.fffffep-1f, {0x02, 0x80}}, {INFINITY, {0xFF, 0x7F}},    {-INFINITY, {0x01, 0x80}},
    };
    for (const WriteCase& c : cases) EXPECT_EQ(WriteOne(RtpPayloadType::AUDIO_L16_2_48000, c.x), c.bytes) << c.x;
}

TEST(RtpConvert, WritesL24BigEndianUsingTheFullRange) {
    // L24 scales by 8388607, truncates toward zero and stores the high byte first: 0.5 gives
    // 4194303 = 0x3FFFFF and -0.5 gives 0xC00001. Unlike L16, -1.0 and below land on 0x800000, one
    // step past -8388607, while 1.0 and above stop at 0x7FFFFF.
    const WriteCase cases[] = {
        {1.0f, {0x7F, 0xFF, 0xFF}},         {2.0f, {0x7F, 0xFF, 0xFF}},         {-1.0f, {0x80, 0x00, 0x00}},
        {-2.0f, {0x80, 0x00, 0x00}},        {0.5f, {0x3F, 0xFF, 0xFF}},         {-0.5f, {0xC0, 0x00, 0x01}},
        {0x1p-22f, {0x00, 0x00, 0x01}},     {0x1p-23f, {0x00, 0x00, 0x00}},     {-0x1p-22f, {0xFF, 0xFF, 0xFF}},
        {0x1.fffffep-1f, {0x7F, 0xFF, 0xFE}}, {-0x1.fffffep-1f, {0x80, 0x00, 0x02}},
        {0x1.57d2cep-1f, {0x55, 0xF4, 0xB2}},  // in double; the bulk form's single precision gives B3
    };
    for (const WriteCase& c : cases) EXPECT_EQ(WriteOne(RtpPayloadType::AUDIO_L24_2_48000, c.x), c.bytes) << c.x;
}

struct ReadCase {
    Bytes bytes;
    float x;
};

// Reads channel 1 of frame 1 from a packet holding bytes there and 0xAA elsewhere.
float ReadOne(RtpPayloadType type, const Bytes& sample) {
    const size_t width = sample.size();
    // Three 0xAA samples come first, so the sample sits at channel 1 of frame 1 in a stereo
    // layout.
    Bytes payload(3 * width, 0xAA);
    payload.insert(payload.end(), sample.begin(), sample.end());
    float out[2] = {7.0f, 7.0f};
    // Reads channel 1 with stride 1 from frame 1. A size of 0 means every frame to the end, which
    // here is just one.
    RtpPacket(AudioDatagram(type, payload)).GetAudioPayloadChan(out, 1, 1, 1, 0);
    EXPECT_EQ(out[1], 7.0f) << "only one frame left to read";
    return out[0];
}

TEST(RtpConvert, ReadsWithTheReciprocalOfFullScale) {
    // Reads multiply by 1/32767, whose float is 0x1.0002p-15. So 0x4000 = 16384 reads as
    // 16384/32767, just above 0.5, and 0x8000 reads as -32768/32767, just below -1.0, because
    // reads are not clipped.
    const ReadCase l16[] = {
        {{0xFF, 0x7F}, 1.0f},           {{0x01, 0x80}, -1.0f},          {{0x00, 0x80}, -0x1.0002p+0f},
        {{0x01, 0x00}, 0x1.0002p-15f},  {{0xFF, 0xFF}, -0x1.0002p-15f}, {{0x00, 0x40}, 0x1.0002p-1f},
        {{0x00, 0x00}, 0.0f},
    };
    for (const ReadCase& c : l16) EXPECT_EQ(ReadOne(RtpPayloadType::AUDIO_L16_2_48000, c.bytes), c.x) << c.x;
    // L24 reads likewise multiply by 1/8388607, so 0x800000 reads back slightly below -1.0.
    const ReadCase l24[] = {
        {{0x7F, 0xFF, 0xFF}, 1.0f},          {{0x80, 0x00, 0x01}, -1.0f},
        {{0x80, 0x00, 0x00}, -0x1.000002p+0f}, {{0x00, 0x00, 0x01}, 0x1.000002p-23f},
        {{0xFF, 0xFF, 0xFF}, -0x1.000002p-23f}, {{0x40, 0x00, 0x00}, 0x1.000002p-1f},
    };
    for (const ReadCase& c : l24) EXPECT_EQ(ReadOne(RtpPayloadType::AUDIO_L24_2_48000, c.bytes), c.x) << c.x;
}

// --- bulk conversions ----------------------------------------------------------------------------

TEST(RtpConvert, BulkL24UsesSinglePrecisionScalers) {
    const float in[] = {-1.0f, 1.0f, 1.5f, -1.5f, 0x1.57d2cep-1f, -0.5f};
    const PacketPtr packet = AllocateAudioRtpPacket(RtpPayloadType::AUDIO_L24_2_48000, 3);
    // Start frame 0 with a count of 0 covers the whole packet, so the call returns its 3 frames.
    ASSERT_EQ(RtpPacket::SetAudioPayload(in, packet.get(), 0, 0), 3u);
    // Unlike the per-channel form, the bulk form writes -1.0 as -8388607 = 0x800001 and clips only
    // after scaling. So -1.5 reaches 0x800000 and 1.5 stops at 0x7FFFFF.
    EXPECT_EQ(PayloadOf(*packet), Bytes({0x80, 0x00, 0x01, 0x7F, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF,  //
                                         0x80, 0x00, 0x00, 0x55, 0xF4, 0xB3, 0xC0, 0x00, 0x01}));
    float out[6] = {};
    ASSERT_EQ(RtpPacket::GetAudioPayload(packet.get(), out, 0, 0), 3u);
    // -0.5 was stored as -4194303 and comes back as -4194303/8388607, slightly smaller in
    // magnitude than 0.5. The 0x1.57d2cep-1 sample returns exactly.
    const float expected[] = {-1.0f, 1.0f, 1.0f, -0x1.000002p+0f, 0x1.57d2cep-1f, -0x1.fffffcp-2f};
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(out[i], expected[i]) << i;
}

TEST(RtpConvert, BulkL16MatchesThePerChannelForm) {
    const float in[] = {1.0f, -1.0f, 2.0f, -5.0f, 0.5f, 0x1p-14f};
    const PacketPtr packet = AllocateAudioRtpPacket(RtpPayloadType::AUDIO_L16_2_48000, 3);
    ASSERT_EQ(RtpPacket::SetAudioPayload(in, packet.get(), 0, 0), 3u);
    // The bulk L16 bytes equal the per-channel ones: clipping is symmetric at 0x7FFF and 0x8001,
    // and 0x1p-14 truncates to 1.
    EXPECT_EQ(PayloadOf(*packet), Bytes({0xFF, 0x7F, 0x01, 0x80, 0xFF, 0x7F, 0x01, 0x80, 0xFF, 0x3F, 0x01, 0x00}));
    // Four stereo L16 bytes make one frame. Its 0x8000 reads as -32768/32767, unclipped.
    const PacketPtr edge = AudioDatagram(RtpPayloadType::AUDIO_L16_2_48000, {0x00, 0x80, 0x01, 0x00});
    float out[2] = {};
    ASSERT_EQ(RtpPacket::GetAudioPayload(edge.get(), out, 0, 0), 1u);
    EXPECT_EQ(out[0], -0x1.0002p+0f);
    EXPECT_EQ(out[1], 0x1.0002p-15f);
}

TEST(RtpConvert, BulkFrameRangesAreCutToThePacket) {
    struct Case {
        size_t start, num, frames;
    };
    // Each case gives a start frame, a requested count (0 meaning to the end) and the frames
    // expected from a four-frame packet. The count is cut at the end, a start at or past the end
    // gives nothing, and a count of SIZE_MAX must not wrap start + num.
    const Case cases[] = {{0, 0, 4}, {1, 0, 3}, {1, 2, 2}, {3, 5, 1}, {4, 0, 0}, {9, 1, 0}, {2, SIZE_MAX, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << "+" << c.num);
        const PacketPtr packet = AllocateAudioRtpPacket(RtpPayloadType::AUDIO_L16_1_48000, 4);
        const float in[4] = {0x1p-14f, 0x1p-14f, 0x1p-14f, 0x1p-14f};
        ASSERT_EQ(RtpPacket::SetAudioPayload(in, packet.get(), c.start, c.num), c.frames);
        Bytes expected(8, 0);
        // Each written sample is 1, because 0x1p-14 truncates to 1. Stored little-endian, its low
        // byte at 2 * f is 1 and the rest stay 0.
        for (size_t f = c.start; f < c.start + c.frames; ++f) expected[2 * f] = 1;
        EXPECT_EQ(PayloadOf(*packet), expected);
        float out[5] = {9, 9, 9, 9, 9};
        ASSERT_EQ(RtpPacket::GetAudioPayload(packet.get(), out, c.start, c.num), c.frames);
        // Reads fill the caller's buffer from index 0 whatever the start frame, and leave the 9s
        // beyond the frame count.
        for (size_t i = 0; i < 5; ++i) EXPECT_EQ(out[i], i < c.frames ? 0x1.0002p-15f : 9.0f) << i;
    }
    // A null buffer and a null packet give zero frames.
    EXPECT_EQ(RtpPacket::SetAudioPayload(nullptr, nullptr, 0, 0), 0u);
    EXPECT_EQ(RtpPacket::GetAudioPayload(nullptr, nullptr, 0, 0), 0u);
}

// --- offsets, strides and round trips ------------------------------------------------------------

TEST(RtpConvert, ChannelRangesAreCutToThePacket) {
    // Four mono frames 1..4 (in units of the smallest L16 step).
    const Bytes payload = {1, 0, 2, 0, 3, 0, 4, 0};
    const float step = 0x1.0002p-15f;
    struct Case {
        size_t offset, size;
        std::vector<float> read;  // sentinel 9 where nothing is written
    };
    // The offset is a start frame and a size of 0 reads to the end. Size 9 from frame 2 reads the
    // two frames left, and offsets at or past 4 read nothing.
    const Case cases[] = {
        {0, 0, {1, 2, 3, 4, 9}}, {1, 2, {2, 3, 9, 9, 9}}, {2, 9, {3, 4, 9, 9, 9}},
        {3, 0, {4, 9, 9, 9, 9}}, {4, 0, {9, 9, 9, 9, 9}}, {100, 1, {9, 9, 9, 9, 9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << "+" << c.size);
        const RtpPacket packet(AudioDatagram(RtpPayloadType::AUDIO_L16_1_48000, payload));
        float out[5] = {9, 9, 9, 9, 9};
        packet.GetAudioPayloadChan(out, 0, 1, c.offset, c.size);
        for (size_t i = 0; i < 5; ++i) EXPECT_EQ(out[i], c.read[i] == 9 ? 9.0f : c.read[i] * step) << i;
    }
    // Writes are cut the same way; a size of 0 writes nothing.
    const float ones[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    RtpPacket packet(AudioDatagram(RtpPayloadType::AUDIO_L16_1_48000, Bytes(8, 0)));
    // Only frames 2 and 3 are written, since the count of 8 is cut at the packet's end.
    packet.AddAudioPayloadChan(ones, 0, 1, 2, 8);
    packet.AddAudioPayloadChan(ones, 0, 1, 0, 0);
    // Offset 4 is past the last frame, so nothing is written.
    packet.AddAudioPayloadChan(ones, 0, 1, 4, 1);
    EXPECT_EQ(PayloadOf(*packet.UdpPacket), Bytes({0, 0, 0, 0, 0xFF, 0x7F, 0xFF, 0x7F}));
    // Clearing channel 0 from frame 3 for up to 5 frames clears only frame 3.
    packet.ClrAudioPayloadChan(0, 3, 5);
    EXPECT_EQ(PayloadOf(*packet.UdpPacket), Bytes({0, 0, 0, 0, 0xFF, 0x7F, 0, 0}));
}

TEST(RtpConvert, ChannelsInterleaveByStride) {
    // Three channels, two frames: an interleaved buffer in, every channel out.
    const PacketPtr datagram = AudioDatagram(RtpPayloadType::AUDIO_L16_6_16000, Bytes(2 * 6 * 2, 0xAA));
    RtpPacket packet(datagram);
    const float in[] = {0.5f, -0.5f, 1.0f, -1.0f, 0x1p-14f, 0.0f};  // frame 0, frame 1 of a 3-wide buffer
    // A stride of 3 makes channel c take in[c] and in[c + 3], one value per frame.
    for (size_t c = 0; c < 3; ++c) packet.SetAudioPayloadChan(in + c, c, 3);
    // Clears channel 4 from frame 0 for two frames.
    packet.ClrAudioPayloadChan(4, 0, 2);
    EXPECT_EQ(PayloadOf(*datagram), Bytes({0xFF, 0x3F, 0x01, 0xC0, 0xFF, 0x7F, 0xAA, 0xAA, 0x00, 0x00, 0xAA, 0xAA,  //
                                           0x01, 0x80, 0x01, 0x00, 0x00, 0x00, 0xAA, 0xAA, 0x00, 0x00, 0xAA, 0xAA}));
    float out[6] = {};
    // The member read fills three values per frame, channels 0 to 2 of each frame, in frame order.
    packet.GetAudioPayload(out, 3);
    // 0.5 was stored as 16383, so it reads back as 16383/32767, written 0x1.fffcp-2.
    const float expected[] = {0x1.fffcp-2f, -0x1.fffcp-2f, 1.0f, -1.0f, 0x1.0002p-15f, 0.0f};
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(out[i], expected[i]) << i;
}

TEST(RtpConvert, RandomSamplesSurviveToWithinTheLastStep) {
    // The fixed seed makes every run draw the same samples.
    std::mt19937 rng(412);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    const RtpPayloadType types[] = {RtpPayloadType::AUDIO_L24_2_48000, RtpPayloadType::AUDIO_L16_2_48000};
    for (RtpPayloadType type : types) {
        const bool l24 = type == RtpPayloadType::AUDIO_L24_2_48000;
        // Truncation loses under one step; float rounding of the result adds a fraction of one.
        const float tolerance = l24 ? 2.0f / 8388607 : 2.0f / 32767;
        const size_t frames = 192;
        std::vector<float> left(frames), right(frames), interleaved(2 * frames);
        for (size_t i = 0; i < frames; ++i) {
            left[i] = interleaved[2 * i] = dist(rng);
            right[i] = interleaved[2 * i + 1] = dist(rng);
        }
        // Each channel is written from its own contiguous buffer with stride 1.
        RtpPacket packet(AllocateAudioRtpPacket(type, frames));
        packet.SetAudioPayloadChan(left.data(), 0, 1);
        packet.SetAudioPayloadChan(right.data(), 1, 1);
        std::vector<float> left2(frames), right2(frames), bulk(2 * frames);
        packet.GetAudioPayloadChan(left2.data(), 0, 1, 0, 0);
        packet.GetAudioPayloadChan(right2.data(), 1, 1, 0, 0);
        // The bulk reader must recover the same samples as the per-channel reads, interleaved left
        // then right.
        ASSERT_EQ(RtpPacket::GetAudioPayload(packet.UdpPacket.get(), bulk.data(), 0, 0), frames);
        for (size_t i = 0; i < frames; ++i) {
            ASSERT_NEAR(left2[i], left[i], tolerance) << i;
            ASSERT_NEAR(right2[i], right[i], tolerance) << i;
            ASSERT_NEAR(bulk[2 * i], left[i], tolerance) << i;
        }
        // The bulk writer fills the same frames (to within the scalers' last bit).
        RtpPacket bulkPacket(AllocateAudioRtpPacket(type, frames));
        ASSERT_EQ(RtpPacket::SetAudioPayload(interleaved.data(), bulkPacket.UdpPacket.get(), 0, 0), frames);
        std::vector<float> back(2 * frames);
        // Two values per frame, so back lines up index for index with interleaved.
        bulkPacket.GetAudioPayload(back.data(), 2);
        for (size_t i = 0; i < 2 * frames; ++i) ASSERT_NEAR(back[i], interleaved[i], tolerance) << i;
    }
}

// --- datagrams that carry no samples -------------------------------------------------------------

// Every operation on packet leaves it and the caller's buffer as they were.
void ExpectInert(const PacketPtr& datagram) {
    // The bytes are captured before any operation, so every later change shows up in the final
    // comparison.
    const Bytes before(datagram->GetDataPtr(), datagram->GetDataPtr() + datagram->GetDataSize());
    RtpPacket packet(datagram);
    // A datagram without one whole frame of a known audio format has zero frames.
    EXPECT_EQ(packet.AudioPayloadSmplSize(), 0u);
    float buffer[8] = {3, 3, 3, 3, 3, 3, 3, 3};
    // Channels 0 to 2 reach past a stereo layout as well as within it.
    for (size_t chan = 0; chan < 3; ++chan) {
        packet.GetAudioPayloadChan(buffer, chan, 1, 0, 0);
        packet.AddAudioPayloadChan(buffer, chan, 1, 0, 4);
        packet.SetAudioPayloadChan(buffer, chan, 1);
        packet.ClrAudioPayloadChan(chan, 0, 4);
    }
    packet.GetAudioPayload(buffer, 2);
    EXPECT_EQ(RtpPacket::GetAudioPayload(datagram.get(), buffer, 0, 0), 0u);
    EXPECT_EQ(RtpPacket::SetAudioPayload(buffer, datagram.get(), 0, 0), 0u);
    // No read may have written into the caller's buffer.
    for (float x : buffer) EXPECT_EQ(x, 3.0f);
    EXPECT_EQ(Bytes(datagram->GetDataPtr(), datagram->GetDataPtr() + datagram->GetDataSize()), before);
}

// The send path's stereo form writes exactly what two per-channel writes write, for every kind of
// sample (limits, beyond them, the smallest steps, NaN, random) and packet lengths around its
// vector width and block size; a null buffer is silence; nothing past the payload is touched.
TEST(RtpConvert, StereoWriteMatchesTwoChannelWrites) {
    // Limits, values just past -1, NaN and huge values are all compared byte for byte, so whatever
    // either path writes for them must agree.
    std::vector<float> samples = {1.0f, 2.0f, -1.0f, -2.0f, 0.5f, -0.5f, 0x1p-22f, 0x1p-23f, -0x1p-22f,
                                  0x1.fffffep-1f, -0x1.fffffep-1f, 0x1.57d2cep-1f, -0.0f, 1e30f, -1e30f,
                                  std::nanf(""), -1.0000001f, 0.9999999f};
    std::mt19937 random(3);
    std::uniform_real_distribution<float> any(-1.2f, 1.2f);
    while (samples.size() < 2 * 200) samples.push_back(any(random));
    for (const size_t frames : {1u, 2u, 3u, 4u, 5u, 31u, 32u, 33u, 34u, 192u}) {
        SCOPED_TRACE(frames);
        const float* left = samples.data();
        const float* right = samples.data() + 200;
        // Two bytes of slack after the payload, which no write may change.
        const PacketPtr twice = AudioDatagram(RtpPayloadType::AUDIO_L24_2_48000, Bytes(frames * 6 + 2, 0xAA));
        const PacketPtr once = AudioDatagram(RtpPayloadType::AUDIO_L24_2_48000, Bytes(frames * 6 + 2, 0xAA));
        RtpPacket(twice).SetAudioPayloadChan(left, 0, 1);
        RtpPacket(twice).SetAudioPayloadChan(right, 1, 1);
        RtpPacket(once).SetAudioPayloadStereo(left, right);
        EXPECT_EQ(PayloadOf(*once), PayloadOf(*twice));
        // The slack's last byte must keep its 0xAA fill; the equality above already covers the
        // rest of the payload.
        EXPECT_EQ(PayloadOf(*once).back(), 0xAA);

        // There is no slack here, so the quiet payload is exactly frames * 6 bytes.
        const PacketPtr quiet = AudioDatagram(RtpPayloadType::AUDIO_L24_2_48000, Bytes(frames * 6, 0xAA));
        // A null right buffer writes silence into channel 1. So the expected bytes are twice's
        // bytes with channel 1 cleared, trimmed to drop twice's slack.
        RtpPacket(quiet).SetAudioPayloadStereo(left, nullptr);
        RtpPacket(twice).ClrAudioPayloadChan(1, 0, frames);
        Bytes expected = PayloadOf(*twice);
        expected.resize(frames * 6);
        EXPECT_EQ(PayloadOf(*quiet), expected);
    }
}

// The receive path's stereo form reads exactly what two per-channel reads read, for packet
// lengths around its block size, every byte value (the sign bit included), a payload with a
// partial frame at its end, and packets it leaves to the per-channel reads (16-bit mono and stereo, a null buffer).
TEST(RtpConvert, StereoReadMatchesTwoChannelReads) {
    std::mt19937 random(7);
    std::uniform_int_distribution<int> byte(0, 255);
    struct Case {
        RtpPayloadType Type;
        // Extra payload bytes after the whole frames; 4 leaves a partial L24 frame at the end.
        size_t Bytes;
    };
    for (const Case kind : {Case{RtpPayloadType::AUDIO_L24_2_48000, 0}, Case{RtpPayloadType::AUDIO_L24_2_48000, 4},
                            Case{RtpPayloadType::AUDIO_L16_1_48000, 0}, Case{RtpPayloadType::AUDIO_L16_2_48000, 0}})
        for (const size_t frames : {1u, 2u, 3u, 31u, 32u, 33u, 34u, 192u}) {
            SCOPED_TRACE(::testing::Message() << static_cast<int>(kind.Type) << " +" << kind.Bytes << " " << frames);
            // frames * 6 bytes hold frames stereo L24 frames, frames * 3 mono L16 frames, and
            // frames * 6 / 4 stereo L16 frames rounded down.
            Bytes payload(frames * 6 + kind.Bytes);
            for (uint8_t& b : payload) b = static_cast<uint8_t>(byte(random));
            // With one frame, every byte is 0x80, so each 24-bit sample is 0x800000, which reads
            // below -1.0.
            if (frames == 1) std::fill(payload.begin(), payload.end(), 0x80);  // the negative limit
            const PacketPtr packet = AudioDatagram(kind.Type, payload);
            // Room for the 16-bit forms, whose payload holds more frames.
            std::vector<float> left(600, 7.0f), right(600, 7.0f), left2(600, 7.0f), right2(600, 7.0f);
            RtpPacket::GetAudioPayloadChan(*packet, left.data(), 0, 1, 0, 0);
            // Mono L16 has no channel 1, so the stereo read must leave right2 exactly as the
            // per-channel read leaves right.
            RtpPacket::GetAudioPayloadChan(*packet, right.data(), 1, 1, 0, 0);
            RtpPacket::GetAudioPayloadStereo(*packet, left2.data(), right2.data());
            EXPECT_EQ(left2, left);
            EXPECT_EQ(right2, right);
            std::vector<float> alone(600, 7.0f);
            // A null right buffer reads only the left channel.
            RtpPacket::GetAudioPayloadStereo(*packet, alone.data(), nullptr);
            EXPECT_EQ(alone, left);
        }
}

TEST(RtpPacket, ShortDatagramIsEmpty) {
    // Sizes 0 through 11 cover every length short of the 12-byte header.
    for (size_t size = 0; size < RtpHeader::Size; ++size) {
        SCOPED_TRACE(size);
        // The start of a version 2 header of type 95, cut to each size.
        Bytes bytes = {0x80, 95, 1, 2, 3, 4, 5, 6, 7, 8, 9};
        bytes.resize(size);
        const PacketPtr datagram = Datagram(bytes);
        const RtpPacket packet(datagram);
        EXPECT_EQ(packet.GetHeader(), nullptr);
        EXPECT_EQ(packet.PayloadPtr(), nullptr);
        EXPECT_EQ(packet.PayloadSize(), 0u);
        RtpHeader header;
        header.Clear(2);
        // SetHeader runs on a datagram too short for a header. Because Datagram sizes the buffer
        // exactly, any write of a full header would land outside the allocation.
        RtpPacket(datagram).SetHeader(header);
        ExpectInert(datagram);
    }
}

TEST(RtpPacket, DatagramWithoutSamplesIsInert) {
    const Bytes payload(24, 0x55);
    ExpectInert(AudioDatagram(RtpPayloadType::INVALID, payload));
    // 127 is not in the catalogue.
    ExpectInert(AudioDatagram(PT(127), payload));
    // The custom type has no channels or width, so no frame can be formed.
    ExpectInert(AudioDatagram(RtpPayloadType::AUDIO_PLOVIN_CUSTOM, payload));
    ExpectInert(AudioDatagram(RtpPayloadType::AUDIO_L24_2_48000, Bytes(5, 0x55)));  // less than a frame
    // A known type with an empty payload.
    ExpectInert(AudioDatagram(RtpPayloadType::AUDIO_L16_2_48000, {}));
}

TEST(RtpPacket, NeverTouchesBytesOutsideWholeFramesOrChannels) {
    // Stereo L16: one whole frame and three bytes of a partial one.
    const PacketPtr datagram = AudioDatagram(RtpPayloadType::AUDIO_L16_2_48000, Bytes(7, 0xAA));
    RtpPacket packet(datagram);
    ASSERT_EQ(packet.AudioPayloadSmplSize(), 1u);
    const float loud[2] = {1.0f, 1.0f};
    // Channel 1 is asked for frames 0 and 1, but only frame 0 exists. Its bytes 2 and 3 become
    // 0x7FFF, little-endian.
    packet.AddAudioPayloadChan(loud, 1, 1, 0, 2);
    packet.AddAudioPayloadChan(loud, 2, 1, 0, 2);  // the packet has no channel 2
    EXPECT_EQ(PayloadOf(*datagram), Bytes({0xAA, 0xAA, 0xFF, 0x7F, 0xAA, 0xAA, 0xAA}));
    float out[2] = {5, 5};
    // Reading a channel the packet lacks leaves the buffer as it was.
    packet.GetAudioPayloadChan(out, 2, 1, 0, 0);
    EXPECT_EQ(out[0], 5.0f);

    // Stereo L24, three frames: writing one channel leaves the other's bytes alone, up to the
    // last byte of the datagram.
    const PacketPtr l24 = AudioDatagram(RtpPayloadType::AUDIO_L24_2_48000, Bytes(18, 0xAA));
    const float three[3] = {1.0f, -1.0f, 0.5f};
    // Channel 1 of frame 2 ends at the datagram's last byte. The samples 1.0, -1.0 and 0.5 become
    // 0x7FFFFF, 0x800000 and 0x3FFFFF.
    RtpPacket(l24).SetAudioPayloadChan(three, 1, 1);
    EXPECT_EQ(PayloadOf(*l24), Bytes({0xAA, 0xAA, 0xAA, 0x7F, 0xFF, 0xFF, 0xAA, 0xAA, 0xAA,  //
                                      0x80, 0x00, 0x00, 0xAA, 0xAA, 0xAA, 0x3F, 0xFF, 0xFF}));
    RtpPacket(l24).SetAudioPayloadChan(three, 0, 1);
    EXPECT_EQ(PayloadOf(*l24), Bytes({0x7F, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0x80, 0x00, 0x00,  //
                                      0x80, 0x00, 0x00, 0x3F, 0xFF, 0xFF, 0x3F, 0xFF, 0xFF}));
    float back[3] = {};
    RtpPacket(l24).GetAudioPayloadChan(back, 1, 1, 0, 0);
    EXPECT_EQ(back[0], 1.0f);
    EXPECT_EQ(back[1], -0x1.000002p+0f);
    // 0x3FFFFF is 4194303 steps of 1/8388607 each.
    EXPECT_EQ(back[2], 4194303 * 0x1.000002p-23f);
}

TEST(RtpPacket, WrapperSharesItsDatagramAndEmptyWrapperGivesNothing) {
    // A default-constructed wrapper holds no datagram.
    const RtpPacket empty;
    EXPECT_TRUE(empty.IsEmpty());
    EXPECT_EQ(empty.GetHeader(), nullptr);
    EXPECT_EQ(empty.PayloadPtr(), nullptr);
    EXPECT_EQ(empty.PayloadSize(), 0u);
    EXPECT_EQ(empty.AudioPayloadSmplSize(), 0u);
    float buffer[2] = {3, 3};
    empty.GetAudioPayloadChan(buffer, 0, 1, 0, 0);
    EXPECT_EQ(buffer[0], 3.0f);

    RtpPacket packet(AllocateAudioRtpPacket(RtpPayloadType::AUDIO_L24_2_44100, 10));
    // Copying the wrapper shares the same datagram rather than duplicating it.
    const RtpPacket copy = packet;
    EXPECT_EQ(copy.GetUdpPacket(), packet.GetUdpPacket());
    // 10 frames * 2 channels * 3 bytes = 60, with the payload starting 12 bytes in.
    EXPECT_EQ(packet.PayloadSize(), 60u);
    EXPECT_EQ(packet.PayloadPtr(), packet.GetUdpPacket()->GetDataPtr() + 12);
    RtpHeader header = *packet.GetHeader();
    header.SetSeqNum(77);
    // SetHeader writes into the shared datagram, so the copy sees the new sequence number.
    packet.SetHeader(header);
    EXPECT_EQ(copy.GetHeader()->SeqNum(), 77);
}

} // namespace
