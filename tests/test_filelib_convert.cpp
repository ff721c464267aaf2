// Sample conversions of the file library: the 25 members of cnvrt, byte
// swaps, and the picture layout computed by cal_physize.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "Vids.h"

namespace {

// Short names keep the table rows narrow. The values also act as indices: the table test picks a
// routine as cnvrt[src * 5 + dst], so the five types must run from 0 to 4 in the order byte, int
// 2, real, unsigned byte, unsigned int 2.
const int B = IMG_DATA_BYTE;
const int I2 = IMG_DATA_INT_2;
const int R = IMG_DATA_REAL;
const int UB = IMG_DATA_UBYTE;
const int UI2 = IMG_DATA_UINT_2;

// Encodes plain values as samples of a memory data type; a "packed" UB
// vector is given byte by byte.
std::vector<unsigned char> encode(int type, const std::vector<double>& values) {
    // Casting an out-of-range double to an integer is undefined in C++, so a row must give inputs
    // that fit its source type. Samples are stored in the host's byte order.
    std::vector<unsigned char> out;
    for (double v : values) {
        unsigned char b[4];
        size_t n = 0;
        switch (type) {
            case IMG_DATA_BYTE: {
                int8_t x = static_cast<int8_t>(v);
                std::memcpy(b, &x, n = 1);
                break;
            }
            case IMG_DATA_UBYTE: {
                uint8_t x = static_cast<uint8_t>(v);
                std::memcpy(b, &x, n = 1);
                break;
            }
            case IMG_DATA_INT_2: {
                int16_t x = static_cast<int16_t>(v);
                std::memcpy(b, &x, n = 2);
                break;
            }
            case IMG_DATA_UINT_2: {
                uint16_t x = static_cast<uint16_t>(v);
                std::memcpy(b, &x, n = 2);
                break;
            }
            default: {
                float x = static_cast<float>(v);
                std::memcpy(b, &x, n = 4);
                break;
            }
        }
        out.insert(out.end(), b, b + n);
    }
    return out;
}

std::vector<double> decode(int type, const std::vector<unsigned char>& bytes) {
    std::vector<double> out;
    // The loop advances by this size, so it must be positive or the loop would not end. Trailing
    // bytes too few for a whole sample are left out.
    size_t size = static_cast<size_t>(sizeofdat(type));
    for (size_t i = 0; i + size <= bytes.size(); i += size) {
        switch (type) {
            case IMG_DATA_BYTE:
                out.push_back(static_cast<int8_t>(bytes[i]));
                break;
            case IMG_DATA_UBYTE:
                out.push_back(bytes[i]);
                break;
            case IMG_DATA_INT_2: {
                int16_t x;
                std::memcpy(&x, &bytes[i], 2);
                out.push_back(x);
                break;
            }
            case IMG_DATA_UINT_2: {
                uint16_t x;
                std::memcpy(&x, &bytes[i], 2);
                out.push_back(x);
                break;
            }
            default: {
                float x;
                std::memcpy(&x, &bytes[i], 4);
                out.push_back(x);
                break;
            }
        }
    }
    return out;
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// One row holds one call of a conversion routine and its expected result. A packed vector has
// fewer elements than count: 16 one-bit samples leave two bytes.
struct ConvCase {
    const char* name;
    int src;
    int dst;
    std::vector<double> in;  // samples, or the packed bytes of a packed source
    long count;              // samples converted
    // The rows show how the scales act: t multiplies a two-byte integer destination and s divides
    // a two-byte integer source. With 4 and 4, i2tob turns 10 into 2; with 2 and 2, rtoi2 turns
    // 1.75 into 3.5 and stores 3; with 2 and 4, i2toi2 rounds 7 to 4. Zero and negative scales
    // count as 1, and btor leaves 5 unchanged under 4 and 4.
    int t;
    int s;
    // Storage bits per sample, below 8 for packed unsigned bytes. The first sample takes the
    // lowest bits: 0, 1, 2, 3 at two bits each pack into 0xE4.
    int dstBits;
    int srcBits;
    int flags;
    std::vector<double> out;  // samples, or the packed bytes of a packed destination
    // Expected counts of clipped samples, with NaN counted as an underflow. A sample can count
    // although the stored value looks unclipped: 255.5 to an unsigned byte stores 255 and still
    // adds one to over.
    float under;
    float over;
};

std::ostream& operator<<(std::ostream& os, const ConvCase& c) {
    return os << c.name;
}

class ConvertTable : public testing::TestWithParam<ConvCase> {};

TEST_P(ConvertTable, ValuesCountsAndPointers) {
    const ConvCase& c = GetParam();
    std::vector<unsigned char> src = encode(c.src, c.in);
    const std::vector<unsigned char> srcCopy = src;
    // Eight spare bytes of 0xAB follow the expected output, so a routine that writes too far
    // changes a marker that the last loop checks.
    std::vector<unsigned char> dst(c.out.size() * static_cast<size_t>(sizeofdat(c.dst)) + 8, 0xAB);
    // The routine moves the pointers it is given, so it gets copies; src.data() and dst.data()
    // remain as the starting points to measure from.
    void* s = src.data();
    void* d = dst.data();
    float under = 0, over = 0;
    cnvrt[c.src * 5 + c.dst](&d, &s, c.count, c.t, c.s, c.dstBits, c.srcBits, c.flags, 0, &under, &over);

    size_t produced = c.out.size() * static_cast<size_t>(sizeofdat(c.dst));
    // The destination must move by exactly the bytes written, because a caller converting in
    // chunks passes the same pointers to the next call. For 16 samples packed at one bit that is 2
    // bytes.
    EXPECT_EQ(static_cast<unsigned char*>(d) - dst.data(), static_cast<long>(produced));
    EXPECT_EQ(static_cast<unsigned char*>(s) - src.data(), static_cast<long>(src.size()));
    std::vector<double> got = decode(c.dst, std::vector<unsigned char>(dst.begin(), dst.begin() + produced));
    ASSERT_EQ(got.size(), c.out.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], c.out[i]) << "sample " << i;
    // Nothing past the produced data is touched, and the source is kept.
    for (size_t i = produced; i < dst.size(); ++i) EXPECT_EQ(dst[i], 0xAB) << "byte " << i;
    EXPECT_EQ(src, srcCopy);
    EXPECT_EQ(under, c.under);
    EXPECT_EQ(over, c.over);
}

// Halves round away from zero: 10 / 4 = 2.5 gives 3 and -10 / 4 gives -3. The flag does not change
// an integer sent to real, where i2tor still yields 2 for 10 with a scale of 4.
const int RND = IMG_ROUNDING;
// The shift maps signed bytes to unsigned by adding 128, so -128 becomes 0 and 127 becomes 255,
// and subtracts it on the way back. It comes before the destination scale: btoui2 with t = 2 turns
// 127 into 255 * 2 = 510. Copies such as btob and conversions to real such as btor ignore it.
const int SH = IMG_SHIFT;

// clang-format off
INSTANTIATE_TEST_SUITE_P(Members, ConvertTable, testing::Values(
    ConvCase{"btob_copies_even_with_shift", B, B, {-128, -1, 0, 127}, 4, 1, 1, 8, 8, SH, {-128, -1, 0, 127}, 0, 0},
    ConvCase{"btoi2_scales_and_clips", B, I2, {-3, 127, -128}, 3, 512, 1, 8, 8, 0, {-1536, 32767, -32768}, 1, 1},
    ConvCase{"btor", B, R, {-128, 5}, 2, 4, 4, 8, 8, SH, {-128, 5}, 0, 0},
    ConvCase{"btoub_shift", B, UB, {-128, 0, 127}, 3, 1, 1, 8, 8, SH, {0, 128, 255}, 0, 0},
    ConvCase{"btoub_negative_underflows", B, UB, {-5, 7}, 2, 1, 1, 8, 8, 0, {0, 7}, 1, 0},
    ConvCase{"btoub_pack_1bit", B, UB, {1, 0, 0, 0, 0, 0, 0, 1, 3, 0, 0, 0, 0, 0, 0, -1}, 16, 1, 1, 1, 8, 0,
             {0x81, 0x01}, 1, 1},
    ConvCase{"btoub_pack_4bit_shift", B, UB, {-128, -113, -127, 0}, 4, 1, 1, 4, 8, SH, {0xF0, 0xF1}, 0, 1},
    ConvCase{"btoui2_shift_scaled", B, UI2, {-128, 127}, 2, 2, 2, 8, 8, SH, {0, 510}, 0, 0},
    ConvCase{"btoui2_negative_underflows", B, UI2, {-1, 3}, 2, 1, 1, 8, 8, 0, {0, 3}, 1, 0},
    ConvCase{"i2tob_truncates", I2, B, {10, -10, 1000, -1000}, 4, 4, 4, 8, 16, 0, {2, -2, 127, -128}, 1, 1},
    ConvCase{"i2tob_rounds_away", I2, B, {10, -10, 2}, 3, 4, 4, 8, 16, RND, {3, -3, 1}, 0, 0},
    ConvCase{"i2tob_nonpositive_scale_is_one", I2, B, {10, -7}, 2, 0, 0, 8, 16, 0, {10, -7}, 0, 0},
    ConvCase{"i2toi2_copy_when_equal", I2, I2, {12345, -32768}, 2, 4, 4, 16, 16, RND, {12345, -32768}, 0, 0},
    ConvCase{"i2toi2_rescales", I2, I2, {7, -7, 30000}, 3, 2, 1, 16, 16, 0, {14, -14, 32767}, 0, 1},
    ConvCase{"i2toi2_rescale_down_rounds", I2, I2, {7, -7}, 2, 2, 4, 16, 16, RND, {4, -4}, 0, 0},
    ConvCase{"i2tor_integer_quotient", I2, R, {10, -10}, 2, 4, 4, 32, 16, RND, {2, -2}, 0, 0},
    ConvCase{"i2tor_negative_scale_is_one", I2, R, {10}, 1, -2, -2, 32, 16, 0, {10}, 0, 0},
    ConvCase{"i2toub_shift_clips", I2, UB, {-128, 127, 200, -300}, 4, 1, 1, 8, 16, SH, {0, 255, 255, 0}, 1, 1},
    ConvCase{"i2toub_pack_4bit", I2, UB, {3, 20}, 2, 1, 1, 4, 16, 0, {0xF3}, 0, 1},
    ConvCase{"i2toui2_negative", I2, UI2, {-1, 9}, 2, 1, 1, 16, 16, 0, {0, 9}, 1, 0},
    ConvCase{"rtob_rounds_and_clips", R, B, {-1.5, 0.0, 126.6, 200}, 4, 1, 1, 8, 32, RND, {-2, 0, 127, 127}, 0, 2},
    ConvCase{"rtob_nan_underflows", R, B, {kNaN}, 1, 1, 1, 8, 32, 0, {-128}, 1, 0},
    ConvCase{"rtoi2_scaled", R, I2, {1.75}, 1, 2, 2, 16, 32, 0, {3}, 0, 0},
    ConvCase{"rtoi2_scaled_rounded", R, I2, {1.75}, 1, 2, 2, 16, 32, RND, {4}, 0, 0},
    ConvCase{"rtoi2_nan_and_infinity", R, I2, {kNaN, HUGE_VAL, -HUGE_VAL}, 3, 1, 1, 16, 32, 0,
             {-32768, 32767, -32768}, 2, 1},
    ConvCase{"rtor_copy", R, R, {1.25, -3.5}, 2, 4, 1, 32, 32, RND, {1.25, -3.5}, 0, 0},
    ConvCase{"rtoub_truncates", R, UB, {12.9, 255.5, -0.2}, 3, 1, 1, 8, 32, 0, {12, 255, 0}, 1, 1},
    ConvCase{"rtoub_rounds", R, UB, {12.5, 0.0}, 2, 1, 1, 8, 32, RND, {13, 0}, 1, 0},
    ConvCase{"rtoub_nan_underflows", R, UB, {kNaN, 1}, 2, 1, 1, 8, 32, 0, {0, 1}, 1, 0},
    ConvCase{"rtoub_pack_2bit_nan", R, UB, {kNaN, 1, 2, 7}, 4, 1, 1, 2, 32, 0, {0xE4}, 1, 1},
    ConvCase{"rtoui2_scaled_clipped", R, UI2, {1.5, 40000, kNaN}, 3, 2, 2, 16, 32, 0, {3, 65535, 0}, 1, 1},
    ConvCase{"ubtob_shift", UB, B, {255, 0, 128}, 3, 1, 1, 8, 8, SH, {127, -128, 0}, 0, 0},
    ConvCase{"ubtob_clips_above_127", UB, B, {200, 127}, 2, 1, 1, 8, 8, 0, {127, 127}, 0, 1},
    ConvCase{"ubtob_unpack_2bit", UB, B, {0xE4}, 4, 1, 1, 8, 2, 0, {0, 1, 2, 3}, 0, 0},
    ConvCase{"ubtoi2_shift_8bit", UB, I2, {0, 255}, 2, 1, 1, 16, 8, SH, {-128, 127}, 0, 0},
    ConvCase{"ubtoi2_shift_1bit", UB, I2, {0x02}, 8, 1, 1, 16, 1, SH, {-128, -127, -128, -128, -128, -128, -128, -128},
             0, 0},
    ConvCase{"ubtoi2_scaled_clipped", UB, I2, {255, 3}, 2, 256, 256, 16, 8, 0, {32767, 768}, 0, 1},
    ConvCase{"ubtor_unpack_4bit", UB, R, {0x21}, 2, 1, 1, 32, 4, SH, {1, 2}, 0, 0},
    ConvCase{"ubtoub_copy", UB, UB, {0, 200, 255}, 3, 1, 1, 8, 8, SH, {0, 200, 255}, 0, 0},
    ConvCase{"ubtoub_copy_packed_bytes_only", UB, UB, {0x81}, 8, 1, 1, 1, 1, 0, {0x81}, 0, 0},
    ConvCase{"ubtoub_pack_2bit", UB, UB, {0, 1, 2, 5}, 4, 1, 1, 2, 8, 0, {0xE4}, 0, 1},
    ConvCase{"ubtoub_unpack_4bit", UB, UB, {0xA5}, 2, 1, 1, 8, 4, 0, {5, 10}, 0, 0},
    ConvCase{"ubtoui2_scaled", UB, UI2, {255}, 1, 4, 1, 16, 8, 0, {1020}, 0, 0},
    ConvCase{"ui2tob_shift", UI2, B, {0, 255, 300}, 3, 1, 1, 8, 16, SH, {-128, 127, 127}, 0, 1},
    ConvCase{"ui2toi2_clips", UI2, I2, {40000, 5}, 2, 1, 1, 16, 16, 0, {32767, 5}, 0, 1},
    ConvCase{"ui2tor_integer_quotient", UI2, R, {7}, 1, 2, 2, 32, 16, 0, {3}, 0, 0},
    ConvCase{"ui2toub_upper_bound_only", UI2, UB, {600, 7, 0}, 3, 2, 2, 8, 16, 0, {255, 3, 0}, 0, 1},
    ConvCase{"ui2toub_rounds", UI2, UB, {7, 0}, 2, 2, 2, 8, 16, RND, {4, 0}, 0, 0},
    ConvCase{"ui2toub_pack_1bit", UI2, UB, {1, 0, 2, 0, 0, 0, 0, 1}, 8, 1, 1, 1, 16, 0, {0x85}, 0, 1},
    ConvCase{"ui2toui2_copy", UI2, UI2, {65535}, 1, 2, 2, 16, 16, 0, {65535}, 0, 0},
    ConvCase{"ui2toui2_rescales", UI2, UI2, {40000, 3}, 2, 2, 1, 16, 16, 0, {65535, 6}, 0, 1}),
    [](const testing::TestParamInfo<ConvCase>& i) { return std::string(i.param.name); });
// clang-format on

TEST(ConvertTableLayout, EntryIsSourceTimesFivePlusDestination) {
    // Fixes the order that the index src * 5 + dst depends on. rtoub has source 2 and destination
    // 3, so it must sit at 2 * 5 + 3 = 13. A misplaced entry would convert with the wrong sample
    // sizes or ranges.
    const IMG_CONVERT_FN expected[25] = {btob,    btoi2,  btor,    btoub,   btoui2, i2tob,   i2toi2,
                                         i2tor,   i2toub, i2toui2, rtob,    rtoi2,  rtor,    rtoub,
                                         rtoui2,  ubtob,  ubtoi2,  ubtor,   ubtoub, ubtoui2, ui2tob,
                                         ui2toi2, ui2tor, ui2toub, ui2toui2};
    for (int i = 0; i < 25; ++i) EXPECT_EQ(cnvrt[i], expected[i]) << "entry " << i;
}

TEST(ConvertSwap, ShuffleRoutines) {
    unsigned char two[4] = {1, 2, 3, 4};
    // The count is in samples, not bytes: two 16-bit samples cover the four bytes.
    Shuffle_int2(two, 2);
    EXPECT_EQ(std::vector<unsigned char>(two, two + 4), (std::vector<unsigned char>{2, 1, 4, 3}));
    unsigned char four[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    Shuffle_real(four, 2);
    EXPECT_EQ(std::vector<unsigned char>(four, four + 8),
              (std::vector<unsigned char>{4, 3, 2, 1, 8, 7, 6, 5}));
}

// A source swap happens in place before converting, a destination swap after.
TEST(ConvertSwap, SourceAndDestinationBits) {
    float under = 0, over = 0;
    // Big-endian 10 and 1000, read with a scale of 4 into bytes.
    unsigned char be[4] = {0x00, 0x0A, 0x03, 0xE8};
    signed char out[2] = {0, 0};
    void* s = be;
    void* d = out;
    // The number before the counters is the swap mask: 1 swaps the source, 2 the destination. On a
    // little-endian host the swapped bytes read as 10 and 1000; divided by 4 they give 2.5, cut to
    // 2, and 250, clipped to 127 and counted in over.
    i2tob(&d, &s, 2, 4, 4, 8, 16, 0, 1, &under, &over);
    EXPECT_EQ(out[0], 2);
    EXPECT_EQ(out[1], 127);
    EXPECT_EQ(over, 1.0f);
    EXPECT_EQ(be[0], 0x0A);  // swapped in place

    // Destination swap: 0x0102 stored with its bytes exchanged.
    signed char in[1] = {1};
    unsigned char i2[2] = {0, 0};
    s = in;
    d = i2;
    btoi2(&d, &s, 1, 258, 258, 16, 8, 0, 2, &under, &over);
    int16_t native = 258;
    unsigned char nb[2];
    std::memcpy(nb, &native, 2);
    EXPECT_EQ(i2[0], nb[1]);
    EXPECT_EQ(i2[1], nb[0]);

    // The copy of equal scales still honours both swap bits.
    unsigned char a[2] = {0x12, 0x34};
    unsigned char b[2] = {0, 0};
    s = a;
    d = b;
    i2toi2(&d, &s, 1, 1, 1, 16, 16, 0, 1, &under, &over);
    EXPECT_EQ(b[0], 0x34);
    EXPECT_EQ(b[1], 0x12);

    // A swapped float source is read correctly.
    float value = 1.5f;
    unsigned char f[4];
    std::memcpy(f, &value, 4);
    std::swap(f[0], f[3]);
    std::swap(f[1], f[2]);
    unsigned char ub[1] = {0};
    s = f;
    d = ub;
    // 1.5 rounds to 2. Read without the swap, the same four bytes would form a number close to
    // zero and give 0, so the check tells the two cases apart.
    rtoub(&d, &s, 1, 1, 1, 8, 32, IMG_ROUNDING, 1, &under, &over);
    EXPECT_EQ(ub[0], 2);
}

// Counters accumulate over calls: the caller resets them per component.
TEST(ConvertCounters, AccumulateAcrossChunks) {
    signed char in[3] = {-5, -6, 4};
    unsigned char out[3];
    // Starting at 2 shows that the calls add to the counter: -5 and -6 raise it to 4, and the 4
    // converted last adds nothing.
    float under = 2, over = 0;
    void* s = in;
    void* d = out;
    btoub(&d, &s, 2, 1, 1, 8, 8, 0, 0, &under, &over);
    // This call continues where the first one stopped, because s and d were moved past two
    // samples; the third result therefore lands in out[2].
    btoub(&d, &s, 1, 1, 1, 8, 8, 0, 0, &under, &over);
    EXPECT_EQ(under, 4.0f);
    EXPECT_EQ(out[2], 4);
    EXPECT_EQ(in[0], -5);
}

// ---------------------------------------------------------------- layout

class Layout : public testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(Img_INF_alloc(&info), 1); }
    void TearDown() override { Img_INF_free(info); }
    IMG_INF* info = nullptr;
    // cal_physize fills one entry per component: B gets the size in bytes, rounded up to a
    // multiple of 512, and n the number of samples. Inside these tests B hides the constant of the
    // same name.
    long B[3] = {0, 0, 0};
    long n[3] = {0, 0, 0};
    long e = 0;
    int b = 0;
};

