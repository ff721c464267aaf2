// The IMG_INF record: defaults, setters with their messages and the open
// lock, getters' index exits, lattice checks, counts, classification,
// comparison, copy and the type lookups.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Vids.h"

namespace {

// Exercises the IMG_INF record through its plain C functions, with a fixture that gives a test its
// own freshly allocated record and frees it afterwards. Checks read the record directly or through
// its getters, and compare printed text exactly by capturing standard output or standard error
// before the call. Tables of cases drive the wider tests, holding a call or its inputs beside the
// expected result. Calls that end the process run inside gtest exit assertions, which build their
// own record in the child process. Some tests write fields directly, such as the open flag, to
// reach states without touching a real file.
struct RecordFixture : testing::Test {
    IMG_INF* info = nullptr;
    void SetUp() override { ASSERT_EQ(Img_INF_alloc(&info), 1); }
    void TearDown() override { Img_INF_free(info); }
};

// Takes exactly IMG_COMP_LEN characters instead of stopping at a terminator, because names are
// padded with blanks to a fixed width. The padding is therefore part of what is compared: "Q"
// comes back as Q followed by nine blanks.
std::string name_of(const IMG_INF* info, int c) {
    return std::string(info->comp_nam[c], IMG_COMP_LEN);
}

using RecordDefaults = RecordFixture;

// The comparison covers the whole output, trailing blanks included, so a change in a field width
// or a line break fails here. Components are numbered from 0 in the lattice lines but from 1 in
// the signed line. No variable is listed, since num_var starts at 0 even though the names Var0 to
// Var19 are already filled in.
TEST_F(RecordDefaults, PrintShowsDefaultContents) {
    testing::internal::CaptureStdout();
    Img_INF_print(info);
    std::string out = testing::internal::GetCapturedStdout();
    const char* expected =
        "File name     : \n"
        "size (h,v,t)  : 256 x 256 x 1\n"
        "component [0] : Y         \n"
        "smpl_mtrx     : (1,0,2,0,1,1)\n"
        "smpl_ofst     : (0,0,0)\n"
        "component [1] : C1        \n"
        "smpl_mtrx     : (2,0,2,0,1,1)\n"
        "smpl_ofst     : (0,0,0)\n"
        "component [2] : C2        \n"
        "smpl_mtrx     : (2,0,2,0,1,1)\n"
        "smpl_ofst     : (0,0,0)\n"
        "frequency     : horiz = 512.0000  , vert = 256.0000  , temp = 59.9400   \n"
        "data type     : OCTET\n"
        "signed        : comp 1 = N ,  comp 2 = O ,  comp 3 = O \n"
        "scale_fctr    : 1   \n"
        "\nVariables :\n"
        "\nComments  :\n\n\n";
    EXPECT_EQ(out, expected);
}

// Index 19 is the last variable slot, so checking it shows the default names reach the end of the
// array. The record counts as interlaced from the start because the default luma lattice is
// (1,0,2,0,1,1).
TEST_F(RecordDefaults, FieldsAndOpenState) {
    EXPECT_EQ(info->opened, 0);
    EXPECT_EQ(info->fp, nullptr);
    EXPECT_EQ(info->buf, nullptr);
    EXPECT_EQ(info->pic_size, 0);
    EXPECT_EQ(info->fopsize, 0);
    EXPECT_EQ(info->machine_org, get_memory_organization());
    // The float literal matters: 59.94 as a double would not equal the value held in a float
    // field.
    EXPECT_EQ(info->freq[2], 59.94f);
    EXPECT_STREQ(info->var_names[0], "Var0");
    EXPECT_STREQ(info->var_names[19], "Var19");
    EXPECT_STREQ(info->variables[19], "");
    EXPECT_EQ(Img_get_fdtype(info), IMG_BYTE);
    EXPECT_EQ(Img_check_if_interlaced(info), 1);
}

// Uses a two-byte type because the byte order shows up in the printed type name, whereas the
// default OCTET carries no suffix. The output is only searched for fragments, so the rest of the
// layout is left to the default print test.
TEST_F(RecordDefaults, PrintShowsByteOrderSuffixAndVariables) {
    Img_set_fdtype(info, IMG_INT_2);
    Img_set_file_org(info, IMG_MEMORY_L_TO_R);
    // The count goes from 0 to 1 so that variable 0 falls among those printed.
    Img_set_num_var(info, 1);
    Img_set_var_names(info, 0, "gain");
    Img_set_variables(info, 0, "3");
    Img_set_comments(info, "hello");
    testing::internal::CaptureStdout();
    Img_INF_print(info);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("data type     : ENTIER_2_SUN\n"), std::string::npos);
    EXPECT_NE(out.find("\nVariables :\ngain =3\n"), std::string::npos);
    EXPECT_NE(out.find("\nComments  :\nhello\n\n"), std::string::npos);
}

