// Descriptor text: the exact output of put_info, the positional reader
// get_info with its aliases, and descriptor texts it must refuse cleanly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Vids.h"

namespace {

const char* const kDefaultText =
    "01 NOM DU FICHIER = seq\n"
    "02\n"
    "03 VERSION (format du Fichier) = 300\n"
    "04 DIMENSIONS : HORIZONTALE =   256, VERTICALE =   256, TEMPORELLE =     1\n"
    "05 COMPOSANTE_0: NOM = Y, MATRICE_ECH = (1,0,2,0,1,1), DECALAGE = (0,0,0)\n"
    "06 COMPOSANTE_1: NOM = C1, MATRICE_ECH = (2,0,2,0,1,1), DECALAGE = (0,0,0)\n"
    "07 COMPOSANTE_2: NOM = C2, MATRICE_ECH = (2,0,2,0,1,1), DECALAGE = (0,0,0)\n"
    "08 FREQUENCES ECHANT.: HORIZ =  512.0000, VERT =  256.0000, TEMP =   59.9400\n"
    "09 TYPE DE DONNEES = OCTET\n"
    "10 DONNEES_SIGNEES:  COMP_1 = N,  COMP_2 = O,  COMP_3 = O\n"
    "11 FACTEUR D'ECHELLE = 1\n"
    "12 NOMBRE DE VARIABLES USAGER =    0\n"
    "*\n"
    "********************************************************************************\n"
    "\n";

struct DescriptorFixture : testing::Test {
    IMG_INF* info = nullptr;
    void SetUp() override { ASSERT_EQ(Img_INF_alloc(&info), 1); }
    void TearDown() override {
        // Some tests put a stream in fp themselves and leave it open; it is closed here and the
        // pointer cleared before the record is freed.
        if (info->fp) fclose(info->fp);
        info->fp = nullptr;
        Img_INF_free(info);
    }

    // Writes the record with put_info and returns the text.
    std::string Write(IMG_INF* rec) {
        rec->fp = tmpfile();
        EXPECT_EQ(put_info(rec, 0), IMG_NO_ERROR);
        std::string text;
        // C requires a reposition or flush between writing and reading on one stream; rewind does
        // this and returns to the first byte.
        rewind(rec->fp);
        int ch;
        while ((ch = getc(rec->fp)) != EOF) text.push_back(static_cast<char>(ch));
        fclose(rec->fp);
        rec->fp = nullptr;
        return text;
    }

    // Reads text with get_info into rec; the messages land in *err.
    int Read(IMG_INF* rec, const std::string& text, std::string* err = nullptr) {
        rec->fp = tmpfile();
        // Writing by length lets NUL bytes in the text reach get_info, which some malformed
        // samples need.
        fwrite(text.data(), 1, text.size(), rec->fp);
        rewind(rec->fp);
        testing::internal::CaptureStderr();
        int r = get_info(rec, 0);
        std::string e = testing::internal::GetCapturedStderr();
        if (err) *err = e;
        fclose(rec->fp);
        rec->fp = nullptr;
        return r;
    }
};

// Replaces line n (1-based) of text.
std::string with_line(std::string text, int n, const std::string& line) {
    // Skips n - 1 newlines to find the start of the line. The text must have that many: a failed
    // find gives npos, and npos + 1 wraps to 0. The closing newline lies outside the replaced
    // range, so later lines keep their numbers.
    size_t begin = 0;
    for (int k = 1; k < n; k++) begin = text.find('\n', begin) + 1;
    size_t end = text.find('\n', begin);
    return text.replace(begin, end - begin, line);
}

using DescriptorWriter = DescriptorFixture;

TEST_F(DescriptorWriter, DefaultRecordGivesTheReferenceText) {
    Img_set_fname(info, "seq");
    EXPECT_EQ(Write(info), kDefaultText);
}

TEST_F(DescriptorWriter, NamesTypesSignsAndVariables) {
    Img_set_fname(info, "x");
    Img_set_comp_names(info, IMG_FORM_Y);
    Img_set_sizes(info, 1920, 1080, 12345);
    Img_set_fdtype(info, IMG_REAL);
    Img_set_file_org(info, IMG_MEMORY_UNKNOWN);
    Img_set_smpl_ofst(info, 0, -1, 2, 0);
    Img_set_num_var(info, 2);
    Img_set_var_names(info, 0, "gain");
    // put_info writes the value right after '=' with no blank of its own. The leading blank here
    // is what makes "gain = 2.5 dB", and the empty second value ends its line at "Var1 =".
    Img_set_variables(info, 0, " 2.5 dB");
    Img_set_variables(info, 1, "");
    Img_set_comments(info, "line one\nline two");
    std::string text = Write(info);
    EXPECT_NE(text.find("04 DIMENSIONS : HORIZONTALE =   1920, VERTICALE =   1080, TEMPORELLE =   12345\n"),
              std::string::npos);
    EXPECT_NE(text.find("05 COMPOSANTE_0: NOM = Y, MATRICE_ECH = (1,0,2,0,1,1), DECALAGE = (-1,2,0)\n"),
              std::string::npos);
    EXPECT_NE(text.find("06 COMPOSANTE_1: NOM = , MATRICE_ECH"), std::string::npos);
    EXPECT_NE(text.find("09 TYPE DE DONNEES = REEL_UNKNOWN\n"), std::string::npos);
    EXPECT_NE(text.find("12 NOMBRE DE VARIABLES USAGER =    2\ngain = 2.5 dB\nVar1 =\n*\n"),
              std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 19), "\nline one\nline two\n");
    // The suffix is only written for multi-byte types.
    Img_set_fdtype(info, IMG_4_BITS);
    EXPECT_NE(Write(info).find("09 TYPE DE DONNEES = 4_BITS\n"), std::string::npos);
}