TEST_F(Layout, Cif420Progressive) {
    // Luma has 352 * 288 = 101376 samples, which is 198 * 512 and needs no padding. Chroma, halved
    // both ways, has 176 * 144 = 25344, or 49.5 units of 512, so it is rounded up to 50 * 512 =
    // 25600. The temporal size 10 does not enter.
    Img_set_sizes(info, 352, 288, 10);
    Img_set_smpl_matrices(info, IMG_FORM_YC1C2_420, 0);
    ASSERT_EQ(cal_physize(info, B, n, &e, &b), 0);
    EXPECT_EQ(n[0], 101376);
    EXPECT_EQ(n[1], 25344);
    EXPECT_EQ(n[2], 25344);
    EXPECT_EQ(B[0], 101376);
    EXPECT_EQ(B[1], 25600);
    EXPECT_EQ(B[2], 25600);
    EXPECT_EQ(e, 1);
    EXPECT_EQ(b, 8);
    EXPECT_EQ(Img_get_field_size(info), 152576);
}

TEST_F(Layout, TypesAndAbsentComponents) {
    struct Case {
        int type;
        long e;
        int b;
        long block;
    } cases[] = {{IMG_BYTE, 1, 8, 512},  {IMG_INT_2, 2, 16, 1024}, {IMG_REAL, 4, 32, 2048},
                 {IMG_1_BIT, 1, 1, 512}, {IMG_2_BITS, 1, 2, 512},  {IMG_4_BITS, 1, 4, 512}};
    Img_set_sizes(info, 64, 8, 1);
    Img_set_comp_names(info, IMG_FORM_Y);
    Img_set_smpl_matrices(info, IMG_FORM_Y, 0);
    for (const Case& c : cases) {
        // The 64 * 8 = 512 samples stay fixed while the type changes, so the block is 512 * e, or
        // 2048 for a real. Types smaller than a byte still take a whole byte per sample, which
        // gives them 512.
        Img_set_fdtype(info, c.type);
        ASSERT_EQ(cal_physize(info, B, n, &e, &b), 0);
        EXPECT_EQ(e, c.e);
        EXPECT_EQ(b, c.b);
        EXPECT_EQ(n[0], 512);
        EXPECT_EQ(B[0], c.block) << "type " << c.type;
        EXPECT_EQ(n[1], 0);
        EXPECT_EQ(B[1], 0);
        EXPECT_EQ(B[2], 0);
    }
}

