// Descriptor text (put_info writer, get_info positional reader) and the
// opening of a descriptor/picture file pair.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Vids.h"

// Returns 0 for a valid scale factor and 1 for a bad one. Valid values run from 1 to 16384: 256 is
// 1 << 8 and gives 0, while 0, 3, 32768 and negative numbers give 1.
int Not_valid_power_of_2(int n) {
    for (int k = 0; k <= 14; k++) {
        if (n == (1 << k)) return 0;
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Writer
// ---------------------------------------------------------------------------

static const char* const type_words[IMG_NB_FDTYPES] = {"OCTET", "ENTIER_2", "REEL",
                                                       "1_BIT", "2_BITS",   "4_BITS"};

// A variable the reader could not give back (its line would be split or
// refused) is not written at all.
static bool variable_writable(const IMG_INF* info, int i) {
    const char* name = info->var_names[i];
    const char* value = info->variables[i];
    if (name[0] == '\0') {
        fprintf(stderr, "put_info: Variable %d has an empty name\n", i);
        return false;
    }
    // The reader splits at the first '=', so a value may contain that sign but a name may not. A
    // name "GA=B" with value "1" would be written as "GA=B =1" and read back as name "G" with
    // value "B =1".
    if (strpbrk(name, "=\n\r") != nullptr || strpbrk(value, "\n\r") != nullptr) {
        fprintf(stderr, "put_info: Variable %d holds '=' in its name or a line break\n", i);
        return false;
    }
    return true;
}

// Writes the text at the current position of info->fp and leaves the stream open for the caller to
// close. The layout is a contract with get_info, which finds fields by line number and by the '=',
// '(' and ',' signs, not by the labels. An extra line or an extra '=' before a value would
// therefore shift what is read.
int put_info(IMG_INF* info, int flags) {
    (void)flags;
    if (info == nullptr || info->fp == nullptr) {
        fprintf(stderr, "put_info: No open descriptor stream\n");
        return IMG_FATAL;
    }
    if (info->fdtype < 0 || info->fdtype >= IMG_NB_FDTYPES) {
        fprintf(stderr, "put_info: Bad file data type %d\n", info->fdtype);
        return IMG_FATAL;
    }
    // The count written is the count of lines that follow, so that the text
    // always reads back.
    const int num_var = info->num_var < 0                ? 0
                        : info->num_var < IMG_NB_VAR_MAX ? info->num_var
                                                         : IMG_NB_VAR_MAX;
    // All variables are checked before the first byte goes out, so a refused record leaves the
    // stream unwritten.
    for (int i = 0; i < num_var; i++) {
        if (!variable_writable(info, i)) return IMG_FATAL;
    }
    FILE* fp = info->fp;
    char fname[IMG_M_LEN];
    memcpy(fname, info->fname, IMG_M_LEN);
    fname[IMG_M_LEN - 1] = '\0';
    fprintf(fp, "01 NOM DU FICHIER = %s\n", fname);
    fprintf(fp, "02\n");
    fprintf(fp, "03 VERSION (format du Fichier) = 300\n");
    fprintf(fp, "04 DIMENSIONS : HORIZONTALE =   %3d, ", info->size[0]);
    fprintf(fp, "VERTICALE =   %3d, ", info->size[1]);
    fprintf(fp, "TEMPORELLE =   %3d\n", info->size[2]);
    for (int c = 0; c < IMG_NB_COMP; c++) {
        // A component rejected by Img_check_comp is written with an empty name, "NOM = ,".
        // read_component then finds the comma at once and restores a name made of blanks.
        int used = Img_check_comp(info->comp_nam[c], IMG_COMP_LEN)
                       ? Img_get_used_length(info->comp_nam[c], IMG_COMP_LEN)
                       : 0;
        fprintf(fp, "%02d COMPOSANTE_%1d: NOM = %*.*s,", c + 5, c, used, used, info->comp_nam[c]);
        fprintf(fp, " MATRICE_ECH = (");
        for (int k = 0; k < IMG_MTRX_LEN - 1; k++) fprintf(fp, "%d,", info->smpl_mtrx[c][k]);
        fprintf(fp, "%d),", info->smpl_mtrx[c][IMG_MTRX_LEN - 1]);
        fprintf(fp, " DECALAGE = (%d,%d,%d)\n", info->smpl_ofst[c][0], info->smpl_ofst[c][1],
                info->smpl_ofst[c][2]);
    }
    // Rates keep four decimals, so 59.94 is written as 59.9400, and digits beyond the fourth do
    // not come back on reading.
    fprintf(fp, "08 FREQUENCES ECHANT.: HORIZ =%10.4f,", info->freq[0]);
    fprintf(fp, " VERT =%10.4f, TEMP =%10.4f\n", info->freq[1], info->freq[2]);
    const char* word = type_words[info->fdtype];
    // The byte order suffix is added only to the two types whose samples span several bytes, and
    // only when file_org is not 0. read_type turns the suffix back into file_org.
    if (info->file_org != 0 && (info->fdtype == IMG_INT_2 || info->fdtype == IMG_REAL)) {
        if (info->file_org == IMG_MEMORY_L_TO_R)
            fprintf(fp, "09 TYPE DE DONNEES = %s_SUN\n", word);
        else
            fprintf(fp, "09 TYPE DE DONNEES = %s_UNKNOWN\n", word);
    } else {
        fprintf(fp, "09 TYPE DE DONNEES = %s\n", word);
    }
    fprintf(fp, "10 DONNEES_SIGNEES:  COMP_1 =%2s,  COMP_2 =%2s,  COMP_3 =%2s\n", info->dsign[0] ? "O" : "N",
            info->dsign[1] ? "O" : "N", info->dsign[2] ? "O" : "N");
    fprintf(fp, "11 FACTEUR D'ECHELLE = %d\n", info->scale_fctr);
    fprintf(fp, "12 NOMBRE DE VARIABLES USAGER =%5d\n", num_var);
    for (int i = 0; i < num_var; i++) {
        // The blank before '=' is part of the format: read_variable drops exactly one character
        // there. Without it, the last letter of each name would be lost.
        fprintf(fp, "%.*s =%.*s\n", IMG_VAR_NAME_LEN, info->var_names[i], IMG_VAR_LEN, info->variables[i]);
    }
    // This line and the row of stars after it are the two separator lines that get_info skips
    // before it takes the rest as comments.
    fprintf(fp, "*\n");
    for (int k = 0; k < 80; k++) fputc('*', fp);
    fputc('\n', fp);
    fprintf(fp, "%s\n", info->comments ? info->comments : "");
    // Output is buffered, so an error such as a full disk may show only at the flush. ferror also
    // catches a failure from an earlier fprintf.
    if (fflush(fp) != 0 || ferror(fp)) {
        Img_syserror("put_info");
        return IMG_FATAL;
    }
    return IMG_NO_ERROR;
}

// ---------------------------------------------------------------------------
// Reader
// ---------------------------------------------------------------------------

static const char* const GI = "get_info";

// Line buffer: IMG_L_LEN characters, newline included, plus the terminator.
typedef char desc_line[IMG_L_LEN + 1];

// Reads line 'lineno' into line; fails on end of file, read error or an
// over-long line.
static bool read_line(FILE* fp, desc_line line, int lineno) {
    int n = 0;
    int ch = EOF;
    // The loop stops at a newline, at the end of the file or when the buffer is full. The newline
    // is kept in the line, and the array has one more byte for the terminator.
    while (n < IMG_L_LEN) {
        ch = getc(fp);
        if (ch == EOF) break;
        line[n++] = static_cast<char>(ch);
        if (ch == '\n') break;
    }
    line[n] = '\0';
    if (ch == EOF && ferror(fp)) {
        Img_syserror(GI);
        return false;
    }
    // An empty line still holds its newline, so zero characters can only mean that the file has
    // ended. A last line without a newline is accepted.
    if (n == 0) {
        Img_error(GI, ": File ends before line %d\n", lineno);
        return false;
    }
    // A full buffer without a newline is too long only if another character follows. A line of
    // exactly IMG_L_LEN characters that ends the file is still accepted.
    if (n == IMG_L_LEN && line[n - 1] != '\n') {
        ch = getc(fp);
        if (ch != EOF) {
            Img_error(GI, ": Line %d longer than %d characters\n", lineno, IMG_L_LEN);
            return false;
        }
    }
    return true;
}

// Moves *p just past the next occurrence of c in the line.
static bool skip_past(const char** p, char c, int lineno) {
    // The search starts at the current position and moves forward only, so the labels between two
    // values are free text. On failure the position is unchanged.
    const char* q = strchr(*p, c);
    if (q == nullptr) {
        Img_error(GI, ": Missing '%c' in line %d\n", c, lineno);
        return false;
    }
    *p = q + 1;
    return true;
}

// Reads an int at *p (leading blanks allowed) and moves *p past it.
static bool parse_int(const char** p, int* out, int lineno) {
    char* end = nullptr;
    // strtol reports overflow through errno but does not clear it on success, so an old ERANGE
    // would otherwise make a good number look bad.
    errno = 0;
    long v = strtol(*p, &end, 10);
    if (end == *p) {
        Img_error(GI, ": Bad number in line %d\n", lineno);
        return false;
    }
    // The INT_MIN and INT_MAX tests are needed where long is wider than int: 3000000000 converts
    // without ERANGE in 64 bits but does not fit the field. ERANGE covers numbers too big for long
    // itself.
    if (errno == ERANGE || v < INT_MIN || v > INT_MAX) {
        Img_error(GI, ": Number out of range in line %d\n", lineno);
        return false;
    }
    *out = static_cast<int>(v);
    *p = end;
    return true;
}

static bool parse_float(const char** p, float* out, int lineno) {
    char* end = nullptr;
    errno = 0;
    double v = strtod(*p, &end);
    if (end == *p) {
        Img_error(GI, ": Bad number in line %d\n", lineno);
        return false;
    }
    // strtod also accepts words such as "inf" and "nan", and values that only a double can hold.
    // Both are refused before the conversion to float.
    if (!std::isfinite(v) || std::fabs(v) > FLT_MAX) {
        Img_error(GI, ": Number out of range in line %d\n", lineno);
        return false;
    }
    // Rounded once, straight to single precision: going through the double
    // would round twice and can give a neighbouring float.
    *out = strtof(*p, nullptr);
    *p = end;
    return true;
}

// Integer after the next '='.
static bool int_after_equal(const char** p, int* out, int lineno) {
    return skip_past(p, '=', lineno) && parse_int(p, out, lineno);
}

static bool read_sizes(IMG_INF* info, const char* line) {
    const char* p = line;
    for (int d = 0; d < IMG_DIM; d++) {
        int v;
        if (!int_after_equal(&p, &v, 4)) return false;
        // A size of 0 is allowed, a negative one is not. Sizes are stored one at a time, so a
        // failure at the third number leaves the first two already changed in the record.
        if (v < 0) {
            Img_error(GI, ": Negative size in line 4\n");
            return false;
        }
        info->size[d] = v;
    }
    return true;
}

// Reads n comma-separated integers after the next '(' of the line.
static bool read_int_list(const char** p, int* out, int n, int lineno) {
    if (!skip_past(p, '(', lineno)) return false;
    // For "(1,0,2,0,1,1)" with n = 6, the loop reads a number and then jumps past the next comma,
    // five times, and stops after the sixth number. The closing parenthesis is not checked.
    for (int k = 0; k < n; k++) {
        int v;
        if (!parse_int(p, &v, lineno)) return false;
        // The last number of a list need not be followed by a comma.
        if (k < n - 1 && !skip_past(p, ',', lineno)) return false;
        out[k] = v;
    }
    return true;
}

static bool read_component(IMG_INF* info, int c, const char* line, int lineno) {
    const char* p = line;
    if (!skip_past(&p, '=', lineno)) return false;
    while (*p == ' ' || *p == '\t') p++;
    // The name ends at the first comma, so it cannot contain one. In "NOM = C1, MATRICE_ECH" the
    // length is 2, and the rest of the field stays blank as comp_nam requires. A name longer than
    // IMG_COMP_LEN is cut.
    const char* comma = strchr(p, ',');
    if (comma == nullptr) {
        Img_error(GI, ": Missing ',' in line %d\n", lineno);
        return false;
    }
    char name[IMG_COMP_LEN];
    memset(name, ' ', IMG_COMP_LEN);
    size_t len = static_cast<size_t>(comma - p);
    if (len > IMG_COMP_LEN) len = IMG_COMP_LEN;
    memcpy(name, p, len);
    p = comma + 1;
    int mtrx[IMG_MTRX_LEN];
    int ofst[IMG_DIM];
    // The name is stored before the lists are parsed, while the matrix and the offsets are each
    // stored only once complete. A bad list therefore leaves the new name next to the old numbers.
    memcpy(info->comp_nam[c], name, IMG_COMP_LEN);
    if (!read_int_list(&p, mtrx, IMG_MTRX_LEN, lineno)) return false;
    memcpy(info->smpl_mtrx[c], mtrx, sizeof(mtrx));
    if (!read_int_list(&p, ofst, IMG_DIM, lineno)) return false;
    memcpy(info->smpl_ofst[c], ofst, sizeof(ofst));
    return true;
}

static bool read_freqs(IMG_INF* info, const char* line) {
    const char* p = line;
    for (int d = 0; d < IMG_DIM; d++) {
        float f;
        if (!skip_past(&p, '=', 8) || !parse_float(&p, &f, 8)) return false;
        info->freq[d] = f;
    }
    return true;
}

static bool read_type(IMG_INF* info, const char* line) {
    const char* p = line;
    if (!skip_past(&p, '=', 9)) return false;
    while (*p == ' ' || *p == '\t') p++;
    char word[IMG_S_LEN];
    int n = 0;
    // The word ends at white space, which also drops a carriage return before the newline. The
    // casts to unsigned char are required because isspace and toupper are undefined for negative
    // char values.
    while (n < IMG_S_LEN - 1 && p[n] != '\0' && !isspace(static_cast<unsigned char>(p[n]))) {
        word[n] = static_cast<char>(toupper(static_cast<unsigned char>(p[n])));
        n++;
    }
    word[n] = '\0';
    // The table takes the words that put_info writes and their English forms. The match is exact
    // after conversion to capitals, so each suffixed form needs its own row. The last column
    // becomes file_org: 0 without a suffix, 1 for _SUN and 2 for _UNKNOWN.
    static const struct {
        const char* word;
        int type;
        int org;
    } table[] = {
        {"OCTET", IMG_BYTE, 0},          {"BYTE", IMG_BYTE, 0},
        {"1_BIT", IMG_1_BIT, 0},         {"2_BITS", IMG_2_BITS, 0},
        {"4_BITS", IMG_4_BITS, 0},       {"ENTIER_2", IMG_INT_2, 0},
        {"INT_2", IMG_INT_2, 0},         {"REEL", IMG_REAL, 0},
        {"REAL", IMG_REAL, 0},           {"ENTIER_2_SUN", IMG_INT_2, 1},
        {"INT_2_SUN", IMG_INT_2, 1},     {"REEL_SUN", IMG_REAL, 1},
        {"REAL_SUN", IMG_REAL, 1},       {"ENTIER_2_UNKNOWN", IMG_INT_2, 2},
        {"INT_2_UNKNOWN", IMG_INT_2, 2}, {"REEL_UNKNOWN", IMG_REAL, 2},
        {"REAL_UNKNOWN", IMG_REAL, 2},
    };
    info->file_org = 0;
    for (const auto& entry : table) {
        if (strcmp(word, entry.word) == 0) {
            info->fdtype = entry.type;
            info->file_org = static_cast<signed char>(entry.org);
            return true;
        }
    }
    // The rest of the line is printed without its line end, which the format adds itself.
    int rest = static_cast<int>(strcspn(p, "\r\n"));
    Img_error(GI, ": Unrecognized file data type %.*s\n", rest, p);
    return false;
}

static bool read_signs(IMG_INF* info, const char* line) {
    const char* p = line;
    for (int c = 0; c < IMG_NB_COMP; c++) {
        if (!skip_past(&p, '=', 10)) return false;
        while (*p == ' ' || *p == '\t') p++;
        // Without this test, the comma after an empty field would be taken as a flag and stored as
        // 1.
        if (*p == '\0' || *p == '\n' || *p == '\r' || *p == ',') {
            Img_error(GI, ": Missing sign flag in line 10\n");
            return false;
        }
        // Only a capital N gives 0; any other character, such as the O that put_info writes, gives
        // 1.
        info->dsign[c] = (*p == 'N') ? 0 : 1;
    }
    return true;
}

static bool read_variable(IMG_INF* info, int i, const char* line) {
    const char* eq = strchr(line, '=');
    if (eq == nullptr) {
        Img_error(GI, ": Bad variable field, no '=' sign found\n");
        return false;
    }
    // A name needs at least one character plus the blank before '='. With '=' in first place the
    // length below would wrap around to a huge unsigned value, and in second place the name would
    // be empty.
    if (line[0] == '=' || line[1] == '=') {
        Img_error(GI, ": Bad variable name before '=' sign\n");
        return false;
    }
    // The character before '=' is the blank the writer puts there.
    size_t nlen = static_cast<size_t>(eq - line) - 1;
    // For "GAIN =3" the sign is at index 5, so nlen is 4 and the name is "GAIN". Longer names are
    // cut to leave room for the terminator.
    if (nlen > IMG_VAR_NAME_LEN - 1) nlen = IMG_VAR_NAME_LEN - 1;
    memcpy(info->var_names[i], line, nlen);
    info->var_names[i][nlen] = '\0';
    const char* v = eq + 1;
    size_t vlen = 0;
    while (vlen < IMG_VAR_LEN - 1 && v[vlen] != '\0' && v[vlen] != '\n' &&
           static_cast<unsigned char>(v[vlen]) != 0xFF)
        vlen++;
    memcpy(info->variables[i], v, vlen);
    info->variables[i][vlen] = '\0';
    return true;
}

// Everything left in the stream becomes the comment text. The buffer doubles
// as it fills and is capped at IMG_COMM_MAX bytes.
static bool read_comments(IMG_INF* info) {
    if (info->comments == nullptr) {
        Img_error(GI, ": Memory not allocated for comments! Use Img_INF_alloc before openvids\n");
        return false;
    }
    size_t cap = IMG_COMM_LEN;
    size_t len = 0;
    // The text is collected in a separate buffer, so the record keeps its old comments until the
    // whole read has succeeded.
    char* text = static_cast<char*>(malloc(cap));
    if (text == nullptr) {
        Img_error(GI, ": Error in Opvids : Memory realloc error for comments\n");
        return false;
    }
    for (;;) {
        // One byte is always kept back for the terminator, so the buffer counts as full when len
        // reaches cap - 1.
        if (len + 1 == cap) {
            // A full buffer at the cap still holds a text of exactly
            // IMG_COMM_MAX - 1 bytes: only a further byte is too many.
            if (cap >= IMG_COMM_MAX) {
                const int more = getc(info->fp);
                if (more == EOF) break;
                free(text);
                Img_error(GI, ": Comment text longer than %d bytes\n", IMG_COMM_MAX - 1);
                return false;
            }
            // If doubling would pass the limit, the size becomes exactly IMG_COMM_MAX, which lets
            // the test above recognise the last step.
            size_t next = cap * 2 > IMG_COMM_MAX ? IMG_COMM_MAX : cap * 2;
            char* grown = static_cast<char*>(realloc(text, next));
            if (grown == nullptr) {
                free(text);
                Img_error(GI, ": Error in Opvids : Memory realloc error for comments\n");
                return false;
            }
            text = grown;
            cap = next;
        }
        size_t got = fread(text + len, 1, cap - 1 - len, info->fp);
        len += got;
        if (got == 0) break;
    }
    // fread returns 0 both at the end of the file and on an error, so the loop cannot tell them
    // apart and the stream has to be asked here.
    if (ferror(info->fp)) {
        free(text);
        Img_syserror(GI);
        return false;
    }
    text[len] = '\0';
    // The record now owns the new buffer. A pointer to info->comments taken before the read is no
    // longer valid.
    free(info->comments);
    info->comments = text;
    return true;
}

int get_info(IMG_INF* info, int flags) {
    (void)flags;
    if (info == nullptr || info->fp == nullptr) {
        Img_error(GI, ": No open descriptor stream\n");
        return IMG_FATAL;
    }
    FILE* fp = info->fp;
    desc_line line;
    for (int n = 1; n <= 3; n++) {
        if (!read_line(fp, line, n)) return IMG_FATAL;
    }
    if (!read_line(fp, line, 4) || !read_sizes(info, line)) return IMG_FATAL;
    for (int c = 0; c < IMG_NB_COMP; c++) {
        if (!read_line(fp, line, 5 + c) || !read_component(info, c, line, 5 + c)) return IMG_FATAL;
    }
    if (!read_line(fp, line, 8) || !read_freqs(info, line)) return IMG_FATAL;
    if (!read_line(fp, line, 9) || !read_type(info, line)) return IMG_FATAL;
    if (!read_line(fp, line, 10) || !read_signs(info, line)) return IMG_FATAL;
    int scale;
    const char* p = line;
    if (!read_line(fp, line, 11) || !int_after_equal(&p, &scale, 11)) return IMG_FATAL;
    if (info->fdtype == IMG_INT_2 && Not_valid_power_of_2(scale)) {
        Img_error(GI, ": Bad scaling factor : %d\n", scale);
        return IMG_FATAL;
    }
    info->scale_fctr = scale;
    int num_var;
    p = line;
    if (!read_line(fp, line, 12) || !int_after_equal(&p, &num_var, 12)) return IMG_FATAL;
    if (num_var < 0) {
        Img_error(GI, ": Bad number of variables %d\n", num_var);
        return IMG_FATAL;
    }
    // The count is a field read like the others; one beyond the record's
    // room is never stored.
    if (num_var <= IMG_NB_VAR_MAX) info->num_var = num_var;
    // When the count is too large, the variables that fit are still read before the call fails at
    // the first one beyond IMG_NB_VAR_MAX.
    for (int i = 0; i < num_var; i++) {
        if (i >= IMG_NB_VAR_MAX) {
            Img_error(GI, ": Can't read variable %d IMG_NB_VAR_MAX too low\n", i);
            return IMG_FATAL;
        }
        if (!read_line(fp, line, 13 + i) || !read_variable(info, i, line)) return IMG_FATAL;
    }
    // Skips the two separator lines without looking at their content. They must be present, or the
    // first comment lines would be lost.
    for (int k = 0; k < 2; k++) {
        if (!read_line(fp, line, 13 + num_var + k)) return IMG_FATAL;
    }
    if (!read_comments(info)) return IMG_FATAL;
    return IMG_NO_ERROR;
}

// ---------------------------------------------------------------------------
// Opening
// ---------------------------------------------------------------------------

static const char* const OV = "Openvids";

// What the file system says about one path of the pair.
struct PathState {
    bool exists;
    bool regular;
    // This flag and the next stay false for a file that does not exist. They describe the moment
    // of examination only, so a later open can still fail.
    bool readable;
    bool writable;
    int err;  // errno of a failed examination other than "no such file"
};

static PathState examine(const char* path) {
    PathState st = {false, false, false, false, 0};
    struct stat sb;
    // stat follows symbolic links, so a link to a regular file counts as regular, and a link to
    // nothing is reported as missing.
    if (stat(path, &sb) == 0) {
        st.exists = true;
        st.regular = S_ISREG(sb.st_mode);
    } else if (errno != ENOENT) {
        // Unreachable (search permission, name too long, ...): reported as
        // such, never taken for a missing file.
        st.err = errno;
    }
    if (st.exists) {
        st.readable = access(path, R_OK) == 0;
        st.writable = access(path, W_OK) == 0;
    }
    return st;
}

// Returns true when the opening must stop. A missing file is not refused here, because whether it
// is needed depends on the caller.
static bool refuse_non_regular(const char* path, const PathState& st) {
    if (st.err != 0) {
        Img_error(OV, " : Can't examine %s: %s\n", path, strerror(st.err));
        return true;
    }
    if (st.exists && !st.regular) {
        Img_error(OV, " : %s exists and is not a regular file\n", path);
        return true;
    }
    return false;
}

// Checks made before a backup of path to path~, so that a refused backup
// touches nothing: the file must be writable, and the backup name must be
// free or a regular file and short enough.
static bool backup_possible(const char* path, const char* des, const char* pic) {
    if (access(path, W_OK) != 0) {
        Img_error(OV, " : Permission to write for backup %s or %s denied\n", des, pic);
        return false;
    }
    size_t len = strlen(path);
    const char* slash = strrchr(path, '/');
    size_t component = slash ? strlen(slash + 1) : len;
    long name_max = 255;
    // Only the last part of the path counts, and one more character is needed for '~'. A name of
    // 254 characters passes and one of 255 is refused.
    if (component + 1 > static_cast<size_t>(name_max)) {
        Img_error(OV, " : Backup name %s~ too long\n", path);
        return false;
    }
    char* target = static_cast<char*>(malloc(len + 2));
    if (target == nullptr) {
        Img_error(OV, ": fatal error; memory allocation\n");
        return false;
    }
    memcpy(target, path, len);
    memcpy(target + len, "~", 2);
    struct stat sb;
    bool ok = true;
    // lstat looks at the entry itself, so a symbolic link in the backup's place is accepted
    // whatever it points to. A failing lstat, as for a free name, leaves the backup allowed.
    if (lstat(target, &sb) == 0 && !S_ISREG(sb.st_mode) && !S_ISLNK(sb.st_mode)) {
        Img_error(OV, " : Can't back up %s: %s exists and is not a regular file\n", path, target);
        ok = false;
    }
    free(target);
    return ok;
}

// Moves path~ back to path (undoing fbakup); the file at path, if any, is one
// this opening created.
static void restore_backup(const char* path) {
    size_t len = strlen(path);
    char* moved = static_cast<char*>(malloc(len + 2));
    if (moved == nullptr) return;
    memcpy(moved, path, len);
    memcpy(moved + len, "~", 2);
    // rename replaces whatever is at path in one step, so a partly written new file disappears as
    // the old one returns.
    if (rename(moved, path) != 0) Img_syserror(OV);
    free(moved);
}

// Backs up the existing files of the pair (descriptor first). When the second
// backup fails the first one is moved back, so the pair stays as it was.
static bool backup_pair(const char* des, bool des_exists, const char* pic, bool pic_exists) {
    if (des_exists && fbakup(des) != IMG_NO_ERROR) return false;
    if (pic_exists && fbakup(pic) != IMG_NO_ERROR) {
        if (des_exists) restore_backup(des);
        return false;
    }
    return true;
}

// Layout of one field in 64-bit arithmetic. Fails (with a message) when a
// component's sample count does not fit an int or the whole file does not fit
// a 64-bit offset; otherwise gives the field size and the file size.
static bool layout_fits(const IMG_INF* info, int64_t* field_size, int64_t* file_size) {
    if (info->fdtype < 0 || info->fdtype >= IMG_NB_FDTYPES) {
        Img_error(OV, ": Bad file data type %d for file %s\n", info->fdtype, info->fname);
        return false;
    }
    int bits = 8;
    mydtype(info->fdtype, 0, &bits);
    int64_t F = 0;
    for (int c = 0; c < IMG_NB_COMP; c++) {
        // One factor is widened before the multiplication, because the product of two int counts
        // can overflow an int before it is tested.
        int64_t n = static_cast<int64_t>(Img_get_nb_h(info, c)) * Img_get_nb_v(info, c);
        if (n > INT_MAX) {
            Img_error(OV, ": Sizes of file %s too large: component %d has %lld samples per field\n",
                      info->fname, c, static_cast<long long>(n));
            return false;
        }
        int64_t bytes_times_8 = n * bits;
        // Each component is rounded up separately to whole blocks of 512 bytes, counted in bits so
        // that packed types work too. For 1000 samples of 8 bits, (8000 + 4095) / 4096 is 2, which
        // gives 1024 bytes.
        F += (bytes_times_8 + 8 * 512 - 1) / (8 * 512) * 512;
    }
    // The number of fields is taken from component 0 for the whole file.
    int64_t nb_t = Img_get_nb_t(info, 0);
    // Dividing the limit avoids the overflow that computing F * nb_t first would cause. The test
    // for nb_t > 0 also keeps the division away from zero; with no fields the file size is 0.
    if (nb_t > 0 && F > INT64_MAX / nb_t) {
        Img_error(OV, ": Sizes of file %s too large: %lld fields of %lld bytes\n", info->fname,
                  static_cast<long long>(nb_t), static_cast<long long>(F));
        return false;
    }
    *field_size = F;
    *file_size = F * nb_t;
    return true;
}

static bool name_acceptable(const char* name) {
    size_t len = strlen(name);
    if (len > IMG_M_LEN - 1) {
        Img_error(OV, ": File name %.40s... too long (%zu characters, at most %d)\n", name, len,
                  IMG_M_LEN - 1);
        return false;
    }
    for (size_t k = 0; k < len; k++) {
        unsigned char ch = static_cast<unsigned char>(name[k]);
        if (ch < 0x20 || ch == 0x7F) {
            Img_error(OV, ": File name holds a control character (code %d at position %zu)\n", ch, k);
            return false;
        }
    }
    return true;
}

// Can be called when nothing is open. The result of fclose is dropped, so code that must know
// whether written data arrived calls fclose itself, as settle_descriptor does for a new
// descriptor.
static void close_des(IMG_INF* info) {
    if (info->fp != nullptr) fclose(info->fp);
    info->fp = nullptr;
}

static bool open_des(IMG_INF* info, const char* des, const char* mode) {
    // A "w+" mode empties an existing file at this point, so any backup must have been made before
    // the call.
    info->fp = fopen(des, mode);
    if (info->fp == nullptr) {
        Img_syserror(OV);
        Img_error(OV, ": fatal error; can't open des file\n");
        return false;
    }
    return true;
}

// Prints the top of the box only; the caller adds the closing row of stars.
static void severe_banner(const char* line2, const char* line3) {
    Img_error(OV, ": Severe Warning : \n");
    fprintf(stderr, "**********************************************\n");
    fprintf(stderr, "%s", line2);
    fprintf(stderr, "%s", line3);
}

static const char* const org_texts[3] = {"RIGHT TO LEFT (as for DEC)", "LEFT TO RIGHT (as for SUN)",
                                         "UNKNOWN"};

// Reads the descriptor only (IMG_ONLY_READ_DES).
static int read_des_only(IMG_INF* info, const char* des, int flags) {
    PathState ds = examine(des);
    if (refuse_non_regular(des, ds)) return IMG_FATAL;
    if (!ds.exists) {
        Img_error(OV, " : File %s doesn't exist\n", des);
        return IMG_FATAL;
    }
    if (!ds.readable) {
        Img_error(OV, " : Permission to read %s denied\n", des);
        return IMG_FATAL;
    }
    // Only the descriptor stream is used, and it is closed again below. The record ends with no
    // stream and with opened still 0, so its fields can be set afterwards.
    if (!open_des(info, des, "r")) return IMG_FATAL;
    int r = get_info(info, flags);
    close_des(info);
    if (r != IMG_NO_ERROR) {
        Img_error(OV, ": fatal error; get_info \n");
        return IMG_FATAL;
    }
    if ((flags & IMG_FULL_INFO) && (flags & IMG_FULL_DISPLAY)) {
        printf("Information in memory :\n");
        Img_INF_print(info);
    }
    return IMG_NO_ERROR;
}

// Compares the descriptor on disk with the caller's record and, under
// IMG_UPDATE_DES, rewrites a compatible one from the record. *mode may become
// "r+". The caller's descriptor stream is open at its start on success.
static bool compare_with_file(IMG_INF* info, const char* des, const char* pic, char* mode, int flags) {
    IMG_INF* tmp = nullptr;
    // The descriptor is read into a second record, since get_info would otherwise overwrite the
    // very values it is to be compared with.
    if (!Img_INF_alloc(&tmp)) return false;
    memcpy(tmp->fname, info->fname, IMG_M_LEN);
    tmp->fp = fopen(des, mode);
    if (tmp->fp == nullptr) {
        Img_syserror(OV);
        Img_error(OV, ": fatal error; can't open des file\n");
        Img_INF_free(tmp);
        return false;
    }
    int r = get_info(tmp, flags);
    fclose(tmp->fp);
    tmp->fp = nullptr;
    if (r != IMG_NO_ERROR) {
        Img_error(OV, ": fatal error; get_info \n");
        Img_INF_free(tmp);
        return false;
    }
    const bool severe = (flags & IMG_NO_SEVERE_WARNING) == 0;
    bool ok = true;
    // A mismatch is not a failure: ok stays true and the file is left alone. settle_descriptor
    // then reads the descriptor into the caller's record, so the values on disk replace the
    // caller's.
    if (!Img_compatible_IMG_INF(tmp, info, flags)) {
        if (severe) {
            severe_banner("*            SEVERE WARNING!!!               *\n",
                          "* OLD file not compatible with IMG_INF value *\n");
            fprintf(stderr, "**********************************************\n\n");
        }
        if ((flags & IMG_FULL_INFO) && (flags & IMG_FULL_DISPLAY)) {
            printf("Information in memory :\n");
            Img_INF_print(info);
        }
        if (severe) {
            printf("Warning! Information on file will be used\n");
            fflush(stdout);
        }
    } else if (flags & IMG_UPDATE_DES) {
        // The stream opened by settle_descriptor has to be closed before the file under it is
        // backed up and written anew.
        close_des(info);
        if (access(des, W_OK) != 0 || access(pic, W_OK) != 0) {
            Img_error(OV, " : Permission to write for backup %s denied\n",
                      access(des, W_OK) != 0 ? des : pic);
            ok = false;
        } else if (!backup_possible(des, des, pic) || fbakup(des) != IMG_NO_ERROR) {
            ok = false;
        } else if (!open_des(info, des, "w+")) {
            restore_backup(des);
            ok = false;
        } else {
            Img_check_sampling(info);
            if (put_info(info, flags) != IMG_NO_ERROR) {
                Img_error(OV, ": fatal error; put_info \n");
                ok = false;
            }
            // fclose comes first in the condition so that the stream is closed in every case. Its
            // failure is reported only if put_info had not already failed.
            if (fclose(info->fp) != 0 && ok) {
                Img_syserror(OV);
                Img_error(OV, ": fatal error; put_info \n");
                ok = false;
            }
            info->fp = nullptr;
            // A failed rewrite puts the previous descriptor back over the incomplete one.
            if (!ok) restore_backup(des);
            // Both files were found writable above, so "r+" is allowed. The new mode also serves
            // for the picture file later, since the caller passes its own mode array. Opening
            // again places the stream at the start, where get_info expects it.
            strcpy(mode, "r+");
            if (ok && !open_des(info, des, mode)) ok = false;
        }
    }
    Img_INF_free(tmp);
    return ok;
}

// One opening's names, mode and sizes, handed from step to step.
struct Opening {
    IMG_INF* info;
    int flags;
    char base[IMG_EXPENV_LEN];
    char des[IMG_L_LEN];
    char pic[IMG_L_LEN];
    PathState ds;
    PathState ps;
    // Used for the descriptor and then for the picture: "w+" for a new pair, "r+" when both files
    // can be written, otherwise "r".
    char mode[4];
    // Set once choose_mode decides to make a new pair. It later tells fail_opening whether backups
    // may have to be moved back, and Openvids whether to extend the picture file.
    bool create;
    bool compare;
    int64_t field_size;
    // Computed from the caller's record for a new pair, and from the descriptor just read for an
    // existing one. set_open_mode compares it with the real size.
    int64_t file_size;
};

// 1. Machine.
static bool check_machine(IMG_INF* info, int flags) {
    const int machine = get_memory_organization();
    info->machine_org = static_cast<char>(machine);
    // Reading only the descriptor touches no samples, so the machine need not be a valid one.
    // machine_org is already set by then.
    if (flags & IMG_ONLY_READ_DES) return true;
    if (flags & IMG_FULL_INFO) {
        printf("\nMemory organization : %s\n", org_texts[machine]);
        fflush(stdout);
    }
    if (!Valid_machine()) {
        Img_error(OV, " : The program is not running on a valid machine\n");
        return false;
    }
    return true;
}

// 2. A record still open is closed first.
static void close_if_open(IMG_INF* info, int flags) {
    // Each of the three fields is tested, so a record left half open is cleaned up too. The record
    // must have been initialised, as by Img_INF_alloc, because stray pointers here would be closed
    // and freed.
    if (info->fp == nullptr && !info->opened && info->buf == nullptr) return;
    if (info->fp != nullptr && (flags & IMG_NO_SEVERE_WARNING) == 0) {
        severe_banner("*** Structure info pointing to an opened   ***\n",
                      "*** image.  Closing it!!!                  ***\n");
        fprintf(stderr, "**********************************************\n");
    }
    Closevids(info, 0);
}

// 3. Names. A name that would be cut, or holds control characters, could
// open or replace another file than the one meant: refused.
static bool form_names(const char* name, Opening* o) {
    IMG_INF* info = o->info;
    if (name == nullptr) name = "";
    if (!name_acceptable(name)) return false;
    Img_set_fname(info, name);
    strpext(info->fname);
    // Tested after strpext has run, so what counts is the name that remains. A null name was
    // turned into an empty one and ends here as well.
    if (info->fname[0] == '\0') {
        Img_error(OV, ": Empty file name\n");
        return false;
    }
    const char* suffix = (o->flags & IMG_DSPL_FILE) ? ".dspl" : ".pic";
    // The sum covers the path, the suffix and the terminator. ".des" is no longer than either
    // suffix, so this one test guarantees that neither snprintf below cuts a name.
    if (expenv_r(info->fname, o->base, IMG_EXPENV_LEN) != 0 ||
        strlen(o->base) + strlen(suffix) + 1 > static_cast<size_t>(IMG_L_LEN)) {
        Img_error(OV, ": Expanded name of %s too long (paths are limited to %d characters)\n", info->fname,
                  IMG_L_LEN - 1);
        return false;
    }
    if (!(o->flags & IMG_NO_DISPLAY)) {
        if (o->flags & IMG_ONLY_READ_DES)
            printf("Reading .des file  : %s.des\n\n", o->base);
        else
            printf("Opening file  : %s\n\n", o->base);
        fflush(stdout);
    }
    snprintf(o->des, sizeof(o->des), "%s.des", o->base);
    snprintf(o->pic, sizeof(o->pic), "%s%s", o->base, suffix);
    return true;
}

// 5. Mode, creation and comparison by type. Every check on both files is
// made before anything on disk changes; a creation backs up the old pair.
static bool choose_mode(const char* type, Opening* o) {
    const char* des = o->des;
    const char* pic = o->pic;
    o->ds = examine(des);
    o->ps = examine(pic);
    const PathState& ds = o->ds;
    const PathState& ps = o->ps;
    const char* t = type ? type : "";
    const bool is_new = strcmp(t, "new") == 0;
    const bool is_old = strcmp(t, "old") == 0;
    const bool is_old_new = strcmp(t, "old/new") == 0 || strcmp(t, "new/old") == 0;
    if (!is_new && !is_old && !is_old_new) {
        Img_error(OV, " : Bad 'type'=%s parameter for file %s. \nAccepted values : 'old', 'new', 'old/new'\n",
                  t, o->info->fname);
        return false;
    }
    if (refuse_non_regular(des, ds) || refuse_non_regular(pic, ps)) return false;
    const bool both_exist = ds.exists && ps.exists;
    // For "old/new", one missing file is enough to create a new pair. The file that does exist is
    // then backed up instead of being reused.
    if (is_new || (is_old_new && !both_exist)) {
        o->create = true;
        strcpy(o->mode, "w+");
    } else if (is_old) {
        if (!both_exist) {
            Img_error(OV, " : File %s or %s don't exist\n", des, pic);
            return false;
        }
        // Type "old" compares with the caller's record only when the descriptor is to be updated,
        // whereas "old/new" always compares an existing pair.
        o->compare = (o->flags & IMG_UPDATE_DES) != 0;
        if (ds.readable && ps.readable) {
            // Both files share one mode, so a single read-only file makes the whole pair
            // read-only.
            strcpy(o->mode, (ds.writable && ps.writable) ? "r+" : "r");
        } else if (ds.writable && ps.writable) {
            // The descriptor cannot be read, and no write mode may truncate
            // the pair: the opening stops here.
            if (!(o->flags & IMG_NO_WARNING))
                Img_error(OV, " : Warning permission to read %s or %s denied\n", des, pic);
            Img_error(OV, " : Can't open %s and %s without read permission; nothing changed\n", des, pic);
            return false;
        } else {
            Img_error(OV, " : Permission to read and write %s or %s denied\n", des, pic);
            return false;
        }
    } else {
        if (!ds.readable || !ps.readable) {
            Img_error(OV, " : Permission to read %s or %s denied\n", des, pic);
            return false;
        }
        strcpy(o->mode, (ds.writable && ps.writable) ? "r+" : "r");
        o->compare = true;
    }
    if (!o->create) return true;
    // The sizes come from the caller's record, which is about to become the descriptor. Checking
    // them now means that impossible sizes are refused while the old pair is still in place.
    if (!layout_fits(o->info, &o->field_size, &o->file_size)) return false;
    if (ds.exists && !backup_possible(des, des, pic)) return false;
    if (ps.exists && !backup_possible(pic, des, pic)) return false;
    // The last step, and the first to change the disk. If it fails, backup_pair has already tried
    // to undo its own work, so the caller returns without going through fail_opening.
    return backup_pair(des, ds.exists, pic, ps.exists);
}

// A creation that fails after the backups puts the old pair back.
static int fail_opening(const Opening& o) {
    // Only a creation has moved files away. Each one is put back only if it existed before, as
    // recorded in ds and ps when choose_mode looked.
    if (o.create) {
        if (o.ds.exists) restore_backup(o.des);
        if (o.ps.exists) restore_backup(o.pic);
    }
    return IMG_FATAL;
}

// 6 to 9. The descriptor: written for a new pair, read (and compared first
// when asked) for an existing one, then closed.
static bool settle_descriptor(Opening* o) {
    IMG_INF* info = o->info;
    // 6. Descriptor stream.
    if (!open_des(info, o->des, o->mode)) return false;
    if (o->create) {
        // 7. New descriptor.
        Img_check_sampling(info);
        if (put_info(info, o->flags) != IMG_NO_ERROR) {
            Img_error(OV, ": fatal error; put_info \n");
            close_des(info);
            return false;
        }
    } else {
        // 8. Existing descriptor, compared first when asked.
        if (o->compare && !compare_with_file(info, o->des, o->pic, o->mode, o->flags)) {
            close_des(info);
            return false;
        }
        // From here on the caller's record holds what the file says, including sizes and type,
        // whatever it held before the call.
        if (get_info(info, o->flags) != IMG_NO_ERROR) {
            Img_error(OV, ": fatal error; get_info \n");
            close_des(info);
            return false;
        }
        Img_check_sampling(info);
        // The descriptor may describe sizes that the caller never checked, so the limits are
        // tested again on the values just read.
        if (!layout_fits(info, &o->field_size, &o->file_size)) {
            close_des(info);
            return false;
        }
    }
    // 9. Descriptor closed; a lost write of a new one is a failure.
    FILE* des_fp = info->fp;
    // Cleared before fclose, because the stream is gone even when closing fails and a later
    // Closevids must not close it a second time.
    info->fp = nullptr;
    // The stream is closed in both cases, but the result counts only for a new descriptor, where a
    // failure can mean lost text.
    if (fclose(des_fp) != 0 && o->create) {
        Img_syserror(OV);
        Img_error(OV, ": fatal error; put_info \n");
        return false;
    }
    if (o->flags & IMG_FULL_DISPLAY) {
        printf("Information on file :\n");
        Img_INF_print(info);
    }
    return true;
}

// 10 and 11. The work buffer, sized after the picture file's preferred
// block size, and the picture stream.
static bool open_picture(Opening* o) {
    IMG_INF* info = o->info;
    struct stat sb;
    // For a new pair the old picture has been moved away, so stat normally fails here and the size
    // is 0.
    if (stat(o->pic, &sb) == 0) {
        info->pic_size = static_cast<int64_t>(sb.st_size);
        // Rounded down to a multiple of 8: a block size of 4100 would give 4096.
        info->fopsize = static_cast<int64_t>(sb.st_blksize) / 8 * 8;
    } else {
        info->pic_size = 0;
    }
    // Block sizes below 16 bytes or above 64 MiB are replaced by 8192, which also covers a file
    // that could not be examined.
    if (info->fopsize < 16 || info->fopsize > (64 << 20)) info->fopsize = 8192;
    info->buf = static_cast<char*>(calloc(static_cast<size_t>(info->fopsize), 1));
    if (info->buf == nullptr) {
        Img_error(OV, ": fatal error; memory allocation\n");
        info->fopsize = 0;
        info->pic_size = 0;
        return false;
    }
    info->fp = fopen(o->pic, o->mode);
    if (info->fp == nullptr) {
        Img_syserror(OV);
        Img_error(OV, ": fatal error; can't open file %s\n", o->pic);
        // Releases the work buffer and resets the fields set above, so the record is closed again
        // when the failure is reported.
        Closevids(info, 0);
        return false;
    }
    // Set only once the buffer and the stream both exist. From now on Img_check_lock ends the
    // program if a field is changed.
    info->opened = 1;
    memcpy(info->des_name, o->des, IMG_L_LEN);
    // Compares the order named in the descriptor with the one check_machine stored. fdtype is not
    // considered here.
    info->shuffle = info->file_org != info->machine_org ? 1 : 0;
    if ((o->flags & IMG_FULL_INFO) && info->shuffle) {
        Img_error(OV, " : Byte shuffling will be performed for every occurence\n of INT_2 or REAL dtype\n");
    }
    return true;
}

// 12. Bit-packed rows must fill whole bytes.
static bool rows_fill_bytes(IMG_INF* info) {
    int bits = 8;
    mydtype(info->fdtype, 0, &bits);
    if (bits >= 8) return true;
    // The number of samples in one byte. With 2 bits it is 4, so a row of 130 samples leaves a
    // remainder of 2 and is refused, while 132 passes.
    const int per_byte = 8 / bits;
    for (int c = 0; c < IMG_NB_COMP; c++) {
        if (Img_check_comp(info->comp_nam[c], IMG_COMP_LEN) && Img_get_nb_h(info, c) % per_byte != 0) {
            Img_error(OV,
                      ": Nb pels horizontally for component %d must be a multiple of %d\n for that BIT file "
                      "data type\n",
                      c, per_byte);
            return false;
        }
    }
    return true;
}

// 13. Permissions and size.
static void set_open_mode(const Opening& o) {
    IMG_INF* info = o.info;
    info->open_mode = 0;
    if (o.mode[0] == 'r') {
        // "r" gives read permission alone, and "r+" adds writing. The "w+" of a new pair gives
        // both in the other branch.
        info->open_mode = IMG_OPEN_READ | (o.mode[1] == '+' ? IMG_OPEN_WRITE : 0);
        // A picture that is too short only causes a warning, and the opening still succeeds. Code
        // that reads fields later cannot assume that all of them are present.
        if (info->pic_size < o.file_size && !(o.flags & IMG_NO_WARNING)) {
            Img_error(
                OV,
                " : File %s too small to contain data as described in .des file\nNeeded size: %ld   Actual "
                "size: %ld\n",
                info->fname, static_cast<long>(o.file_size), static_cast<long>(info->pic_size));
        }
    } else {
        info->open_mode = IMG_OPEN_WRITE | (o.mode[1] == '+' ? IMG_OPEN_READ : 0);
    }
}

// Returns IMG_NO_ERROR for an existing pair, IMG_FILE_CREATED for a new one and IMG_FATAL on
// failure, so a caller that accepts new files must treat the first two as success. The steps
// depend on their order: names before checks, checks before backups, and the descriptor before the
// picture, whose layout it defines.
int Openvids(const char* name, IMG_INF* info, const char* type, int flags) {
    if (info == nullptr) {
        Img_error(OV, ": No IMG_INF record given (use Img_INF_alloc)\n");
        return IMG_FATAL;
    }
    if (!check_machine(info, flags)) return IMG_FATAL;
    // Happens before the new name is checked, so an image already open in this record is closed
    // even if this call then fails.
    close_if_open(info, flags);
    // All fields start at zero, so create and compare are false until choose_mode sets them.
    Opening o = {};
    o.info = info;
    o.flags = flags;
    if (!form_names(name, &o)) return IMG_FATAL;
    // 4. Descriptor only.
    if (flags & IMG_ONLY_READ_DES) return read_des_only(info, o.des, flags);
    if (!choose_mode(type, &o)) return IMG_FATAL;
    if (!settle_descriptor(&o) || !open_picture(&o)) return fail_opening(o);
    if (!rows_fill_bytes(info)) return IMG_FATAL;
    set_open_mode(o);
    // 14. A new picture file gets its full length.
    if (!o.create) return IMG_NO_ERROR;
    int none[3] = {0, 0, 0};
    // Field numbers start at 0, so the last one is the count minus 1: for 50 fields this is field
    // 49.
    if (Writevids(Img_get_nb_t(info, 0) - 1, none, IMG_DATA_REAL, nullptr, nullptr, nullptr, info,
                  IMG_OPENVIDS_MODE | IMG_QUIET) != 0) {
        // The picture stream is closed before fail_opening moves the old files back over the new
        // ones.
        Closevids(info, 0);
        return fail_opening(o);
    }
    return IMG_FILE_CREATED;
}