TEST_F(DescriptorWriter, RefusesWhatItsReaderCouldNotGiveBack) {
    Img_set_num_var(info, 1);
    Img_set_variables(info, 0, "two\nlines");
    info->fp = tmpfile();
    testing::internal::CaptureStderr();
    EXPECT_EQ(put_info(info, 0), IMG_FATAL);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::StartsWith("put_info"));
    Img_set_variables(info, 0, "ok");
    // An empty name leaves nothing before the '=' sign, which get_info rejects as a bad variable
    // name.
    Img_set_var_names(info, 0, "");
    testing::internal::CaptureStderr();
    EXPECT_EQ(put_info(info, 0), IMG_FATAL);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::StartsWith("put_info"));
}

TEST_F(DescriptorWriter, VariableCountMatchesTheLinesWritten) {
    info->num_var = 25;  // beyond what the setter allows
    std::string text = Write(info);
    EXPECT_NE(text.find("12 NOMBRE DE VARIABLES USAGER =   20\nVar0 =\n"), std::string::npos);
    EXPECT_NE(text.find("Var19 =\n*\n"), std::string::npos);
    IMG_INF* back = nullptr;
    ASSERT_EQ(Img_INF_alloc(&back), 1);
    EXPECT_EQ(Read(back, text), IMG_NO_ERROR);
    EXPECT_EQ(back->num_var, 20);
    Img_INF_free(back);
}

TEST_F(DescriptorWriter, LostWriteIsAFailure) {
    // /dev/full is a Linux device that opens normally but fails writes for lack of space. The text
    // is short enough to sit in the stream's buffer, so the failure may show only on a flush, and
    // put_info has to find out before it returns.
    info->fp = fopen("/dev/full", "w");
    if (info->fp == nullptr) GTEST_SKIP() << "no /dev/full";
    testing::internal::CaptureStderr();
    EXPECT_EQ(put_info(info, 0), IMG_FATAL);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::StartsWith("put_info: "));
}

using DescriptorReader = DescriptorFixture;

