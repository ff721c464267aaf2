// Setters of the IMG_INF record. Every setter refuses an open record (exit);
// bad values are reported and then either replaced by 0 or ignored.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Vids.h"

// Fills in the picture record before it is opened, and writes single samples into a field buffer
// in memory. The record setters call Img_check_lock before they touch a field, then check their
// arguments and store. Group setters such as those for component names and sampling matrices turn
// a format code into values and hand them to the one-component setters, so the range checks and
// the layout stay in one place. The text setters replace a null pointer by an empty string. The
// pixel writer at the end uses the sampling matrix and scale factor stored by these setters to
// find and convert a sample.
static bool var_index_ok(int idx, const char* function) {
    if (idx < 0) {
        fprintf(stderr, "\nVar_idx must be greater than zero in '%s'\n", function);
        return false;
    }
    // Index 0 is accepted and IMG_NB_VAR_MAX itself is not, because idx addresses a slot of the
    // variable arrays.
    if (idx >= IMG_NB_VAR_MAX) {
        fprintf(stderr, "\nVar_idx must be no larger than IMG_NB_VAR_MAX in '%s'\n", function);
        return false;
    }
    return true;
}

void Img_set_fname(IMG_INF* info, const char* name) {
    Img_check_lock(info, "Img_set_fname");
    strncpy(info->fname, name ? name : "", IMG_M_LEN);
    // strncpy leaves no terminator when the name fills the whole field, so the last byte is forced
    // to zero and a longer name is cut to IMG_M_LEN - 1 characters.
    info->fname[IMG_M_LEN - 1] = '\0';
}

void Img_set_size(IMG_INF* info, int dim, int value) {
    Img_check_lock(info, "Img_set_size");
    // A bad dimension ends the program, while a bad value below only becomes 0: there is no slot
    // to store into in the first case.
    if (dim < 0 || dim >= IMG_DIM) {
        fprintf(stderr, "\nBad comp_idx in 'Img_set_size'\n");
        exit(1);
    }
    if (value < 1) {
        fprintf(stderr, "\nBad size_hor in 'Img_set_size'\n");
        value = 0;
    }
    info->size[dim] = value;
}

void Img_set_sizes(IMG_INF* info, int h, int v, int t) {
    Img_check_lock(info, "Img_set_sizes");
    if (h < 1) {
        fprintf(stderr, "\nBad size_hor in 'Img_set_sizes'\n");
        h = 0;
    }
    if (v < 1) {
        fprintf(stderr, "\nBad size_vert in 'Img_set_sizes'\n");
        v = 0;
    }
    if (t < 1) {
        fprintf(stderr, "\nBad size_temp in 'Img_set_sizes'\n");
        t = 0;
    }
    // The three values are checked separately, so one bad size does not discard the others: (720,
    // 0, 25) prints one message and stores 720, 0, 25.
    info->size[0] = h;
    info->size[1] = v;
    info->size[2] = t;
}

void Img_set_freqs(IMG_INF* info, float h, float v, float t) {
    Img_check_lock(info, "Img_set_freqs");
    // Written as !(x > 0) so that a NaN is refused too.
    if (!(h > 0.0f)) {
        fprintf(stderr, "\nBad freq_h in 'Img_set_freqs'\n");
        h = 0.0f;
    }
    if (!(v > 0.0f)) {
        fprintf(stderr, "\nBad freq_v in 'Img_set_freqs'\n");
        v = 0.0f;
    }
    if (!(t > 0.0f)) {
        fprintf(stderr, "\nBad freq_t in 'Img_set_freqs'\n");
        t = 0.0f;
    }
    info->freq[0] = h;
    info->freq[1] = v;
    info->freq[2] = t;
}

void Img_set_freq(IMG_INF* info, int dim, float f) {
    Img_check_lock(info, "Img_set_freq");
    if (dim < 0 || dim >= IMG_DIM) {
        fprintf(stderr, "\nBad comp_idx in 'Img_set_freq'\n");
        exit(1);
    }
    if (!(f > 0.0f)) {
        fprintf(stderr, "\nBad sampling freq in 'Img_set_freq'\n");
        f = 0.0f;
    }
    info->freq[dim] = f;
}

