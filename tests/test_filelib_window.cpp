// Windowed frame I/O of the file library: a window read is the matching part
// of a whole-field read, a window write touches only the window and the
// component's padding, and the refusals name the window checks in order.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "CaseNames.h"
#include "RecordInDir.h"
#include "Vids.h"

namespace {

typedef std::vector<unsigned char> Bytes;

// A missing file gives an empty vector. The stream buffer iterators copy raw bytes without
// skipping white space.
Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the whole file behind the library's back, so the tests close the record before the call
// and open the pair again afterwards.
void writeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A file type of the library with the options that change its transfer.
struct FileKind {
    // Becomes the suffix of the test name, so it must be unique and made of letters, digits and
    // underscores.
    const char* name;
    int fdtype;
    int sign;      // of every component
    bool swapped;  // byte order opposite to the machine's
    bool interlaced;
};

// Lets googletest print the parameter by name in its messages instead of dumping bytes.
std::ostream& operator<<(std::ostream& os, const FileKind& k) {
    return os << k.name;
}

// Mixes sample size, sign, byte order and interlacing across the rows instead of testing the full
// product. Swapping appears for the types wider than one byte, where byte order has a meaning.
const FileKind kKinds[] = {
    {"octet_unsigned", IMG_BYTE, 0, false, false}, {"octet_signed", IMG_BYTE, 1, false, true},
    {"int2_signed", IMG_INT_2, 1, false, false},   {"int2_unsigned_swapped", IMG_INT_2, 0, true, true},
    {"real", IMG_REAL, 1, false, false},           {"real_swapped", IMG_REAL, 1, true, false},
    {"one_bit", IMG_1_BIT, 0, false, false},       {"two_bits", IMG_2_BITS, 0, false, true},
    {"four_bits", IMG_4_BITS, 0, false, false},
};

int bitsOf(int fdtype) {
    switch (fdtype) {
        case IMG_BYTE:
            return 8;
        case IMG_INT_2:
            return 16;
        case IMG_REAL:
            return 32;
        case IMG_1_BIT:
            return 1;
        case IMG_2_BITS:
            return 2;
        // Stands for IMG_4_BITS, the one remaining type in the table; a new type would need its
        // own case.
        default:
            return 4;
    }
}

// The picture layout, computed here independently of the library.
struct Layout {
    // Above 1 for the bit types alone: 8, 4 or 2 samples share one byte, and e is then 1.
    int p = 1;         // samples per element
    long e = 1;        // bytes per element
    long nbH[3] = {};  // samples per row
    long nbV[3] = {};  // rows per field
    // Bytes per component and field, padded up to a multiple of 512.
    long block[3] = {};
    long start[3] = {};  // of each block inside a field
    long field = 0;
    // One-bit rows of 64 samples take 64 / 8 x 1 = 8 bytes; 16-bit rows of 64 take 64 / 1 x 2 =
    // 128. The width must be a multiple of p for the division to be exact.
    long rowBytes(int c) const { return nbH[c] / p * e; }
    long dataBytes(int c) const { return rowBytes(c) * nbV[c]; }
};

// Turns sample counts into file offsets. The blocks of the three components follow one another
// inside a field, and the fields follow one another in the file, so the running sum in field
// serves as the start of the next block.
Layout layoutOf(int fdtype, const long nbH[3], const long nbV[3]) {
    Layout l;
    int b = bitsOf(fdtype);
    l.p = b < 8 ? 8 / b : 1;
    l.e = b < 8 ? 1 : b / 8;
    for (int c = 0; c < 3; ++c) {
        l.nbH[c] = nbH[c];
        l.nbV[c] = nbV[c];
        long bytes = nbH[c] * nbV[c] * b / 8;
        // Rounds up to the next multiple of 512 and leaves exact multiples alone. A 64 x 12
        // one-bit component has 96 bytes and gets 512; as 32-bit samples it has 3072 bytes, six
        // full blocks without padding.
        l.block[c] = (bytes + 511) / 512 * 512;
        l.start[c] = l.field;
        l.field += l.block[c];
    }
    return l;
}

// Runs each test once per row of kKinds. A test calls create first, which leaves the pair open and
// fills layout and fields; the offset calculations rely on both.
class WindowIO : public testing::TestWithParam<FileKind>, protected RecordInDir {
  protected:
    void SetUp() override { MakeRecordInDir(); }
    void TearDown() override { ReleaseRecordInDir(); }
    // w x h luma with 4:2:0 chroma, nt time instants, created and open.
    void create(const FileKind& k, int w, int h, int nt) {
        Img_set_sizes(info, w, h, nt);
        Img_set_comp_names(info, IMG_FORM_YC1C2_420);
        Img_set_smpl_matrices(info, IMG_FORM_YC1C2_420, k.interlaced ? IMG_TRUE : IMG_FALSE);
        Img_set_fdtype(info, k.fdtype);
        Img_set_dsigns(info, k.sign, k.sign, k.sign);
        // The organization is one of two values, 0 or 1, so subtracting from 1 picks the one this
        // machine does not use.
        if (k.swapped) Img_set_file_org(info, 1 - get_memory_organization());
        ASSERT_EQ(Openvids(base.c_str(), info, "new", IMG_QUIET), IMG_FILE_CREATED);
        long nbH[3], nbV[3];
        for (int c = 0; c < 3; ++c) {
            nbH[c] = Img_get_nb_h(info, c);
            nbV[c] = Img_get_nb_v(info, c);
        }
        layout = layoutOf(k.fdtype, nbH, nbV);
        // Ties the independent calculation to the library: if the field sizes differed, the
        // offsets used by the tests would point at wrong bytes.
        ASSERT_EQ(Img_get_field_size(info), layout.field);
        fields = Img_get_nb_t(info, 0);
    }
    // Needed after the file was replaced from outside. Closing also drops the work buffer and its
    // size, so fopsize must be noted after this call, not before.
    void reopen() {
        Closevids(info, 0);
        ASSERT_EQ(Openvids(base.c_str(), info, "old", IMG_QUIET), IMG_NO_ERROR);
    }
    std::string pic() const { return base + ".pic"; }