TEST_F(DescriptorReader, ReferenceTextReadsBackAndEachRewriteAddsANewline) {
    IMG_INF* expected = nullptr;
    ASSERT_EQ(Img_INF_alloc(&expected), 1);
    // Sizes and names are moved away from the defaults first, so if get_info failed to set them
    // the comparison with the untouched record would show it.
    Img_set_sizes(info, 1, 2, 3);
    Img_set_comp_names(info, IMG_FORM_RGB);
    Img_set_fname(info, "kept");
    ASSERT_EQ(Read(info, kDefaultText), IMG_NO_ERROR);
    EXPECT_STREQ(info->fname, "kept");
    EXPECT_EQ(std::memcmp(info->size, expected->size, sizeof(info->size)), 0);
    // Comparing bytes demands that the printed decimals convert back to the identical float:
    // 59.9400 must give the exact default again.
    EXPECT_EQ(std::memcmp(info->freq, expected->freq, sizeof(info->freq)), 0);
    EXPECT_EQ(std::memcmp(info->comp_nam, expected->comp_nam, sizeof(info->comp_nam)), 0);
    EXPECT_EQ(std::memcmp(info->smpl_mtrx, expected->smpl_mtrx, sizeof(info->smpl_mtrx)), 0);
    EXPECT_EQ(std::memcmp(info->smpl_ofst, expected->smpl_ofst, sizeof(info->smpl_ofst)), 0);
    EXPECT_EQ(std::memcmp(info->dsign, expected->dsign, sizeof(info->dsign)), 0);
    EXPECT_EQ(info->fdtype, IMG_BYTE);
    EXPECT_EQ(info->scale_fctr, 1);
    EXPECT_EQ(info->num_var, 0);
    // put_info ends the comment with a newline and get_info keeps it as text, so an empty comment
    // comes back as "\n" and the next write adds another.
    EXPECT_STREQ(info->comments, "\n");
    Img_set_fname(info, "seq");
    std::string again = Write(info);
    EXPECT_EQ(again, std::string(kDefaultText) + "\n");
    Img_INF_free(expected);
}

TEST_F(DescriptorReader, TypeWordAliases) {
    struct Alias {
        const char* word;
        int fdtype, file_org;
    };
    const Alias aliases[] = {
        {"OCTET", IMG_BYTE, 0},         {"byte", IMG_BYTE, 0},         {"1_BIT", IMG_1_BIT, 0},
        {"2_bits", IMG_2_BITS, 0},      {"4_BITS", IMG_4_BITS, 0},     {"Int_2", IMG_INT_2, 0},
        {"entier_2_sun", IMG_INT_2, 1}, {"int_2_sun", IMG_INT_2, 1},   {"REAL", IMG_REAL, 0},
        {"reel_sun", IMG_REAL, 1},      {"REAL_UNKNOWN", IMG_REAL, 2}, {"ENTIER_2_UNKNOWN", IMG_INT_2, 2},
    };
    for (const auto& a : aliases) {
        // Starting from 1 shows that a word without a suffix sets file_org back to 0 instead of
        // leaving it.
        info->file_org = 1;
        std::string text =
            with_line(kDefaultText, 9, std::string("09 TYPE DE DONNEES =   ") + a.word + " trailing");
        ASSERT_EQ(Read(info, text), IMG_NO_ERROR) << a.word;
        EXPECT_EQ(info->fdtype, a.fdtype) << a.word;
        EXPECT_EQ(info->file_org, a.file_org) << a.word;
    }
}

TEST_F(DescriptorReader, SignsNamesAndScale) {
    // The flag is the first character after '=' and its blanks: "N" gives 0, while "yes" and the
    // lower-case "no" both give 1.
    std::string text = with_line(kDefaultText, 10, "10 X: A =N, B =yes, C = no");
    text =
        with_line(text, 5, "05 C: NOM =   LUMINANCE12, MATRICE_ECH = ( 3, 1 ,2,0,1,1), DECALAGE = (-4,5,6)");
    text = with_line(text, 11, "11 FACTEUR D'ECHELLE = 3");
    ASSERT_EQ(Read(info, text), IMG_NO_ERROR);
    EXPECT_EQ(info->dsign[0], 0);
    EXPECT_EQ(info->dsign[1], 1);
    EXPECT_EQ(info->dsign[2], 1);  // only a leading 'N' means unsigned
    // The name fills its IMG_COMP_LEN characters, so the length is passed instead of relying on a
    // terminator. "LUMINANCE12" has eleven characters and loses the last one.
    EXPECT_EQ(std::string(info->comp_nam[0], IMG_COMP_LEN), "LUMINANCE1");
    EXPECT_EQ(info->smpl_mtrx[0][0], 3);
    EXPECT_EQ(info->smpl_mtrx[0][1], 1);
    EXPECT_EQ(info->smpl_ofst[0][0], -4);
    EXPECT_EQ(info->smpl_ofst[0][2], 6);
    EXPECT_EQ(info->scale_fctr, 3);  // not checked for OCTET
    std::string err;
    text = with_line(text, 9, "09 TYPE DE DONNEES = ENTIER_2");
    EXPECT_EQ(Read(info, text, &err), IMG_FATAL);
    EXPECT_EQ(err, "get_info: Bad scaling factor : 3\n");
}

