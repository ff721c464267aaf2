// Sampling lattice arithmetic of the file library: coordinates and indices
// are inverse maps over the points of the image, the nearest point below
// stays on the lattice and inside the image, single samples are read and
// written with clipping, and bad arguments end the process.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "Vids.h"

namespace {

class Lattice : public testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(Img_INF_alloc(&info), 1); }
    void TearDown() override { Img_INF_free(info); }
    // Component 0 on the given lattice, inside a w x h x n image.
    void set(int w, int h, int n, std::vector<int> m, std::vector<int> ofst = {0, 0, 0}) {
        Img_set_sizes(info, w, h, n);
        Img_set_smpl_mtrx(info, 0, m[0], m[1], m[2], m[3], m[4], m[5]);
        Img_set_smpl_ofst(info, 0, ofst[0], ofst[1], ofst[2]);
    }
    IMG_INF* info = nullptr;
};

typedef std::tuple<int, int, int> Triple;

// Every point of the image that lies on the lattice, found by enumerating
// the integer combinations of the matrix columns (no division involved).
std::set<Triple> latticePoints(const int m[6], const int o[3], int w, int h, int n) {
    const int a11 = m[0], a12 = m[1], a22 = m[2], a13 = m[3], a23 = m[4], a33 = m[5];
    std::set<Triple> points;
    // Loose bounds: every diagonal entry is at least 1.
    const int r3 = n + std::abs(o[2]) + 1;
    for (int k3 = -r3; k3 <= r3; ++k3) {
        int t = a33 * k3 + o[2];
        if (t < 0 || t >= n) continue;
        const int r2 = h + std::abs(a23 * k3) + std::abs(o[1]) + 1;
        for (int k2 = -r2; k2 <= r2; ++k2) {
            int y = a22 * k2 + a23 * k3 + o[1];
            if (y < 0 || y >= h) continue;
            const int r1 = w + std::abs(a12 * k2) + std::abs(a13 * k3) + std::abs(o[0]) + 1;
            for (int k1 = -r1; k1 <= r1; ++k1) {
                int x = a11 * k1 + a12 * k2 + a13 * k3 + o[0];
                if (x >= 0 && x < w) points.insert(Triple(x, y, t));
            }
        }
    }
    return points;
}