    Layout layout;
    int fields = 0;
};

struct Window {
    int comp, field, x, y, w, h;
};

// A random window of component c whose column bounds are multiples of p.
Window randomWindow(std::mt19937& rng, const Layout& l, int comp, int fields) {
    // Both bounds are included, hence the "- 1" wherever an index is drawn.
    auto pick = [&rng](long lo, long hi) {
        return static_cast<int>(std::uniform_int_distribution<long>(lo, hi)(rng));
    };
    Window w;
    w.comp = comp;
    w.field = pick(0, fields - 1);
    // Columns are drawn in whole bytes for the bit types. With 64 one-bit samples there are 8
    // groups; if x is 40, five groups lie to the left, the width is 8, 16 or 24, and the window
    // ends at 64 at most.
    long groups = l.nbH[comp] / l.p;
    w.x = pick(0, groups - 1) * l.p;
    w.w = pick(1, groups - w.x / l.p) * l.p;
    w.y = pick(0, l.nbV[comp] - 1);
    // At least one row, and never past the last one: with y at nbV - 1 the height can only be 1.
    w.h = pick(1, l.nbV[comp] - w.y);
    return w;
}

// Transfers of one component only: the other buffers and windows hold values
// that would fail every check, so they must be left alone.
struct OneComponent {
    int comps[3] = {0, 0, 0};
    // A negative size or start is refused by the window checks, so a call that looked at an
    // unselected component would fail instead of passing by luck.
    int xd[3] = {-1, -1, -1}, yd[3] = {-1, -1, -1}, xs[3] = {-1, -1, -1}, ys[3] = {-1, -1, -1};
    void* d[3] = {nullptr, nullptr, nullptr};
    // Fills the slot of the component named by the window; the other two keep their bad windows
    // and null buffers.
    OneComponent(const Window& w, void* data) {
        comps[w.comp] = 1;
        xd[w.comp] = w.w;
        yd[w.comp] = w.h;
        xs[w.comp] = w.x;
        ys[w.comp] = w.y;
        d[w.comp] = data;
    }
};

// Passes on the result of Readwinvids: 0 for success, 1 when it refuses or when the file is too
// short.
int readWindow(IMG_INF* info, const Window& w, int dt, void* data, int flags) {
    OneComponent o(w, data);
    return Readwinvids(w.field, o.comps, dt, o.d[0], o.d[1], o.d[2], info, o.xd, o.yd, o.xs, o.ys, flags);
}

int writeWindow(IMG_INF* info, const Window& w, int dt, void* data, int flags) {
    OneComponent o(w, data);
    return Writewinvids(w.field, o.comps, dt, o.d[0], o.d[1], o.d[2], info, o.xd, o.yd, o.xs, o.ys, flags);
}

// Whether a caller buffer's rows hold packed bytes rather than samples.
bool packedBuffer(const Layout& l, int dt) {
    // Unsigned bytes from a bit type are handed over as stored, several samples to a byte. A
    // 16-sample one-bit row is then 2 bytes, but 16 elements in any other buffer type.
    return l.p > 1 && dt == IMG_DATA_UBYTE;
}

// Whole component c of a field read with Readvids.
Bytes readWhole(IMG_INF* info, const Layout& l, int field, int c, int dt, int flags) {
    long bytes = packedBuffer(l, dt) ? l.nbH[c] / l.p * l.nbV[c] : l.nbH[c] * l.nbV[c] * sizeofdat(dt);
    // The fill differs from the 0x5A used for window buffers. A byte that neither reader wrote
    // would therefore show up as a difference instead of matching.
    Bytes whole(static_cast<size_t>(bytes), 0xA5);
    int comps[3] = {0, 0, 0};
    comps[c] = 1;
    void* d[3] = {nullptr, nullptr, nullptr};
    d[c] = whole.data();
    // A function that returns a value cannot use ASSERT, so a failed read is recorded here and the
    // fill pattern is returned.
    EXPECT_EQ(Readvids(field, comps, dt, d[0], d[1], d[2], info, flags), 0);
    return whole;
}

// The part of a whole-component buffer that a window covers.
Bytes cut(const Bytes& whole, const Layout& l, const Window& w, int dt) {
    // Columns are first turned into buffer elements by div and then into bytes by unit. For packed
    // one-bit samples a window at x = 8 with width 16 in a 64-wide row gives rowBytes 8, offset 1
    // and length 2.
    long unit = packedBuffer(l, dt) ? 1 : sizeofdat(dt);
    long div = packedBuffer(l, dt) ? l.p : 1;
    long rowBytes = l.nbH[w.comp] / div * unit;
    long off = w.x / div * unit;
    long len = w.w / div * unit;
    Bytes part;
    for (int r = 0; r < w.h; ++r) {
        auto from = whole.begin() + (w.y + r) * rowBytes + off;
        // Rows are appended without gaps, since a window buffer holds just the window and not the
        // full row length.
        part.insert(part.end(), from, from + len);
    }
    return part;
}

// Must agree with the length that cut produces, because the two results are compared as whole
// vectors.
long windowBytes(const Layout& l, const Window& w, int dt) {
    return packedBuffer(l, dt) ? static_cast<long>(w.w) / l.p * w.h
                               : static_cast<long>(w.w) * w.h * sizeofdat(dt);
}

// Samples that every conversion carries exactly: values in 0 .. top of the
// buffer's type, stored in that type.
Bytes exactSamples(std::mt19937& rng, long count, int dt, int top) {
    Bytes out(static_cast<size_t>(count * sizeofdat(dt)));
    // The caller picks top so that both the buffer type and the file type can hold it; zero is
    // always possible, so signed and unsigned types share one range.
    std::uniform_int_distribution<int> value(0, top);
    for (long i = 0; i < count; ++i) {
        int v = value(rng);
        switch (dt) {
            case IMG_DATA_BYTE:
            case IMG_DATA_UBYTE:
                out[i] = static_cast<unsigned char>(v);
                break;
            case IMG_DATA_INT_2:
            case IMG_DATA_UINT_2: {
                uint16_t x = static_cast<uint16_t>(v);
                // The byte vector gives no typed access, so samples are copied in; the signed and
                // unsigned 16-bit forms are the same for values up to 32767.
                std::memcpy(&out[2 * i], &x, 2);
                break;
            }
            default: {
                // Values up to 32767 are exact in a float, so converting back loses nothing.
                float x = static_cast<float>(v);
                std::memcpy(&out[4 * i], &x, 4);
                break;
            }
        }
    }
    return out;
}

// The natural memory type of the kind's components.
int naturalType(const FileKind& k) {
    int bits = 0;
    // The bit count that mydtype also delivers is not needed here; the tests use bitsOf instead.
    return mydtype(k.fdtype, k.sign, &bits);
}

// ------------------------------------------------------------ window reads

TEST_P(WindowIO, WindowReadEqualsPartOfWholeFieldRead) {
    const FileKind k = GetParam();
    // The 4:2:0 chroma is 32 x 6, half the luma in both directions, so the component sizes differ
    // and a mix-up between them would show.
    create(k, 64, 12, 3);
    // Contents written in the natural type: every stored value is valid,
    // floats included.
    std::mt19937 rng(1234);
    int all[3] = {1, 1, 1};
    for (int f = 0; f < fields; ++f) {
        std::vector<Bytes> comp(3);
        for (int c = 0; c < 3; ++c) {
            long count = layout.nbH[c] * layout.nbV[c];
            if (k.fdtype == IMG_REAL) {
                comp[c].resize(static_cast<size_t>(4 * count));
                // The range goes beyond both signed and unsigned bytes, so reads into byte buffers
                // also exercise clipping. Random bit patterns could form NaNs, hence real values
                // here.
                std::uniform_real_distribution<float> v(-400.0f, 400.0f);
                for (long i = 0; i < count; ++i) {
                    float x = v(rng);
                    std::memcpy(&comp[c][4 * i], &x, 4);
                }
            } else {
                // For bit types the natural buffer is packed: 64 x 12 one-bit samples take 96
                // bytes. Random bytes are fine for the integer types, as any pattern is a valid
                // sample.
                long bytes = layout.p > 1 ? count / layout.p : count * sizeofdat(naturalType(k));
                comp[c].resize(static_cast<size_t>(bytes));
                for (auto& byte : comp[c]) byte = static_cast<unsigned char>(rng());
            }
        }
        ASSERT_EQ(Writevids(f, all, naturalType(k), comp[0].data(), comp[1].data(), comp[2].data(), info,
                            IMG_QUIET),
                  0);
    }
    reopen();

    const int flagSets[] = {IMG_QUIET, IMG_QUIET | IMG_SHIFT | IMG_ROUNDING};
    // Read after reopen, which set up a new work buffer; the loop shrinks the field and puts this
    // value back.
    const int64_t workSize = info->fopsize;
    // Goes through all buffer types, so most rounds involve a conversion. Window and whole-field
    // reads get the same flags and must agree even where values are clipped or rounded.
    for (int dt = 0; dt < IMG_NB_DATA_TYPES; ++dt) {
        for (int flags : flagSets) {
            for (int c = 0; c < 3; ++c) {
                // The whole component as a window, then random ones.
                Window full{
                    c, fields - 1, 0, 0, static_cast<int>(layout.nbH[c]), static_cast<int>(layout.nbV[c])};
                std::vector<Window> windows = {full};
                for (int i = 0; i < 12; ++i) windows.push_back(randomWindow(rng, layout, c, fields));
                for (size_t i = 0; i < windows.size(); ++i) {
                    const Window& w = windows[i];
                    // Done while fopsize has its normal value, so the reference does not depend on
                    // the small work buffer under test.
                    Bytes whole = readWhole(info, layout, w.field, c, dt, flags);
                    Bytes got(static_cast<size_t>(windowBytes(layout, w, dt)), 0x5A);
                    // Every other window through a work buffer of one element:
                    // each row then takes many chunks.
                    info->fopsize = i % 2 == 1 ? layout.e : workSize;
                    ASSERT_EQ(readWindow(info, w, dt, got.data(), flags), 0);
                    // Restored at once, because the next whole-field read uses the same record.
                    info->fopsize = workSize;
                    ASSERT_EQ(got, cut(whole, layout, w, dt))
                        << "type " << dt << " flags " << flags << " comp " << c << " field " << w.field
                        << " window " << w.w << "x" << w.h << " at (" << w.x << "," << w.y << ")";
                }
            }
        }
    }
}

// ------------------------------------------------------------ window writes

TEST_P(WindowIO, WindowWriteChangesOnlyTheWindowAndThePadding) {
    const FileKind k = GetParam();
    create(k, 64, 12, 3);
    // Every byte of the file, padding included, starts out as noise.
    std::mt19937 rng(99);
    Bytes before(static_cast<size_t>(layout.field * fields));
    // With noise in the padding too, a later zero there proves that the write cleared it, and any
    // stray write elsewhere changes a known value.
    for (auto& byte : before) byte = static_cast<unsigned char>(rng());
    // The record is closed while its file is replaced; reopen then starts from the new contents.
    Closevids(info, 0);
    writeFile(pic(), before);
    reopen();

    // A direct transfer and a converted one whose values survive the round
    // trip exactly.
    const int natural = naturalType(k);
    // Right for IMG_REAL, the one kind that none of the branches below changes: 16-bit integers up
    // to 255 are exact as floats.
    int converted = IMG_DATA_INT_2;
    int top = 255;
    if (layout.p > 1) {
        // Signed bytes are not packed, so this type forces one sample per element. The largest
        // sample is 1, 3 or 15 for one, two or four bits.
        converted = IMG_DATA_BYTE;
        top = (1 << bitsOf(k.fdtype)) - 1;
    } else if (k.fdtype == IMG_BYTE) {
        converted = k.sign ? IMG_DATA_REAL : IMG_DATA_INT_2;
        // 127 fits signed and unsigned bytes alike, so nothing is clipped for either sign; 32767
        // plays the same part for the 16-bit kinds.
        top = 127;
    } else if (k.fdtype == IMG_INT_2) {
        converted = IMG_DATA_REAL;
        top = 32767;
    }
    const int64_t workSize = info->fopsize;
    // Component, buffer type and work size depend on i modulo 3, 2 and 4. Twelve rounds meet the 3
    // x 2 x 2 combinations once each, so 24 rounds meet them twice, with new random windows.
    for (int i = 0; i < 24; ++i) {
        const int c = i % 3;
        const int dt = i % 2 == 0 ? natural : converted;
        const Window w = randomWindow(rng, layout, c, fields);
        Bytes data;
        // Unconverted integers may be any bytes. The real kind takes whole numbers up to 1000
        // instead, because random bits could form NaNs.
        if (dt == natural && k.fdtype != IMG_REAL) {
            data.resize(static_cast<size_t>(windowBytes(layout, w, dt)));
            for (auto& byte : data) byte = static_cast<unsigned char>(rng());
        } else {
            data = exactSamples(rng, static_cast<long>(w.w) * w.h, dt, dt == natural ? 1000 : top);
        }
        // Kept for two checks: that swapping or converting did not work inside the caller's
        // buffer, and that the samples can be read back.
        const Bytes copy = data;
        info->fopsize = i % 4 < 2 ? layout.e : workSize;  // many chunks per row, then one
        ASSERT_EQ(writeWindow(info, w, dt, data.data(), IMG_QUIET), 0);
        info->fopsize = workSize;
        EXPECT_EQ(data, copy) << "the caller's buffer must not change";

        Bytes after = readFile(pic());
        // The file already has its full length, so a window write must not make it longer. The
        // loop below also relies on equal sizes for its indexing.
        ASSERT_EQ(after.size(), before.size());
        const long fieldStart = w.field * layout.field;
        const long blockStart = fieldStart + layout.start[c];
        const long padStart = blockStart + layout.dataBytes(c);
        const long padEnd = blockStart + layout.block[c];
        // Sample columns become byte columns: a one-bit window at x = 8 with width 16 covers bytes
        // 1 and 2 of a row, so colFrom is 1 and colTo, which is excluded, is 3.
        const long colFrom = w.x / layout.p * layout.e;
        const long colTo = (w.x + w.w) / layout.p * layout.e;
        for (long pos = 0; pos < static_cast<long>(after.size()); ++pos) {
            bool inWindow = false;
            // Rows and columns have a meaning only inside the data of the written component;
            // positions before it would give negative values.
            if (pos >= blockStart && pos < padStart) {
                long row = (pos - blockStart) / layout.rowBytes(c);
                long col = (pos - blockStart) % layout.rowBytes(c);
                inWindow = row >= w.y && row < w.y + w.h && col >= colFrom && col < colTo;
            }
            // Just the padding of the written component in the written field is cleared. Padding
            // of other blocks falls under the next branch and must keep its old bytes.
            if (pos >= padStart && pos < padEnd) {
                ASSERT_EQ(after[pos], 0) << "padding byte " << pos;
            } else if (!inWindow) {
                ASSERT_EQ(after[pos], before[pos])
                    << "byte " << pos << " outside the window, iteration " << i;
            }
        }
        // The window holds the samples: seen by the whole-field reader.
        Bytes whole = readWhole(info, layout, w.field, c, dt, IMG_QUIET);
        EXPECT_EQ(cut(whole, layout, w, dt), copy) << "iteration " << i;
        // The next round is judged against the file as this one left it, so effects of earlier
        // writes are not reported again.
        before = after;
    }
}

// The generator turns the name field into the test suffix, so a failure names the file type
// instead of an index.
INSTANTIATE_TEST_SUITE_P(AllFileTypes, WindowIO, testing::ValuesIn(kKinds),
                         [](const testing::TestParamInfo<FileKind>& i) { return std::string(i.param.name); });

// ------------------------------------------------------------ fixed layouts

class WindowFile : public testing::Test, protected RecordInDir {
  protected:
    void SetUp() override { MakeRecordInDir(); }
    void TearDown() override { ReleaseRecordInDir(); }
    // The samples are unsigned and the lattice progressive. Fixed sizes let the tests state file
    // offsets as plain numbers.
    void create(int w, int h, int nt, int format, int fdtype) {
        Img_set_sizes(info, w, h, nt);
        Img_set_comp_names(info, format);
        Img_set_smpl_matrices(info, format, IMG_FALSE);
        Img_set_fdtype(info, fdtype);
        Img_set_dsigns(info, 0, 0, 0);
        ASSERT_EQ(Openvids(base.c_str(), info, "new", IMG_QUIET), IMG_FILE_CREATED);
    }
    // Replaces the picture file by noise and reopens the pair.
    Bytes fillWithNoise(unsigned seed) {
        // Field size times field count covers the padding as well, so the file has its full length
        // and opens without a size warning.
        Bytes bytes(static_cast<size_t>(Img_get_field_size(info) * Img_get_nb_t(info, 0)));
        std::mt19937 rng(seed);
        for (auto& b : bytes) b = static_cast<unsigned char>(rng());
        Closevids(info, 0);
        writeFile(pic(), bytes);
        // The function returns the noise, so ASSERT cannot be used; a failed opening is recorded
        // and the test goes on.
        EXPECT_EQ(Openvids(base.c_str(), info, "old", IMG_QUIET), IMG_NO_ERROR);
        return bytes;
    }
    std::string pic() const { return base + ".pic"; }
};

TEST_F(WindowFile, CifWindowReadsTheBytesAtItsRowsAndColumns) {
    create(352, 288, 2, IMG_FORM_YC1C2_420, IMG_BYTE);
    Bytes file = fillWithNoise(5);
    // Length of field 0: 101376 bytes of luma and two chroma blocks of 25600.
    const long field1 = 152576;
    unsigned char buf[16 * 8];
    // Component 0 of field 1, 16 x 8 samples at column 100, row 50. Its first byte is at 152576 +
    // 50 x 352 + 100 = 170276.
    Window w{0, 1, 100, 50, 16, 8};
    ASSERT_EQ(readWindow(info, w, IMG_DATA_UBYTE, buf, 0), 0);
    for (int r = 0; r < 8; ++r)
        for (int i = 0; i < 16; ++i)
            ASSERT_EQ(buf[16 * r + i], file[field1 + (50 + r) * 352 + 100 + i]) << r << "," << i;
    // Component 2 of field 0 starts after the blocks of 101376 and 25600 bytes.
    Window v{2, 0, 170, 140, 6, 4};
    ASSERT_EQ(readWindow(info, v, IMG_DATA_UBYTE, buf, 0), 0);
    for (int r = 0; r < 4; ++r)
        for (int i = 0; i < 6; ++i)
            ASSERT_EQ(buf[6 * r + i], file[101376 + 25600 + (140 + r) * 176 + 170 + i]) << r << "," << i;
}

TEST_F(WindowFile, OneBitWindowIsPackedOnlyForUnsignedBytes) {
    create(64, 8, 1, IMG_FORM_Y, IMG_1_BIT);
    Bytes file = fillWithNoise(6);
    // Starts at sample 8 and covers 16 samples of rows 3 and 4. A row has 64 / 8 = 8 bytes, so the
    // window is bytes 1 and 2 of those rows.
    Window w{0, 0, 8, 3, 16, 2};
    unsigned char packed[4];
    ASSERT_EQ(readWindow(info, w, IMG_DATA_UBYTE, packed, 0), 0);
    for (int r = 0; r < 2; ++r) {
        EXPECT_EQ(packed[2 * r], file[(3 + r) * 8 + 1]);
        EXPECT_EQ(packed[2 * r + 1], file[(3 + r) * 8 + 2]);
    }
    // Other types get one element per sample, 32 in all. The lowest bit comes first: window sample
    // 10 is bit 2 of the second byte in its row.
    int16_t samples[32];
    ASSERT_EQ(readWindow(info, w, IMG_DATA_INT_2, samples, 0), 0);
    for (int r = 0; r < 2; ++r)
        for (int i = 0; i < 16; ++i)
            EXPECT_EQ(samples[16 * r + i], (file[(3 + r) * 8 + 1 + i / 8] >> (i % 8)) & 1) << r << "," << i;
}

TEST_F(WindowFile, WritingIntoAShortFileGrowsItSilently) {
    create(32, 4, 3, IMG_FORM_Y, IMG_BYTE);
    Closevids(info, 0);
    // Leaves 100 bytes of the 1536 that three padded fields of 512 would take, so even field 0 is
    // incomplete.
    ASSERT_EQ(truncate(pic().c_str(), 100), 0);
    ASSERT_EQ(Openvids(base.c_str(), info, "old", IMG_QUIET), IMG_NO_ERROR);
    unsigned char data[4] = {1, 2, 3, 4};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Rows 2 and 3, columns 4 and 5 of field 1. Growing the file prints nothing, although the
    // flags ask for full display and information.
    EXPECT_EQ(
        writeWindow(info, Window{0, 1, 4, 2, 2, 2}, IMG_DATA_UBYTE, data, IMG_FULL_DISPLAY | IMG_FULL_INFO),
        0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    Bytes file = readFile(pic());
    ASSERT_EQ(file.size(), 2u * 512);  // up to the end of field 1, not of the sequence
    EXPECT_EQ(info->pic_size, 1024);
    // The gap left in field 0 and the rest of field 1 must read as zeros. Subtracting 512 gives
    // the position inside field 1, negative for field 0.
    for (long pos = 100; pos < 1024; ++pos) {
        long rel = pos - 512;
        bool inWindow = rel >= 0 && (rel / 32 == 2 || rel / 32 == 3) && rel % 32 >= 4 && rel % 32 < 6;
        if (!inWindow) {
            ASSERT_EQ(file[pos], 0) << pos;
        }
    }
    // First and last sample of the window: 512 + 64 + 4 = 580 holds 1, and 512 + 96 + 5 = 613
    // holds 4.
    EXPECT_EQ(file[512 + 2 * 32 + 4], 1);
    EXPECT_EQ(file[512 + 3 * 32 + 5], 4);
}

TEST_F(WindowFile, ShortFileReadsZerosAndReportsIt) {
    create(32, 4, 2, IMG_FORM_Y, IMG_BYTE);
    Closevids(info, 0);
    // The file ends inside field 1, after five bytes of its row 2, so the window is cut in the
    // middle of a row.
    Bytes bytes(512 + 2 * 32 + 5, 7);
    writeFile(pic(), bytes);
    ASSERT_EQ(Openvids(base.c_str(), info, "old", IMG_QUIET), IMG_NO_ERROR);
    unsigned char data[8];
    // A non-zero fill, so that the expected zeros must come from the reader and not from untouched
    // memory.
    memset(data, 0xEE, sizeof data);
    testing::internal::CaptureStderr();
    // The result is 1 and the message appears even under IMG_QUIET, but the samples that exist are
    // still delivered.
    EXPECT_EQ(readWindow(info, Window{0, 1, 3, 2, 4, 2}, IMG_DATA_UBYTE, data, IMG_QUIET), 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Rdwinvids: field 1 , component 0 : file"), std::string::npos) << err;
    // The window starts at column 3 of row 2. Columns 3 and 4 exist and give 7, columns 5 and 6
    // lie past the end, and row 3 is missing altogether.
    const unsigned char expected[8] = {7, 7, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, memcmp(data, expected, sizeof data));
}

TEST_F(WindowFile, ConversionCountsAreReportedPerComponentUnlessQuiet) {
    create(16, 2, 1, IMG_FORM_YC1C2_444, IMG_BYTE);
    int comps[3] = {1, 0, 1};
    // The file holds unsigned bytes, so -3 is an underflow stored as 0, 300 and 400 are overflows
    // stored as 255, and 5 passes unchanged.
    float y[4] = {-3.0f, 300.0f, 400.0f, 5.0f};
    float v[2] = {-1.0f, 7.0f};
    // Indexed by component: a 2 x 2 window at (1,0) for component 0 and a 2 x 1 window at (3,1)
    // for component 2. Component 1 is not requested and keeps zeros.
    int xd[3] = {2, 0, 2}, yd[3] = {2, 0, 1}, xs[3] = {1, 0, 3}, ys[3] = {0, 0, 1};
    testing::internal::CaptureStderr();
    EXPECT_EQ(Writewinvids(0, comps, IMG_DATA_REAL, y, nullptr, v, info, xd, yd, xs, ys, 0), 0);
    // Component 2 has one underflow and no overflow, and a count of zero prints no line.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Writewinvids : field 0 , component 0 : 1 conversion underflow occured.\n"
              "Writewinvids : field 0 , component 0 : 2 conversion overflow occured.\n"
              "Writewinvids : field 0 , component 2 : 1 conversion underflow occured.\n");
    unsigned char back[4];
    signed char sback[4];
    int only0[3] = {1, 0, 0};
    ASSERT_EQ(Readwinvids(0, only0, IMG_DATA_UBYTE, back, nullptr, nullptr, info, xd, yd, xs, ys, 0), 0);
    EXPECT_EQ(back[0], 0);
    EXPECT_EQ(back[1], 255);
    EXPECT_EQ(back[2], 255);
    EXPECT_EQ(back[3], 5);
    testing::internal::CaptureStderr();
    // The two stored 255s exceed 127, the top of a signed byte, while 0 and 5 fit; hence two
    // overflows on reading.
    ASSERT_EQ(Readwinvids(0, only0, IMG_DATA_BYTE, sback, nullptr, nullptr, info, xd, yd, xs, ys, 0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Readwinvids : field 0 , component 0 : 2 conversion overflow occured.\n");
    // Tries the flag values 1, 2 and 4 one at a time; any one of them is enough to silence the
    // counts.
    for (int quiet = 1; quiet <= 4; quiet <<= 1) {
        testing::internal::CaptureStderr();
        ASSERT_EQ(Readwinvids(0, only0, IMG_DATA_BYTE, sback, nullptr, nullptr, info, xd, yd, xs, ys, quiet),
                  0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << quiet;
    }
}

// Components are handled in order, so a refusal at component 1 comes after component 0 has been
// written: a return value of 1 does not mean that the file is unchanged.
TEST_F(WindowFile, AbsentComponentFailsAfterTheEarlierOnesWereWritten) {
    create(16, 2, 1, IMG_FORM_Y, IMG_BYTE);
    int comps[3] = {1, 1, 0};
    unsigned char y[2] = {9, 8};
    unsigned char dummy[2] = {0, 0};
    // The -5 entries of component 1 would fail the window checks. The message names the missing
    // component instead, so that test comes first.
    int xd[3] = {2, -5, 0}, yd[3] = {1, -5, 0}, xs[3] = {4, -5, 0}, ys[3] = {1, -5, 0};
    testing::internal::CaptureStderr();
    EXPECT_EQ(Writewinvids(0, comps, IMG_DATA_UBYTE, y, dummy, nullptr, info, xd, yd, xs, ys, 0), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "writewinvids: Demand non-existing component; exit\n");
    Bytes file = readFile(pic());
    // The window lies in row 1 of a 16-wide picture, so its bytes are at 16 + 4 and 16 + 5.
    EXPECT_EQ(file[16 + 4], 9);
    EXPECT_EQ(file[16 + 5], 8);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Readwinvids(0, comps, IMG_DATA_UBYTE, y, dummy, nullptr, info, xd, yd, xs, ys, 0), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Rdwinvids: Demand non-existing component; exit\n");
}

// ------------------------------------------------------------ refusals

struct Refusal {
    const char* name;
    int x_dim, y_dim, x_start, y_start;
    // Stored without the function name, because reader and writer put different prefixes before
    // the same text.
    const char* message;  // after "<function>: "
};

std::ostream& operator<<(std::ostream& os, const Refusal& r) {
    return os << r.name;
}

// Adds a parameter to WindowFile, so create, fillWithNoise and the directory handling are shared
// with the plain tests.
class WindowChecks : public WindowFile, public testing::WithParamInterface<Refusal> {};

// A 32 x 8 luma component: every check fires alone, and the earlier check
// wins when two would fire.
TEST_P(WindowChecks, RefuseWithTheCheckMessage) {
    const Refusal& r = GetParam();
    create(32, 8, 2, IMG_FORM_Y, IMG_BYTE);
    Bytes before = fillWithNoise(3);
    int comps[3] = {1, 0, 0};
    // The start needs its own check: width 32 at start -1 ends at 31, which a test of the sum
    // alone would accept. The sum catches the opposite case, such as 28 + 5 = 33 in a picture 32
    // wide.
    int xd[3] = {r.x_dim, 0, 0}, yd[3] = {r.y_dim, 0, 0}, xs[3] = {r.x_start, 0, 0},
        ys[3] = {r.y_start, 0, 0};
    std::vector<unsigned char> data(512 * 16, 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Readwinvids(1, comps, IMG_DATA_UBYTE, data.data(), nullptr, nullptr, info, xd, yd, xs, ys, 0),
              1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("Rdwinvids: ") + r.message);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Writewinvids(1, comps, IMG_DATA_UBYTE, data.data(), nullptr, nullptr, info, xd, yd, xs, ys, 0),
              1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("writewinvids: ") + r.message);
    // The refused write must not have touched the file, padding included.
    EXPECT_EQ(readFile(pic()), before);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Window, WindowChecks, testing::Values(
    Refusal{"x_dim_zero", 0, 1, 0, 0, "Bad x dimension\n"},
    Refusal{"x_dim_too_wide", 33, 1, 0, 0, "Bad x dimension\n"},
    Refusal{"x_dim_before_y_dim", 0, 0, -1, -1, "Bad x dimension\n"},
    Refusal{"y_dim_zero", 1, 0, 0, 0, "Bad y dimension\n"},
    Refusal{"y_dim_too_tall", 1, 9, 0, 0, "Bad y dimension\n"},
    Refusal{"x_start_negative_before_sum", 32, 1, -1, 0, "Bad x start\n"},
    Refusal{"x_start_at_width", 1, 1, 32, 0, "Bad x start\n"},
    Refusal{"y_start_negative", 1, 1, 0, -1, "Bad y start\n"},
    Refusal{"y_start_at_height", 1, 1, 0, 8, "Bad y start\n"},
    Refusal{"x_sum_one_past", 5, 1, 28, 0, "Bad x_start+x_dim\n"},
    Refusal{"x_sum_before_y_sum", 32, 8, 1, 1, "Bad x_start+x_dim\n"},
    Refusal{"y_sum_one_past", 1, 3, 0, 6, "Bad y_start+y_dim\n"}),
    support::ByName());
// clang-format on

TEST_F(WindowFile, BitTypeWindowsMustStartAndEndOnBytes) {
    create(64, 4, 1, IMG_FORM_Y, IMG_1_BIT);
    int comps[3] = {1, 0, 0};
    unsigned char data[64];
    struct {
        int x_start, x_dim;
    } bad[] = {{4, 8}, {8, 12}};
    // Start 4 with width 8 begins inside a byte, and start 8 with width 12 ends inside one. Both
    // draw the same message, which speaks of the dimension even when the start is at fault.
    for (auto& b : bad) {
        int xd[3] = {b.x_dim, 0, 0}, yd[3] = {1, 0, 0}, xs[3] = {b.x_start, 0, 0}, ys[3] = {0, 0, 0};
        testing::internal::CaptureStderr();
        EXPECT_EQ(Readwinvids(0, comps, IMG_DATA_UBYTE, data, nullptr, nullptr, info, xd, yd, xs, ys, 0), 1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Rdwinvids: x dimension must be a multiple of 8 because of specified BIT type\n");
        testing::internal::CaptureStderr();
        EXPECT_EQ(Writewinvids(0, comps, IMG_DATA_UBYTE, data, nullptr, nullptr, info, xd, yd, xs, ys, 0), 1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "writewinvids: x dimension must be a multiple of 8 because of specified BIT type\n");
    }
}

TEST_F(WindowFile, SharedChecksComeFirstInTheirOrder) {
    create(32, 8, 2, IMG_FORM_Y, IMG_BYTE);
    int comps[3] = {1, 0, 0};
    unsigned char data[256];
    // Zero dimensions would be refused by the window checks. Getting another message therefore
    // proves that the shared check ran earlier.
    int xd[3] = {0, 0, 0}, yd[3] = {0, 0, 0}, xs[3] = {0, 0, 0}, ys[3] = {0, 0, 0};  // would fail too
    int good[3] = {4, 0, 0}, goodY[3] = {2, 0, 0};
    // Copied while the pair is open, as the messages checked below include it, the last one after
    // the close.
    std::string name = info->fname;

    testing::internal::CaptureStderr();
    // Type 9 is invalid as well, but the null pointer is reported first. The next call passes a
    // buffer, so the type becomes the first failure.
    EXPECT_EQ(Readwinvids(0, comps, 9, nullptr, nullptr, nullptr, info, xd, yd, xs, ys, 0), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Rdwinvids: Component 0 processed but NULL data0 pointer passed (file " + name + ")\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(Writewinvids(0, comps, 9, data, nullptr, nullptr, info, xd, yd, xs, ys, 0), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "writewinvids: Requested data_type invalid\n");
    // Field range before the window; IMG_APPEND does not extend the sequence.
    testing::internal::CaptureStderr();
    EXPECT_EQ(
        Writewinvids(2, comps, IMG_DATA_UBYTE, data, nullptr, nullptr, info, xd, yd, xs, ys, IMG_APPEND), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "writewinvids: Requested field out of range for file " + name + "\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(Readwinvids(-1, comps, IMG_DATA_UBYTE, data, nullptr, nullptr, info, xd, yd, xs, ys, 0), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Rdwinvids: Requested field out of range for file " + name + "\n");
    EXPECT_EQ(Img_get_nb_t(info, 0), 2);

    // Permissions of the open record.
    const uint16_t mode = info->open_mode;
    // Written straight into the record to imitate a pair opened with fewer rights. From here on
    // the calls use a valid window, so the window checks cannot be what refuses them.
    info->open_mode = IMG_OPEN_WRITE;
    testing::internal::CaptureStderr();
    EXPECT_EQ(Readwinvids(0, comps, IMG_DATA_UBYTE, data, nullptr, nullptr, info, good, goodY, xs, ys, 0), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Rdwinvids: File " + name + " is not readable\n");
    info->open_mode = IMG_OPEN_READ;
    testing::internal::CaptureStderr();
    EXPECT_EQ(Writewinvids(0, comps, IMG_DATA_UBYTE, data, nullptr, nullptr, info, good, goodY, xs, ys, 0),
              1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "writewinvids: File " + name + " is not writeable\n");
    // Put back before the next checks, which would otherwise fail on the permission.
    info->open_mode = mode;

    // Lattices, then a closed record.
    info->smpl_mtrx[0][1] = 1;  // a12 = a11: not in Hermite form
    testing::internal::CaptureStderr();
    EXPECT_EQ(Readwinvids(0, comps, IMG_DATA_UBYTE, data, nullptr, nullptr, info, good, goodY, xs, ys, 0), 1);
    std::string err = testing::internal::GetCapturedStderr();
    // Searches for the line instead of comparing the whole text, so other lines about the matrix
    // may stand around it.
    EXPECT_NE(err.find("Rdwinvids: Bad sampling lattices for file " + name + "\n"), std::string::npos) << err;
    info->smpl_mtrx[0][1] = 0;
    // The file name is still available for the message after closing, as the expected text shows.
    Closevids(info, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Writewinvids(0, comps, IMG_DATA_UBYTE, data, nullptr, nullptr, info, good, goodY, xs, ys, 0),
              1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Openvids must be called before writewinvids for file : " + name + "\n");
}

TEST_F(WindowFile, WriterEndsTheProcessOnABrokenWorkBufferSize) {
    create(32, 8, 1, IMG_FORM_Y, IMG_BYTE);
    int comps[3] = {1, 0, 0};
    unsigned char data[4] = {};
    int xd[3] = {2, 0, 0}, yd[3] = {2, 0, 0}, xs[3] = {0, 0, 0}, ys[3] = {0, 0, 0};
    // The statement runs in a child process, so the zero work size never reaches the record that
    // the parent closes in TearDown. The writer must exit with code 1; returning would fail the
    // test.
    EXPECT_EXIT(
        {
            info->fopsize = 0;
            Writewinvids(0, comps, IMG_DATA_UBYTE, data, nullptr, nullptr, info, xd, yd, xs, ys, 0);
        },
        testing::ExitedWithCode(1), "writewinvids: Internal bug file .*, bad fopsize : ask responsible");
}

}  // namespace