TEST_F(DescriptorReader, FrequenciesRoundOnceToSinglePrecision) {
    // Just above the midpoint between 1 and the next float, but within half a
    // double step of it: a detour through the double lands on the midpoint and
    // then rounds down to 1.
    std::string text =
        with_line(kDefaultText, 8, "08 F: HORIZ = 1.00000005960464477540, VERT = 256, TEMP = -0.1");
    ASSERT_EQ(Read(info, text), IMG_NO_ERROR);
    // The midpoint is 1 + 2^-24 = 1.000000059604644775390625, and the text lies about 9e-21 above
    // it. Rounded once, it goes up to the next float, 1 + 2^-23. By way of a double it would land
    // on the midpoint, where ties to even give 1.
    EXPECT_EQ(info->freq[0], std::nextafter(1.0f, 2.0f));
    EXPECT_EQ(info->freq[1], 256.0f);
    EXPECT_EQ(info->freq[2], -0.1f);
}

TEST_F(DescriptorReader, VariableLines) {
    std::string head = with_line(kDefaultText, 12, "12 NOMBRE DE VARIABLES USAGER =    2");
    size_t star = head.find("*\n");
    auto with_vars = [&](const std::string& vars) { return head.substr(0, star) + vars + head.substr(star); };
    // The reader drops the character before '=' as if it were the separating blank, whatever it
    // is: "ab =1" gives the name "ab", but "ab=1" gives "a".
    ASSERT_EQ(Read(info, with_vars("ab =1\nab=1\n")), IMG_NO_ERROR);
    EXPECT_EQ(info->num_var, 2);
    EXPECT_STREQ(info->var_names[0], "ab");
    EXPECT_STREQ(info->variables[0], "1");
    EXPECT_STREQ(info->var_names[1], "a");
    EXPECT_STREQ(info->variables[1], "1");
    // A value too long for its field is cut to IMG_VAR_LEN - 1 characters, and a byte 0xFF ends a
    // value early.
    ASSERT_EQ(Read(info, with_vars("n =" + std::string(300, 'v') + "\nm =x\xffy\n")), IMG_NO_ERROR);
    EXPECT_EQ(std::strlen(info->variables[0]), static_cast<size_t>(IMG_VAR_LEN - 1));
    EXPECT_STREQ(info->variables[1], "x");
    std::string err;
    EXPECT_EQ(Read(info, with_vars("a=1\nb =2\n"), &err), IMG_FATAL);
    EXPECT_EQ(err, "get_info: Bad variable name before '=' sign\n");
    EXPECT_EQ(Read(info, with_vars("=1\nb =2\n"), &err), IMG_FATAL);
    EXPECT_EQ(err, "get_info: Bad variable name before '=' sign\n");
    EXPECT_EQ(Read(info, with_vars("ab 1\nb =2\n"), &err), IMG_FATAL);
    EXPECT_EQ(err, "get_info: Bad variable field, no '=' sign found\n");
}

TEST_F(DescriptorReader, CommentKeepsEveryByteAndHasACap) {
    std::string body(1 << 20, 'k');
    body[100] = '\n';
    ASSERT_EQ(Read(info, std::string(kDefaultText) + body), IMG_NO_ERROR);
    EXPECT_EQ(std::string(info->comments), "\n" + body);
    std::string err;
    // With the newline that already ends kDefaultText, the comment becomes one character longer
    // than IMG_COMM_MAX.
    std::string huge(IMG_COMM_MAX, 'h');
    EXPECT_EQ(Read(info, std::string(kDefaultText) + huge, &err), IMG_FATAL);
    EXPECT_THAT(err, testing::StartsWith("get_info: Comment text longer than"));
    EXPECT_EQ(std::string(info->comments), "\n" + body);  // the old text stays
    free(info->comments);
    // Stands for a record without a comment buffer. A new one is put back at the end, so the
    // record is whole again when TearDown frees it.
    info->comments = nullptr;
    EXPECT_EQ(Read(info, kDefaultText, &err), IMG_FATAL);
    EXPECT_EQ(err, "get_info: Memory not allocated for comments! Use Img_INF_alloc before openvids\n");
    info->comments = static_cast<char*>(calloc(IMG_COMM_LEN, 1));
}