// Random lattices in Hermite form with non-zero off-diagonal entries and
// offsets of both signs, in images whose sizes need not be multiples of the
// diagonal entries.
TEST_F(Lattice, IndicesAndCoordinatesAreInverseOverTheImage) {
    std::mt19937 rng(2024);
    auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (int trial = 0; trial < 200; ++trial) {
        int m[6];
        m[0] = pick(1, 4);
        m[2] = pick(1, 4);
        m[5] = pick(1, 3);
        m[1] = pick(0, m[0] - 1);
        m[3] = pick(0, m[0] - 1);
        m[4] = pick(0, m[2] - 1);
        if (trial % 4 == 0) {  // the interlaced shape with a shifted lattice
            m[0] = 2, m[1] = 1, m[2] = 2, m[3] = 1, m[4] = 1, m[5] = 1;
        }
        int o[3] = {pick(-9, 9), pick(-9, 9), pick(-5, 5)};
        // Every other trial: sizes that are multiples of the diagonal entries.
        bool multiples = trial % 2 == 0;
        int w = multiples ? m[0] * pick(1, 7) : pick(1, 23);
        int h = multiples ? m[2] * pick(1, 6) : pick(1, 17);
        int n = multiples ? m[5] * pick(1, 3) : pick(1, 7);
        set(w, h, n, {m[0], m[1], m[2], m[3], m[4], m[5]}, {o[0], o[1], o[2]});
        SCOPED_TRACE(testing::Message()
                     << "trial " << trial << " matrix (" << m[0] << "," << m[1] << "," << m[2] << "," << m[3]
                     << "," << m[4] << "," << m[5] << ") offsets (" << o[0] << "," << o[1] << "," << o[2]
                     << ") size " << w << "x" << h << "x" << n);

        const std::set<Triple> points = latticePoints(m, o, w, h, n);
        const int nbH = Img_get_nb_h(info, 0), nbV = Img_get_nb_v(info, 0), nbT = Img_get_nb_t(info, 0);

        // Coordinates to indices: exactly the lattice points are elements,
        // with indices in range and distinct buffer positions per field.
        std::map<Triple, Triple> indexOf;
        std::set<std::pair<int, long>> used;
        for (int t = 0; t < n; ++t) {
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    int ih, iv, it;
                    long idx = Img_get_index_from_coord(info, x, y, t, 0, &ih, &iv, &it);
                    bool on = points.count(Triple(x, y, t)) != 0;
                    ASSERT_EQ(idx >= 0, on) << "(" << x << "," << y << "," << t << ")";
                    int fieldIt;
                    int fr = Img_get_field_index_from_field(info, t, 0, &fieldIt);
                    if (!on) {
                        ASSERT_EQ(idx, IMG_NOT_ELEMENT);
                        ASSERT_EQ(ih, -1);
                        ASSERT_EQ(iv, -1);
                        ASSERT_EQ(it, -1);
                        continue;
                    }
                    ASSERT_TRUE(ih >= 0 && ih < nbH && iv >= 0 && iv < nbV && it >= 0 && it < nbT);
                    ASSERT_EQ(idx, ih + static_cast<long>(nbH) * iv);
                    ASSERT_TRUE(used.insert({it, idx}).second) << "buffer index used twice";
                    ASSERT_EQ(fr, IMG_ELEMENT);
                    ASSERT_EQ(fieldIt, it);
                    indexOf[Triple(x, y, t)] = Triple(ih, iv, it);
                }
            }
        }
        ASSERT_EQ(indexOf.size(), points.size());

        // Indices to coordinates: every index triple in range either names a
        // point of the image that maps back to it, or is refused.
        size_t named = 0;
        for (int it = -1; it <= nbT; ++it) {
            for (int iv = -1; iv <= nbV; ++iv) {
                for (int ih = -1; ih <= nbH; ++ih) {
                    int x = 7, y = 7, t = 7;
                    int r = Img_get_coord_from_index(info, ih, iv, it, 0, &x, &y, &t);
                    bool inRange = ih >= 0 && ih < nbH && iv >= 0 && iv < nbV && it >= 0 && it < nbT;
                    if (r != IMG_ELEMENT) {
                        ASSERT_EQ(r, IMG_NOT_ELEMENT);
                        ASSERT_EQ(x, 0);
                        ASSERT_EQ(y, 0);
                        ASSERT_EQ(t, 0);
                        // Only in-range triples past the image edge, and never
                        // when the sizes are multiples of the diagonal.
                        ASSERT_FALSE(inRange && multiples) << ih << "," << iv << "," << it;
                        continue;
                    }
                    ASSERT_TRUE(inRange);
                    auto found = indexOf.find(Triple(x, y, t));
                    ASSERT_NE(found, indexOf.end()) << "(" << x << "," << y << "," << t << ") not a point";
                    ASSERT_EQ(found->second, Triple(ih, iv, it));
                    ++named;
                }
            }
        }
        ASSERT_EQ(named, points.size());

        // The nearest point below, axis by axis: the latest time not after t
        // (else the first), in it the lowest row not below y (else the top
        // one), in that row the last column not right of x (else the first).
        // Every row and field of the image holds points when the image is
        // at least one lattice period wide and high.
        const bool dense = w >= m[0] && h >= m[2];
        auto below = [](const std::set<int>& s, int v) {
            auto i = s.upper_bound(v);
            return i == s.begin() ? *s.begin() : *std::prev(i);
        };
        std::set<int> times;
        std::map<int, std::set<int>> rows;
        std::map<std::pair<int, int>, std::set<int>> columns;
        for (const Triple& p : points) {
            times.insert(std::get<2>(p));
            rows[std::get<2>(p)].insert(std::get<1>(p));
            columns[{std::get<2>(p), std::get<1>(p)}].insert(std::get<0>(p));
        }
        for (int k = 0; k < 60; ++k) {
            int x = pick(-30, w + 30), y = pick(-30, h + 30), t = pick(-10, n + 10);
            int px, py, pt;
            int r = Img_get_point_in_smpl_struct(info, x, y, t, 0, &px, &py, &pt);
            if (r == 0) {
                ASSERT_FALSE(dense && !points.empty());
                ASSERT_EQ(Triple(px, py, pt), Triple(o[0], o[1], o[2]));
                continue;
            }
            ASSERT_EQ(r, 1);
            ASSERT_EQ(points.count(Triple(px, py, pt)), 1u) << "(" << px << "," << py << "," << pt << ")";
            if (!dense) continue;
            ASSERT_EQ(pt, below(times, t));
            ASSERT_EQ(py, below(rows[pt], y));
            ASSERT_EQ(px, below(columns[{pt, py}], x)) << "from (" << x << "," << y << "," << t << ")";
        }
        for (const Triple& p : points) {
            int px, py, pt;
            ASSERT_EQ(Img_get_point_in_smpl_struct(info, std::get<0>(p), std::get<1>(p), std::get<2>(p), 0,
                                                   &px, &py, &pt),
                      1);
            ASSERT_EQ(Triple(px, py, pt), p);
        }
    }
}