// Stores a component name as a fixed field of IMG_COMP_LEN characters padded with blanks. There is
// no terminating zero, so code reading the field must pass its length along, as put_info does.
void Img_set_comp_nam(IMG_INF* info, int comp, const char* name) {
    Img_check_lock(info, "Img_set_comp_nam");
    if (comp < 0 || comp >= IMG_NB_COMP) {
        fprintf(stderr, "\nBad comp_idx in 'Img_set_comp_nam'\n");
        return;
    }
    // Null becomes an empty name, which the padding loop below turns into an all-blank field.
    if (name == nullptr) name = "";
    while (*name == ' ') name++;
    char* field = info->comp_nam[comp];
    int k = 0;
    for (; k < IMG_COMP_LEN && name[k] != '\0'; k++) field[k] = name[k];
    // Padding starts where the copy stopped, so a shorter new name leaves no letters of the
    // previous one behind.
    for (; k < IMG_COMP_LEN; k++) field[k] = ' ';
}

void Img_set_comp_names(IMG_INF* info, int format) {
    Img_check_lock(info, "Img_set_comp_names");
    const char* n0;
    const char* n1;
    const char* n2;
    switch (format) {
        case IMG_FORM_RGB:
            n0 = "R", n1 = "G", n2 = "B";
            break;
        case IMG_FORM_YC1C2:
        case IMG_FORM_YC1C2_420:
        case IMG_FORM_YC1C2_444:
            n0 = "Y", n1 = "C1", n2 = "C2";
            break;
        case IMG_FORM_Y:
            // The empty names are passed on as well, which blanks components 1 and 2 if the record
            // was used for a colour format before.
            n0 = "Y", n1 = "", n2 = "";
            break;
        case IMG_FORM_YIQ:
        case IMG_FORM_YIQ_444:
            n0 = "Y", n1 = "I", n2 = "Q";
            break;
        case IMG_FORM_NTSC:
            n0 = "NTSC", n1 = "", n2 = "";
            break;
        default:
            fprintf(stderr, "\nBad img_format in 'Img_set_comp_names'\n");
            exit(1);
    }
    Img_set_comp_nam(info, 0, n0);
    Img_set_comp_nam(info, 1, n1);
    Img_set_comp_nam(info, 2, n2);
}

void Img_set_smpl_mtrx(IMG_INF* info, int comp, int a11, int a12, int a22, int a13, int a23, int a33) {
    Img_check_lock(info, "Img_set_smpl_mtrx");
    if (comp < 0 || comp >= IMG_NB_COMP) {
        fprintf(stderr, "\nBad comp_idx in 'Img_set_smpl_mtrx'\n");
        return;
    }
    // The upper triangle is packed column by column: a11, then a12 and a22, then a13, a23 and a33.
    // The parameters come in that same order, and put_info and get_info keep it in the descriptor
    // text.
    int* m = info->smpl_mtrx[comp];
    m[0] = a11;
    m[1] = a12;
    m[2] = a22;
    m[3] = a13;
    m[4] = a23;
    m[5] = a33;
}

void Img_set_smpl_matrices(IMG_INF* info, int format, int interlaced) {
    Img_check_lock(info, "Img_set_smpl_matrices");
    // Chroma subsampling factors of each preset.
    int h_sub;
    int v_sub;
    switch (format) {
        case IMG_FORM_RGB:
        case IMG_FORM_Y:
        case IMG_FORM_YC1C2_444:
        case IMG_FORM_YIQ_444:
            h_sub = 1, v_sub = 1;
            break;
        case IMG_FORM_YC1C2:
        case IMG_FORM_YIQ:
            h_sub = 2, v_sub = 1;
            break;
        case IMG_FORM_YC1C2_420:
            h_sub = 2, v_sub = 2;
            break;
        default:
            fprintf(stderr, "\nBad img_format in 'Img_set_smpl_matrices'\n");
            exit(1);
    }
    // Component 0 keeps full resolution and the others get the subsampling factors. In the
    // interlaced form the vertical step doubles and a23 = 1 shifts successive fields by one line.
    // For IMG_FORM_YC1C2_420 the chroma matrix is 2,0,4,0,1,1 interlaced and 2,0,2,0,0,1
    // otherwise.
    if (interlaced == IMG_TRUE) {
        Img_set_smpl_mtrx(info, 0, 1, 0, 2, 0, 1, 1);
        for (int c = 1; c < IMG_NB_COMP; c++) Img_set_smpl_mtrx(info, c, h_sub, 0, 2 * v_sub, 0, 1, 1);
    } else {
        Img_set_smpl_mtrx(info, 0, 1, 0, 1, 0, 0, 1);
        for (int c = 1; c < IMG_NB_COMP; c++) Img_set_smpl_mtrx(info, c, h_sub, 0, v_sub, 0, 0, 1);
    }
}