// Malformed descriptors: every one fails with one message naming get_info.
struct Malformed {
    const char* what;
    std::string text;
    const char* message;  // substring of the message
};

std::vector<Malformed> malformed_texts() {
    const std::string d = kDefaultText;
    std::string vars21 = with_line(d, 12, "12 NOMBRE DE VARIABLES USAGER =   21");
    {
        std::string lines;
        // Gives "v0 =0" to "v20 =20", with the blank that the reader drops. That is one more than
        // the 20 variables a record holds; the message counts from zero and so names variable 20.
        for (int i = 0; i < 21; i++) lines += "v" + std::to_string(i) + " =" + std::to_string(i) + "\n";
        vars21.insert(vars21.find("*\n"), lines);
    }
    std::string garbage;
    // A fixed formula gives the same bytes on each run. As 7919 is odd, 256 consecutive steps
    // yield all 256 byte values, so NUL and newline both occur.
    for (int i = 0; i < 3000; i++) garbage.push_back(static_cast<char>((i * 7919 + 13) % 256));
    std::string nul_line = d;
    nul_line[d.find("256")] = '\0';
    return {
        {"empty file", "", "File ends before line 1"},
        {"only three lines", d.substr(0, d.find("04")), "File ends before line 4"},
        {"ends before the asterisks", d.substr(0, d.find("*\n")), "File ends before line 13"},
        {"binary garbage", garbage, "get_info"},
        {"garbage after line 3", d.substr(0, d.find("04")) + garbage, "get_info"},
        {"sizes without '='", with_line(d, 4, "04 DIMENSIONS : 256, 256, 1"), "Missing '='"},
        {"third size missing", with_line(d, 4, "04 H = 1, V = 2"), "Missing '='"},
        {"size not a number", with_line(d, 4, "04 H = abc, V = 2, T = 3"), "Bad number in line 4"},
        {"negative size", with_line(d, 4, "04 H = 16, V = -2, T = 3"), "Negative size in line 4"},
        {"absurd size", with_line(d, 4, "04 H = 99999999999, V = 2, T = 3"), "out of range in line 4"},
        {"component without '='", with_line(d, 5, "05 COMPOSANTE_0: NOM Y, (1,0,2,0,1,1), (0,0,0)"),
         "Missing '=' in line 5"},
        {"component name without ','", with_line(d, 6, "06 COMPOSANTE_1: NOM = C1"), "Missing ',' in line 6"},
        {"matrix without '('", with_line(d, 7, "07 C: NOM = C2, MATRICE_ECH = 2,0,2,0,1,1"),
         "Missing '(' in line 7"},
        {"matrix too short", with_line(d, 5, "05 C: NOM = Y, MATRICE_ECH = (1,0,2), DECALAGE = (0,0,0)"),
         "Bad number in line 5"},
        {"matrix entries without ','", with_line(d, 5, "05 C: NOM = Y, MATRICE_ECH = (1 0 2 0 1 1)"),
         "Missing ',' in line 5"},
        {"offsets missing", with_line(d, 5, "05 C: NOM = Y, MATRICE_ECH = (1,0,2,0,1,1)"),
         "Missing '(' in line 5"},
        {"matrix entry out of int",
         with_line(d, 6, "06 C: NOM = C1, M = (2,0,2,0,1,4294967297), D = (0,0,0)"),
         "out of range in line 6"},
        {"frequency not a number", with_line(d, 8, "08 F: HORIZ = fast, VERT = 1, TEMP = 1"),
         "Bad number in line 8"},
        {"frequency overflows a float", with_line(d, 8, "08 F: HORIZ = 1e300, VERT = 1, TEMP = 1"),
         "out of range in line 8"},
        {"frequency NaN", with_line(d, 8, "08 F: HORIZ = nan, VERT = 1, TEMP = 1"), "out of range in line 8"},
        {"frequency missing", with_line(d, 8, "08 F: HORIZ = 1, VERT = 1"), "Missing '=' in line 8"},
        {"bad type word", with_line(d, 9, "09 TYPE DE DONNEES = INT_4 now"),
         "get_info: Unrecognized file data type INT_4 now\n"},
        {"type without '='", with_line(d, 9, "09 TYPE DE DONNEES OCTET"), "Missing '=' in line 9"},
        {"empty type word", with_line(d, 9, "09 TYPE DE DONNEES ="), "Unrecognized file data type"},
        {"sign missing", with_line(d, 10, "10 S: A = N, B = O, C ="), "Missing sign flag in line 10"},
        {"signs without '='", with_line(d, 10, "10 S: N, O, O"), "Missing '=' in line 10"},
        {"bad scale factor", with_line(with_line(d, 9, "09 T = INT_2"), 11, "11 F = 0"),
         "get_info: Bad scaling factor : 0\n"},
        {"scale not a number", with_line(d, 11, "11 FACTEUR D'ECHELLE = one"), "Bad number in line 11"},
        {"variable count not a number", with_line(d, 12, "12 NOMBRE = many"), "Bad number in line 12"},
        {"negative variable count", with_line(d, 12, "12 NOMBRE = -1"), "Bad number of variables -1"},
        {"21 variables", vars21, "get_info: Can't read variable 20 IMG_NB_VAR_MAX too low\n"},
        {"variables missing", with_line(d, 12, "12 NOMBRE = 3"), "get_info"},
        {"line longer than IMG_L_LEN", with_line(d, 2, "02" + std::string(IMG_L_LEN, ' ')),
         "Line 2 longer than 400"},
        {"NUL inside the sizes", nul_line, "Bad number in line 4"},
    };
}