TEST_F(Lattice, InterlacedLumaIndices) {
    set(720, 576, 50, {1, 0, 2, 0, 1, 1});
    int ih, iv, it;
    EXPECT_EQ(Img_get_index_from_coord(info, 10, 7, 3, 0, &ih, &iv, &it), 2170);
    EXPECT_EQ(Triple(ih, iv, it), Triple(10, 3, 3));
    // Field 3 holds the odd lines only.
    EXPECT_EQ(Img_get_index_from_coord(info, 10, 6, 3, 0, &ih, &iv, &it), IMG_NOT_ELEMENT);
    EXPECT_EQ(Triple(ih, iv, it), Triple(-1, -1, -1));
    EXPECT_EQ(Img_get_index_from_coord(info, 10, 6, 4, 0, &ih, &iv, &it), 10 + 720 * 3);
    int x, y, t;
    EXPECT_EQ(Img_get_coord_from_index(info, 10, 3, 3, 0, &x, &y, &t), IMG_ELEMENT);
    EXPECT_EQ(Triple(x, y, t), Triple(10, 7, 3));
    EXPECT_EQ(Img_get_coord_from_index(info, 720, 3, 3, 0, &x, &y, &t), IMG_NOT_ELEMENT);
    EXPECT_EQ(Img_get_coord_from_index(info, 0, 0, 50, 0, &x, &y, &t), IMG_NOT_ELEMENT);
    for (int bad : {-1, 50}) {
        EXPECT_EQ(Img_get_field_index_from_field(info, bad, 0, &it), IMG_NOT_ELEMENT);
        EXPECT_EQ(it, -1);
    }
    EXPECT_EQ(Img_get_field_index_from_field(info, 49, 0, &it), IMG_ELEMENT);
    EXPECT_EQ(it, 49);
}

TEST_F(Lattice, NegativeOffsetsCountFromTheFirstPositionInTheImage) {
    // Times -4 + 3 k: the first inside the image is 2 (k3 = 2), field index 0.
    set(8, 8, 12, {1, 0, 1, 0, 0, 3}, {0, 0, -4});
    int it;
    EXPECT_EQ(Img_get_field_index_from_field(info, 2, 0, &it), IMG_ELEMENT);
    EXPECT_EQ(it, 0);
    EXPECT_EQ(Img_get_field_index_from_field(info, 11, 0, &it), IMG_ELEMENT);
    EXPECT_EQ(it, 3);
    EXPECT_EQ(Img_get_field_index_from_field(info, 3, 0, &it), IMG_NOT_ELEMENT);
    // Positive offset: times 5 + 3 k, first at 2 as well.
    set(8, 8, 12, {1, 0, 1, 0, 0, 3}, {0, 0, 5});
    EXPECT_EQ(Img_get_field_index_from_field(info, 2, 0, &it), IMG_ELEMENT);
    EXPECT_EQ(it, 0);
}

TEST_F(Lattice, NearestPointBelowOnTheChromaLattice) {
    set(720, 576, 50, {2, 0, 2, 0, 1, 1});
    int ih, iv, it;
    EXPECT_EQ(Img_get_index_from_coord(info, 11, 7, 3, 0, &ih, &iv, &it), IMG_NOT_ELEMENT);
    int px, py, pt;
    EXPECT_EQ(Img_get_point_in_smpl_struct(info, 11, 7, 3, 0, &px, &py, &pt), 1);
    EXPECT_EQ(Triple(px, py, pt), Triple(10, 7, 3));
    EXPECT_EQ(Img_get_point_in_smpl_struct(info, 11, 8, 3, 0, &px, &py, &pt), 1);
    EXPECT_EQ(Triple(px, py, pt), Triple(10, 7, 3));
    // Beyond the edges: the last point inside in that direction.
    EXPECT_EQ(Img_get_point_in_smpl_struct(info, 5000, 5000, 3, 0, &px, &py, &pt), 1);
    EXPECT_EQ(Triple(px, py, pt), Triple(718, 575, 3));
    EXPECT_EQ(Img_get_point_in_smpl_struct(info, 5000, 5000, 5000, 0, &px, &py, &pt), 1);
    EXPECT_EQ(Triple(px, py, pt), Triple(718, 575, 49));
    EXPECT_EQ(Img_get_point_in_smpl_struct(info, -7, -7, -7, 0, &px, &py, &pt), 1);
    EXPECT_EQ(Triple(px, py, pt), Triple(0, 0, 0));
    EXPECT_EQ(Img_get_point_in_smpl_struct(info, INT_MAX, INT_MIN, INT_MAX, 0, &px, &py, &pt), 1);
    EXPECT_EQ(Triple(px, py, pt), Triple(718, 1, 49));
}