void Img_set_smpl_ofst(IMG_INF* info, int comp, int h, int v, int t) {
    Img_check_lock(info, "Img_set_smpl_ofst");
    if (comp < 0 || comp >= IMG_NB_COMP) {
        fprintf(stderr, "\nBad comp_idx in 'Img_set_smpl_ofst'\n");
        return;
    }
    info->smpl_ofst[comp][0] = h;
    info->smpl_ofst[comp][1] = v;
    info->smpl_ofst[comp][2] = t;
}

void Img_set_fdtype(IMG_INF* info, int type) {
    Img_check_lock(info, "Img_set_fdtype");
    // The sign is kept apart from the file type, per component in dsign, so the two unsigned codes
    // are turned away and the stored type stays as it was.
    if (type == IMG_UBYTE || type == IMG_UINT_2) {
        fprintf(stderr, "\nBad dtype in 'Img_set_fdtype'. It must be a non signed type.\n");
        fprintf(stderr, "Then you set the sign with 'Img_set_dsign'.\n");
        return;
    }
    if (type < 0 || type >= IMG_NB_FDTYPES) {
        fprintf(stderr, "\nBad dtype in 'Img_set_fdtype'\n");
        return;
    }
    info->fdtype = type;
}

void Img_set_dsign(IMG_INF* info, int comp, int flag) {
    Img_check_lock(info, "Img_set_dsign");
    if (comp < 0 || comp >= IMG_NB_COMP) {
        fprintf(stderr, "\nBad comp_idx in 'Img_set_dsign'\n");
        return;
    }
    // Any non-zero flag is stored as 1, so a flag of 5 and a flag of 1 give the same record.
    info->dsign[comp] = (flag != 0);
}

void Img_set_dsigns(IMG_INF* info, int s0, int s1, int s2) {
    Img_check_lock(info, "Img_set_dsigns");
    info->dsign[0] = (s0 != 0);
    info->dsign[1] = (s1 != 0);
    info->dsign[2] = (s2 != 0);
}

void Img_set_scale_fctr(IMG_INF* info, int s) {
    Img_check_lock(info, "Img_set_scale_fctr");
    // The test accepts 1, 2, 4 and so on up to 16384. Anything else, 0 and negative numbers
    // included, leaves the old factor in place.
    if (Not_valid_power_of_2(s)) {
        fprintf(stderr, "\nScale_fctr must be 1 or a power of 2 in ");
        fprintf(stderr, "'Img_set_scale_fctr'\n");
        return;
    }
    info->scale_fctr = s;
}

void Img_set_num_var(IMG_INF* info, int n) {
    Img_check_lock(info, "Img_set_num_var");
    if (n < 0) {
        fprintf(stderr, "\nNum_var must be greater than zero in 'Img_set_num_var'\n");
        return;
    }
    // A count may equal IMG_NB_VAR_MAX, unlike an index, and 0 is a valid count.
    if (n > IMG_NB_VAR_MAX) {
        fprintf(stderr, "\nNum_var must be no larger than IMG_NB_VAR_MAX in 'Img_set_num_var'\n");
        return;
    }
    info->num_var = n;
}

void Img_set_variables(IMG_INF* info, int idx, const char* value) {
    Img_check_lock(info, "Img_set_variables");
    if (!var_index_ok(idx, "Img_set_variables")) return;
    strncpy(info->variables[idx], value ? value : "", IMG_VAR_LEN);
    info->variables[idx][IMG_VAR_LEN - 1] = '\0';
}

void Img_set_var_names(IMG_INF* info, int idx, const char* name) {
    Img_check_lock(info, "Img_set_var_names");
    if (!var_index_ok(idx, "Img_set_var_names")) return;
    strncpy(info->var_names[idx], name ? name : "", IMG_VAR_NAME_LEN);
    info->var_names[idx][IMG_VAR_NAME_LEN - 1] = '\0';
}

