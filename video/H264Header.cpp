// The sequence parameter set of an avcC record, read as far as the end of
// its VUI (ITU-T H.264 7.3.2.1.1 and E.1.1).
#include "H264Header.h"

#include <vector>

namespace video {
namespace detail {

namespace {

// Bits of a NAL unit's payload with its emulation prevention bytes removed;
// a read past the end sets `over` and gives zeros.
class BitReader {
  public:
    // Drops the 3 in a 0, 0, 3 run, so 00 00 03 01 is kept as 00 00 01. The zero count restarts
    // after a dropped byte. Without this step all later fields would be read from shifted bits.
    BitReader(const uint8_t* nal, std::size_t size) {
        bytes.reserve(size);
        int zeros = 0;
        for (std::size_t i = 0; i < size; ++i) {
            if (zeros >= 2 && nal[i] == 3) {
                zeros = 0;
                continue;
            }
            zeros = nal[i] == 0 ? zeros + 1 : 0;
            bytes.push_back(nal[i]);
        }
    }
    unsigned Bit() {
        if (position >= bytes.size() * 8) {
            over = true;
            return 0;
        }
        // Bits come out most significant first: position 0 is bit 7 of byte 0, position 9 is bit 6
        // of byte 1.
        const unsigned b = (bytes[position / 8] >> (7 - position % 8)) & 1u;
        ++position;
        return b;
    }
    // A count above 32 is allowed when the value is thrown away: the older bits shift out of v
    // while the position still advances by n.
    uint32_t Bits(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 1) | Bit();
        return v;
    }
    // ue(v); values beyond 32 bits count as a read past the end.
    uint32_t Ue() {
        // Counts the zeros before the first 1 bit, then reads that many more bits. For 00101
        // leading is 2, the rest is 01, and the result is 4 - 1 + 1 = 4. Testing `over` inside the
        // loop matters, because past the end Bit gives zeros without limit.
        int leading = 0;
        while (Bit() == 0) {
            if (over || ++leading > 31) {
                over = true;
                return 0;
            }
        }
        return static_cast<uint32_t>((uint64_t{1} << leading) - 1 + Bits(leading));
    }
    int32_t Se() {
        // Maps the unsigned codes 0, 1, 2, 3, 4 to 0, 1, -1, 2, -2: odd codes are positive, even
        // ones negative or zero.
        const uint32_t k = Ue();
        return (k & 1) ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
    }
    bool over = false;