TEST_F(Lattice, ImageWithoutPointsGivesTheOffsets) {
    // Times 5 + 10 k never fall into 0 .. 3.
    set(16, 16, 4, {1, 0, 1, 0, 0, 10}, {1, 2, 5});
    int px, py, pt;
    EXPECT_EQ(Img_get_point_in_smpl_struct(info, 3, 3, 3, 0, &px, &py, &pt), 0);
    EXPECT_EQ(Triple(px, py, pt), Triple(1, 2, 5));
    // An absent component has no points at all.
    set(16, 16, 4, {1, 0, 1, 0, 0, 1}, {3, 4, 0});
    Img_set_comp_nam(info, 0, "");
    EXPECT_EQ(Img_get_point_in_smpl_struct(info, 3, 3, 3, 0, &px, &py, &pt), 0);
    EXPECT_EQ(Triple(px, py, pt), Triple(3, 4, 0));
    int ih, iv, it;
    EXPECT_EQ(Img_get_index_from_coord(info, 3, 4, 0, 0, &ih, &iv, &it), IMG_NOT_ELEMENT);
    EXPECT_EQ(Img_get_field_index_from_field(info, 0, 0, &it), IMG_NOT_ELEMENT);
    int x, y, t;
    EXPECT_EQ(Img_get_coord_from_index(info, 0, 0, 0, 0, &x, &y, &t), IMG_NOT_ELEMENT);
    unsigned char buf[256] = {};
    int status = 0;
    EXPECT_EQ(Img_get_pixel_value(info, 3, 4, 0, 0, buf, IMG_DATA_UBYTE, &status), 0.0f);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(Img_set_pixel_value(info, 3, 4, 0, 0, buf, IMG_DATA_UBYTE, 9.0f), -1);
}

// Entries near the int range: the products of entries with k exceed 64 bits
// in intermediate terms, and a quotient in double precision would round.
TEST_F(Lattice, LargeEntriesStayExact) {
    const int big = INT_MAX;  // a11 = 2^31 - 1, a12 = a11 - 1
    set(10, 10, 3, {big, big - 1, 1, big - 2, 0, 1}, {0, INT_MIN + 1, 0});
    // (0, 0, 0): k3 = 0, k2 = 2^31 - 1, k1 = -(2^31 - 2); it is column 0.
    int ih, iv, it;
    EXPECT_EQ(Img_get_index_from_coord(info, 0, 0, 0, 0, &ih, &iv, &it), 0);
    EXPECT_EQ(Triple(ih, iv, it), Triple(0, 0, 0));
    int x, y, t;
    EXPECT_EQ(Img_get_coord_from_index(info, 0, 0, 0, 0, &x, &y, &t), IMG_ELEMENT);
    EXPECT_EQ(Triple(x, y, t), Triple(0, 0, 0));
    // -oh - a12 k2 is about -1.4e18 here: its quotient by a11 is the integer
    // -902667897, which a double quotient rounds up to the next one.
    set(10, 10, 1, {1538885487, 1222686964, 1, 0, 0, 1}, {-1516902501, -1136106435, 0});
    EXPECT_EQ(Img_get_index_from_coord(info, 0, 0, 0, 0, &ih, &iv, &it), 0);
    EXPECT_EQ(Triple(ih, iv, it), Triple(0, 0, 0));
    EXPECT_EQ(Img_get_coord_from_index(info, 0, 0, 0, 0, &x, &y, &t), IMG_ELEMENT);
    EXPECT_EQ(Triple(x, y, t), Triple(0, 0, 0));
    int px, py, pt;
    EXPECT_EQ(Img_get_point_in_smpl_struct(info, 9, 0, 0, 0, &px, &py, &pt), 1);
    EXPECT_EQ(Triple(px, py, pt), Triple(0, 0, 0));
    // Arbitrary extreme coordinates and offsets: results stay in the image.
    for (int ofs : {INT_MIN, -1, INT_MAX}) {
        set(10, 10, 3, {big, big - 1, big, big - 3, big - 1, big}, {ofs, ofs, ofs});
        for (int c : {INT_MIN, 0, INT_MAX}) {
            int r = Img_get_point_in_smpl_struct(info, c, c, c, 0, &px, &py, &pt);
            if (r == 1) {
                EXPECT_EQ(Img_get_index_from_coord(info, px, py, pt, 0, &ih, &iv, &it) >= 0, true);
            } else {
                EXPECT_EQ(Triple(px, py, pt), Triple(ofs, ofs, ofs));
            }
            Img_get_index_from_coord(info, c, c, c, 0, &ih, &iv, &it);
            Img_get_coord_from_index(info, c, c, c, 0, &x, &y, &t);
        }
    }
}

