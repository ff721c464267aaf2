// Frame reads of every file sample type: each byte of a plane read from the
// file is the file's sample converted to an unsigned byte. The planes are
// filled with a canary first, so a sample the read leaves out (the packed
// bytes of a bit-packed file delivered as they are, the rest of the plane
// never written) shows up as a wrong byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "CliSupport.h"
#include "Vids.h"
#include "VidsFile.h"
#include "YUVImage.h"

namespace {

const unsigned char kCanary = 0xFF;  // above every sample these files hold

struct TypeCase {
    const char* label;
    int fdtype;
    int sign;
    bool chroma;  // 4:2:0 with both chroma components, else luminance only
    int range;    // samples written: 0 .. range - 1, less `offset`
    int offset;
};

void PrintTo(const TypeCase& c, std::ostream* os) {
    *os << c.label;
}

// The sample of component c at index i of image k.
int Sample(const TypeCase& c, int comp, int k, int i) {
    return (i * 37 + comp * 11 + k * 5) % c.range - c.offset;
}

class VidsFileTypes : public testing::TestWithParam<TypeCase> {
  protected:
    std::string dir;
    void SetUp() override { dir = cli::ScratchDir("types"); }
    void TearDown() override { cli::RemoveTree(dir); }

    // Two 16 x 8 images written through the library from 16-bit samples.
    void Create(const TypeCase& c) {
        IMG_INF* info = nullptr;
        ASSERT_EQ(Img_INF_alloc(&info), 1);
        const int format = c.chroma ? IMG_FORM_YC1C2_420 : IMG_FORM_Y;
        Img_set_sizes(info, 16, 8, 2);
        Img_set_smpl_matrices(info, format, 0);
        Img_set_comp_names(info, format);
        Img_set_fdtype(info, c.fdtype);
        Img_set_dsigns(info, c.sign, c.sign, c.sign);
        ASSERT_FALSE(Openvids((dir + "/f").c_str(), info, "new", IMG_QUIET) & IMG_FATAL);
        int comps[3] = {1, c.chroma ? 1 : 0, c.chroma ? 1 : 0};
        for (int k = 0; k < 2; ++k) {
            std::vector<int16_t> planes[3];
            for (int comp = 0; comp < 3; ++comp) {
                planes[comp].resize(128);
                const int n = Img_get_nb_h(info, comp) * Img_get_nb_v(info, comp);
                for (int i = 0; i < n; ++i) planes[comp][i] = static_cast<int16_t>(Sample(c, comp, k, i));
            }
            ASSERT_EQ(Writevids(k, comps, IMG_DATA_INT_2, planes[0].data(), planes[1].data(),
                                planes[2].data(), info, IMG_QUIET),
                      0);
        }
        Closevids(info, 0);
        Img_INF_free(info);
    }
};

TEST_P(VidsFileTypes, EveryPlaneByteIsAConvertedSample) {
    const TypeCase& c = GetParam();
    Create(c);
    lumen::VidsFile file;
    ASSERT_EQ(file.Open(dir + "/f", lumen::OPEN_OLD), lumen::RC_OK);
    lumen::YUVImage frame(file);
    // The frame's V plane holds file component 1, its U plane component 2.
    const lumen::CompType planes[3] = {lumen::COMP_Y, lumen::COMP_V, lumen::COMP_U};
    const int read = c.chroma ? 3 : 1;
    // Signed samples are read shifted up by 128.
    const int shift = c.sign ? 128 : 0;
    // Images 0 and 1 as written, then image 0 again after image 1 was
    // written over it through the file class (packing bit-packed samples).
    for (int pass = 0; pass < 3; ++pass) {
        const int k = pass == 2 ? 1 : pass;
        if (pass == 2) {
            ASSERT_EQ(file.Write(frame, 0), lumen::RC_TRANSFERRED);
        }
        for (int p = 0; p < read; ++p) {
            const int n = frame.Width(planes[p]) * frame.Height(planes[p]);
            std::fill(frame.GetArray(planes[p]), frame.GetArray(planes[p]) + n, kCanary);
        }
        ASSERT_EQ(file.Read(frame, pass == 2 ? 0 : k), lumen::RC_TRANSFERRED);
        for (int p = 0; p < read; ++p) {
            const unsigned char* plane = frame.GetArray(planes[p]);
            const int n = frame.Width(planes[p]) * frame.Height(planes[p]);
            int wrong = 0;
            for (int i = 0; i < n; ++i) {
                const int expected = Sample(c, p, k, i) + shift;
                if (plane[i] != expected && wrong++ < 3)
                    ADD_FAILURE() << "pass " << pass << " component " << p << " sample " << i << ": "
                                  << int(plane[i]) << ", expected " << expected;
            }
            EXPECT_EQ(wrong, 0) << "pass " << pass << " component " << p;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Types, VidsFileTypes,
                         testing::Values(TypeCase{"unsigned_bytes", IMG_BYTE, 0, false, 160, 0},
                                         TypeCase{"signed_bytes", IMG_BYTE, 1, true, 160, 100},
                                         TypeCase{"unsigned_16_bit", IMG_INT_2, 0, false, 160, 0},
                                         TypeCase{"signed_16_bit", IMG_INT_2, 1, true, 160, 100},
                                         TypeCase{"real", IMG_REAL, 0, true, 160, 0},
                                         TypeCase{"one_bit", IMG_1_BIT, 0, true, 2, 0},
                                         TypeCase{"two_bits", IMG_2_BITS, 0, false, 4, 0},
                                         TypeCase{"four_bits", IMG_4_BITS, 0, true, 16, 0}),
                         [](const testing::TestParamInfo<TypeCase>& info) {
                             return std::string(info.param.label);
                         });

}  // namespace