// One setter call, the message it must print on standard error and a check
// of the record afterwards.
struct SetterCase {
    // Label added to a failure message, since the rows share one pair of assertions.
    const char* what;
    std::function<void(IMG_INF*)> call;
    const char* message;
    // Runs on the same record after the call, and tells whether the bad value was replaced or the
    // old one survived.
    std::function<bool(const IMG_INF*)> holds;
};

using RecordSetters = RecordFixture;

// Two outcomes are covered. A bad size or frequency is replaced by 0, while a bad scale, index,
// count or type leaves the field at its default. In the sizes row 5, -1, 7 only the middle value
// becomes 0 and the other two are stored. A scale of 32768 is refused although it is a power of 2,
// because the largest accepted one is 16384.
TEST_F(RecordSetters, BadValuesAreReportedAndReplacedOrIgnored) {
    const std::vector<SetterCase> cases = {
        {"size below 1 stores 0", [](IMG_INF* r) { Img_set_size(r, 1, 0); },
         "\nBad size_hor in 'Img_set_size'\n", [](const IMG_INF* r) { return r->size[1] == 0; }},
        {"sizes", [](IMG_INF* r) { Img_set_sizes(r, 5, -1, 7); }, "\nBad size_vert in 'Img_set_sizes'\n",
         [](const IMG_INF* r) { return r->size[0] == 5 && r->size[1] == 0 && r->size[2] == 7; }},
        {"freq NaN stores 0", [](IMG_INF* r) { Img_set_freq(r, 2, std::nanf("")); },
         "\nBad sampling freq in 'Img_set_freq'\n", [](const IMG_INF* r) { return r->freq[2] == 0.0f; }},
        {"freqs", [](IMG_INF* r) { Img_set_freqs(r, 1.0f, 2.0f, 0.0f); }, "\nBad freq_t in 'Img_set_freqs'\n",
         [](const IMG_INF* r) { return r->freq[0] == 1.0f && r->freq[2] == 0.0f; }},
        {"scale 6", [](IMG_INF* r) { Img_set_scale_fctr(r, 6); },
         "\nScale_fctr must be 1 or a power of 2 in 'Img_set_scale_fctr'\n",
         [](const IMG_INF* r) { return r->scale_fctr == 1; }},
        {"scale 0", [](IMG_INF* r) { Img_set_scale_fctr(r, 0); },
         "\nScale_fctr must be 1 or a power of 2 in 'Img_set_scale_fctr'\n",
         [](const IMG_INF* r) { return r->scale_fctr == 1; }},
        {"scale 32768", [](IMG_INF* r) { Img_set_scale_fctr(r, 32768); },
         "\nScale_fctr must be 1 or a power of 2 in 'Img_set_scale_fctr'\n",
         [](const IMG_INF* r) { return r->scale_fctr == 1; }},
        {"variable 20", [](IMG_INF* r) { Img_set_variables(r, 20, "x"); },
         "\nVar_idx must be no larger than IMG_NB_VAR_MAX in 'Img_set_variables'\n",
         [](const IMG_INF* r) { return r->variables[19][0] == '\0'; }},
        {"variable name -1", [](IMG_INF* r) { Img_set_var_names(r, -1, "x"); },
         "\nVar_idx must be greater than zero in 'Img_set_var_names'\n",
         [](const IMG_INF* r) { return std::strcmp(r->var_names[0], "Var0") == 0; }},
        {"num_var 21", [](IMG_INF* r) { Img_set_num_var(r, 21); },
         "\nNum_var must be no larger than IMG_NB_VAR_MAX in 'Img_set_num_var'\n",
         [](const IMG_INF* r) { return r->num_var == 0; }},
        {"num_var -1", [](IMG_INF* r) { Img_set_num_var(r, -1); },
         "\nNum_var must be greater than zero in 'Img_set_num_var'\n",
         [](const IMG_INF* r) { return r->num_var == 0; }},
        {"unsigned fdtype", [](IMG_INF* r) { Img_set_fdtype(r, IMG_UBYTE); },
         "\nBad dtype in 'Img_set_fdtype'. It must be a non signed type.\nThen you set the sign with "
         "'Img_set_dsign'.\n",
         [](const IMG_INF* r) { return r->fdtype == IMG_BYTE; }},
        {"fdtype 8", [](IMG_INF* r) { Img_set_fdtype(r, 8); }, "\nBad dtype in 'Img_set_fdtype'\n",
         [](const IMG_INF* r) { return r->fdtype == IMG_BYTE; }},
        {"comp name 3", [](IMG_INF* r) { Img_set_comp_nam(r, 3, "X"); },
         "\nBad comp_idx in 'Img_set_comp_nam'\n", [](const IMG_INF* r) { return r->comp_nam[2][0] == 'C'; }},
        {"matrix comp -1", [](IMG_INF* r) { Img_set_smpl_mtrx(r, -1, 9, 9, 9, 9, 9, 9); },
         "\nBad comp_idx in 'Img_set_smpl_mtrx'\n", [](const IMG_INF* r) { return r->smpl_mtrx[0][0] == 1; }},
        {"offset comp 3", [](IMG_INF* r) { Img_set_smpl_ofst(r, 3, 1, 1, 1); },
         "\nBad comp_idx in 'Img_set_smpl_ofst'\n", [](const IMG_INF* r) { return r->smpl_ofst[2][0] == 0; }},
        {"sign comp 3", [](IMG_INF* r) { Img_set_dsign(r, 3, 1); }, "\nBad comp_idx in 'Img_set_dsign'\n",
         [](const IMG_INF* r) { return r->dsign[0] == 0; }},
    };
    // A new record per row keeps one row's changes out of the next, and lets the checks rely on
    // default values. The fixture's own record is not used here.
    for (const auto& c : cases) {
        IMG_INF* r = nullptr;
        ASSERT_EQ(Img_INF_alloc(&r), 1);
        // Capture has to begin before the call. The exact comparison then also proves that the
        // message is printed once and nothing else follows it.
        testing::internal::CaptureStderr();
        c.call(r);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << c.what;
        EXPECT_TRUE(c.holds(r)) << c.what;
        Img_INF_free(r);
    }
}