// ------------------------------------------------------------ single samples

TEST_F(Lattice, PixelValuesClipAndScale) {
    set(8, 4, 1, {2, 0, 1, 0, 0, 1});  // 4 columns per row
    Img_set_scale_fctr(info, 4);
    unsigned char ub[16] = {};
    signed char sb[16] = {};
    int16_t i2[16] = {};
    uint16_t ui2[16] = {};
    float r[16] = {};
    int status = 7;
    struct {
        float value;
        int stored;
    } ubCases[] = {{300.0f, 255}, {-3.0f, 0}, {12.9f, 12}, {NAN, 0}};
    for (auto& c : ubCases) {
        EXPECT_EQ(Img_set_pixel_value(info, 6, 2, 0, 0, ub, IMG_DATA_UBYTE, c.value), 0);
        EXPECT_EQ(ub[3 + 4 * 2], c.stored) << c.value;
        EXPECT_EQ(Img_get_pixel_value(info, 6, 2, 0, 0, ub, IMG_DATA_UBYTE, &status), c.stored);
        EXPECT_EQ(status, 0);
    }
    EXPECT_EQ(Img_set_pixel_value(info, 2, 1, 0, 0, sb, IMG_DATA_BYTE, -200.0f), 0);
    EXPECT_EQ(sb[1 + 4], -128);
    EXPECT_EQ(Img_get_pixel_value(info, 2, 1, 0, 0, sb, IMG_DATA_BYTE, &status), -128.0f);
    EXPECT_EQ(Img_set_pixel_value(info, 2, 1, 0, 0, sb, IMG_DATA_BYTE, -7.9f), 0);
    EXPECT_EQ(sb[1 + 4], -7);
    // 1.5 with scale 4 is stored as 6 and read back as 1.5.
    EXPECT_EQ(Img_set_pixel_value(info, 0, 3, 0, 0, i2, IMG_DATA_INT_2, 1.5f), 0);
    EXPECT_EQ(i2[12], 6);
    EXPECT_EQ(Img_get_pixel_value(info, 0, 3, 0, 0, i2, IMG_DATA_INT_2, &status), 1.5f);
    EXPECT_EQ(Img_set_pixel_value(info, 0, 3, 0, 0, i2, IMG_DATA_INT_2, -9000.0f), 0);
    EXPECT_EQ(i2[12], -32768);
    EXPECT_EQ(Img_set_pixel_value(info, 0, 3, 0, 0, ui2, IMG_DATA_UINT_2, 20000.0f), 0);
    EXPECT_EQ(ui2[12], 65535);
    EXPECT_EQ(Img_set_pixel_value(info, 0, 3, 0, 0, ui2, IMG_DATA_UINT_2, -1.0f), 0);
    EXPECT_EQ(ui2[12], 0);
    EXPECT_EQ(Img_set_pixel_value(info, 0, 3, 0, 0, ui2, IMG_DATA_UINT_2, 0.75f), 0);
    EXPECT_EQ(ui2[12], 3);
    EXPECT_EQ(Img_get_pixel_value(info, 0, 3, 0, 0, ui2, IMG_DATA_UINT_2, &status), 0.75f);
    EXPECT_EQ(Img_set_pixel_value(info, 4, 0, 0, 0, r, IMG_DATA_REAL, -1234.5f), 0);
    EXPECT_EQ(r[2], -1234.5f);
    EXPECT_EQ(Img_get_pixel_value(info, 4, 0, 0, 0, r, IMG_DATA_REAL, &status), -1234.5f);

    // Off the lattice: nothing stored, status -1 and 0 read.
    unsigned char before[16];
    memcpy(before, ub, sizeof ub);
    EXPECT_EQ(Img_set_pixel_value(info, 5, 2, 0, 0, ub, IMG_DATA_UBYTE, 1.0f), -1);
    EXPECT_EQ(Img_set_pixel_value(info, 8, 2, 0, 0, ub, IMG_DATA_UBYTE, 1.0f), -1);
    EXPECT_EQ(0, memcmp(before, ub, sizeof ub));
    ub[0] = 77;
    EXPECT_EQ(Img_get_pixel_value(info, 1, 0, 0, 0, ub, IMG_DATA_UBYTE, &status), 0.0f);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(Img_get_pixel_value(info, 0, 0, 0, 0, ub, IMG_DATA_UBYTE, &status), 77.0f);
    EXPECT_EQ(status, 0);
}

