// The facts the FFmpeg reader takes from an avcC record's sequence
// parameter set: records built field by field, each case changing what one
// part of the SPS says or how it is stored.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "CaseNames.h"
#include "H264Header.h"

namespace {

// The bits of an RBSP, then the NAL unit with its emulation prevention bytes.
class Bits {
  public:
    // Appends the low n bits of v, highest bit first. An n of 0 appends nothing, and n must not
    // pass 32, the width of v.
    void Put(uint32_t v, int n) {
        for (int i = n - 1; i >= 0; --i) bits.push_back((v >> i) & 1u);
    }
    // Exp-Golomb code: n zeros, then v + 1 in n + 1 bits, where n is the position of the highest
    // set bit of v + 1. For v = 4, x is 5 (101), n is 2 and the bits are 00101.
    void Ue(uint32_t v) {
        // 64 bits, because v = 0xFFFFFFFF gives x = 2^32, which takes 33 bits; the last two Put
        // calls then write 1 bit and 32 bits. For smaller v the first of them writes nothing.
        const uint64_t x = uint64_t{v} + 1;
        int n = 0;
        while ((x >> (n + 1)) != 0) ++n;
        Put(0, n);
        Put(static_cast<uint32_t>(x >> 32), n + 1 > 32 ? n + 1 - 32 : 0);
        Put(static_cast<uint32_t>(x), n + 1 > 32 ? 32 : n + 1);
    }
    // Folds signed values onto the unsigned codes: 2 becomes 3, -2 becomes 4, and 0 stays 0.
    void Se(int32_t v) { Ue(v > 0 ? 2 * static_cast<uint32_t>(v) - 1 : 2 * static_cast<uint32_t>(-v)); }
    std::vector<uint8_t> Nal(uint8_t header) const {
        std::vector<bool> b = bits;
        b.push_back(true);  // rbsp_stop_one_bit
        while (b.size() % 8 != 0) b.push_back(false);
        std::vector<uint8_t> out{header};
        int zeros = 0;
        for (std::size_t i = 0; i < b.size(); i += 8) {
            uint8_t byte = 0;
            for (int k = 0; k < 8; ++k) byte = static_cast<uint8_t>((byte << 1) | b[i + k]);
            // Two zero bytes followed by a byte of 0 to 3 get a 3 in between, so 00 00 01 is
            // stored as 00 00 03 01. The count restarts before the byte itself is counted, so a
            // zero right after the 3 is the first of a new run.
            if (zeros >= 2 && byte <= 3) {
                out.push_back(3);
                zeros = 0;
            }
            zeros = byte == 0 ? zeros + 1 : 0;
            out.push_back(byte);
        }
        return out;
    }

