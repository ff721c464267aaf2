// Opening and closing descriptor/picture pairs: modes, creation of the full
// picture file, backups, permission checks (with dropped privileges), name
// handling and expansion, size limits, the lock of an open record.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "ScratchDir.h"
#include "Vids.h"

namespace {

namespace fs = std::filesystem;

// A path that cannot be opened gives an empty string, the same result as an empty file. Comparing
// with known non-empty text therefore also proves that the file is there.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces whatever the file held. The stream is flushed and closed when the function returns, so
// the library sees the new bytes on its next open.
void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

bool exists(const std::string& path) {
    struct stat sb;
    // lstat does not follow links, so a dangling symbolic link still counts as existing. A call
    // that fails for some other reason counts as absent.
    return lstat(path.c_str(), &sb) == 0;
}

// Sets an environment variable for the lifetime of the object.
struct ScopedEnv {
    std::string name;
    // Tells an unset variable from one set to an empty string; the destructor needs the difference
    // to restore the former by unsetting it.
    bool had;
    std::string old;
    ScopedEnv(const char* n, const char* value) : name(n) {
        const char* v = getenv(n);
        had = v != nullptr;
        // The text is copied before setenv runs, because the pointer from getenv may not survive a
        // change of the same variable.
        if (had) old = v;
        // A null value removes the variable, which gives the expansion tests a name that is known
        // to be unset.
        if (value)
            setenv(n, value, 1);
        else
            unsetenv(n);
    }
    // Nested objects for one variable unwind in reverse order: an inner removal of HOME ends by
    // restoring the outer "/h", not the value from before the test.
    ~ScopedEnv() {
        if (had)
            setenv(name.c_str(), old.c_str(), 1);
        else
            unsetenv(name.c_str());
    }
};

// Gives a test its own scratch directory and an allocated, closed record. The aliases further down
// name this same type, so they just group tests under different suite names. MakePair works on a
// record of its own, which leaves info untouched until the test hands it to a setter or to Open.
struct OpenFixture : testing::Test {
    std::string dir;
    IMG_INF* info = nullptr;