TEST_F(DescriptorReader, MalformedTextsFailCleanly) {
    for (const auto& m : malformed_texts()) {
        IMG_INF* rec = nullptr;
        ASSERT_EQ(Img_INF_alloc(&rec), 1);
        std::string err;
        EXPECT_EQ(Read(rec, m.text, &err), IMG_FATAL) << m.what;
        EXPECT_THAT(err, testing::StartsWith("get_info")) << m.what;
        EXPECT_THAT(err, testing::HasSubstr(m.message)) << m.what;
        // One newline in the captured text means one message, so a failure must not be reported a
        // second time on the way out.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << m.what << ": " << err;
        Img_INF_free(rec);
    }
}

TEST_F(DescriptorReader, LongestAcceptedLineAndFieldsReadBeforeAFailure) {
    // 399 characters and the newline fill IMG_L_LEN exactly.
    std::string text = with_line(kDefaultText, 2, "02" + std::string(IMG_L_LEN - 3, ' '));
    EXPECT_EQ(Read(info, text), IMG_NO_ERROR);
    // A failure on the second size keeps the first one read and leaves the
    // failing field untouched.
    text = with_line(kDefaultText, 4, "04 H = 640, V = x, T = 3");
    EXPECT_EQ(Read(info, text), IMG_FATAL);
    EXPECT_EQ(info->size[0], 640);
    EXPECT_EQ(info->size[1], 256);
    // This is still the default 1: reading stops at "V = x", so "T = 3" is not reached.
    EXPECT_EQ(info->size[2], 1);
    // The variable count is read before its lines: a bad second line keeps the
    // count and the first variable; a count beyond the record's room is not kept.
    text = with_line(kDefaultText, 12, "12 NOMBRE DE VARIABLES USAGER =    3");
    // The middle line has no '=' sign, so reading fails there: the first variable is stored and
    // the second keeps its default name Var1.
    text.insert(text.find("*\n"), "first =1\nbad\nthird =3\n");
    EXPECT_EQ(Read(info, text), IMG_FATAL);
    EXPECT_EQ(info->num_var, 3);
    EXPECT_STREQ(info->var_names[0], "first");
    EXPECT_STREQ(info->var_names[1], "Var1");
    text = with_line(kDefaultText, 12, "12 NOMBRE DE VARIABLES USAGER =   21");
    EXPECT_EQ(Read(info, text), IMG_FATAL);
    // The 3 is left over from the read before, because 21 is refused before it is stored.
    EXPECT_EQ(info->num_var, 3);
}

TEST_F(DescriptorReader, NoStreamIsRefused) {
    testing::internal::CaptureStderr();
    // No stream has been opened for this record, so both functions must refuse it with a message
    // instead of using fp.
    EXPECT_EQ(get_info(info, 0), IMG_FATAL);
    EXPECT_EQ(put_info(info, 0), IMG_FATAL);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, testing::StartsWith("get_info"));
    EXPECT_THAT(err, testing::HasSubstr("\nput_info"));
}

}  // namespace