TEST_F(RecordSetters, GoodValuesAreStored) {
    Img_set_scale_fctr(info, 16);
    EXPECT_EQ(Img_get_scale_fctr(info), 16);
    Img_set_scale_fctr(info, 16384);
    EXPECT_EQ(Img_get_scale_fctr(info), 16384);
    // Signs are reduced to 0 or 1 when set: 5 and -3 both read back as 1, and 0 stays 0.
    Img_set_dsigns(info, 5, 0, -3);
    int s0, s1, s2;
    Img_get_dsigns(info, &s0, &s1, &s2);
    EXPECT_EQ(s0, 1);
    EXPECT_EQ(s1, 0);
    EXPECT_EQ(s2, 1);
    // The "same as machine" request is not what comes back: the getter reports the actual byte
    // order of the host.
    Img_set_file_org(info, IMG_MEMORY_SAME_AS_MACHINE);
    EXPECT_EQ(Img_get_file_org(info), get_memory_organization());
    // A text of 300 characters is cut to IMG_VAR_LEN - 1, which leaves room for the terminator.
    // That is why a caller's buffer of IMG_VAR_LEN is enough for the getter.
    Img_set_variables(info, 3, std::string(300, 'v').c_str());
    char value[IMG_VAR_LEN];
    Img_get_variables(info, 3, value);
    EXPECT_EQ(std::strlen(value), static_cast<size_t>(IMG_VAR_LEN - 1));
}