    void SetUp() override {
        dir = support::ScratchDir("filelib-open");
        ASSERT_FALSE(dir.empty());
        chmod(dir.c_str(), 0777);  // reachable by the unprivileged children
        ASSERT_EQ(Img_INF_alloc(&info), 1);
    }
    void TearDown() override {
        // A second close returns 0, so this works whether or not the test left the pair open. It
        // has to precede the free, which ends the life of the record.
        Closevids(info, 0);
        Img_INF_free(info);
        // With the error_code overload a failed removal is ignored instead of raising an exception
        // during teardown.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // P("") is the directory plus the slash. The length tests subtract its size to build paths of
    // an exact total length.
    std::string P(const std::string& name) const { return dir + "/" + name; }

    // A small 4:2:0 progressive record: 16 x 8, t fields.
    static void Configure(IMG_INF* r, int w, int h, int t) {
        // The record must be closed here: Img_set_size ends the process on an open one, with a
        // message that covers any field. Tests that configure info a second time call Closevids
        // first.
        Img_set_sizes(r, w, h, t);
        Img_set_smpl_matrices(r, IMG_FORM_YC1C2_420, 0);
        Img_set_comp_names(r, IMG_FORM_YC1C2_420);
    }

    // Creates the pair base.des/base.pic.
    void MakePair(const std::string& base, int w = 16, int h = 8, int t = 3, const char* comment = "") {
        IMG_INF* r = nullptr;
        ASSERT_EQ(Img_INF_alloc(&r), 1);
        Configure(r, w, h, t);
        Img_set_comments(r, comment);
        // Backup lines go to standard output even under IMG_QUIET, so the stream is captured and
        // dropped.
        testing::internal::CaptureStdout();
        int res = Openvids(P(base).c_str(), r, "new", IMG_QUIET);
        testing::internal::GetCapturedStdout();
        // An ASSERT in a helper leaves the helper alone; the calling test still runs on.
        ASSERT_EQ(res, IMG_FILE_CREATED);
        ASSERT_EQ(Closevids(r, 0), 0);
        Img_INF_free(r);
    }

    // Openvids with both output streams captured.
    int Open(const std::string& name, const char* type, int flags, std::string* out = nullptr,
             std::string* err = nullptr, IMG_INF* rec = nullptr) {
        // googletest allows one active capture per stream. Both are therefore ended before
        // returning, whether or not the caller asked for the text, so that the next call can start
        // new ones.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int r = Openvids(name.c_str(), rec ? rec : info, type, flags);
        std::string o = testing::internal::GetCapturedStdout();
        std::string e = testing::internal::GetCapturedStderr();
        if (out) *out = o;
        if (err) *err = e;
        return r;
    }

    std::vector<std::string> Entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        // Directory iteration has no defined order; sorting makes the result comparable with a
        // fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }
};

using OpenCreate = OpenFixture;

// The name is passed with its ".pic" extension, yet the record keeps the bare base name and the
// descriptor name is built from that base. File contents are read back after the close.
TEST_F(OpenCreate, NewPairHasItsDescriptorAndAFullZeroPictureFile) {
    Configure(info, 352, 288, 4);
    std::string out, err;
    ASSERT_EQ(Open(P("seq.pic"), "new", IMG_NO_DISPLAY, &out, &err), IMG_FILE_CREATED) << err;
    EXPECT_EQ(out, "");
    EXPECT_EQ(info->opened, 1);
    EXPECT_EQ(info->open_mode, IMG_OPEN_READ | IMG_OPEN_WRITE);
    EXPECT_STREQ(info->fname, P("seq").c_str());
    EXPECT_STREQ(info->des_name, P("seq.des").c_str());
    EXPECT_GE(info->fopsize, 16);
    EXPECT_EQ(info->fopsize % 8, 0);
    ASSERT_EQ(Closevids(info, 0), 0);
    std::string pic = read_file(P("seq.pic"));
    // Luma takes 352 x 288 = 101376 bytes, already a multiple of 512. A chroma component takes 176
    // x 144 = 25344 bytes, padded to 25600. One field is thus 101376 + 2 x 25600 = 152576 bytes.
    EXPECT_EQ(pic.size(), 4u * 152576u);
    // An empty string would pass this search too, so it proves a zero-filled file only together
    // with the size check.
    EXPECT_EQ(pic.find_first_not_of('\0'), std::string::npos);
    std::string des = read_file(P("seq.des"));
    EXPECT_THAT(des, testing::StartsWith("01 NOM DU FICHIER = " + P("seq") + "\n02\n"));
    EXPECT_THAT(des, testing::HasSubstr("TEMPORELLE =     4\n"));
    EXPECT_THAT(des, testing::HasSubstr("06 COMPOSANTE_1: NOM = C1, MATRICE_ECH = (2,0,2,0,0,1)"));
}

TEST_F(OpenCreate, NewOverAnExistingPairBacksUpBoth) {
    MakePair("seq", 16, 8, 2, "old comment");
    std::string old_des = read_file(P("seq.des"));
    // Recognisable text replaces the zeros, otherwise the backup could not be told from a freshly
    // created picture file.
    write_file(P("seq.pic"), "old samples");
    Configure(info, 32, 8, 1);
    std::string out;
    ASSERT_EQ(Open(P("seq"), "new", IMG_QUIET, &out), IMG_FILE_CREATED);
    Closevids(info, 0);
    // The order matters: the descriptor is renamed before the picture. Both lines appear although
    // IMG_QUIET is set.
    EXPECT_EQ(out, "Backup: Rename " + P("seq.des") + " -> " + P("seq.des") + "~\nBackup: Rename " +
                       P("seq.pic") + " -> " + P("seq.pic") + "~\n");
    EXPECT_EQ(read_file(P("seq.des~")), old_des);
    EXPECT_EQ(read_file(P("seq.pic~")), "old samples");
    EXPECT_THAT(read_file(P("seq.des")), testing::HasSubstr("HORIZONTALE =    32,"));
    // 32 x 8 luma, 16 x 4 chroma: 512 + 512 + 512 bytes per field.
    EXPECT_EQ(read_file(P("seq.pic")), std::string(1536, '\0'));
}

// "new/old" is accepted like "old/new". With one half missing the call takes the creation path:
// the lone picture moves to its "~" name, and no line names the descriptor because there was none
// to move.
TEST_F(OpenCreate, OldNewCreatesAMissingPairAndBacksUpTheHalfThatExists) {
    write_file(P("half.pic"), "lonely");
    Configure(info, 16, 8, 1);
    std::string out;
    ASSERT_EQ(Open(P("half"), "new/old", IMG_QUIET, &out), IMG_FILE_CREATED);
    EXPECT_EQ(out, "Backup: Rename " + P("half.pic") + " -> " + P("half.pic") + "~\n");
    EXPECT_EQ(read_file(P("half.pic~")), "lonely");
}

// IMG_DSPL_FILE changes the suffix of the picture file. The opening line is still printed under
// IMG_NO_SEVERE_WARNING, whereas a creation with IMG_NO_DISPLAY prints nothing.
TEST_F(OpenCreate, DisplayFileSuffixAndEmptySequence) {
    Configure(info, 16, 8, 1);
    std::string out;
    ASSERT_EQ(Open(P("d"), "new", IMG_DSPL_FILE | IMG_NO_SEVERE_WARNING, &out), IMG_FILE_CREATED);
    EXPECT_EQ(out, "Opening file  : " + P("d") + "\n\n");
    Closevids(info, 0);
    EXPECT_TRUE(exists(P("d.dspl")));
    EXPECT_FALSE(exists(P("d.pic")));
}

// At one bit per pel a row of 12 pels would need 1.5 bytes, so the creation is refused; 16 pels
// would fill two bytes.
TEST_F(OpenCreate, BitTypeWidthMustFillWholeBytes) {
    Configure(info, 12, 8, 1);
    Img_set_comp_names(info, IMG_FORM_Y);
    Img_set_fdtype(info, IMG_1_BIT);
    std::string err;
    EXPECT_EQ(Open(P("bits"), "new", IMG_QUIET, nullptr, &err), IMG_FATAL);
    EXPECT_EQ(err,
              "Openvids: Nb pels horizontally for component 0 must be a multiple of 8\n for that BIT file "
              "data type\n");
    EXPECT_EQ(info->opened, 1);  // left open for the caller to close
    // Unlike the refusals that leave opened at 0, this one needs a close before the record can be
    // configured again.
    EXPECT_EQ(Closevids(info, 0), 0);
    EXPECT_EQ(info->opened, 0);
}

using OpenExisting = OpenFixture;

// Opening as "old" fills sizes, matrices and comments of a record that was never configured. The
// second half checks that closing clears the stream, the buffer, both sizes and the mode.
TEST_F(OpenExisting, OldFillsTheRecordFromTheDescriptor) {
    MakePair("seq", 32, 16, 3, "note");
    std::string name = P("seq.des");
    std::string out, err;
    ASSERT_EQ(Open(name, "old", IMG_NO_DISPLAY, &out, &err), IMG_NO_ERROR) << err;
    EXPECT_EQ(out + err, "");
    EXPECT_EQ(info->size[0], 32);
    EXPECT_EQ(info->size[2], 3);
    EXPECT_EQ(info->smpl_mtrx[1][IMG_D_V], 2);
    EXPECT_STREQ(info->fname, P("seq").c_str());
    // The comment was stored as "note"; it comes back with a line end added.
    EXPECT_STREQ(info->comments, "note\n");
    EXPECT_EQ(info->open_mode, IMG_OPEN_READ | IMG_OPEN_WRITE);
    // Luma 32 x 16 fills one 512-byte block exactly, and each 16 x 8 chroma takes 128 bytes padded
    // to 512. Three fields of 1536 bytes make 4608.
    EXPECT_EQ(info->pic_size, 3 * (512 + 512 + 512));
    EXPECT_EQ(Closevids(info, 0), 0);
    EXPECT_EQ(info->fp, nullptr);
    EXPECT_EQ(info->buf, nullptr);
    EXPECT_EQ(info->pic_size, 0);
    EXPECT_EQ(info->fopsize, 0);
    EXPECT_EQ(info->open_mode, 0);
    EXPECT_EQ(Closevids(info, 0), 0);  // closing twice is harmless
}

// "old" needs both halves. The directory listing shows that the refusal neither creates the
// missing picture nor backs up the descriptor that is left.
TEST_F(OpenExisting, OldWithAMissingPictureFileTouchesNothing) {
    MakePair("seq");
    std::string des = read_file(P("seq.des"));
    fs::remove(P("seq.pic"));
    std::string err;
    EXPECT_EQ(Open(P("seq"), "old", IMG_QUIET, nullptr, &err), IMG_FATAL);
    EXPECT_EQ(err, "Openvids : File " + P("seq.des") + " or " + P("seq.pic") + " don't exist\n");
    EXPECT_EQ(read_file(P("seq.des")), des);
    EXPECT_EQ(Entries(), std::vector<std::string>{"seq.des"});
    EXPECT_EQ(info->fp, nullptr);
    EXPECT_EQ(info->opened, 0);
}

// A mismatch is reported but is not an error: the call succeeds and the width on file, 32,
// replaces the 48 of the record. Details go to standard output, the banner to standard error.
TEST_F(OpenExisting, OldNewComparesAndUsesTheFileValues) {
    MakePair("seq", 32, 16, 3);
    Configure(info, 48, 16, 3);
    std::string out, err;
    ASSERT_EQ(Open(P("seq"), "old/new", IMG_NO_DISPLAY, &out, &err), IMG_NO_ERROR);
    EXPECT_EQ(out,
              "Warning! Images don't have same size in dimension 0\n"
              "Warning! Information on file will be used\n");
    EXPECT_EQ(err,
              "Openvids: Severe Warning : \n"
              "**********************************************\n"
              "*            SEVERE WARNING!!!               *\n"
              "* OLD file not compatible with IMG_INF value *\n"
              "**********************************************\n\n");
    EXPECT_EQ(info->size[0], 32);
    Closevids(info, 0);
    // The first opening overwrote the width with 32, so 48 is set again; without this there would
    // be no mismatch for IMG_QUIET to silence.
    Configure(info, 48, 16, 3);
    ASSERT_EQ(Open(P("seq"), "old/new", IMG_QUIET, &out, &err), IMG_NO_ERROR);
    EXPECT_EQ(out + err, "");
}

// With IMG_UPDATE_DES the direction is reversed: the record's comment wins and is written to disk.
// Sizes must agree, as they do here. The descriptor alone is backed up, since the picture is not
// rewritten.
TEST_F(OpenExisting, UpdateRewritesACompatibleDescriptorFromTheRecord) {
    MakePair("seq", 32, 16, 3, "from file");
    Configure(info, 32, 16, 3);
    Img_set_comments(info, "from record");
    std::string out;
    ASSERT_EQ(Open(P("seq"), "old", IMG_QUIET | IMG_UPDATE_DES, &out), IMG_NO_ERROR);
    EXPECT_EQ(out, "Backup: Rename " + P("seq.des") + " -> " + P("seq.des") + "~\n");
    EXPECT_STREQ(info->comments, "from record\n");
    EXPECT_THAT(read_file(P("seq.des~")), testing::HasSubstr("from file"));
    EXPECT_THAT(read_file(P("seq.des")), testing::HasSubstr("from record"));
}

// One 16 x 8 field takes three padded blocks of 512 bytes, so three fields need 4608 against the
// 1000 left by the resize. The pair opens all the same, and IMG_QUIET removes the warning.
TEST_F(OpenExisting, ShortPictureFileOnlyWarns) {
    MakePair("seq", 16, 8, 3);
    fs::resize_file(P("seq.pic"), 1000);
    std::string err;
    ASSERT_EQ(Open(P("seq"), "old", IMG_NO_DISPLAY, nullptr, &err), IMG_NO_ERROR);
    EXPECT_EQ(
        err,
        "Openvids : File " + P("seq") +
            " too small to contain data as described in .des file\nNeeded size: 4608   Actual size: 1000\n");
    Closevids(info, 0);
    ASSERT_EQ(Open(P("seq"), "old", IMG_QUIET, nullptr, &err), IMG_NO_ERROR);
    EXPECT_EQ(err, "");
}

TEST_F(OpenExisting, UnreadableDescriptorFailsWithBothMessages) {
    MakePair("seq");
    write_file(P("seq.des"), "01\n02\n03\n04 nothing here\n");
    std::string err;
    EXPECT_EQ(Open(P("seq"), "old", IMG_QUIET, nullptr, &err), IMG_FATAL);
    EXPECT_EQ(err, "get_info: Missing '=' in line 4\nOpenvids: fatal error; get_info \n");
    EXPECT_EQ(info->fp, nullptr);
    EXPECT_EQ(info->opened, 0);
}

// With IMG_ONLY_READ_DES the type is not checked, as "whatever" passes, and a missing picture does
// not matter. The record gets the sizes but stays closed. A missing descriptor is still fatal.
TEST_F(OpenExisting, DescriptorOnly) {
    MakePair("seq", 64, 32, 5);
    fs::remove(P("seq.pic"));
    std::string out;
    ASSERT_EQ(Open(P("seq"), "whatever", IMG_ONLY_READ_DES, &out), IMG_NO_ERROR);
    EXPECT_EQ(out, "Reading .des file  : " + P("seq") + ".des\n\n");
    EXPECT_EQ(info->size[0], 64);
    EXPECT_EQ(info->opened, 0);
    EXPECT_EQ(info->fp, nullptr);
    std::string err;
    EXPECT_EQ(Open(P("none"), "old", IMG_ONLY_READ_DES | IMG_QUIET, nullptr, &err), IMG_FATAL);
    EXPECT_EQ(err, "Openvids : File " + P("none.des") + " doesn't exist\n");
}

// The two pairs differ in width, 16 against 32, so the final size proves that the record now
// describes the second one.
TEST_F(OpenExisting, ReopeningAnOpenRecordClosesItFirst) {
    MakePair("a");
    MakePair("b", 32, 8, 1);
    ASSERT_EQ(Open(P("a"), "old", IMG_QUIET), IMG_NO_ERROR);
    std::string err;
    ASSERT_EQ(Open(P("b"), "old", IMG_NO_DISPLAY, nullptr, &err), IMG_NO_ERROR);
    EXPECT_EQ(err,
              "Openvids: Severe Warning : \n"
              "**********************************************\n"
              "*** Structure info pointing to an opened   ***\n"
              "*** image.  Closing it!!!                  ***\n"
              "**********************************************\n");
    EXPECT_EQ(info->size[0], 32);
}

TEST(OpenLock, SettersExitWhileThePairIsOpen) {
    const support::ScratchFolder folder("filelib-lock");
    ASSERT_TRUE(folder.Made());
    std::string base = folder.Path("seq");
    // The statement runs in a child process. Exit code 3 marks a failed opening, so it cannot be
    // mistaken for the code 1 expected from the setter; a setter that returned would fail the test
    // as well.
    EXPECT_EXIT(
        {
            IMG_INF* r = nullptr;
            Img_INF_alloc(&r);
            Img_set_sizes(r, 16, 8, 1);
            if (Openvids(base.c_str(), r, "new", IMG_QUIET) != IMG_FILE_CREATED) exit(3);
            Img_set_size(r, 2, 5);
        },
        testing::ExitedWithCode(1),
        "\nError in Img_set_size\nCan't set any field while the image is opened\n");
}

using OpenRefusals = OpenFixture;

// The type must match exactly: other case, a trailing blank or a half-finished "old/" are refused.
// A null type is refused too and printed as an empty string.
TEST_F(OpenRefusals, BadTypesTouchNothing) {
    const char* types[] = {"", "OLD", "append", "new ", "old/", nullptr};
    for (const char* t : types) {
        std::string err;
        EXPECT_EQ(Open(P("seq"), t, IMG_QUIET, nullptr, &err), IMG_FATAL) << (t ? t : "null");
        EXPECT_EQ(err, std::string("Openvids : Bad 'type'=") + (t ? t : "") + " parameter for file " +
                           P("seq") + ". \nAccepted values : 'old', 'new', 'old/new'\n");
    }
    EXPECT_TRUE(Entries().empty());
}

TEST_F(OpenRefusals, NamesThatWouldBeCutOrHoldControlCharacters) {
    // Pads the last component so that the whole path has IMG_M_LEN - 1 characters, the longest
    // that leaves room for a terminator in IMG_M_LEN bytes.
    std::string fits = P(std::string(IMG_M_LEN - 1 - P("").size(), 'n'));
    ASSERT_EQ(fits.size(), static_cast<size_t>(IMG_M_LEN - 1));
    Configure(info, 16, 8, 1);
    EXPECT_EQ(Open(fits, "new", IMG_QUIET), IMG_FILE_CREATED);
    Closevids(info, 0);
    std::string err;
    // One character too many, then a newline, a tab and the delete character. The descriptor is
    // text with the name on its first line, so a newline in the name would split that line.
    const std::vector<std::string> refused = {fits + "x", P("a\nb"), P("tab\there"), P("del\x7f")};
    for (const auto& name : refused) {
        EXPECT_EQ(Open(name, "new", IMG_QUIET, nullptr, &err), IMG_FATAL);
        EXPECT_THAT(err, testing::StartsWith("Openvids: File name"));
    }
    EXPECT_EQ(Open("", "new", IMG_QUIET, nullptr, &err), IMG_FATAL);
    EXPECT_EQ(err, "Openvids: Empty file name\n");
    EXPECT_EQ(Entries().size(), 2u);  // the pair of the name that fits
}

// These names are short as written and grow past the limit when the variable is expanded, so the
// check on the given name cannot catch them; the expanded path needs its own.
TEST_F(OpenRefusals, ExpandedPathsTooLongTouchNothing) {
    MakePair("seq");
    std::string des = read_file(P("seq.des"));
    ScopedEnv longvar("F1_LONG_PART", std::string(IMG_L_LEN, 'x').c_str());
    std::string err;
    EXPECT_EQ(Open(P("$F1_LONG_PART"), "new", IMG_QUIET, nullptr, &err), IMG_FATAL);
    EXPECT_THAT(err, testing::StartsWith("Openvids: Expanded name of " + P("$F1_LONG_PART") + " too long"));
    // One character over the limit, then exactly at it (base + ".pic" and the
    // terminator fill IMG_L_LEN): the second passes the length check and
    // fails later, on the over-long last component, still touching nothing.
    ScopedEnv over("F1_OVER", std::string(IMG_L_LEN - 4 - P("").size(), 'e').c_str());
    EXPECT_EQ(Open(P("$F1_OVER"), "new", IMG_QUIET, nullptr, &err), IMG_FATAL);
    EXPECT_THAT(err, testing::HasSubstr("too long (paths are limited to 399 characters)"));
    // This base has 395 characters and 399 with ".pic", which just fits. The file system then
    // rejects the last component.
    ScopedEnv edge("F1_EDGE", std::string(IMG_L_LEN - 5 - P("").size(), 'e').c_str());
    Configure(info, 16, 8, 1);
    EXPECT_EQ(Open(P("$F1_EDGE"), "new", IMG_QUIET, nullptr, &err), IMG_FATAL);
    EXPECT_THAT(err, testing::StartsWith("Openvids : Can't examine "));
    EXPECT_THAT(err, testing::EndsWith(": File name too long\n"));
    EXPECT_EQ(Entries(), (std::vector<std::string>{"seq.des", "seq.pic"}));
    EXPECT_EQ(read_file(P("seq.des")), des);
}

TEST_F(OpenRefusals, SizesThatOverflowAreRejectedBeforeAnyBackup) {
    MakePair("seq");
    std::string des = read_file(P("seq.des"));
    struct Sizes {
        int w, h, t;
    };
    // The last entry sits at the edge of signed 32-bit arithmetic: 46341 x 46341 = 2147488281,
    // just above 2147483647, while 46340 squared still fits.
    const Sizes huge[] = {{100000, 100000, 100000}, {50000, 50000, 1}, {46341, 46341, 1}};
    for (const auto& s : huge) {
        IMG_INF* r = nullptr;
        ASSERT_EQ(Img_INF_alloc(&r), 1);
        Img_set_sizes(r, s.w, s.h, s.t);
        Img_set_smpl_matrices(r, IMG_FORM_YC1C2_444, 0);
        std::string err;
        EXPECT_EQ(Open(P("seq"), "new", IMG_QUIET, nullptr, &err, r), IMG_FATAL) << s.w;
        EXPECT_THAT(err, testing::StartsWith("Openvids: Sizes of file " + P("seq") + " too large")) << s.w;
        Img_INF_free(r);
    }
    // No "~" name is listed, so the size check ran before the old pair was moved.
    EXPECT_EQ(Entries(), (std::vector<std::string>{"seq.des", "seq.pic"}));
    EXPECT_EQ(read_file(P("seq.des")), des);
    // The same sizes in a descriptor on disk.
    std::string text = des;
    // The counts 19 and 17 are the lengths of the searched texts, padding blanks included. If a
    // text were not found, replace would throw, so a changed descriptor format cannot slip through
    // unnoticed.
    text.replace(text.find("HORIZONTALE =    16"), 19, "HORIZONTALE = 100000");
    text.replace(text.find("VERTICALE =     8"), 17, "VERTICALE = 100000");
    write_file(P("seq.des"), text);
    std::string err;
    EXPECT_EQ(Open(P("seq"), "old", IMG_QUIET, nullptr, &err), IMG_FATAL);
    EXPECT_THAT(err, testing::HasSubstr("too large"));
    EXPECT_EQ(info->opened, 0);
    EXPECT_EQ(info->fp, nullptr);
}

// Both backup names are examined before the first rename. With "seq.pic~" blocked the descriptor
// could still have been moved, yet the output is empty and both files keep their contents.
TEST_F(OpenRefusals, BackupsNeverLoseAFile) {
    MakePair("seq");
    std::string des = read_file(P("seq.des"));
    std::string pic = read_file(P("seq.pic"));
    Configure(info, 32, 8, 1);
    for (const char* blocked : {"seq.des~", "seq.pic~"}) {
        fs::create_directory(P(blocked));
        // A file inside makes the directory non-empty and later shows that it was not cleared to
        // make room.
        write_file(P(blocked) + "/inside", "x");
        std::string out, err;
        EXPECT_EQ(Open(P("seq"), "new", IMG_QUIET, &out, &err), IMG_FATAL) << blocked;
        EXPECT_EQ(out, "") << blocked;  // no backup was started
        EXPECT_THAT(err, testing::HasSubstr("is not a regular file")) << blocked;
        EXPECT_EQ(read_file(P("seq.des")), des);
        EXPECT_EQ(read_file(P("seq.pic")), pic);
        EXPECT_EQ(read_file(P(blocked) + "/inside"), "x");
        // The obstacle is removed so that the next round has just one blocked name.
        fs::remove_all(P(blocked));
    }
}

// A directory stands in for one descriptor and a FIFO for one picture. The refusal has to come
// from examining the path: opening a FIFO for reading can block until a writer appears.
TEST_F(OpenRefusals, PathsThatAreNotRegularFiles) {
    fs::create_directory(P("dir.des"));
    write_file(P("dir.pic"), "keep");
    ASSERT_EQ(mkfifo(P("fifo.pic").c_str(), 0666), 0);
    write_file(P("fifo.des"), "keep");
    Configure(info, 16, 8, 1);
    for (const char* type : {"old", "new", "old/new"}) {
        for (const char* base : {"dir", "fifo"}) {
            std::string err;
            EXPECT_EQ(Open(P(base), type, IMG_QUIET, nullptr, &err), IMG_FATAL) << type << base;
            EXPECT_THAT(err, testing::HasSubstr("exists and is not a regular file")) << type << base;
        }
    }
    EXPECT_EQ(read_file(P("dir.pic")), "keep");
    EXPECT_EQ(read_file(P("fifo.des")), "keep");
    EXPECT_FALSE(exists(P("dir.pic~")));
}

// Runs fn in a child process under uid/gid 65534 and returns its exit code;
// the child's standard error goes to errfile.
int run_unprivileged(const std::function<int()>& fn, const std::string& errfile) {
    // Text still buffered at the fork would be copied into the child as well, so both streams are
    // emptied first.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        // Opened while the child still has the rights of its parent; the descriptor stays usable
        // after the privileges are dropped.
        int fd = open(errfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (fd < 0) _exit(97);
        dup2(fd, 2);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        // The user id goes last, because changing groups needs the privileges that setuid gives
        // up.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(98);
        // _exit skips destructors and exit handlers, so the child does not tear down the fixture
        // that the parent is still using.
        _exit(fn());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Death by a signal gives -1, which is not an exit status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(OpenRefusals, FailedCreationPutsTheOldPairBack) {
    MakePair("seq");
    const std::string des = read_file(P("seq.des"));
    const std::string pic = read_file(P("seq.pic"));
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        // The new picture file cannot grow past 64 KiB.
        signal(SIGXFSZ, SIG_IGN);
        // With SIGXFSZ ignored a write beyond the limit fails with an error instead of killing the
        // child. The old pair is small enough to be unaffected.
        struct rlimit lim = {65536, 65536};
        setrlimit(RLIMIT_FSIZE, &lim);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        IMG_INF* r = nullptr;
        Img_INF_alloc(&r);
        // Ten fields need 10 x 152576 = 1525760 bytes, far over 65536, so creation fails after the
        // old pair was already a candidate for backup.
        Configure(r, 352, 288, 10);
        _exit(Openvids(P("seq").c_str(), r, "new", IMG_QUIET));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by the signal would prove nothing about the error path, so a normal exit is
    // required first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), IMG_FATAL);
    EXPECT_EQ(read_file(P("seq.des")), des);
    EXPECT_EQ(read_file(P("seq.pic")), pic);
    // Neither a "~" file nor a partial new picture may remain beside the restored pair.
    EXPECT_EQ(Entries(), (std::vector<std::string>{"seq.des", "seq.pic"}));
}

// IMG_VERBOSE output is printed in spite of IMG_NO_DISPLAY. The expected text is fixed, so the
// test passes on machines reporting this byte order.
TEST_F(OpenCreate, VerboseFlagsShowMachineAndRecord) {
    Configure(info, 16, 8, 1);
    std::string out;
    ASSERT_EQ(Open(P("v"), "new", IMG_VERBOSE | IMG_NO_DISPLAY, &out), IMG_FILE_CREATED);
    EXPECT_THAT(out, testing::StartsWith("\nMemory organization : RIGHT TO LEFT (as for DEC)\n"));
    EXPECT_THAT(out, testing::HasSubstr("Information on file :\nFile name     : " + P("v") + "\n"));
}

using OpenPermissions = OpenFixture;

// Permission bits do not bind root, so the openings run in children under another user. That user
// is neither owner nor group member, so the last octal digit of a mode decides: 0602 grants it
// writing without reading.
TEST_F(OpenPermissions, DroppedPrivileges) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
    MakePair("seq");
    const std::string des = read_file(P("seq.des"));
    const std::string pic = read_file(P("seq.pic"));
    const std::string errfile = P("child.err");
    auto set_modes = [&](mode_t d, mode_t p) {
        chmod(P("seq.des").c_str(), d);
        chmod(P("seq.pic").c_str(), p);
    };
    auto open_as_nobody = [&](const char* type, int* mode_out = nullptr) {
        int code = run_unprivileged(
            [&]() {
                IMG_INF* r = nullptr;
                Img_INF_alloc(&r);
                Img_set_sizes(r, 32, 8, 1);
                int res = Openvids(P("seq").c_str(), r, type, IMG_NO_DISPLAY);
                // Has to be read before Closevids, which resets open_mode to 0.
                int mode = r->open_mode == (IMG_OPEN_READ | IMG_OPEN_WRITE) ? 3
                           : r->open_mode == IMG_OPEN_READ                  ? 1
                                                                            : 0;
                Closevids(r, 0);
                // Result and mode share the single exit status: result r with mode 3 travels as 10
                // r + 3 and is split again below. The codes 97 and 98 would give modes 7 and 8,
                // which no case expects.
                return res * 10 + mode;
            },
            errfile);
        if (mode_out) *mode_out = code % 10;
        return code / 10;
    };
    struct Case {
        const char* what;
        mode_t des_mode, pic_mode;
        const char* type;
        int result, open_mode;
        const char* message;
    };
    const Case cases[] = {
        {"writable but not readable", 0602, 0602, "old", IMG_FATAL, 0,
         "Openvids : Warning permission to read "},
        {"neither readable nor writable", 0600, 0600, "old", IMG_FATAL, 0, "Permission to read and write"},
        {"read only", 0644, 0644, "old", IMG_NO_ERROR, 1, ""},
        {"read and write", 0666, 0666, "old", IMG_NO_ERROR, 3, ""},
        {"old/new with unreadable descriptor", 0602, 0666, "old/new", IMG_FATAL, 0, "Permission to read "},
        {"new with read-only picture", 0666, 0644, "new", IMG_FATAL, 0, "Permission to write for backup"},
        {"new with read-only descriptor", 0644, 0666, "new", IMG_FATAL, 0, "Permission to write for backup"},
    };
    for (const auto& c : cases) {
        set_modes(c.des_mode, c.pic_mode);
        int mode = -1;
        EXPECT_EQ(open_as_nobody(c.type, &mode), c.result) << c.what;
        EXPECT_EQ(mode, c.open_mode) << c.what;
        // The two successful cases have an empty message, which matches any text; for them the
        // result and the mode are the real checks.
        EXPECT_THAT(read_file(errfile), testing::HasSubstr(c.message)) << c.what;
        // Whatever the outcome, nothing was truncated or moved.
        EXPECT_EQ(read_file(P("seq.des")), des) << c.what;
        EXPECT_EQ(read_file(P("seq.pic")), pic) << c.what;
        EXPECT_FALSE(exists(P("seq.des~"))) << c.what;
        EXPECT_FALSE(exists(P("seq.pic~"))) << c.what;
    }
    // A writable pair in a directory the user may not change: the first
    // backup already fails, so no file moves.
    set_modes(0666, 0666);
    // Renaming needs write permission on the directory, not on the file, so mode 0755 stops the
    // backup even though both files are writable.
    chmod(dir.c_str(), 0755);
    EXPECT_EQ(open_as_nobody("new"), IMG_FATAL);
    EXPECT_THAT(read_file(errfile), testing::HasSubstr("fbakup: Permission denied"));
    EXPECT_EQ(read_file(P("seq.des")), des);
    chmod(dir.c_str(), 0777);
}

using OpenNames = OpenFixture;

// Seven spellings must lead to one descriptor: bare, with either extension, through HOME, the
// tilde, and a variable with "$" or "%". Expansion shows in des_name, while fname keeps the
// spelling.
TEST_F(OpenNames, ExtensionHomeAndVariableFormsOpenTheSamePair) {
    MakePair("seq");
    ScopedEnv home("HOME", dir.c_str());
    ScopedEnv var("F1_SEQ_DIR", dir.c_str());
    for (const std::string& name :
         {P("seq"), P("seq.pic"), P("seq.des"), std::string("$HOME/seq"), std::string("~/seq.pic"),
          std::string("$F1_SEQ_DIR/seq"), std::string("%F1_SEQ_DIR/seq")}) {
        std::string err;
        ASSERT_EQ(Open(name, "old", IMG_QUIET, nullptr, &err), IMG_NO_ERROR) << name << err;
        EXPECT_STREQ(info->des_name, P("seq.des").c_str()) << name;
        Closevids(info, 0);
    }
    EXPECT_STREQ(info->fname, "%F1_SEQ_DIR/seq");  // stored as given, unexpanded
}

TEST(OpenNameTools, StripExtension) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Only a dot inside the last path component counts: "dir.d/seq" stays whole. A leading dot is
    // part of the name, so ".des" stays too, while "/x.des" loses its ending.
    const Case cases[] = {
        {"seq.pic", "seq"}, {"a/b.c.des", "a/b.c"}, {"dir.d/seq", "dir.d/seq"}, {".des", ".des"},
        {"/x.des", "/x"},   {"seq.", "seq"},        {"./seq", "./seq"},         {"", ""},
    };
    for (const auto& c : cases) {
        char buf[64];
        // strpext gets a writable copy, since it takes a non-const buffer and string literals must
        // not be modified.
        std::strcpy(buf, c.in);
        EXPECT_STREQ(strpext(buf), c.out) << c.in;
    }
}

TEST(OpenNameTools, ExpansionIsOneLeftToRightPass) {
    ScopedEnv a("F1_A", "$F1_B");
    ScopedEnv b("F1_B", "bee");
    ScopedEnv e("F1_EMPTY", "");
    ScopedEnv u("F1_UNSET", nullptr);
    // Its value mentions itself twice, so repeated expansion would never end; a single pass yields
    // the value as it is.
    ScopedEnv self("F1_SELF", "$F1_SELF$F1_SELF");
    ScopedEnv home("HOME", "/h");
    // Expected result on a system without a root entry: an unknown user leaves the text alone.
    std::string root_home = "~root";
    if (const passwd* pw = getpwnam("root")) root_home = pw->pw_dir;
    struct Case {
        const char* in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"$F1_B/x", "bee/x"},
        {"%F1_B/x", "bee/x"},
        {"$F1_A/x", "$F1_B/x"},  // an inserted value is not expanded again
        {"$F1_SELF", "$F1_SELF$F1_SELF"},
        {"%F1_B%/x", "bee%/x"},  // the closing '%' starts a reference of its own
        {"$F1_B$F1_B", "beebee"},
        {"$F1_UNSET/x/$F1_B", "$F1_UNSET/x/bee"},
        {"a$F1_EMPTY/b", "a/b"},
        {"$", "$"},
        {"x$/y", "x$/y"},
        {"~/x", "/h/x"},
        {"~~", "/h/h"},
        {"~root/x", root_home + "/x"},
        {"~f1_no_such_user_zz/x", "~f1_no_such_user_zz/x"},
        {"plain/name", "plain/name"},
    };
    for (const auto& c : cases) EXPECT_EQ(std::string(expenv(c.in)), c.out) << c.in;
    {
        ScopedEnv nohome("HOME", nullptr);
        EXPECT_STREQ(expenv("~/x"), "~/x");
    }
    {
        // An empty HOME leaves the tilde in place, unlike an empty variable, which vanishes:
        // "a$F1_EMPTY/b" becomes "a/b".
        ScopedEnv emptyhome("HOME", "");
        EXPECT_STREQ(expenv("~/x"), "~/x");
    }
}

TEST(OpenNameTools, ExpansionNeverOverrunsItsBuffer) {
    ScopedEnv big("F1_BIG", std::string(600, 'g').c_str());
    char small[32];
    EXPECT_EQ(expenv_r("ab$F1_BIG", small, sizeof(small)), 1);
    // The 32 bytes hold "ab", 29 of the 600 letters and the terminator. The return value 1 reports
    // the cut.
    EXPECT_EQ(std::string(small), "ab" + std::string(29, 'g'));
    // Null with size 0 is accepted and still reports that the result did not fit.
    EXPECT_EQ(expenv_r("$F1_BIG", nullptr, 0), 1);
    const char* whole = expenv("$F1_BIG$F1_BIG");
    EXPECT_EQ(std::strlen(whole), static_cast<size_t>(IMG_EXPENV_LEN - 1));
    std::string long_name(5000, 'n');
    EXPECT_EQ(std::strlen(expenv(long_name.c_str())), static_cast<size_t>(IMG_EXPENV_LEN - 1));
    char fits[8];
    // Seven characters and the terminator fill the eight bytes exactly, which does not count as a
    // cut.
    EXPECT_EQ(expenv_r("abcdefg", fits, sizeof(fits)), 0);
    EXPECT_STREQ(fits, "abcdefg");
}

TEST(OpenNameTools, ReferenceHelpers) {
    char ref[64];
    int begin = -1, end = -1;
    EXPECT_EQ(fndenv("ab/$X1/c", ref, &begin, &end), 1);
    EXPECT_STREQ(ref, "$X1");
    EXPECT_EQ(begin, 3);
    // The end index is inclusive: in "ab/$X1/c" the reference covers positions 3 to 5.
    EXPECT_EQ(end, 5);
    EXPECT_EQ(fndenv("~user", ref, &begin, &end), 1);
    EXPECT_STREQ(ref, "~user");
    EXPECT_EQ(fndenv("no/reference", ref, &begin, &end), 0);
    ScopedEnv u("F1_UNSET", nullptr);
    const char* unset = "$F1_UNSET";
    // Compares addresses, not text: for an unset variable the argument itself is returned.
    EXPECT_EQ(mygetenv(unset), unset);
    char s[64] = "hello world";
    // Positions 6 to 10, both included, are replaced in place. The text grows from 11 to 16
    // characters, so the buffer needs spare room; the next call shrinks the same string.
    EXPECT_STREQ(strrpl(s, 6, 10, "there, all"), "hello there, all");
    EXPECT_STREQ(strrpl(s, 0, 4, "hi"), "hi there, all");
}

}  // namespace
