// H.264 head: SPS and PPS checked and stored by id, and the picture size fields of the SPS.
#include "support/zrh264head.h"

#include <vector>

#include "support/zrbitreader.h"

namespace {

// Widest picture in macroblocks that a 16-bit width can describe.
const uint32_t kMaxMbs = 4096;

// Profiles whose SPS carries chroma format, bit depths and scaling matrices.
bool HasChromaInfo(uint8_t profile) {
    // A wrong answer here shifts every later SPS field, because the extra fields sit between the
    // id and the frame number length.
    switch (profile) {
        case 100:
        case 110:
        case 122:
        case 244:
        case 44:
        case 83:
        case 86:
        case 118:
        case 128:
        case 138:
        case 139:
        case 134:
        case 135:
            return true;
        default:
            return false;
    }
}

// scaling_list (7.3.2.1.1.1): only read past; the deltas must stay within -128..127.
void SkipScalingList(CZrBitReader& bits, int size) {
    // Once next becomes 0 the list codes no more deltas and the remaining entries repeat last, so
    // the loop runs on without reading. A first delta of -8 does this at once: (8 - 8 + 256) % 256
    // = 0.
    int last = 8, next = 8;
    for (int j = 0; j < size && !bits.Failed(); ++j) {
        if (next != 0) {
            int32_t delta = bits.ReadSE();
            if (delta < -128 || delta > 127) {
                bits.Fail();
                return;
            }
            next = (last + delta + 256) % 256;
        }
        last = next == 0 ? last : next;
    }
}

}  // namespace

// Reads the fields strictly in stream order, since each one's position depends on those before it.
// A failed parse can leave members half filled, so SetNAL parses into a local object.
int32_t CZrH264Sps::Parse(const uint8_t* data, int32_t n) {
    if (data == nullptr || n < 4) return -15;
    std::vector<uint8_t> rbsp = CZrBitReader::Unescape(data, size_t(n));
    CZrBitReader bits(rbsp.data(), rbsp.size());

    profileIdc = uint8_t(bits.ReadBits(8));
    bits.Skip(8);  // constraint_set flags and reserved bits
    levelIdc = uint8_t(bits.ReadBits(8));
    id = bits.ReadUE(31);
    // Profiles without the chroma fields are 4:2:0, which is format 1; the crop units below depend
    // on it.
    chromaFormatIdc = 1;
    separateColourPlane = false;
    if (HasChromaInfo(profileIdc)) {
        chromaFormatIdc = bits.ReadUE(3);
        if (chromaFormatIdc == 3) separateColourPlane = bits.ReadFlag();
        bits.ReadUE(6);         // bit_depth_luma_minus8
        bits.ReadUE(6);         // bit_depth_chroma_minus8
        bits.Skip(1);           // qpprime_y_zero_transform_bypass_flag
        if (bits.ReadFlag()) {  // seq_scaling_matrix_present_flag
            // The first six lists are 4x4 with 16 entries, the others 8x8 with 64; 4:4:4 has four
            // more of the 8x8 kind. A list is present only if its own flag is set.
            int lists = chromaFormatIdc != 3 ? 8 : 12;
            for (int i = 0; i < lists && !bits.Failed(); ++i)
                if (bits.ReadFlag()) SkipScalingList(bits, i < 6 ? 16 : 64);
        }
    }
    bits.ReadUE(12);  // log2_max_frame_num_minus4
    // Type 2 has no fields of its own, so neither branch below reads anything for it.
    uint32_t pocType = bits.ReadUE(2);
    if (pocType == 0) {
        bits.ReadUE(12);  // log2_max_pic_order_cnt_lsb_minus4
    } else if (pocType == 1) {
        bits.Skip(1);   // delta_pic_order_always_zero_flag
        bits.ReadSE();  // offset_for_non_ref_pic
        bits.ReadSE();  // offset_for_top_to_bottom_field
        uint32_t cycle = bits.ReadUE(255);
        for (uint32_t i = 0; i < cycle && !bits.Failed(); ++i)
            bits.ReadSE();
    }
    bits.ReadUE(32);  // max_num_ref_frames
    bits.Skip(1);     // gaps_in_frame_num_value_allowed_flag
    // The stream holds the size minus one: 119 means 120 macroblocks, 1920 samples. After a failed
    // read this gives 1, which the Failed check below keeps from being used.
    widthInMbs = bits.ReadUE(kMaxMbs - 1) + 1;
    heightInMapUnits = bits.ReadUE(kMaxMbs - 1) + 1;
    frameMbsOnly = bits.ReadFlag();
    if (!frameMbsOnly) bits.Skip(1);  // mb_adaptive_frame_field_flag
    bits.Skip(1);                     // direct_8x8_inference_flag
    cropLeft = cropRight = cropTop = cropBottom = 0;
    if (bits.ReadFlag()) {
        cropLeft = bits.ReadUE(65535);
        cropRight = bits.ReadUE(65535);
        cropTop = bits.ReadUE(65535);
        cropBottom = bits.ReadUE(65535);
    }
    // One check covers all reads above, because a failed reader stays failed and returns zeros.
    if (bits.Failed()) return -15;

    // Crop units (7-19 to 7-22): chroma samples, counted in luma, and field pairs when the
    // picture may be coded as fields.
    uint32_t fieldFactor = frameMbsOnly ? 1 : 2;
    // Separately coded colour planes are each treated like monochrome, so cropping then counts
    // single luma columns.
    uint32_t chromaArrayType = separateColourPlane ? 0 : chromaFormatIdc;
    uint32_t unitX = 1, unitY = fieldFactor;
    if (chromaArrayType != 0) {
        unitX = (chromaArrayType == 1 || chromaArrayType == 2) ? 2 : 1;
        unitY = (chromaArrayType == 1 ? 2 : 1) * fieldFactor;
    }
    uint64_t fullWidth = uint64_t(widthInMbs) * 16;
    // Without frameMbsOnly a map unit spans two macroblock rows. 1080 lines can be coded as 68
    // units with cropBottom 4 and unitY 2, or as 34 units with cropBottom 2 and unitY 4: both give
    // 1088 - 8.
    uint64_t fullHeight = uint64_t(heightInMapUnits) * 16 * fieldFactor;
    uint64_t cropX = uint64_t(unitX) * (cropLeft + cropRight);
    uint64_t cropY = uint64_t(unitY) * (cropTop + cropBottom);
    // Cropping must leave at least one column and one row; this also keeps the unsigned
    // subtractions below from wrapping.
    if (cropX >= fullWidth || cropY >= fullHeight) return -15;
    // SetNAL narrows both values to 16 bits, and 4096 macroblocks uncropped would be 65536.
    if (fullWidth - cropX > 65535 || fullHeight - cropY > 65535) return -15;
    width = uint32_t(fullWidth - cropX);
    height = uint32_t(fullHeight - cropY);
    return 0;
}