  private:
    std::vector<uint8_t> bytes;
    std::size_t position = 0;
};

void SkipScalingList(BitReader& r, int size) {
    int last = 8, next = 8;
    for (int j = 0; j < size && !r.over; ++j) {
        // Once next is 0 the rest of the list repeats `last`, and no further codes are in the
        // stream. A first delta of -8 gives (8 - 8 + 256) % 256 = 0, so that list takes a single
        // code.
        if (next != 0) next = (last + r.Se() + 256) % 256;
        last = next == 0 ? last : next;
    }
}

bool SkipHrd(BitReader& r) {
    // The stored count is one less than the number of entries. It is bounded before the loop so
    // that damaged data cannot ask for a huge one.
    const uint32_t count = r.Ue() + 1;
    if (count > 32) return false;
    r.Bits(8);  // bit_rate_scale, cpb_size_scale
    for (uint32_t i = 0; i < count && !r.over; ++i) {
        r.Ue();
        r.Ue();
        r.Bit();
    }
    r.Bits(20);  // four delays and lengths of 5 bits
    return !r.over;
}

bool ReadSequence(const uint8_t* nal, std::size_t size, H264SequenceFacts* facts) {
    // The low five bits of the first byte are the NAL unit type, and 7 is a sequence parameter
    // set. Four bytes cover this header and the fixed profile, flags and level that follow.
    if (size < 4 || (nal[0] & 0x1F) != 7) return false;
    BitReader r(nal + 1, size - 1);
    const uint32_t profile = r.Bits(8);
    r.Bits(16);  // constraint flags, level
    if (r.Ue() > 31) return false;
    // These profiles carry extra fields for chroma format, bit depths and scaling lists; for other
    // profiles the fields are absent. Taking the wrong branch would misread whatever comes after.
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
        case 135: {
            const uint32_t chroma = r.Ue();
            if (chroma > 3) return false;
            if (chroma == 3) r.Bit();
            if (r.Ue() > 6 || r.Ue() > 6) return false;  // bit depths
            r.Bit();
            // Each list has its own presence bit. The first six hold 16 entries and the others 64;
            // there are 12 lists with chroma 3, otherwise 8.
            if (r.Bit())
                for (int i = 0; i < (chroma != 3 ? 8 : 12); ++i)
                    if (r.Bit()) SkipScalingList(r, i < 6 ? 16 : 64);
            break;
        }
        default:
            break;
    }
    if (r.Ue() > 12) return false;  // log2_max_frame_num_minus4
    const uint32_t pocType = r.Ue();
    if (pocType == 0) {
        if (r.Ue() > 12) return false;
    } else if (pocType == 1) {
        r.Bit();
        r.Se();
        r.Se();
        const uint32_t cycle = r.Ue();
        if (cycle > 255) return false;
        for (uint32_t i = 0; i < cycle && !r.over; ++i) r.Se();
    } else if (pocType != 2) {
        return false;
    }
    r.Ue();  // max_num_ref_frames
    r.Bit();
    r.Ue();
    r.Ue();  // the size in macroblocks
    facts->frameMbsOnly = r.Bit() != 0;
    // This bit is in the stream only when fields or field pairs are possible, so frameMbsOnly must
    // be known first.
    if (!facts->frameMbsOnly) r.Bit();
    r.Bit();
    if (r.Bit())
        for (int i = 0; i < 4; ++i) r.Ue();       // cropping
    // A set that ends here leaves the VUI facts at their defaults. The second look at `over`
    // catches the case where the presence bit itself lay past the end and was read as 0.
    if (r.over || !r.Bit()) return !r.over;       // no VUI: nothing more is said
    if (r.Bit() && r.Bits(8) == 255) r.Bits(32);  // aspect ratio
    if (r.Bit()) r.Bit();                         // overscan
    if (r.Bit()) {                                // video signal type
        r.Bits(4);
        if (r.Bit()) r.Bits(24);
    }
    if (r.Bit()) {  // chroma location
        r.Ue();
        r.Ue();
    }
    if (r.Bit()) r.Bits(65);  // timing
    const bool nal_hrd = r.Bit() != 0;
    if (nal_hrd && !SkipHrd(r)) return false;
    const bool vcl_hrd = r.Bit() != 0;
    if (vcl_hrd && !SkipHrd(r)) return false;
    // One shared bit follows if either HRD block was present, which is why both flags are kept.
    if (nal_hrd || vcl_hrd) r.Bit();
    facts->picStructPresent = r.Bit() != 0;
    facts->bitstreamRestriction = r.Bit() != 0;
    // Reorder depth can't exceed the buffering it needs, and neither may pass 16. When this block
    // is absent, maxNumReorderFrames stays -1, meaning unknown rather than zero.
    if (facts->bitstreamRestriction) {
        r.Bit();
        for (int i = 0; i < 4; ++i) r.Ue();
        const uint32_t reorder = r.Ue();
        const uint32_t buffering = r.Ue();
        if (reorder > 16 || buffering > 16 || reorder > buffering) return false;
        facts->maxNumReorderFrames = static_cast<int>(reorder);
    }
    // A false return can leave some facts already filled in, so callers must go by the result
    // before using them.
    return !r.over;
}

}  // namespace

bool ReadAvcSequenceFacts(const uint8_t* data, std::size_t size, H264SequenceFacts* facts) {
    *facts = H264SequenceFacts();
    // Byte 0 is the record version and the low five bits of byte 5 count the parameter sets.
    // Requiring 8 bytes also keeps the `size - 8` below from wrapping around.
    if (data == nullptr || size < 8 || data[0] != 1 || (data[5] & 0x1F) != 1) return false;
    // The length is stored high byte first: 0x01, 0x02 means 258 bytes, starting at data[8].
    const std::size_t length = (std::size_t{data[6]} << 8) | data[7];
    if (length > size - 8) return false;
    return ReadSequence(data + 8, length, facts);
}

}  // namespace detail
}  // namespace video