// Above 2^24 samples a single-precision block size rounds below the data;
// the exact block always holds it.
TEST_F(Layout, LargeComponentBlockHoldsItsData) {
    // 16777217 is 2^24 + 1, the first integer a float cannot hold. At four bytes per sample the
    // data takes 67108868 bytes, 4 more than 131072 * 512, so 131073 units are needed; a count
    // rounded to 2^24 would lose the last sample.
    Img_set_sizes(info, 16777217, 1, 1);
    Img_set_comp_names(info, IMG_FORM_Y);
    Img_set_smpl_matrices(info, IMG_FORM_Y, 0);
    Img_set_fdtype(info, IMG_REAL);
    ASSERT_EQ(cal_physize(info, B, n, &e, &b), 0);
    EXPECT_EQ(n[0], 16777217);
    EXPECT_EQ(B[0], 131073L * 512);
    EXPECT_GE(B[0], e * n[0]);
}

TEST_F(Layout, OverflowingSizesAreRefused) {
    Img_set_sizes(info, 1 << 30, 1 << 30, 1);
    Img_set_comp_names(info, IMG_FORM_Y);
    Img_set_smpl_matrices(info, IMG_FORM_Y, 0);
    Img_set_fdtype(info, IMG_REAL);
    // A return of 1 means refusal. B and n start at zero in the fixture, so the zeros below show
    // that no partial result is left in the first component.
    EXPECT_EQ(cal_physize(info, B, n, &e, &b), 1);
    EXPECT_EQ(B[0], 0);
    EXPECT_EQ(n[0], 0);
    EXPECT_EQ(Img_get_field_size(info), -1);
    // Large but representable: 10^10 one-byte samples.
    Img_set_sizes(info, 100000, 100000, 1);
    Img_set_fdtype(info, IMG_BYTE);
    ASSERT_EQ(cal_physize(info, B, n, &e, &b), 0);
    EXPECT_EQ(n[0], 10000000000L);
    EXPECT_EQ(B[0], 10000000000L);  // a multiple of 512 already
    Img_set_sizes(info, 100001, 100000, 1);
    ASSERT_EQ(cal_physize(info, B, n, &e, &b), 0);
    EXPECT_EQ(B[0], 10000100352L);
}