CZrH264Head::CZrH264Head() {
    codec = CODEC_H264;
}
CZrH264Head::~CZrH264Head() {}

// The size follows the SPS stored last, whatever its id. A refused unit changes neither the stored
// sets nor the size.
int32_t CZrH264Head::SetNAL(uint8_t header, const uint8_t* data, int32_t n) {
    uint8_t type = header & 0x1F;
    if (type != 7 && type != 8) return 0;
    if (data == nullptr || n <= 0) return -4;
    if (type == 7) {
        CZrH264Sps parsed;
        if (parsed.Parse(data, n) != 0) return -15;
        // The original bytes are stored, not the unescaped ones, so that GetData can put them back
        // into a stream.
        sets.Store(CZrParamSets::SPS, parsed.id, &header, 1, data, n);
        width = uint16_t(parsed.width);
        height = uint16_t(parsed.height);
        return 0;
    }
    // PPS (7.3.2.2): pic_parameter_set_id, then the id of its SPS.
    std::vector<uint8_t> rbsp = CZrBitReader::Unescape(data, size_t(n));
    CZrBitReader bits(rbsp.data(), rbsp.size());
    // Both ids are read to check their ranges, but only the PPS id is the key. Whether the named
    // SPS is already stored is not checked, so a PPS may come first.
    uint32_t id = bits.ReadUE(255);
    bits.ReadUE(31);
    if (bits.Failed()) return -15;
    sets.Store(CZrParamSets::PPS, id, &header, 1, data, n);
    return 0;
}

// Sets of any id count; the PPS need not refer to the stored SPS.
bool CZrH264Head::IsValid() const {
    return sets.Has(CZrParamSets::SPS) && sets.Has(CZrParamSets::PPS);
}

// Call this with the same flags before GetData to size its target, which GetData has no length
// argument to check.
int32_t CZrH264Head::GetLength(uint16_t flags) const {
    return int32_t(sets.GetLength(flags));
}

int32_t CZrH264Head::GetData(uint8_t* target, uint16_t flags) const {
    return int32_t(sets.GetData(target, flags));
}

CZrMediaHead* CZrH264Head::Clone() const {
    return new CZrH264Head(*this);
}
