// H.265 head: VPS, SPS and PPS checked and stored by id, and the picture size fields of the SPS.
#include "support/zrh265head.h"

#include <vector>

#include "support/zrbitreader.h"

namespace {

// Bounds the coded size and the window offsets, so that SetNAL can narrow the result to 16 bits
// without loss.
const uint32_t kMaxLumaSize = 65535;

// profile_tier_level (7.3.3) with profilePresentFlag 1: the general profile and level, then
// those of each sub-layer that announces them.
void ReadProfileTierLevel(CZrBitReader& bits, uint32_t maxSubLayersMinus1, uint8_t& profile,
                          uint8_t& level) {
    // The general part has a fixed length: 88 bits of profile data, then 8 bits of level. All of
    // it must be consumed exactly, or the SPS id after it is misread.
    bits.Skip(2 + 1);  // general_profile_space, general_tier_flag
    profile = uint8_t(bits.ReadBits(5));
    bits.Skip(32);      // general_profile_compatibility_flag[32]
    bits.Skip(4);       // progressive, interlaced, non-packed, frame-only source flags
    bits.Skip(43 + 1);  // constraint flags and general_inbld_flag / reserved bit
    level = uint8_t(bits.ReadBits(8));
    // The flags of all sub-layers come before the data of the first one, so they have to be
    // remembered. Parse limits the count to 6, which stays inside the arrays.
    bool profilePresent[8] = {}, levelPresent[8] = {};
    for (uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
        profilePresent[i] = bits.ReadFlag();
        levelPresent[i] = bits.ReadFlag();
    }
    // With sub-layers present, the flag pairs are filled up to eight: a count of 2 is followed by
    // 6 reserved pairs, 16 bits in all.
    if (maxSubLayersMinus1 > 0)
        for (uint32_t i = maxSubLayersMinus1; i < 8; ++i)
            bits.Skip(2);  // reserved_zero_2bits
    for (uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
        // A sub-layer's profile block has the same 88 bits as the general one.
        if (profilePresent[i]) bits.Skip(2 + 1 + 5 + 32 + 4 + 43 + 1);
        if (levelPresent[i]) bits.Skip(8);
    }
}

}  // namespace

int32_t CZrH265Sps::Parse(const uint8_t* data, int32_t n) {
    if (data == nullptr || n < 4) return -15;
    std::vector<uint8_t> rbsp = CZrBitReader::Unescape(data, size_t(n));
    CZrBitReader bits(rbsp.data(), rbsp.size());

    vpsId = bits.ReadBits(4);
    maxSubLayersMinus1 = bits.ReadBits(3);
    // The 3-bit field can hold 7, which is refused before it is used as a loop count.
    if (maxSubLayersMinus1 > 6) return -15;
    bits.Skip(1);  // sps_temporal_id_nesting_flag
    ReadProfileTierLevel(bits, maxSubLayersMinus1, profileIdc, levelIdc);
    id = bits.ReadUE(15);
    chromaFormatIdc = bits.ReadUE(3);
    separateColourPlane = chromaFormatIdc == 3 ? bits.ReadFlag() : false;
    // H.265 codes the size directly in luma samples, with no minus-one and no macroblock units, so
    // 0 is possible here and is refused below.
    lumaWidth = bits.ReadUE(kMaxLumaSize);
    lumaHeight = bits.ReadUE(kMaxLumaSize);
    confLeft = confRight = confTop = confBottom = 0;
    if (bits.ReadFlag()) {  // conformance_window_flag
        confLeft = bits.ReadUE(kMaxLumaSize);
        confRight = bits.ReadUE(kMaxLumaSize);
        confTop = bits.ReadUE(kMaxLumaSize);
        confBottom = bits.ReadUE(kMaxLumaSize);
    }
    if (bits.Failed()) return -15;

    // The window offsets count chroma samples (Table 6-1): SubWidthC and SubHeightC.
    uint32_t chromaArrayType = separateColourPlane ? 0 : chromaFormatIdc;
    // 4:2:0 halves the chroma planes in both directions, 4:2:2 only in width; monochrome, 4:4:4
    // and separate planes count single samples. A 1920x1088 picture in 4:2:0 with confBottom 4
    // loses 2 * 4 lines and becomes 1080 high.
    uint32_t subWidth = (chromaArrayType == 1 || chromaArrayType == 2) ? 2 : 1;
    uint32_t subHeight = chromaArrayType == 1 ? 2 : 1;
    uint64_t cropX = uint64_t(subWidth) * (uint64_t(confLeft) + confRight);
    uint64_t cropY = uint64_t(subHeight) * (uint64_t(confTop) + confBottom);
    // The window must leave at least one sample each way, which also keeps the subtractions below
    // from wrapping.
    if (lumaWidth == 0 || lumaHeight == 0 || cropX >= lumaWidth || cropY >= lumaHeight) return -15;
    width = uint32_t(lumaWidth - cropX);
    height = uint32_t(lumaHeight - cropY);
    return 0;
}

CZrH265Head::CZrH265Head() {
    codec = CODEC_H265;
}
CZrH265Head::~CZrH265Head() {}

int32_t CZrH265Head::SetNAL(uint16_t header, const uint8_t* data, int32_t n) {
    // The type is bits 1 to 6 of the first header byte, here the low one: header 0x0142 gives 33,
    // an SPS.
    uint32_t type = (header >> 1) & 0x3F;
    if (type < 32 || type > 34) return 0;
    if (data == nullptr || n <= 0) return -4;
    // Puts the header back in stream order for storage: 0x0142 becomes 42 01.
    const uint8_t bytes[2] = {uint8_t(header & 0xFF), uint8_t(header >> 8)};
    if (type == 33) {
        // A local object, so that a malformed SPS leaves the stored sets and the current size as
        // they were.
        CZrH265Sps parsed;
        if (parsed.Parse(data, n) != 0) return -15;
        sets.Store(CZrParamSets::SPS, parsed.id, bytes, 2, data, n);
        width = uint16_t(parsed.width);
        height = uint16_t(parsed.height);
        return 0;
    }
    std::vector<uint8_t> rbsp = CZrBitReader::Unescape(data, size_t(n));
    CZrBitReader bits(rbsp.data(), rbsp.size());
    uint32_t id;
    // The VPS id is a fixed 4-bit field, while the PPS starts with exp-Golomb codes. The SPS id in
    // a PPS is only range-checked, not looked up.
    if (type == 32) {
        id = bits.ReadBits(4);  // vps_video_parameter_set_id
    } else {
        id = bits.ReadUE(63);  // pps_pic_parameter_set_id
        bits.ReadUE(15);       // pps_seq_parameter_set_id
    }
    if (bits.Failed()) return -15;
    sets.Store(type == 32 ? CZrParamSets::VPS : CZrParamSets::PPS, id, bytes, 2, data, n);
    return 0;
}

// Unlike H.264, a VPS is needed too; the ids of the three sets are not matched against each other.
bool CZrH265Head::IsValid() const {
    return sets.Has(CZrParamSets::VPS) && sets.Has(CZrParamSets::SPS) &&
           sets.Has(CZrParamSets::PPS);
}

int32_t CZrH265Head::GetLength(uint16_t flags) const {
    return int32_t(sets.GetLength(flags));
}

// The target must hold the count that GetLength returns for the same flags.
int32_t CZrH265Head::GetData(uint8_t* target, uint16_t flags) const {
    return int32_t(sets.GetData(target, flags));
}

CZrMediaHead* CZrH265Head::Clone() const {
    return new CZrH265Head(*this);
}