// Leading blanks are dropped before the cut, so they use up none of the ten places. From two
// blanks and the letters A to L, the letters A to J remain and K and L are lost.
TEST_F(RecordSetters, ComponentNameSkipsBlanksAndIsCutAtTen) {
    Img_set_comp_nam(info, 1, "  ABCDEFGHIJKL");
    EXPECT_EQ(name_of(info, 1), "ABCDEFGHIJ");
    Img_set_comp_nam(info, 2, "Q");
    EXPECT_EQ(name_of(info, 2), "Q         ");
    // An empty name is the way to remove a component: the existence check then returns 0.
    Img_set_comp_nam(info, 2, "");
    EXPECT_EQ(Img_check_comp_exists(info, 2), 0);
    // An absent component has zero samples and this is no error, so nothing is printed. An index
    // out of range also gives 0 but with a message, as the sample count test shows.
    testing::internal::CaptureStderr();
    EXPECT_EQ(Img_get_nb_h(info, 2), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Comparing against exactly IMG_M_LEN - 1 characters checks both the cut and the terminator, since
// reading the result as a C string depends on the latter.
TEST_F(RecordSetters, FileNameIsAlwaysTerminated) {
    std::string longname(300, 'n');
    Img_set_fname(info, longname.c_str());
    char out[IMG_M_LEN];
    Img_get_fname(info, out);
    EXPECT_EQ(std::string(out), std::string(IMG_M_LEN - 1, 'n'));
}

TEST_F(RecordSetters, CommentsGrowAndMayComeFromTheRecordItself) {
    std::string big(1000, 'c');
    Img_set_comments(info, big.c_str());
    char* copy = Img_get_comments(info);
    EXPECT_EQ(std::string(copy), big);
    // The getter hands out a separate heap copy, and the caller must free it.
    free(copy);
    // The text handed in lives in the buffer being replaced.
    Img_set_comments(info, info->comments + 10);
    // Starting 10 characters into a text of 1000 leaves 990. Releasing or overwriting the old
    // buffer before copying from it would spoil this result.
    EXPECT_EQ(std::string(info->comments), std::string(990, 'c'));
    // A shorter text must end at its own terminator, with no tail of the previous 990 characters
    // showing.
    Img_set_comments(info, "short");
    EXPECT_STREQ(info->comments, "short");
}

// Lattices are stored as a11, a12, a22, a13, a23, a33. With the interlaced flag at 1, a22 doubles
// and a23 becomes 1, so 4:2:0 chroma goes from (2,0,2,0,0,1) to (2,0,4,0,1,1). In the RGB row a
// flag of 2 still yields the progressive lattice.
TEST_F(RecordSetters, PresetsOfNamesAndLattices) {
    struct Preset {
        int format;
        int interlaced;
        std::vector<int> luma, chroma;
    };
    const std::vector<Preset> presets = {
        {IMG_FORM_YC1C2_420, 0, {1, 0, 1, 0, 0, 1}, {2, 0, 2, 0, 0, 1}},
        {IMG_FORM_YC1C2_420, 1, {1, 0, 2, 0, 1, 1}, {2, 0, 4, 0, 1, 1}},
        {IMG_FORM_YC1C2, 0, {1, 0, 1, 0, 0, 1}, {2, 0, 1, 0, 0, 1}},
        {IMG_FORM_YIQ, 1, {1, 0, 2, 0, 1, 1}, {2, 0, 2, 0, 1, 1}},
        {IMG_FORM_RGB, 2, {1, 0, 1, 0, 0, 1}, {1, 0, 1, 0, 0, 1}},
        {IMG_FORM_Y, 1, {1, 0, 2, 0, 1, 1}, {1, 0, 2, 0, 1, 1}},
    };
    // One record serves all rows, because a preset overwrites the lattices left by the row before.
    // Component 0 is compared with luma and component 2 with chroma.
    for (const auto& p : presets) {
        Img_set_smpl_matrices(info, p.format, p.interlaced);
        EXPECT_EQ(std::vector<int>(info->smpl_mtrx[0], info->smpl_mtrx[0] + 6), p.luma) << p.format;
        EXPECT_EQ(std::vector<int>(info->smpl_mtrx[2], info->smpl_mtrx[2] + 6), p.chroma) << p.format;
    }
    // NTSC uses a single component, so this preset must also blank the names that were there. The
    // YIQ preset after it shows that blanked names can be filled again.
    Img_set_comp_names(info, IMG_FORM_NTSC);
    EXPECT_EQ(name_of(info, 0), "NTSC      ");
    EXPECT_EQ(Img_check_comp_exists(info, 1), 0);
    Img_set_comp_names(info, IMG_FORM_YIQ_444);
    EXPECT_EQ(name_of(info, 2), "Q         ");
}

// These calls do not return: they print a message and exit with status 1. A caller must therefore
// check its indices beforehand, as there is no error code to test.
TEST(RecordExits, ProgrammingErrorsEndTheProcess) {
    struct Exit {
        std::function<void(IMG_INF*)> call;
        const char* message;
    };
    // The split between exiting and merely reporting is not uniform. Img_set_size and Img_set_freq
    // exit on a bad index, while Img_set_comp_nam and Img_set_dsign print a message and return, as
    // the setter table above shows.
    const std::vector<Exit> exits = {
        {[](IMG_INF* r) {
             // The index is rejected before there is a value to hand back, so the buffer only has
             // to satisfy the parameter.
             char b[IMG_VAR_LEN];
             Img_get_variables(r, 20, b);
         },
         "Var_idx must be no larger than IMG_NB_VAR_MAX in 'Img_get_variables'"},
        {[](IMG_INF* r) {
             char b[IMG_VAR_NAME_LEN];
             Img_get_var_names(r, -1, b);
         },
         "Var_idx must be greater than zero in 'Img_get_var_names'"},
        {[](IMG_INF* r) { Img_get_size(r, 3); }, "Bad comp_idx in 'Img_get_size'"},
        {[](IMG_INF* r) { Img_get_freq(r, -1); }, "Bad comp_idx in 'Img_get_freq'"},
        {[](IMG_INF* r) { Img_get_dsign(r, 3); }, "Bad comp_idx in 'Img_get_dsign'"},
        {[](IMG_INF* r) { Img_set_size(r, 3, 10); }, "Bad comp_idx in 'Img_set_size'"},
        {[](IMG_INF* r) { Img_set_freq(r, 3, 10.0f); }, "Bad comp_idx in 'Img_set_freq'"},
        {[](IMG_INF* r) { Img_check_comp_exists(r, 3); }, "Bad comp_idx in 'Img_check_comp_exists'"},
        {[](IMG_INF* r) { Img_set_comp_names(r, IMG_FORM_UNKNOWN); },
         "Bad img_format in 'Img_set_comp_names'"},
        {[](IMG_INF* r) { Img_set_smpl_matrices(r, IMG_FORM_NTSC, 0); }, "Img_set_smpl_matrices"},
        {[](IMG_INF* r) { Img_set_file_org(r, 4); },
         "Error in Img_set_file_org : Bad Memory organization flag"},
        {[](IMG_INF*) { sizeofdat(5); }, "sizeofdat: Requested d_type invalid"},
        {[](IMG_INF*) { sizeofdat_f(8); }, "sizeofdat_f: Requested d_type invalid"},
        {[](IMG_INF*) { Img_get_sizeof_data_type(-1); },
         "Img_get_sizeof_data_type: Requested data_type invalid"},
    };
    for (const auto& e : exits) {
        // The statement runs in a child process, so the exit does not stop the test program. The
        // record is created there too and disappears with the child. The message is matched as a
        // pattern found somewhere in standard error.
        EXPECT_EXIT(
            {
                IMG_INF* r = nullptr;
                Img_INF_alloc(&r);
                e.call(r);
            },
            testing::ExitedWithCode(1), e.message);
    }
    int bits;
    // Type code 6 has a file size in sizeofdat_f, yet mydtype has no memory type for it and exits.
    // The two functions do not accept the same range of codes.
    EXPECT_EXIT(mydtype(6, 0, &bits), testing::ExitedWithCode(1), "");
}

// The lock applies to single-field setters, to those setting several fields and to the reset to
// defaults. It depends on the opened flag alone, so setting that flag by hand is enough to trigger
// it.
TEST(RecordExits, SettersRefuseAnOpenRecord) {
    const std::vector<std::pair<const char*, std::function<void(IMG_INF*)>>> setters = {
        {"Img_set_size", [](IMG_INF* r) { Img_set_size(r, 0, 8); }},
        {"Img_set_comments", [](IMG_INF* r) { Img_set_comments(r, "x"); }},
        {"Img_set_default", [](IMG_INF* r) { Img_set_default(r); }},
        {"Img_set_fname", [](IMG_INF* r) { Img_set_fname(r, "x"); }},
        {"Img_set_dsigns", [](IMG_INF* r) { Img_set_dsigns(r, 0, 0, 0); }},
    };
    for (const auto& s : setters) {
        // The message names the function the caller used, so it is built per row. It is then
        // matched as a literal substring rather than as a pattern.
        std::string message =
            std::string("\nError in ") + s.first + "\nCan't set any field while the image is opened\n";
        EXPECT_EXIT(
            {
                IMG_INF* r = nullptr;
                Img_INF_alloc(&r);
                r->opened = 1;
                s.second(r);
            },
            testing::ExitedWithCode(1), testing::HasSubstr(message));
    }
}

// The six numbers are a11, a12, a22, a13, a23, a33. Diagonal terms must be positive, and an
// off-diagonal term must lie from 0 up to, but not including, the diagonal term of its own row. So
// {2,1,2,1,1,1} passes, since a12 and a13 are below 2 and a23 is below 2. A diagonal term of 1
// leaves only 0 for the rest of its row.
TEST(RecordChecks, HermiteNormalForm) {
    struct Case {
        int m[6];
        int ok;
    };
    const Case cases[] = {
        {{2, 2, 1, 0, 0, 1}, 0},   // a12 not below a11
        {{2, 1, 2, 1, 1, 1}, 1},   //
        {{1, 0, 2, 0, 1, 1}, 1},   // interlaced luma
        {{1, 0, 2, 0, 2, 1}, 0},   // a23 not below a22
        {{2, 0, 1, 2, 0, 1}, 0},   // a13 not below a11
        {{0, 0, 1, 0, 0, 1}, 0},   // zero diagonal
        {{1, 0, 1, 0, 0, -1}, 0},  // negative a33
        {{3, 0, 1, -1, 0, 1}, 0},  // negative off-diagonal
    };
    for (const auto& c : cases) EXPECT_EQ(Img_check_hermite(c.m), c.ok) << c.m[0] << c.m[1] << c.m[2];
}

// Faults are introduced one at a time, and the time period and offset faults are repaired before
// the next step, so that each expected message stands alone. The file name is set first because
// the messages quote it.
TEST_F(RecordFixture, SamplingCheckMessages) {
    Img_set_fname(info, "f");
    EXPECT_EQ(Img_check_sampling(info), 1);
    // Only a33 changes, to 2, while the other components keep a time period of 1. The lattice is
    // still in Hermite form, so the period comparison is what fails.
    Img_set_smpl_mtrx(info, 2, 2, 0, 2, 0, 1, 2);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Img_check_sampling(info), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\nTime sampling period must be same for all components in file f\n");
    Img_set_smpl_mtrx(info, 2, 2, 0, 2, 0, 1, 1);
    Img_set_smpl_ofst(info, 1, 0, 0, 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Img_check_sampling(info), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\nTime offset must be same for all components in file f\n");
    Img_set_smpl_ofst(info, 1, 0, 0, 0);
    // Here a12 is 3 and a11 is 2, which breaks the Hermite rule. The message prints the component
    // name with its padding, hence the run of blanks in the expected text.
    Img_set_smpl_mtrx(info, 1, 2, 3, 2, 0, 1, 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Img_check_sampling(info), 0);
    EXPECT_EQ(
        testing::internal::GetCapturedStderr(),
        "\nSampling matrix of component C1         of file f is not in Hermite form.\nIn Hermite up form, we "
        "must satisfy a_ii > 0,\n 0 <= a_ij < a_ii for all i and j>i, and a_ij=0 for all i and j<i.\n");
    // The bad lattice of component 1 is still in place, yet only the missing first component is
    // reported. That check therefore comes first and ends the function.
    Img_set_comp_nam(info, 0, "");
    testing::internal::CaptureStderr();
    EXPECT_EQ(Img_check_sampling(info), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\nFirst component doesn't exist in f, can't go further\n");
}

// A count is the picture size divided by the matching diagonal term, rounded up so that a partial
// step still counts as a sample. Here 353 / 2 gives 177, 289 / 2 gives 145 and 7 / 2 gives 4.
TEST_F(RecordFixture, SampleCountsRoundUp) {
    Img_set_sizes(info, 353, 289, 7);
    Img_set_smpl_mtrx(info, 1, 2, 0, 2, 0, 0, 2);
    EXPECT_EQ(Img_get_nb_h(info, 0), 353);
    EXPECT_EQ(Img_get_nb_v(info, 0), 145);  // interlaced: lines of one field
    EXPECT_EQ(Img_get_nb_h(info, 1), 177);
    EXPECT_EQ(Img_get_nb_v(info, 1), 145);
    EXPECT_EQ(Img_get_nb_t(info, 1), 4);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Img_get_nb_t(info, 3), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\nBad comp_idx in 'Img_get_nb_t'\n");
    // A zero diagonal term would be a division by zero. The count function catches it, names the
    // component and returns 0. This differs from an absent component, which gives 0 silently.
    info->smpl_mtrx[2][IMG_D_V] = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(Img_get_nb_v(info, 2), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\nBad diagonal elem for comp 2 in 'Img_get_nb_v'\n");
    // The used length leaves out the trailing padding, so an all-blank name has length 0.
    EXPECT_EQ(Img_get_used_length("C1        ", IMG_COMP_LEN), 2);
    EXPECT_EQ(Img_get_used_length("          ", IMG_COMP_LEN), 0);
}

// The format depends on names and on the ratio of chroma to luma terms, not on absolute values. A
// vertical ratio of 2 gives 4:2:0 even when the horizontal ratio is 1, as in the second row. In
// the fourth row both a22 terms are 2, so the ratio is 1 and the result is 4:4:4. Img_get_comp
// looks past the lattice and returns only the colour family.
TEST_F(RecordFixture, Classification) {
    struct Case {
        const char* n[3];
        int luma_a11, luma_a22, chroma_a11, chroma_a22;
        int format, comp;
    };
    const Case cases[] = {
        {{"Y", "C1", "C2"}, 1, 1, 2, 2, IMG_FORM_YC1C2_420, IMG_FORM_YC1C2},
        {{"Y", "C1", "C2"}, 1, 1, 1, 2, IMG_FORM_YC1C2_420, IMG_FORM_YC1C2},
        {{"Y", "C1", "C2"}, 1, 1, 2, 1, IMG_FORM_YC1C2, IMG_FORM_YC1C2},
        {{"Y", "C1", "C2"}, 1, 2, 1, 2, IMG_FORM_YC1C2_444, IMG_FORM_YC1C2},
        {{"Y", "I", "Q"}, 1, 1, 1, 1, IMG_FORM_YIQ_444, IMG_FORM_YIQ},
        {{"Y", "I", "Q"}, 1, 1, 2, 1, IMG_FORM_YIQ, IMG_FORM_YIQ},
        {{"R", "V", "B"}, 1, 1, 1, 1, IMG_FORM_RGB, IMG_FORM_RGB},
        {{"Y", "", ""}, 1, 1, 1, 1, IMG_FORM_Y, IMG_FORM_Y},
        {{"NTSC", "", ""}, 1, 1, 1, 1, IMG_FORM_UNKNOWN, IMG_FORM_UNKNOWN},
        {{"Y", "C1", ""}, 1, 1, 1, 1, IMG_FORM_UNKNOWN, IMG_FORM_UNKNOWN},
    };
    for (const auto& c : cases) {
        // All three names are set for every row, because the record is reused and an empty name
        // must remove a component left by the row before.
        for (int k = 0; k < 3; k++) Img_set_comp_nam(info, k, c.n[k]);
        Img_set_smpl_mtrx(info, 0, c.luma_a11, 0, c.luma_a22, 0, 0, 1);
        for (int k = 1; k < 3; k++) Img_set_smpl_mtrx(info, k, c.chroma_a11, 0, c.chroma_a22, 0, 0, 1);
        EXPECT_EQ(Img_get_format(info), c.format) << c.n[0] << c.n[1] << c.chroma_a11 << c.chroma_a22;
        EXPECT_EQ(Img_get_comp(info), c.comp) << c.n[0] << c.n[1];
    }
}

// The comparison carries on after the first difference and prints a line for each one found, so
// three differences give three warnings. IMG_NO_WARNING silences the text but leaves the result at
// 0.
TEST_F(RecordFixture, CompatibilityWarnings) {
    IMG_INF* other = nullptr;
    ASSERT_EQ(Img_INF_alloc(&other), 1);
    EXPECT_EQ(Img_compatible_IMG_INF(info, other, 0), 1);
    Img_set_size(other, 1, 100);
    Img_set_smpl_mtrx(other, 1, 2, 0, 4, 0, 1, 1);
    Img_set_dsign(other, 2, 0);
    Img_set_freqs(other, 1.0f, 1.0f, 1.0f);  // not compared
    testing::internal::CaptureStdout();
    EXPECT_EQ(Img_compatible_IMG_INF(info, other, IMG_NO_WARNING), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    testing::internal::CaptureStdout();
    EXPECT_EQ(Img_compatible_IMG_INF(info, other, 0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Warning! Images don't have same size in dimension 1\n"
              "Warning! Images don't have same sampling matrix\n"
              "Warning! Images don't have same signed/unsigned flag for component 2\n");
    // Byte order matters only for multi-byte types.
    Img_set_size(other, 1, 256);
    // The earlier differences are undone so that byte order is the only compared field that still
    // differs.
    Img_set_smpl_mtrx(other, 1, 2, 0, 2, 0, 1, 1);
    Img_set_dsign(other, 2, 1);
    Img_set_file_org(other, IMG_MEMORY_L_TO_R);
    EXPECT_EQ(Img_compatible_IMG_INF(info, other, 0), 1);
    // Both records get the same multi-byte type. Changing only one would add a type difference and
    // hide what is being tested.
    Img_set_fdtype(info, IMG_REAL);
    Img_set_fdtype(other, IMG_REAL);
    testing::internal::CaptureStdout();
    EXPECT_EQ(Img_compatible_IMG_INF(info, other, 0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Warning! Images don't have same file memory organization (file_org)\n");
    // The fixture frees only its own record, so this second one has to be released here.
    Img_INF_free(other);
}

// The copy takes over the description but not the state tied to an open file: file pointer,
// buffer, sizes in use, open mode and flag are all cleared. The shuffle setting and the descriptor
// name are carried over.
TEST_F(RecordFixture, CopyKeepsOwnCommentBufferAndClearsOpenState) {
    IMG_INF* src = nullptr;
    ASSERT_EQ(Img_INF_alloc(&src), 1);
    Img_set_sizes(src, 10, 20, 30);
    Img_set_comments(src, std::string(500, 'z').c_str());
    std::strcpy(src->des_name, "/tmp/x.des");
    // Set only after the setters above have run, since they end the process on an open record.
    src->opened = 1;
    src->fopsize = 8192;
    src->pic_size = 77;
    src->open_mode = IMG_OPEN_READ;
    src->shuffle = 1;
    char* own = info->comments;
    Img_INF_copy(info, src);
    EXPECT_EQ(info->size[2], 30);
    // The comment pointers must differ. If they were shared, freeing both records would release
    // one buffer twice, and a change to one text would affect the other.
    EXPECT_NE(info->comments, src->comments);
    EXPECT_EQ(std::string(info->comments), std::string(500, 'z'));
    (void)own;
    EXPECT_EQ(info->opened, 0);
    EXPECT_EQ(info->fopsize, 0);
    EXPECT_EQ(info->pic_size, 0);
    EXPECT_EQ(info->open_mode, 0);
    EXPECT_EQ(info->fp, nullptr);
    EXPECT_EQ(info->buf, nullptr);
    EXPECT_EQ(info->shuffle, 1);
    EXPECT_STREQ(info->des_name, "/tmp/x.des");
    // The flag was raised by hand with no file behind it, so it is lowered again before the record
    // is released.
    src->opened = 0;
    Img_INF_free(src);
}

// Sizes are in bytes and the arrays are indexed by type code. Memory types use codes 0 to 4 and
// file types 0 to 7, so a code from one set must not be passed to the lookup of the other.
TEST(RecordLookups, TypeSizesAndMachine) {
    const int memory[] = {1, 2, 4, 1, 2};
    for (int t = 0; t < 5; t++) {
        EXPECT_EQ(sizeofdat(t), memory[t]);
        EXPECT_EQ(Img_get_sizeof_data_type(t), memory[t]);
    }
    const int file[] = {1, 2, 4, 1, 1, 1, 1, 2};
    for (int t = 0; t < 8; t++) EXPECT_EQ(sizeofdat_f(t), file[t]);
    struct Natural {
        int fdtype, sign, type, bits;
    };
    // Only a sign of exactly 1 selects a signed type here: 2 gives the unsigned one, unlike the
    // setters, which turn any nonzero sign into 1. Types narrower than a byte use an unsigned byte
    // in memory whatever the sign, and bits then reports the width in the file, such as 1 for
    // IMG_1_BIT.
    const Natural natural[] = {
        {IMG_BYTE, 1, IMG_DATA_BYTE, 8},     {IMG_BYTE, 0, IMG_DATA_UBYTE, 8},
        {IMG_BYTE, 2, IMG_DATA_UBYTE, 8},    {IMG_INT_2, 1, IMG_DATA_INT_2, 16},
        {IMG_INT_2, 0, IMG_DATA_UINT_2, 16}, {IMG_REAL, 1, IMG_DATA_REAL, 32},
        {IMG_1_BIT, 1, IMG_DATA_UBYTE, 1},   {IMG_2_BITS, 0, IMG_DATA_UBYTE, 2},
        {IMG_4_BITS, 0, IMG_DATA_UBYTE, 4},
    };
    for (const auto& n : natural) {
        // Reset for each row so that a value left from the row before cannot satisfy the check.
        int bits = 0;
        EXPECT_EQ(mydtype(n.fdtype, n.sign, &bits), n.type);
        EXPECT_EQ(bits, n.bits);
    }
    EXPECT_EQ(get_memory_organization(), IMG_MEMORY_R_TO_L);  // the build machines are little-endian
    EXPECT_EQ(Valid_machine(), 1);
    // The result is inverted: 0 means the number is a power of 2. 1 counts as one, while 0 and
    // negative numbers are refused.
    EXPECT_EQ(Not_valid_power_of_2(1), 0);
    EXPECT_EQ(Not_valid_power_of_2(16384), 0);
    EXPECT_EQ(Not_valid_power_of_2(3), 1);
    EXPECT_EQ(Not_valid_power_of_2(-2), 1);
    EXPECT_EQ(Not_valid_power_of_2(0), 1);
}

}  // namespace
