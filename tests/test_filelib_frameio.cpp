// Whole-field frame I/O of the file library: the picture layout on disk,
// round trips for every file type, growth, short files and refusals.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "RecordInDir.h"
#include "ScratchDir.h"
#include "Vids.h"

namespace {

// HandWritten builds its paths under this folder and removes it itself. The FrameIO tests get
// their folder from RecordInDir instead.
std::string makeTempDir() {
    return support::ScratchDir("frameio");
}

// Reads every byte up to the end of the file. A file that cannot be opened gives an empty vector,
// so callers that index the result rely on the file being there.
std::vector<unsigned char> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Lets the descriptor be searched with find() for a whole line ending, as in "TEMPORELLE =
// 11\n".
std::string readText(const std::string& path) {
    std::vector<unsigned char> b = readFile(path);
    return std::string(b.begin(), b.end());
}

// Replaces whatever the file held, because the stream is opened with trunc.
void writeFile(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Gives -1 when stat fails, so a missing file cannot be mistaken for an empty one.
long fileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

class FrameIO : public testing::Test, protected RecordInDir {
  protected:
    void SetUp() override { MakeRecordInDir(); }
    void TearDown() override { ReleaseRecordInDir(); }
    // A record of w x h samples, nt fields, Y only or three 4:2:0 components,
    // progressive; `extra` adjusts it before the pair is created.
    void describe(int w, int h, int nt, bool chroma, int type) {
        Img_set_sizes(info, w, h, nt);
        // The component names and the sampling matrices are set from the same form, so the two
        // agree on whether there is chroma.
        Img_set_comp_names(info, chroma ? IMG_FORM_YC1C2_420 : IMG_FORM_Y);
        Img_set_smpl_matrices(info, chroma ? IMG_FORM_YC1C2_420 : IMG_FORM_Y, 0);
        Img_set_fdtype(info, type);
        // Samples start out unsigned in all three components. Tests that need signed ones call
        // Img_set_dsigns again before create().
        Img_set_dsigns(info, 0, 0, 0);
    }
    // Opening with "new" reports success as IMG_FILE_CREATED, not as the IMG_NO_ERROR that
    // reopen() expects.
    void create() { ASSERT_EQ(Openvids(base.c_str(), info, "new", IMG_QUIET), IMG_FILE_CREATED); }
    // Sends the test back to what is on disk: size, signs, scale and byte order then come from the
    // descriptor and not from the values describe() left in memory. The same `info` is used again
    // after the close.
    void reopen(const char* mode = "old") {
        Closevids(info, 0);
        ASSERT_EQ(Openvids(base.c_str(), info, mode, IMG_QUIET), IMG_NO_ERROR);
    }
    std::string pic() const { return base + ".pic"; }
    std::string des() const { return base + ".des"; }
};

// ---------------------------------------------------------------- layout on disk

TEST_F(FrameIO, Cif420LayoutOnDisk) {
    describe(352, 288, 5, true, IMG_BYTE);
    create();
    // Luma takes 352 x 288 = 101376 bytes, which is exactly 198 blocks of 512. Each chroma plane
    // has 176 x 144 = 25344 bytes, 49.5 blocks, and is padded to 25600. The field is thus 101376 +
    // 2 x 25600 = 152576 bytes.
    ASSERT_EQ(Img_get_field_size(info), 152576);
    // All five fields have their room in the file as soon as it is created, before any write.
    EXPECT_EQ(fileSize(pic()), 5L * 152576);
    std::vector<unsigned char> y(101376), u(25344), v(25344);
    // The three planes use different odd steps and different starting values, so swapped or
    // displaced planes would not compare equal.
    for (size_t i = 0; i < y.size(); ++i) y[i] = static_cast<unsigned char>(i * 7 + 1);
    for (size_t i = 0; i < u.size(); ++i) u[i] = static_cast<unsigned char>(i * 3 + 2);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<unsigned char>(i * 5 + 3);
    int all[3] = {1, 1, 1};
    // Only field 3 is written, so the bytes around it can show whether the write strayed.
    ASSERT_EQ(Writevids(3, all, IMG_DATA_UBYTE, y.data(), u.data(), v.data(), info, IMG_QUIET), 0);

    std::vector<unsigned char> file = readFile(pic());
    ASSERT_EQ(file.size(), 5u * 152576);
    // 3 x 152576: fields lie one after another from the start of the file, with no header.
    const size_t field3 = 457728;
    EXPECT_TRUE(std::equal(y.begin(), y.end(), file.begin() + field3));
    EXPECT_TRUE(std::equal(u.begin(), u.end(), file.begin() + field3 + 101376));
    // The third component starts after the padded size of the second, 25600 bytes, not after its
    // 25344 samples.
    EXPECT_TRUE(std::equal(v.begin(), v.end(), file.begin() + field3 + 101376 + 25600));
    for (size_t i = 25344; i < 25600; ++i) EXPECT_EQ(file[field3 + 101376 + i], 0) << "padding " << i;
    EXPECT_EQ(file[field3 - 1], 0);  // field 2 untouched
    // The first byte of field 4, which must still be zero.
    EXPECT_EQ(file[field3 + 152576], 0);
}

// Reading a hand-made file pins the byte layout independently of the writer.
struct Fixture {
    // Serves both as the suffix of the test's name and as the text printed for a failing case.
    const char* name;
    // The word also settles the byte order: in the cases below the _SUN forms hold the high byte
    // first and the plain forms the low byte first.
    const char* typeWord;  // line 9 of the descriptor
    int width;
    int height;
    // "O" marks component 0 as signed and "N" as unsigned: the byte 0x80 reads as -128 under "O"
    // and as 128 under "N".
    const char* signs;  // line 10 letters
    // Divides stored 16-bit samples when they are converted to bytes or reals. With scale 4, a
    // stored 10 is 2.5: it reads as 3 with IMG_ROUNDING and as 2 without. A read into 16-bit
    // elements gives the stored 10 unchanged.
    int scale;
    // Only the meaningful bytes; the test pads them to a full block before writing the file.
    std::vector<unsigned char> pic;
    // Type of the elements in the caller's buffer, which may differ from the type stored in the
    // file and then forces a conversion.
    int dataType;
    int flags;
    // One entry per buffer element, not per sample. Sixteen 1-bit samples give 16 entries when
    // unpacked to IMG_DATA_BYTE but 2 when the packed bytes are moved as IMG_DATA_UBYTE.
    std::vector<double> expected;
};

// GoogleTest finds this operator through the argument's namespace and prints the case by name
// instead of dumping its bytes.
std::ostream& operator<<(std::ostream& os, const Fixture& f) {
    return os << f.name;
}

// Writes a descriptor by hand for one field with a single named component, Y; the names of
// components 1 and 2 are left empty. The spacing and the closing lines imitate the format that the
// library has to parse, so change them with care.
std::string descriptorText(const Fixture& f) {
    char text[2048];
    // snprintf cuts the text off at the size of the array, so a descriptor that grows must still
    // fit in it.
    snprintf(text, sizeof text,
             "01 NOM DU FICHIER = fix\n02\n03 VERSION (format du Fichier) = 300\n"
             "04 DIMENSIONS : HORIZONTALE =   %3d, VERTICALE =   %3d, TEMPORELLE =     1\n"
             "05 COMPOSANTE_0: NOM = Y, MATRICE_ECH = (1,0,1,0,0,1), DECALAGE = (0,0,0)\n"
             "06 COMPOSANTE_1: NOM = , MATRICE_ECH = (1,0,1,0,0,1), DECALAGE = (0,0,0)\n"
             "07 COMPOSANTE_2: NOM = , MATRICE_ECH = (1,0,1,0,0,1), DECALAGE = (0,0,0)\n"
             "08 FREQUENCES ECHANT.: HORIZ =  512.0000, VERT =  256.0000, TEMP =   25.0000\n"
             "09 TYPE DE DONNEES = %s\n"
             "10 DONNEES_SIGNEES:  COMP_1 = %s,  COMP_2 = O,  COMP_3 = O\n"
             "11 FACTEUR D'ECHELLE = %d\n"
             "12 NOMBRE DE VARIABLES USAGER =    0\n*\n%s\n\n",
             f.width, f.height, f.typeWord, f.signs, f.scale, std::string(80, '*').c_str());
    return text;
}

class HandWritten : public testing::TestWithParam<Fixture> {};

// Writes both files without the library, then opens and reads them through it. An error made alike
// by the library's writer and reader therefore cannot cancel out here.
TEST_P(HandWritten, ReadsTheStoredSamples) {
    const Fixture& f = GetParam();
    std::string dir = makeTempDir();
    ASSERT_FALSE(dir.empty());
    std::string base = dir + "/fix";
    std::string text = descriptorText(f);
    writeFile(base + ".des", std::vector<unsigned char>(text.begin(), text.end()));
    std::vector<unsigned char> pic = f.pic;
    pic.resize(512, 0xEE);  // one block; the padding is never read
    writeFile(base + ".pic", pic);

    IMG_INF* info = nullptr;
    // The allocation reports success as 1, unlike the transfers, where 0 is success and 1 is
    // failure.
    ASSERT_EQ(Img_INF_alloc(&info), 1);
    ASSERT_EQ(Openvids(base.c_str(), info, "old", IMG_QUIET), IMG_NO_ERROR);
    // The buffer is filled with 0xCD so that elements the read leaves untouched do not pass for
    // zeros.
    std::vector<unsigned char> buf(f.expected.size() * sizeofdat(f.dataType), 0xCD);
    int y[3] = {1, 0, 0};
    // A failed EXPECT lets the test go on, so the samples are still compared and the record and
    // the folder are still released.
    EXPECT_EQ(Readvids(0, y, f.dataType, buf.data(), nullptr, nullptr, info, f.flags | IMG_QUIET), 0);
    // Each element is widened to double, which holds every value of these types exactly, so a
    // plain equality is enough even for the reals.
    for (size_t i = 0; i < f.expected.size(); ++i) {
        double got = 0;
        switch (f.dataType) {
            case IMG_DATA_BYTE:
                got = static_cast<signed char>(buf[i]);
                break;
            case IMG_DATA_UBYTE:
                got = buf[i];
                break;
            case IMG_DATA_INT_2: {
                int16_t x;
                // The buffer is a vector of bytes, so wider elements are copied out with memcpy
                // rather than read through a cast pointer.
                std::memcpy(&x, &buf[2 * i], 2);
                got = x;
                break;
            }
            case IMG_DATA_UINT_2: {
                uint16_t x;
                std::memcpy(&x, &buf[2 * i], 2);
                got = x;
                break;
            }
            // Any type not listed above is taken as a 4-byte float, which here means
            // IMG_DATA_REAL.
            default: {
                float x;
                std::memcpy(&x, &buf[4 * i], 4);
                got = x;
                break;
            }
        }
        EXPECT_EQ(got, f.expected[i]) << "sample " << i;
    }
    // The record is closed before it is freed, and both happen before the folder with its files is
    // removed.
    Closevids(info, 0);
    Img_INF_free(info);
    std::string cmd = "rm -rf '" + dir + "'";
    (void)!system(cmd.c_str());
}

// Little-endian and big-endian encodings of the same samples.
std::vector<unsigned char> le16(std::vector<int> v) {
    std::vector<unsigned char> out;
    for (int x : v) {
        // Masking keeps the low 16 bits, so negative numbers come out in two's complement and
        // unsigned values above 32767 fit as well: -10 is 0xFFF6 and gives F6 FF.
        out.push_back(static_cast<unsigned char>(x & 0xFF));
        out.push_back(static_cast<unsigned char>((x >> 8) & 0xFF));
    }
    return out;
}
// The same masking as in le16 with the high byte first: 1000 is 0x03E8 and gives 03 E8.
std::vector<unsigned char> be16(std::vector<int> v) {
    std::vector<unsigned char> out;
    for (int x : v) {
        out.push_back(static_cast<unsigned char>((x >> 8) & 0xFF));
        out.push_back(static_cast<unsigned char>(x & 0xFF));
    }
    return out;
}
std::vector<unsigned char> floats(std::vector<float> v, bool bigEndian) {
    std::vector<unsigned char> out;
    for (float x : v) {
        uint32_t u;
        // Copies the float's bit pattern into an integer, so the shifts below pick bytes by
        // significance whatever the machine's own order.
        std::memcpy(&u, &x, 4);
        for (int k = 0; k < 4; ++k) {
            // Big-endian shifts run 24, 16, 8, 0 and little-endian ones 0, 8, 16, 24. For 1.5f,
            // 0x3FC00000, that gives 3F C0 00 00 or 00 00 C0 3F.
            int shift = bigEndian ? 24 - 8 * k : 8 * k;
            out.push_back(static_cast<unsigned char>((u >> shift) & 0xFF));
        }
    }
    return out;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Files, HandWritten, testing::Values(
    Fixture{"octet_unsigned", "OCTET", 4, 1, "N", 1, {0, 1, 128, 255}, IMG_DATA_UBYTE, 0, {0, 1, 128, 255}},
    Fixture{"octet_signed_shifted", "OCTET", 4, 1, "O", 1, {0x80, 0xFF, 0x00, 0x7F}, IMG_DATA_UBYTE, IMG_SHIFT,
            {0, 127, 128, 255}},
    Fixture{"octet_signed_direct", "OCTET", 4, 1, "O", 1, {0x80, 0xFF, 0x00, 0x7F}, IMG_DATA_BYTE, 0,
            {-128, -1, 0, 127}},
    Fixture{"int2_little_endian", "ENTIER_2", 4, 1, "O", 4, le16({10, -10, 1000, -32768}), IMG_DATA_INT_2, 0,
            {10, -10, 1000, -32768}},
    Fixture{"int2_big_endian", "ENTIER_2_SUN", 4, 1, "O", 4, be16({10, -10, 1000, -32768}), IMG_DATA_INT_2, 0,
            {10, -10, 1000, -32768}},
    Fixture{"int2_big_endian_to_bytes", "ENTIER_2_SUN", 4, 1, "O", 4, be16({10, -10, 1000, 6}), IMG_DATA_BYTE,
            IMG_ROUNDING, {3, -3, 127, 2}},
    Fixture{"int2_little_endian_to_real", "ENTIER_2", 4, 1, "O", 4, le16({10, -10, 7, 8}), IMG_DATA_REAL, 0,
            {2, -2, 1, 2}},
    Fixture{"uint2_big_endian", "ENTIER_2_SUN", 2, 1, "N", 1, be16({0xFFFE, 0x0102}), IMG_DATA_UINT_2, 0,
            {65534, 258}},
    Fixture{"real_little_endian", "REEL", 2, 1, "O", 1, floats({1.5f, -2.25f}, false), IMG_DATA_REAL, 0,
            {1.5, -2.25}},
    Fixture{"real_big_endian", "REEL_SUN", 2, 1, "O", 1, floats({1.5f, -2.25f}, true), IMG_DATA_REAL, 0,
            {1.5, -2.25}},
    Fixture{"real_big_endian_to_ubyte", "REEL_SUN", 2, 1, "O", 1, floats({1.5f, 300.0f}, true), IMG_DATA_UBYTE,
            IMG_ROUNDING, {2, 255}},
    Fixture{"one_bit_lsb_first", "1_BIT", 16, 1, "N", 1, {0x01, 0x80}, IMG_DATA_BYTE, 0,
            {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
    Fixture{"one_bit_packed_bytes", "1_BIT", 16, 1, "N", 1, {0x01, 0x80}, IMG_DATA_UBYTE, 0, {0x01, 0x80}},
    Fixture{"two_bits", "2_BITS", 4, 1, "N", 1, {0xE4}, IMG_DATA_UBYTE, 0, {0xE4}},
    Fixture{"two_bits_unpacked", "2_BITS", 4, 1, "N", 1, {0xE4}, IMG_DATA_INT_2, 0, {0, 1, 2, 3}},
    Fixture{"four_bits_unpacked", "4_BITS", 4, 1, "N", 1, {0x21, 0xF0}, IMG_DATA_REAL, 0, {1, 2, 0, 15}}),
    [](const testing::TestParamInfo<Fixture>& i) { return std::string(i.param.name); });
// clang-format on

// ---------------------------------------------------------------- round trips

struct TripCase {
    const char* name;
    int type;
    // Applied to all three components alike.
    int sign;
    // Used only when the file type is IMG_INT_2. Values must still fit in 16 bits once scaled: the
    // real case with scale 4 stops at 8000, stored as 32000.
    int scale;
    // Byte order of the file. It is 0 for the byte and bit-packed types, and the test expects the
    // same value back after reopening.
    int org;
    int dataType;
    int flags;
    int maxValue;  // sample values cycle through minValue..maxValue
    // Stands after maxValue, so the initializers in the table give the upper bound first.
    int minValue;
    int perElement = 1;  // samples per buffer element: packed bytes moved directly
};

std::ostream& operator<<(std::ostream& os, const TripCase& c) {
    return os << c.name;
}

// FrameIO is already a testing::Test, so only the parameter interface is added here. TestWithParam
// would bring in a second Test base.
class RoundTrip : public FrameIO, public testing::WithParamInterface<TripCase> {};

// Stores v as element i of a raw buffer. The index counts elements, not bytes, and the buffer must
// already be large enough. The values must lie in the range of the type, since nothing is clipped
// here.
void putSample(std::vector<unsigned char>& buf, int type, size_t i, double v) {
    switch (type) {
        case IMG_DATA_BYTE:
            // Goes through signed char first, because converting a negative floating-point value
            // straight to an unsigned type is undefined.
            buf[i] = static_cast<unsigned char>(static_cast<signed char>(v));
            break;
        case IMG_DATA_UBYTE:
            buf[i] = static_cast<unsigned char>(v);
            break;
        case IMG_DATA_INT_2: {
            int16_t x = static_cast<int16_t>(v);
            std::memcpy(&buf[2 * i], &x, 2);
            break;
        }
        case IMG_DATA_UINT_2: {
            uint16_t x = static_cast<uint16_t>(v);
            std::memcpy(&buf[2 * i], &x, 2);
            break;
        }
        default: {
            float x = static_cast<float>(v);
            std::memcpy(&buf[4 * i], &x, 4);
            break;
        }
    }
}

TEST_P(RoundTrip, GivesBackTheSamplesWritten) {
    const TripCase& c = GetParam();
    // 32 x 16 luma and 16 x 8 chroma: every width is a multiple of 8.
    describe(32, 16, 3, true, c.type);
    // Replaces the unsigned default that describe() has just set; it has to happen before create()
    // makes the pair.
    Img_set_dsigns(info, c.sign, c.sign, c.sign);
    if (c.type == IMG_INT_2) Img_set_scale_fctr(info, c.scale);
    Img_set_file_org(info, c.org);
    create();
    const size_t esize = static_cast<size_t>(sizeofdat(c.dataType));
    // Indexed as written[component][field]: a copy of each buffer is kept to compare with after
    // the file has been reopened.
    std::vector<std::vector<unsigned char>> written[3];
    int all[3] = {1, 1, 1};
    for (int field = 0; field < 3; ++field) {
        std::vector<unsigned char> comp[3];
        for (int k = 0; k < 3; ++k) {
            // For packed bytes, the element count is the sample count divided by perElement: 512
            // four-bit luma samples travel in 256 bytes.
            size_t n = static_cast<size_t>(Img_get_nb_h(info, k)) * Img_get_nb_v(info, k) / c.perElement;
            comp[k].assign(n * esize, 0);
            // Counts both ends of the range: -128..127 gives 256 values, so the remainder below
            // never goes past maxValue.
            int span = c.maxValue - c.minValue + 1;
            for (size_t i = 0; i < n; ++i)
                putSample(comp[k], c.dataType, i,
                          c.minValue + static_cast<int>((i * 7 + field * 3 + k) % span));
            written[k].push_back(comp[k]);
        }
        ASSERT_EQ(Writevids(field, all, c.dataType, comp[0].data(), comp[1].data(), comp[2].data(), info,
                            c.flags | IMG_QUIET),
                  0);
    }
    // Closing first makes the reads below depend on what reached the disk, the descriptor
    // included.
    reopen();
    EXPECT_EQ(info->file_org, c.org);
    // Fields are read in the opposite order to the writes, so each read has to find its own
    // position in the file.
    for (int field = 2; field >= 0; --field) {
        std::vector<unsigned char> comp[3];
        // The filler 0xA5 replaces any trace of the data written, so a read that does nothing
        // would not compare equal.
        for (int k = 0; k < 3; ++k) comp[k].assign(written[k][field].size(), 0xA5);
        ASSERT_EQ(Readvids(field, all, c.dataType, comp[0].data(), comp[1].data(), comp[2].data(), info,
                           c.flags | IMG_QUIET),
                  0);
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(comp[k], written[k][field]) << "field " << field << " comp " << k;
    }
}

// The byte order the machine does not use: its files need swapping.
const int other = get_memory_organization() == IMG_MEMORY_R_TO_L ? IMG_MEMORY_L_TO_R : IMG_MEMORY_R_TO_L;

// clang-format off
INSTANTIATE_TEST_SUITE_P(Types, RoundTrip, testing::Values(
    TripCase{"octet_unsigned_direct", IMG_BYTE, 0, 1, 0, IMG_DATA_UBYTE, 0, 255, 0},
    TripCase{"octet_signed_direct", IMG_BYTE, 1, 1, 0, IMG_DATA_BYTE, 0, 127, -128},
    TripCase{"octet_signed_shifted", IMG_BYTE, 1, 1, 0, IMG_DATA_UBYTE, IMG_SHIFT, 255, 0},
    TripCase{"octet_unsigned_as_real", IMG_BYTE, 0, 1, 0, IMG_DATA_REAL, 0, 255, 0},
    TripCase{"int2_scale4_little", IMG_INT_2, 1, 4, IMG_MEMORY_R_TO_L, IMG_DATA_INT_2, 0, 32767, -32768},
    TripCase{"int2_scale4_big", IMG_INT_2, 1, 4, IMG_MEMORY_L_TO_R, IMG_DATA_INT_2, 0, 32767, -32768},
    TripCase{"int2_scale4_big_real", IMG_INT_2, 1, 4, IMG_MEMORY_L_TO_R, IMG_DATA_REAL, 0, 8000, -8000},
    TripCase{"int2_scale2_little_bytes", IMG_INT_2, 1, 2, IMG_MEMORY_R_TO_L, IMG_DATA_BYTE, 0, 127, -128},
    TripCase{"uint2_big", IMG_INT_2, 0, 1, IMG_MEMORY_L_TO_R, IMG_DATA_UINT_2, 0, 65535, 0},
    TripCase{"uint2_scale16_little_ubyte", IMG_INT_2, 0, 16, IMG_MEMORY_R_TO_L, IMG_DATA_UBYTE, 0, 255, 0},
    TripCase{"real_little", IMG_REAL, 1, 1, IMG_MEMORY_R_TO_L, IMG_DATA_REAL, 0, 100000, -100000},
    TripCase{"real_big", IMG_REAL, 1, 1, IMG_MEMORY_L_TO_R, IMG_DATA_REAL, 0, 100000, -100000},
    TripCase{"real_big_int2", IMG_REAL, 1, 1, IMG_MEMORY_L_TO_R, IMG_DATA_INT_2, 0, 32767, -32768},
    TripCase{"one_bit", IMG_1_BIT, 0, 1, 0, IMG_DATA_BYTE, 0, 1, 0},
    TripCase{"two_bits", IMG_2_BITS, 0, 1, 0, IMG_DATA_INT_2, 0, 3, 0},
    TripCase{"four_bits", IMG_4_BITS, 0, 1, 0, IMG_DATA_REAL, 0, 15, 0},
    TripCase{"four_bits_packed_direct", IMG_4_BITS, 0, 1, 0, IMG_DATA_UBYTE, 0, 255, 0, 2},
    TripCase{"two_bits_packed_direct", IMG_2_BITS, 0, 1, 0, IMG_DATA_UBYTE, 0, 255, 0, 4}),
    [](const testing::TestParamInfo<TripCase>& i) { return std::string(i.param.name); });
// clang-format on

// Small work buffers: conversions and padding go through many chunks.
TEST_F(FrameIO, ChunkedTransferWithTinyWorkBuffer) {
    describe(32, 16, 1, true, IMG_INT_2);
    // The luma and one chroma plane hold negative values, which an unsigned file would clip.
    Img_set_dsigns(info, 1, 1, 1);
    // Choosing the order the machine does not use makes every 16-bit sample pass through a byte
    // swap as well as the conversion from real.
    Img_set_file_org(info, other);
    create();
    // Set after create(), so that the opening does not work with the reduced value.
    info->fopsize = 16;  // the buffer itself stays larger
    std::vector<float> y(512), u(128), v(128);
    // Luma runs from -256 to 255 and the chroma planes from 0 to 127 and from 0 to -127, so every
    // sample is different within its plane and fits in 16 bits.
    for (size_t i = 0; i < y.size(); ++i) y[i] = static_cast<float>(i) - 256;
    for (size_t i = 0; i < u.size(); ++i) u[i] = static_cast<float>(i);
    for (size_t i = 0; i < v.size(); ++i) v[i] = -static_cast<float>(i);
    int all[3] = {1, 1, 1};
    ASSERT_EQ(Writevids(0, all, IMG_DATA_REAL, y.data(), u.data(), v.data(), info, IMG_QUIET), 0);
    std::vector<unsigned char> file = readFile(pic());
    // Luma is 32 x 16 x 2 = 1024 bytes. A chroma plane is 16 x 8 x 2 = 256 bytes, padded to 512.
    ASSERT_EQ(file.size(), 1024u + 512 + 512);
    // Big-endian or little-endian as the file says, never the machine's order.
    int first = other == IMG_MEMORY_L_TO_R ? (file[0] << 8 | file[1]) : (file[1] << 8 | file[0]);
    // The first sample, -256, is stored as 0xFF00. Assembled in an int it reads 65280, and the
    // cast to int16_t brings back the sign.
    EXPECT_EQ(static_cast<int16_t>(first), -256);
    // Bytes 1280 to 1535 are the padding of the first chroma plane. It has to be written as zeros
    // even when the transfer is split up.
    for (size_t i = 1024 + 256; i < 1024 + 512; ++i) ASSERT_EQ(file[i], 0) << "padding " << i;
    std::vector<float> y2(512, 9), u2(128, 9), v2(128, 9);
    ASSERT_EQ(Readvids(0, all, IMG_DATA_REAL, y2.data(), u2.data(), v2.data(), info, IMG_QUIET), 0);
    EXPECT_EQ(y2, y);
    EXPECT_EQ(u2, u);
    EXPECT_EQ(v2, v);
}

// ---------------------------------------------------------------- growth

TEST_F(FrameIO, AppendGrowsFileAndDescriptor) {
    describe(16, 8, 5, false, IMG_BYTE);
    create();
    // A field holds 16 x 8 = 128 samples and is padded to one 512-byte block.
    const long F = 512;
    std::vector<unsigned char> y(128, 77);
    int one[3] = {1, 0, 0};
    testing::internal::CaptureStderr();
    // Without IMG_APPEND, a field past the end is an error and the file keeps its size. The
    // message is printed despite IMG_QUIET.
    EXPECT_EQ(Writevids(10, one, IMG_DATA_UBYTE, y.data(), nullptr, nullptr, info, IMG_QUIET), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Writevids: Requested field out of range (10 > 4) for file " + base + "\n");
    EXPECT_EQ(fileSize(pic()), 5 * F);
    testing::internal::CaptureStderr();
    // Appending extends the file only at its end; a negative field is refused even with
    // IMG_APPEND.
    EXPECT_EQ(Writevids(-1, one, IMG_DATA_UBYTE, y.data(), nullptr, nullptr, info, IMG_QUIET | IMG_APPEND),
              1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Writevids: Requested field out of range (-1 > 4) for file " + base + "\n");

    testing::internal::CaptureStdout();
    // Writing field 10 needs 11 fields, so the file grows from 5 x 512 = 2560 to 11 x 512 = 5632
    // bytes. The expected output also fixes the order of the two messages: descriptor first, then
    // picture file.
    EXPECT_EQ(
        Writevids(10, one, IMG_DATA_UBYTE, y.data(), nullptr, nullptr, info, IMG_APPEND | IMG_FULL_INFO | 7),
        0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Updating " + des() +
                  " to new temporal size 11\nExpanding .pic file (old size: 2560, new size: 5632)\n");
    EXPECT_EQ(fileSize(pic()), 11 * F);
    // The open record follows the growth too, so later calls can use the new fields without
    // reopening.
    EXPECT_EQ(info->size[IMG_T], 11);
    EXPECT_NE(readText(des()).find("TEMPORELLE =    11\n"), std::string::npos);
    std::vector<unsigned char> file = readFile(pic());
    EXPECT_EQ(file[10 * F], 77);
    EXPECT_EQ(file[5 * F], 0);  // fields 5 to 9 exist and hold zeros

    reopen();
    EXPECT_EQ(Img_get_nb_t(info, 0), 11);
    std::vector<unsigned char> back(128, 0);
    ASSERT_EQ(Readvids(10, one, IMG_DATA_UBYTE, back.data(), nullptr, nullptr, info, IMG_QUIET), 0);
    EXPECT_EQ(back, y);
}

TEST_F(FrameIO, AppendCountsTemporalPeriod) {
    describe(16, 8, 10, false, IMG_BYTE);
    // The last argument makes the temporal period 2: a field exists at every second time position,
    // so 10 positions hold 5 fields.
    Img_set_smpl_mtrx(info, 0, 1, 0, 1, 0, 0, 2);
    create();
    EXPECT_EQ(Img_get_nb_t(info, 0), 5);
    std::vector<unsigned char> y(128, 1);
    int one[3] = {1, 0, 0};
    ASSERT_EQ(Writevids(10, one, IMG_DATA_UBYTE, y.data(), nullptr, nullptr, info, IMG_QUIET | IMG_APPEND),
              0);
    // The descriptor counts time positions, not fields: field 10 needs 11 fields, which at period
    // 2 is 22 positions.
    EXPECT_NE(readText(des()).find("TEMPORELLE =    22\n"), std::string::npos);
    // The picture file holds only the fields that exist, 11 blocks and not 22.
    EXPECT_EQ(fileSize(pic()), 11 * 512);
}

TEST_F(FrameIO, NoComponentSelectedOnlyGrows) {
    describe(16, 8, 2, false, IMG_BYTE);
    create();
    std::vector<unsigned char> y(128, 5);
    int one[3] = {1, 0, 0};
    ASSERT_EQ(Writevids(1, one, IMG_DATA_UBYTE, y.data(), nullptr, nullptr, info, IMG_QUIET), 0);
    int none[3] = {0, 0, 0};
    // With no component selected, the three null pointers are accepted and no samples are moved,
    // but field 3 still makes the file grow to four fields.
    ASSERT_EQ(Writevids(3, none, IMG_DATA_REAL, nullptr, nullptr, nullptr, info, IMG_QUIET | IMG_APPEND), 0);
    std::vector<unsigned char> file = readFile(pic());
    ASSERT_EQ(file.size(), 4u * 512);
    // The samples written to field 1 before the growth must survive it.
    EXPECT_EQ(file[512], 5);
    EXPECT_EQ(file[3 * 512], 0);
}

// Runs `body` in a child process whose files may not grow past `limit`
// bytes (the limit signal ignored, so writes fail instead); the child's exit
// status is `body`'s result, -1 when it did not exit normally.
int UnderFileSizeLimit(rlim_t limit, const std::function<int()>& body) {
    // Both streams are flushed before the fork; otherwise the child would inherit a copy of any
    // pending output, which could then appear twice.
    fflush(stdout);
    fflush(stderr);
    pid_t child = fork();
    if (child == -1) return -1;
    if (child == 0) {
        // By default this signal ends the process. Ignored, it lets the write return an error that
        // the library can report.
        signal(SIGXFSZ, SIG_IGN);
        // Lowers the hard limit as well as the soft one. It is done in the child so that the test
        // program and later tests keep their own limits.
        struct rlimit lim = {limit, limit};
        setrlimit(RLIMIT_FSIZE, &lim);
        // Leaves without running exit handlers or flushing inherited streams, which belong to the
        // parent. Only the low 8 bits of the result reach the parent, so bodies return small
        // codes.
        _exit(body());
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// A full disk (here: the file size limit) stops the growth; the call fails
// and the descriptor keeps describing what the file holds.
TEST_F(FrameIO, GrowthThatCannotProgressFails) {
    // A field is 64 x 64 = 4096 bytes, so the 64 KiB limit leaves room for 16 fields, while field
    // 1000 would need 1001.
    describe(64, 64, 1, false, IMG_BYTE);
    create();
    EXPECT_EQ(
        UnderFileSizeLimit(64 * 1024,
                           [&] {
                               std::vector<unsigned char> y(4096, 3);
                               int one[3] = {1, 0, 0};
                               int r = Writevids(1000, one, IMG_DATA_UBYTE, y.data(), nullptr, nullptr, info,
                                                 IMG_QUIET | IMG_APPEND);
                               // The child has its own copy of `info`, so the record must be
                               // checked here; the parent would see it unchanged. Zero means that
                               // all checks held, and 3 cannot be confused with the -1 of an
                               // abnormal end.
                               return r == 1 && info->size[IMG_T] == 1 && info->pic_size <= 64 * 1024 ? 0 : 3;
                           }),
        0);
    // The file may have grown part of the way before the failure, so only the upper bound is
    // checked.
    EXPECT_LE(fileSize(pic()), 64 * 1024);
    EXPECT_NE(readText(des()).find("TEMPORELLE =     1\n"), std::string::npos);
}

// A write the file system refuses (here: past the file size limit, inside
// the existing file) is never reported as success.
TEST_F(FrameIO, FailedWriteReturnsFailure) {
    // Five fields of 4096 bytes are created before the limit applies. The limit of 8192 bytes then
    // leaves only fields 0 and 1 writable.
    describe(64, 64, 5, false, IMG_BYTE);
    create();
    EXPECT_EQ(UnderFileSizeLimit(
                  2 * 4096,
                  [&] {
                      std::vector<unsigned char> y(4096, 3);
                      int one[3] = {1, 0, 0};
                      int r3 = Writevids(3, one, IMG_DATA_UBYTE, y.data(), nullptr, nullptr, info, IMG_QUIET);
                      std::vector<float> real(4096, 3.0f);
                      // Field 4 is given as reals, so the failure must also be reported when the
                      // samples are converted on the way.
                      int r4 =
                          Writevids(4, one, IMG_DATA_REAL, real.data(), nullptr, nullptr, info, IMG_QUIET);
                      // Field 1 ends exactly at the limit and must succeed, which also shows that
                      // the record still works after two failed writes.
                      int r1 = Writevids(1, one, IMG_DATA_UBYTE, y.data(), nullptr, nullptr, info, IMG_QUIET);
                      return r3 == 1 && r4 == 1 && r1 == 0 ? 0 : 3;
                  }),
              0);
    // The first byte of field 1, read by the parent. The child left through _exit, so the data
    // must have been handed to the system before Writevids returned.
    EXPECT_EQ(readFile(pic())[4096], 3);
}

// ---------------------------------------------------------------- short files

TEST_F(FrameIO, ShortFileReadIsReportedAndZeroed) {
    describe(16, 8, 3, false, IMG_BYTE);
    create();
    std::vector<unsigned char> y(128, 9);
    int one[3] = {1, 0, 0};
    ASSERT_EQ(Writevids(0, one, IMG_DATA_UBYTE, y.data(), nullptr, nullptr, info, IMG_QUIET), 0);
    Closevids(info, 0);
    // Leaves field 0 whole, field 1 with 64 of its 128 samples and field 2 with nothing. The file
    // is cut while closed, and opening it still succeeds.
    ASSERT_EQ(truncate(pic().c_str(), 512 + 64), 0);
    ASSERT_EQ(Openvids(base.c_str(), info, "old", IMG_QUIET), IMG_NO_ERROR);

    std::vector<unsigned char> back(128, 0xAB);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Readvids(1, one, IMG_DATA_UBYTE, back.data(), nullptr, nullptr, info, IMG_QUIET), 1);
    std::string err = testing::internal::GetCapturedStderr();
    // Searching backwards from position 0 tests only the start of the message, so its remaining
    // wording is left free.
    EXPECT_EQ(err.rfind("Readvids: ", 0), 0u) << err;
    // The 64 bytes still present belong to a field that was never written and are zero anyway, so
    // the whole buffer must be zero, with none of the 0xAB filler left.
    EXPECT_EQ(back, std::vector<unsigned char>(128, 0));

    // Converted reads report under the same name and zero the rest too.
    std::vector<float> real(128, 1.0f);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Readvids(2, one, IMG_DATA_REAL, real.data(), nullptr, nullptr, info, IMG_QUIET), 1);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("Readvids: ", 0), 0u) << err;
    EXPECT_EQ(real, std::vector<float>(128, 0.0f));

    // Field 0 is whole.
    ASSERT_EQ(Readvids(0, one, IMG_DATA_UBYTE, back.data(), nullptr, nullptr, info, IMG_QUIET), 0);
    EXPECT_EQ(back, y);
}

// ---------------------------------------------------------------- messages and refusals

TEST_F(FrameIO, ClippingMessagesPerComponent) {
    describe(16, 16, 1, true, IMG_BYTE);
    create();
    std::vector<signed char> y(256, 1), u(64, 1), v(64, 1);
    // The file is unsigned, so the negative samples cannot be stored: two in luma and one in the
    // first chroma plane. The second chroma plane has none and must produce no message.
    y[0] = -5;
    y[1] = -6;
    u[3] = -1;
    int all[3] = {1, 1, 1};
    testing::internal::CaptureStderr();
    // Flags are 0 here, because the messages themselves are under test.
    ASSERT_EQ(Writevids(0, all, IMG_DATA_BYTE, y.data(), u.data(), v.data(), info, 0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Writevids : field 0 , component 0 : 2 conversion underflow occured.\n"
              "Writevids : field 0 , component 1 : 1 conversion underflow occured.\n");
    EXPECT_EQ(readFile(pic())[0], 0);
    // Clipping must not alter the caller's buffer: the file holds 0 while y[0] is still -5.
    EXPECT_EQ(y[0], -5);
    testing::internal::CaptureStderr();
    ASSERT_EQ(Writevids(0, all, IMG_DATA_BYTE, y.data(), u.data(), v.data(), info, IMG_NO_WARNING), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    std::vector<signed char> back(256);
    int one[3] = {1, 0, 0};
    // The value 200 fits the unsigned file but not a signed byte, so reading it back clips all 256
    // samples to 127 and reports them in a single line.
    std::vector<unsigned char> big(256, 200);
    ASSERT_EQ(Writevids(0, one, IMG_DATA_UBYTE, big.data(), nullptr, nullptr, info, IMG_QUIET), 0);
    testing::internal::CaptureStderr();
    ASSERT_EQ(Readvids(0, one, IMG_DATA_BYTE, back.data(), nullptr, nullptr, info, 0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Readvids : field 0 , component 0 : 256 conversion overflow occured.\n");
    EXPECT_EQ(back[0], 127);
}

TEST_F(FrameIO, AbsentComponentFailsAfterEarlierOnes) {
    describe(16, 8, 1, false, IMG_BYTE);
    create();
    std::vector<unsigned char> y(128, 42), c(128, 1);
    // Asks for component 1, which a record with luma only does not have.
    int all[3] = {1, 1, 0};
    testing::internal::CaptureStderr();
    EXPECT_EQ(Writevids(0, all, IMG_DATA_UBYTE, y.data(), c.data(), nullptr, info, IMG_QUIET), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Writevids: Demand non-existing component; exit\n");
    // Components are handled in order, so luma is already in the file when the call fails. A
    // return of 1 does not mean that nothing was written.
    EXPECT_EQ(readFile(pic())[0], 42);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Readvids(0, all, IMG_DATA_UBYTE, y.data(), c.data(), nullptr, info, IMG_QUIET), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Readvids: Demand non-existing component; exit\n");
}

TEST_F(FrameIO, RefusalsBeforeAnyTransfer) {
    describe(16, 8, 2, false, IMG_BYTE);
    std::vector<unsigned char> y(128, 1);
    int one[3] = {1, 0, 0};
    // The messages name the file by the path given to Openvids, without extension.
    const std::string name = base;
    // Pairs a call that must return 1 with the exact text it must print. The lambdas capture by
    // reference, so the buffers and `info` have to outlive the list.
    struct Case {
        std::function<int()> call;
        std::string message;
    };
    // On a record that is not open yet.
    testing::internal::CaptureStderr();
    // The record is described but not opened, so the message ends without a file name. A null
    // record, the last case in the list, gives the same text.
    EXPECT_EQ(Readvids(0, one, IMG_DATA_UBYTE, y.data(), nullptr, nullptr, info, 0), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Openvids must be called before Readvids for file : \n");
    create();
    std::vector<Case> cases = {
        {[&] { return Readvids(0, one, IMG_DATA_UBYTE, nullptr, nullptr, nullptr, info, 0); },
         "Readvids: Component 0 processed but NULL data0 pointer passed (file " + name + ")\n"},
        {[&] { return Writevids(0, one, 5, y.data(), nullptr, nullptr, info, 0); },
         "Writevids: Requested data_type invalid\n"},
        {[&] { return Readvids(0, one, -1, y.data(), nullptr, nullptr, info, 0); },
         "Readvids: Requested data_type invalid\n"},
        {[&] { return Readvids(2, one, IMG_DATA_UBYTE, y.data(), nullptr, nullptr, info, 0); },
         "Readvids: Requested field out of range for file " + name + "\n"},
        {[&] { return Readvids(-1, one, IMG_DATA_UBYTE, y.data(), nullptr, nullptr, info, 0); },
         "Readvids: Requested field out of range for file " + name + "\n"},
        {[&] { return Readvids(0, one, IMG_DATA_UBYTE, y.data(), nullptr, nullptr, nullptr, 0); },
         "Openvids must be called before Readvids for file : \n"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.call(), 1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    }
    // A record opened for reading only refuses to write.
    info->open_mode = IMG_OPEN_READ;
    testing::internal::CaptureStderr();
    EXPECT_EQ(Writevids(0, one, IMG_DATA_UBYTE, y.data(), nullptr, nullptr, info, 0), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Writevids: File " + name + " is not writeable\n");
    info->open_mode = IMG_OPEN_WRITE;
    testing::internal::CaptureStderr();
    EXPECT_EQ(Readvids(0, one, IMG_DATA_UBYTE, y.data(), nullptr, nullptr, info, 0), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Readvids: File " + name + " is not readable\n");
    // Broken lattices of an open record.
    info->open_mode = IMG_OPEN_READ | IMG_OPEN_WRITE;
    info->smpl_mtrx[0][1] = 5;
    testing::internal::CaptureStderr();
    EXPECT_EQ(Readvids(0, one, IMG_DATA_UBYTE, y.data(), nullptr, nullptr, info, 0), 1);
    std::string err = testing::internal::GetCapturedStderr();
    // Looks for the line anywhere in the output, so other messages may come with it.
    EXPECT_NE(err.find("Readvids: Bad sampling lattices for file " + name + "\n"), std::string::npos) << err;
    // Puts the matrix entry back before TearDown releases the record.
    info->smpl_mtrx[0][1] = 0;
}

// A bit-packed file whose width does not fill whole bytes stays open after
// the failed opening; the transfers refuse it.
TEST_F(FrameIO, BitFileWithPartialBytesIsRefused) {
    // Twelve 1-bit samples take one and a half bytes per line.
    describe(12, 2, 1, false, IMG_1_BIT);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Openvids(base.c_str(), info, "new", IMG_QUIET), IMG_FATAL);
    testing::internal::GetCapturedStderr();
    ASSERT_NE(info->fp, nullptr);
    // Sets the mode by hand so that the transfers are not turned away as unreadable or unwriteable
    // and get as far as the width check.
    info->open_mode = IMG_OPEN_READ | IMG_OPEN_WRITE;
    std::vector<unsigned char> y(24, 0);
    int one[3] = {1, 0, 0};
    // The text after the function's name is the same for reading and writing.
    const char* msg =
        ": Nb pels horizontally for component 0 must be a multiple of 8\n for that BIT file data type\n";
    testing::internal::CaptureStderr();
    EXPECT_EQ(Readvids(0, one, IMG_DATA_BYTE, y.data(), nullptr, nullptr, info, 0), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("Readvids") + msg);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Writevids(0, one, IMG_DATA_BYTE, y.data(), nullptr, nullptr, info, 0), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("Writevids") + msg);
}

TEST_F(FrameIO, SignedChromaThroughUnsignedBuffersWithShift) {
    // The video file class's way: unsigned buffers, IMG_SHIFT, signed chroma.
    describe(16, 16, 1, true, IMG_BYTE);
    // Only the two chroma components become signed; luma stays unsigned.
    Img_set_dsigns(info, 0, 1, 1);
    create();
    std::vector<unsigned char> y(256), u(64), v(64);
    for (size_t i = 0; i < 64; ++i) {
        // The first chroma plane climbs from 0 to 252 and the second falls from 255 to 192, so
        // together they touch both ends of the byte range.
        u[i] = static_cast<unsigned char>(i * 4);
        v[i] = static_cast<unsigned char>(255 - i);
    }
    int all[3] = {1, 1, 1};
    ASSERT_EQ(Writevids(0, all, IMG_DATA_UBYTE, y.data(), u.data(), v.data(), info, 4135), 0);
    std::vector<unsigned char> file = readFile(pic());
    // The 256 luma bytes are padded to 512 and the 64 chroma bytes likewise, so the chroma planes
    // start at 512 and 1024.
    EXPECT_EQ(file[512], 0x80);  // 0 stored as -128
    // The shift subtracts 128 on writing: 4 becomes -124, which is the byte 0x84.
    EXPECT_EQ(file[512 + 1], 0x84);
    EXPECT_EQ(file[1024], 0x7F);  // 255 stored as 127
    std::vector<unsigned char> u2(64), v2(64);
    ASSERT_EQ(Readvids(0, all, IMG_DATA_UBYTE, y.data(), u2.data(), v2.data(), info, 39), 0);
    // Reading adds the 128 back, so the unsigned values return unchanged.
    EXPECT_EQ(u2, u);
    EXPECT_EQ(v2, v);
}

}  // namespace