// ------------------------------------------------------------ bad arguments

struct Call {
    const char* name;
    void (*run)(IMG_INF* info, int comp, int dt);
};

std::ostream& operator<<(std::ostream& os, const Call& c) {
    return os << c.name;
}

int ia, ib, ic;
unsigned char sample[64];

const Call kCalls[] = {
    {"Img_get_index_from_coord",
     [](IMG_INF* info, int comp, int) { Img_get_index_from_coord(info, 0, 0, 0, comp, &ia, &ib, &ic); }},
    {"Img_get_field_index_from_field",
     [](IMG_INF* info, int comp, int) { Img_get_field_index_from_field(info, 0, comp, &ia); }},
    {"Img_get_point_in_smpl_struct",
     [](IMG_INF* info, int comp, int) { Img_get_point_in_smpl_struct(info, 0, 0, 0, comp, &ia, &ib, &ic); }},
    {"Img_get_coord_from_index",
     [](IMG_INF* info, int comp, int) { Img_get_coord_from_index(info, 0, 0, 0, comp, &ia, &ib, &ic); }},
    {"Img_get_pixel_value",
     [](IMG_INF* info, int comp, int dt) { Img_get_pixel_value(info, 0, 0, 0, comp, sample, dt, &ia); }},
    {"Img_set_pixel_value",
     [](IMG_INF* info, int comp, int dt) { Img_set_pixel_value(info, 0, 0, 0, comp, sample, dt, 1.0f); }},
};

class LatticeExit : public Lattice, public testing::WithParamInterface<Call> {};

TEST_P(LatticeExit, BadComponentAndNonHermiteMatrixEndTheProcess) {
    const Call& call = GetParam();
    set(4, 4, 1, {1, 0, 1, 0, 0, 1});
    const std::string name = call.name;
    for (int comp : {3, -1}) {
        EXPECT_EXIT(call.run(info, comp, IMG_DATA_UBYTE), testing::ExitedWithCode(1),
                    "\n" + name + " : Bad component\n");
    }
    // a12 not below a11; component 1 keeps its valid default lattice.
    Img_set_smpl_mtrx(info, 2, 2, 2, 1, 0, 0, 1);
    EXPECT_EXIT(call.run(info, 2, IMG_DATA_UBYTE), testing::ExitedWithCode(1),
                "\n" + name + " : Sampling matrix not in Hermite Normal form\n");
    call.run(info, 1, IMG_DATA_UBYTE);  // no exit
}

// The pixel functions are the last two of the table.
class PixelExit : public LatticeExit {};

TEST_P(PixelExit, DataTypeIsCheckedFirst) {
    const Call& call = GetParam();
    set(4, 4, 1, {1, 0, 1, 0, 0, 1});
    for (int dt : {5, -1}) {
        EXPECT_EXIT(call.run(info, 3, dt), testing::ExitedWithCode(1),
                    "\n" + std::string(call.name) + " : Requested data_type invalid\n");
    }
}

INSTANTIATE_TEST_SUITE_P(AllFunctions, LatticeExit, testing::ValuesIn(kCalls),
                         [](const testing::TestParamInfo<Call>& i) { return std::string(i.param.name); });

INSTANTIATE_TEST_SUITE_P(PixelFunctions, PixelExit, testing::ValuesIn(kCalls + 4, kCalls + 6),
                         [](const testing::TestParamInfo<Call>& i) { return std::string(i.param.name); });

}  // namespace