// Copies the text into the record's comment buffer, reusing that buffer when the text fits in
// IMG_COMM_LEN bytes with its terminator. This relies on a non-null buffer holding at least
// IMG_COMM_LEN bytes, which is why the allocation below never asks for less.
void Img_set_comments(IMG_INF* info, const char* text) {
    Img_check_lock(info, "Img_set_comments");
    if (text == nullptr) text = "";
    size_t len = strlen(text);
    if (len > IMG_COMM_LEN - 1 || info->comments == nullptr) {
        // New buffer first: the text may live in the old one.
        size_t cap = len + 1 < IMG_COMM_LEN ? IMG_COMM_LEN : len + 1;
        char* fresh = static_cast<char*>(malloc(cap));
        if (fresh == nullptr) {
            fprintf(stderr, "Error in Img_set_comments : Memory alloc error for comments\n");
            exit(1);
        }
        memcpy(fresh, text, len + 1);
        free(info->comments);
        info->comments = fresh;
        return;
    }
    // memmove is needed because text may point into this same buffer, for instance when a caller
    // drops the first words of the current comment.
    memmove(info->comments, text, len + 1);
}

void Img_set_file_org(IMG_INF* info, int org) {
    Img_check_lock(info, "Img_set_file_org");
    // The flag is resolved before the range test, so the record holds the actual byte order of the
    // machine and not the flag.
    if (org == IMG_MEMORY_SAME_AS_MACHINE) {
        org = get_memory_organization();
    } else if (org < 0 || org > IMG_MEMORY_UNKNOWN) {
        fprintf(stderr, "Error in Img_set_file_org : Bad Memory organization flag\n");
        exit(1);
    }
    info->file_org = static_cast<signed char>(org);
}

// ===========================================================================
// Sampling lattice arithmetic: one sample of a field buffer
// ===========================================================================

// v clipped to lo .. hi and truncated toward zero; a NaN stores 0, since
// converting it to an integer is undefined.
static int lat_clip_to_int(float v, float lo, float hi) {
    if (v != v) return 0;
    if (v < lo) v = lo;
    if (v > hi) v = hi;
    return static_cast<int>(v);
}

// Converts value to data_type and stores it at the sample for (x, y, t) of component comp. It
// assigns nothing in the record and makes no lock check. Returns 0 once stored, or -1 when the
// coordinates give a negative index or data is null.
int Img_set_pixel_value(IMG_INF* info, int x, int y, int t, int comp, void* data, int data_type,
                        float value) {
    static const char* const function = "Img_set_pixel_value";
    if (data_type < 0 || data_type >= IMG_NB_DATA_TYPES) Img_Exit(function, "Requested data_type invalid");
    if (comp < 0 || comp >= IMG_NB_COMP) Img_Exit(function, "Bad component");
    if (!Img_check_hermite(info->smpl_mtrx[comp]))
        Img_Exit(function, "Sampling matrix not in Hermite Normal form");
    int ih, iv, it;
    long idx = Img_get_index_from_coord(info, x, y, t, comp, &ih, &iv, &it);
    if (idx < 0 || data == nullptr) return -1;
    // Only the two 16-bit types carry the scale factor. With a factor of 64, 100.5 is stored as
    // 6432, while 600 gives 38400, which is clipped to 32767 in IMG_DATA_INT_2 but kept in
    // IMG_DATA_UINT_2.
    const float scale = static_cast<float>(info->scale_fctr);
    switch (data_type) {
        case IMG_DATA_BYTE:
            static_cast<signed char*>(data)[idx] =
                static_cast<signed char>(lat_clip_to_int(value, -128.0f, 127.0f));
            break;
        case IMG_DATA_UBYTE:
            // Clipping comes before the narrowing cast, so 300 is stored as 255 instead of
            // wrapping round to 44.
            static_cast<unsigned char*>(data)[idx] =
                static_cast<unsigned char>(lat_clip_to_int(value, 0.0f, 255.0f));
            break;
        case IMG_DATA_INT_2:
            static_cast<int16_t*>(data)[idx] =
                static_cast<int16_t>(lat_clip_to_int(value * scale, -32768.0f, 32767.0f));
            break;
        case IMG_DATA_UINT_2:
            static_cast<uint16_t*>(data)[idx] =
                static_cast<uint16_t>(lat_clip_to_int(value * scale, 0.0f, 65535.0f));
            break;
        default:
            // Types not matched above are stored as float, with neither scaling nor clipping.
            static_cast<float*>(data)[idx] = value;
            break;
    }
    return 0;
}