  private:
    std::vector<bool> bits;
};

// The defaults give a set the reader accepts. A reorder above buffering makes it unreadable, as
// the reorder_beyond_buffering case expects with 5 against 4.
struct Sps {
    int profile = 100;
    bool scalingLists = false;
    int pocType = 0;
    int32_t pocOffset = 0;  // offset_for_non_ref_pic with pocType 1
    bool frameMbsOnly = true;
    bool vui = true;
    bool hrd = false;
    bool picStruct = false;
    bool restriction = true;
    int reorder = 2;
    int buffering = 4;
};

// Writes the fields in syntax order. Nothing marks where a field starts, so one added, dropped or
// given another width shifts everything after it. pocType has to be 0 or 1, since the else branch
// writes the fields of type 1.
std::vector<uint8_t> SpsNal(const Sps& s) {
    Bits b;
    b.Put(static_cast<uint32_t>(s.profile), 8);
    b.Put(0, 8);   // constraint flags
    b.Put(40, 8);  // level 4.0
    b.Ue(0);       // seq_parameter_set_id
    // Main profile (77) has no chroma format, bit depth or scaling list fields, so they must be
    // left out there.
    if (s.profile == 100) {
        b.Ue(1);  // 4:2:0
        b.Ue(0);
        b.Ue(0);  // 8-bit
        b.Put(0, 1);
        b.Put(s.scalingLists, 1);
        if (s.scalingLists)
            for (int i = 0; i < 8; ++i) {
                // Lists 0, 2, 4 and 6 are present, which covers both sizes, 16 and 64 entries. The
                // entries are deltas on a start value of 8: the first gives 16, the next 17, and
                // so on up to 79 in the long list. None reaches 0, which would end a list early,
                // so the full number of deltas belongs in the stream.
                b.Put(i % 2 == 0, 1);
                if (i % 2 == 0)
                    for (int j = 0; j < (i < 6 ? 16 : 64); ++j) b.Se(j == 0 ? 8 : 1);
            }
    }
    b.Ue(0);  // log2_max_frame_num_minus4
    b.Ue(static_cast<uint32_t>(s.pocType));
    if (s.pocType == 0) {
        b.Ue(2);
    } else {
        b.Put(0, 1);
        b.Se(s.pocOffset);
        b.Se(-s.pocOffset);
        b.Ue(2);
        b.Se(2);
        b.Se(4);
    }
    b.Ue(4);  // max_num_ref_frames
    b.Put(0, 1);
    b.Ue(119);  // 1920
    b.Ue(67);   // 1088
    b.Put(s.frameMbsOnly, 1);
    if (!s.frameMbsOnly) b.Put(1, 1);  // mb_adaptive_frame_field
    b.Put(1, 1);                       // direct_8x8_inference
    b.Put(1, 1);                       // cropping to 1080
    // Left, right, top, bottom. In 4:2:0 frames a vertical unit is two lines, so 4 takes 8 lines
    // off 1088.
    b.Ue(0), b.Ue(0), b.Ue(0), b.Ue(4);
    b.Put(s.vui, 1);
    if (s.vui) {
        b.Put(1, 1), b.Put(255, 8), b.Put(16, 16), b.Put(15, 16);  // sample aspect 16:15
        b.Put(0, 1);                                               // overscan
        b.Put(1, 1), b.Put(5, 3), b.Put(0, 1), b.Put(1, 1), b.Put(0x010101, 24);
        b.Put(1, 1), b.Ue(0), b.Ue(0);  // chroma location
        // The time scale counts fields, so 50 ticks of 1 unit mean 25 frames per second.
        b.Put(1, 1), b.Put(1, 32), b.Put(50, 32), b.Put(1, 1);
        for (int h = 0; h < 2; ++h) {  // NAL, then VCL parameters
            b.Put(s.hrd, 1);
            if (s.hrd) {
                b.Ue(1);  // two schedules
                b.Put(4, 4), b.Put(3, 4);
                for (int i = 0; i < 2; ++i) b.Ue(3000 + i), b.Ue(9000 + i), b.Put(i, 1);
                b.Put(23, 5), b.Put(23, 5), b.Put(23, 5), b.Put(24, 5);
            }
        }
        // This bit exists when at least one of the two HRD blocks does; here both are written or
        // neither.
        if (s.hrd) b.Put(0, 1);  // low_delay_hrd
        b.Put(s.picStruct, 1);
        b.Put(s.restriction, 1);
        if (s.restriction) {
            b.Put(1, 1);
            b.Ue(0), b.Ue(0), b.Ue(16), b.Ue(16);
            b.Ue(static_cast<uint32_t>(s.reorder));
            b.Ue(static_cast<uint32_t>(s.buffering));
        }
    }
    return b.Nal(0x67);
}

// The low five bits of the sixth byte hold the count, and the same set is repeated that many
// times, each behind a 16-bit big-endian length. The first length therefore sits in bytes 6 and 7,
// where Cases() patches it. The record's own profile byte stays 100 even when the set says 77.
std::vector<uint8_t> Record(const std::vector<uint8_t>& sps, int count = 1) {
    std::vector<uint8_t> r{1, 100, 0, 40, 0xFF, static_cast<uint8_t>(0xE0 | count)};
    for (int i = 0; i < count; ++i) {
        r.push_back(static_cast<uint8_t>(sps.size() >> 8));
        r.push_back(static_cast<uint8_t>(sps.size()));
        r.insert(r.end(), sps.begin(), sps.end());
    }
    r.insert(r.end(), {1, 0, 4, 0x68, 0xEB, 0xE3, 0xCB});  // one PPS
    return r;
}

struct FactsCase {
    std::string name;
    std::vector<uint8_t> record;
    bool readable;
    video::detail::H264SequenceFacts expected;
    // False means not checked, rather than none there: the 32-bit timing values in the VUI already
    // give runs of three zero bytes.
    bool escaped = false;  // the record holds an emulation prevention byte
};

void PrintTo(const FactsCase& c, std::ostream* os) {
    *os << c.name;
}

video::detail::H264SequenceFacts Facts(bool frameMbsOnly, bool picStruct, bool restriction, int reorder) {
    video::detail::H264SequenceFacts f;
    f.frameMbsOnly = frameMbsOnly, f.picStructPresent = picStruct, f.bitstreamRestriction = restriction;
    f.maxNumReorderFrames = reorder;
    return f;
}

// Starts from the defaults, so a case states just its difference. The lambdas passed in must
// capture nothing to convert to this function pointer.
Sps With(void (*change)(Sps&)) {
    Sps s;
    change(s);
    return s;
}

std::vector<FactsCase> Cases() {
    // Expected wherever the changed part does not alter the facts but has to be stepped over to
    // reach them. A reader that misjudges the length of such a part takes the later flags from the
    // wrong bits.
    const auto plain = Facts(true, false, true, 2);
    std::vector<uint8_t> cut = Record(SpsNal(Sps()));
    // The bytes stay and the stated length shrinks; the three bytes left out hold the reorder and
    // buffering values.
    cut[7] = static_cast<uint8_t>(cut[7] - 3);  // the SPS ends inside its VUI
    std::vector<uint8_t> beyond = Record(SpsNal(Sps()));
    // Seven bytes follow the set in the record, so 40 more run 33 bytes past its end.
    beyond[7] = static_cast<uint8_t>(beyond[7] + 40);  // longer than the record
    std::vector<uint8_t> version = Record(SpsNal(Sps()));
    version[0] = 0;
    return {
        {"frames_with_reorder_depth", Record(SpsNal(Sps())), true, plain},
        {"main_profile", Record(SpsNal(With([](Sps& s) { s.profile = 77; }))), true, plain},
        {"scaling_lists", Record(SpsNal(With([](Sps& s) { s.scalingLists = true; }))), true, plain},
        {"hrd_parameters", Record(SpsNal(With([](Sps& s) { s.hrd = true; }))), true, plain},
        {"emulation_prevention_bytes",
         Record(SpsNal(With([](Sps& s) { s.pocType = 1, s.pocOffset = 1 << 30; }))), true, plain, true},
        {"no_b_frames", Record(SpsNal(With([](Sps& s) { s.reorder = 0; }))), true,
         Facts(true, false, true, 0)},
        {"field_macroblocks", Record(SpsNal(With([](Sps& s) { s.frameMbsOnly = false; }))), true,
         Facts(false, false, true, 2)},
        {"picture_structure_messages", Record(SpsNal(With([](Sps& s) { s.picStruct = true; }))), true,
         Facts(true, true, true, 2)},
        {"no_restriction", Record(SpsNal(With([](Sps& s) { s.restriction = false; }))), true,
         Facts(true, false, false, -1)},
        {"no_vui", Record(SpsNal(With([](Sps& s) { s.vui = false; }))), true, Facts(true, false, false, -1)},
        {"reorder_beyond_buffering", Record(SpsNal(With([](Sps& s) { s.reorder = 5; }))), false, {}},
        {"two_sets", Record(SpsNal(Sps()), 2), false, {}},
        {"cut_inside_vui", cut, false, {}},
        {"length_beyond_record", beyond, false, {}},
        {"not_a_record", version, false, {}},
        {"empty", {}, false, {}},
    };
}

class SequenceFacts : public testing::TestWithParam<FactsCase> {};

TEST_P(SequenceFacts, SayWhatTheSequenceSays) {
    const FactsCase& c = GetParam();
    if (c.escaped) {
        const uint8_t escape[3] = {0, 0, 3};
        EXPECT_NE(std::search(c.record.begin(), c.record.end(), escape, escape + 3), c.record.end());
    }
    video::detail::H264SequenceFacts f;
    ASSERT_EQ(video::detail::ReadAvcSequenceFacts(c.record.data(), c.record.size(), &f), c.readable);
    // For a refused record the return value is the whole test; expected is left at its defaults
    // and not compared.
    if (!c.readable) return;
    EXPECT_EQ(f.frameMbsOnly, c.expected.frameMbsOnly);
    EXPECT_EQ(f.picStructPresent, c.expected.picStructPresent);
    EXPECT_EQ(f.bitstreamRestriction, c.expected.bitstreamRestriction);
    EXPECT_EQ(f.maxNumReorderFrames, c.expected.maxNumReorderFrames);
}

INSTANTIATE_TEST_SUITE_P(Records, SequenceFacts, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<FactsCase>& i) {
                             return support::CaseName(i.param.name);
                         });

}  // namespace