TEST(Uceil, RoundsUpExactly) {
    EXPECT_EQ(uceil(0, 512), 0);
    EXPECT_EQ(uceil(1, 512), 1);
    EXPECT_EQ(uceil(512, 512), 1);
    EXPECT_EQ(uceil(513, 512), 2);
    EXPECT_EQ(uceil(-5, 2), -2);
    // The usual (a + b - 1) / b would overflow here, so the expected value divides first and then
    // adds one for the remainder.
    EXPECT_EQ(uceil(INT64_MAX, 4096), INT64_MAX / 4096 + 1);
    EXPECT_EQ(uceil(7, 0), 0);
}

// ---------------------------------------------------------------- buffers

TEST(DataAlloc, SizesAndRefusals) {
    IMG_INF* info = nullptr;
    ASSERT_EQ(Img_INF_alloc(&info), 1);
    Img_set_sizes(info, 352, 288, 1);
    Img_set_comp_names(info, IMG_FORM_Y);
    int all[3] = {1, 1, 1};
    void *d0 = nullptr, *d1 = reinterpret_cast<void*>(1), *d2 = nullptr;
    ASSERT_EQ(Img_data_alloc(info, all, IMG_DATA_REAL, &d0, &d1, &d2), 1);
    EXPECT_NE(d0, nullptr);
    EXPECT_EQ(d1, nullptr);  // absent component: no buffer
    EXPECT_EQ(d2, nullptr);
    // Writing the last sample touches the far end of the buffer, which a memory checker would
    // report if the allocation were too small. The default matrix takes every other line, hence
    // 144 of the 288.
    static_cast<float*>(d0)[352 * 144 - 1] = 1.0f;  // one field of the interlaced luma
    Img_data_free(d0, d1, d2);

    testing::internal::CaptureStderr();
    EXPECT_EQ(Img_data_alloc(info, all, 5, &d0, &d1, &d2), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Img_data_alloc: Requested data_type invalid\n");

    // A buffer is made when both window sides are positive. The third pair matters because -4 * -4
    // = 16: a check of the product alone would accept it.
    int xd[3] = {16, 0, -4}, yd[3] = {8, 8, -4};
    ASSERT_EQ(Img_data_alloc_win(all, IMG_DATA_INT_2, &d0, &d1, &d2, xd, yd), 1);
    EXPECT_NE(d0, nullptr);
    EXPECT_EQ(d1, nullptr);
    EXPECT_EQ(d2, nullptr);
    static_cast<int16_t*>(d0)[16 * 8 - 1] = 1;
    Img_data_free(d0, d1, d2);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Img_data_alloc_win(all, -1, &d0, &d1, &d2, xd, yd), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Img_data_alloc_win: Requested data_type invalid\n");

    void* v = reinterpret_cast<void*>(1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Img_data_vect_alloc(IMG_DATA_BYTE, &v, 0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\nInvalid size in 'Img_data_vect_alloc'\n");
    EXPECT_EQ(v, nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Img_data_vect_alloc(7, &v, 3), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Img_data_vect_alloc: Requested data_type invalid\n");
    ASSERT_EQ(Img_data_vect_alloc(IMG_DATA_UINT_2, &v, 3), 1);
    static_cast<uint16_t*>(v)[2] = 7;
    Img_data_vect_free(v);
    Img_data_vect_free(nullptr);
    Img_INF_free(info);
}

TEST(DataAllocDeathTest, ImgExitEndsTheProcess) {
    // EXPECT_EXIT runs the statement in a child process, so the exit does not end the test
    // program. gtest runs suites whose name ends in DeathTest before the others.
    EXPECT_EXIT(Img_Exit("Img_get_pixel_value", "Bad component"), testing::ExitedWithCode(1),
                "\nImg_get_pixel_value : Bad component\n");
}

}  // namespace
