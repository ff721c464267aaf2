// Getters of the IMG_INF record, per-component sample counts and the format
// classification. Getters work on open and closed records alike.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Vids.h"

// Index errors in getters are programming errors: message and exit.
static void bad_index_exit(const char* function) {
    fprintf(stderr, "\nBad comp_idx in '%s'\n", function);
    exit(1);
}

static void check_var_index_exit(int idx, const char* function) {
    if (idx < 0) {
        fprintf(stderr, "\nVar_idx must be greater than zero in '%s'\n", function);
        exit(1);
    }
    if (idx >= IMG_NB_VAR_MAX) {
        fprintf(stderr, "\nVar_idx must be no larger than IMG_NB_VAR_MAX in '%s'\n", function);
        exit(1);
    }
}

void Img_get_fname(const IMG_INF* info, char* dst) {
    memcpy(dst, info->fname, IMG_M_LEN);
    dst[IMG_M_LEN - 1] = '\0';
}

int Img_get_size(const IMG_INF* info, int dim) {
    if (dim < 0 || dim >= IMG_DIM) bad_index_exit("Img_get_size");
    return info->size[dim] < 0 ? 0 : info->size[dim];
}

void Img_get_sizes(const IMG_INF* info, int* h, int* v, int* t) {
    *h = info->size[0] < 0 ? 0 : info->size[0];
    *v = info->size[1] < 0 ? 0 : info->size[1];
    *t = info->size[2] < 0 ? 0 : info->size[2];
}

float Img_get_freq(const IMG_INF* info, int dim) {
    if (dim < 0 || dim >= IMG_DIM) bad_index_exit("Img_get_freq");
    return info->freq[dim] < 0.0f ? 0.0f : info->freq[dim];
}

void Img_get_freqs(const IMG_INF* info, float* h, float* v, float* t) {
    *h = info->freq[0] < 0.0f ? 0.0f : info->freq[0];
    *v = info->freq[1] < 0.0f ? 0.0f : info->freq[1];
    *t = info->freq[2] < 0.0f ? 0.0f : info->freq[2];
}

void Img_get_comp_nam(const IMG_INF* info, int comp, char* dst) {
    if (comp < 0 || comp >= IMG_NB_COMP) bad_index_exit("Img_get_comp_nam");
    memcpy(dst, info->comp_nam[comp], IMG_COMP_LEN);
}

void Img_get_smpl_mtrx(const IMG_INF* info, int comp, int* a11, int* a12, int* a22, int* a13, int* a23,
                       int* a33) {
    if (comp < 0 || comp >= IMG_NB_COMP) bad_index_exit("Img_get_smpl_mtrx");
    const int* m = info->smpl_mtrx[comp];
    *a11 = m[0];
    *a12 = m[1];
    *a22 = m[2];
    *a13 = m[3];
    *a23 = m[4];
    *a33 = m[5];
}

void Img_get_smpl_ofst(const IMG_INF* info, int comp, int* h, int* v, int* t) {
    if (comp < 0 || comp >= IMG_NB_COMP) bad_index_exit("Img_get_smpl_ofst");
    *h = info->smpl_ofst[comp][0];
    *v = info->smpl_ofst[comp][1];
    *t = info->smpl_ofst[comp][2];
}

int Img_get_fdtype(const IMG_INF* info) {
    return info->fdtype;
}

int Img_get_dsign(const IMG_INF* info, int comp) {
    if (comp < 0 || comp >= IMG_NB_COMP) bad_index_exit("Img_get_dsign");
    return info->dsign[comp];
}

void Img_get_dsigns(const IMG_INF* info, int* s0, int* s1, int* s2) {
    *s0 = info->dsign[0];
    *s1 = info->dsign[1];
    *s2 = info->dsign[2];
}

int Img_get_scale_fctr(const IMG_INF* info) {
    return info->scale_fctr;
}

int Img_get_num_var(const IMG_INF* info) {
    return info->num_var;
}

void Img_get_variables(const IMG_INF* info, int idx, char* dst) {
    check_var_index_exit(idx, "Img_get_variables");
    strncpy(dst, info->variables[idx], IMG_VAR_LEN);
}

void Img_get_var_names(const IMG_INF* info, int idx, char* dst) {
    check_var_index_exit(idx, "Img_get_var_names");
    strncpy(dst, info->var_names[idx], IMG_VAR_NAME_LEN);
}

char* Img_get_comments(const IMG_INF* info) {
    const char* text = info->comments ? info->comments : "";
    size_t len = strlen(text);
    char* copy = static_cast<char*>(malloc(len + 1));
    if (copy == nullptr) {
        fprintf(stderr, "Error in Img_get_comments : Memory alloc error for comments\n");
        exit(1);
    }
    memcpy(copy, text, len + 1);
    return copy;
}

int Img_get_file_org(const IMG_INF* info) {
    return info->file_org;
}

// Number of lattice points along one axis: ceil(size / diagonal entry).
static int lattice_count(const IMG_INF* info, int comp, int axis, int diag_pos, const char* function) {
    if (comp < 0 || comp >= IMG_NB_COMP) {
        fprintf(stderr, "\nBad comp_idx in '%s'\n", function);
        return 0;
    }
    if (!Img_check_comp(info->comp_nam[comp], IMG_COMP_LEN)) return 0;
    int diag = info->smpl_mtrx[comp][diag_pos];
    if (diag < 1) {
        fprintf(stderr, "\nBad diagonal elem for comp %d in '%s'\n", comp, function);
        return 0;
    }
    int size = info->size[axis] < 0 ? 0 : info->size[axis];
    return size / diag + (size % diag != 0 ? 1 : 0);
}

int Img_get_nb_h(const IMG_INF* info, int comp) {
    return lattice_count(info, comp, 0, IMG_D_H, "Img_get_nb_h");
}

int Img_get_nb_v(const IMG_INF* info, int comp) {
    return lattice_count(info, comp, 1, IMG_D_V, "Img_get_nb_v");
}

int Img_get_nb_t(const IMG_INF* info, int comp) {
    return lattice_count(info, comp, 2, IMG_D_T, "Img_get_nb_t");
}

int Img_get_used_length(const char* s, int len) {
    int n = len;
    while (n > 0 && s[n - 1] == ' ') n--;
    return n;
}

// Classification by component names; 'with_lattices' also looks at the
// matrices to tell the subsampled variants apart.
static int classify(const IMG_INF* info, bool with_lattices) {
    const char* n0 = info->comp_nam[0];
    const char* n1 = info->comp_nam[1];
    const char* n2 = info->comp_nam[2];
    const int(*m)[IMG_MTRX_LEN] = info->smpl_mtrx;
    const bool chroma_differs = m[1][IMG_D_V] != m[0][IMG_D_V] || m[1][IMG_D_H] != m[0][IMG_D_H] ||
                                m[2][IMG_D_V] != m[0][IMG_D_V] || m[2][IMG_D_H] != m[0][IMG_D_H];
    if (n0[0] == 'R' && (n1[0] == 'G' || n1[0] == 'V') && n2[0] == 'B') return IMG_FORM_RGB;
    if (n0[0] == 'Y' && n1[0] == 'C' && n1[1] == '1' && n2[0] == 'C' && n2[1] == '2') {
        if (!with_lattices) return IMG_FORM_YC1C2;
        const long long twice = 2LL * m[0][IMG_D_V];
        if (m[1][IMG_D_V] == twice && m[2][IMG_D_V] == twice) return IMG_FORM_YC1C2_420;
        if (chroma_differs) return IMG_FORM_YC1C2;
        return IMG_FORM_YC1C2_444;
    }
    if (n0[0] == 'Y' && n1[0] == 'I' && n2[0] == 'Q') {
        if (!with_lattices) return IMG_FORM_YIQ;
        return chroma_differs ? IMG_FORM_YIQ : IMG_FORM_YIQ_444;
    }
    if (n0[0] == 'Y' && n1[0] == ' ' && n2[0] == ' ') return IMG_FORM_Y;
    return IMG_FORM_UNKNOWN;
}

int Img_get_format(const IMG_INF* info) {
    return classify(info, true);
}

int Img_get_comp(const IMG_INF* info) {
    return classify(info, false);
}

// ===========================================================================
// Sampling lattice arithmetic
// ===========================================================================
// Component c samples the points x = a11 k1 + a12 k2 + a13 k3 + oh,
// y = a22 k2 + a23 k3 + ov, t = a33 k3 + ot. The products of lattice entries
// with unbounded k do not fit in 64 bits for every int input, so the
// arithmetic runs in 128-bit integers, and floors and ceilings of quotients
// are exact integer divisions (a double quotient can round onto an integer).

typedef __int128 lat_int;

// Floor and ceiling of num / den for den > 0 (the Hermite form guarantees it).
static lat_int lat_floor_div(lat_int num, lat_int den) {
    lat_int q = num / den;
    if (num % den != 0 && num < 0) --q;
    return q;
}

static lat_int lat_ceil_div(lat_int num, lat_int den) {
    lat_int q = num / den;
    if (num % den != 0 && num > 0) ++q;
    return q;
}

struct lat_lattice {
    lat_int a11, a12, a22, a13, a23, a33;
    lat_int oh, ov, ot;
    lat_int sx, sy, st;
    bool exists;
};

// The lattice of comp, after the checks every lattice function starts with.
static lat_lattice lat_of(const IMG_INF* info, int comp, const char* function) {
    if (comp < 0 || comp >= IMG_NB_COMP) Img_Exit(function, "Bad component");
    const int* m = info->smpl_mtrx[comp];
    if (!Img_check_hermite(m)) Img_Exit(function, "Sampling matrix not in Hermite Normal form");
    lat_lattice l;
    l.a11 = m[0];
    l.a12 = m[1];
    l.a22 = m[2];
    l.a13 = m[3];
    l.a23 = m[4];
    l.a33 = m[5];
    l.oh = info->smpl_ofst[comp][0];
    l.ov = info->smpl_ofst[comp][1];
    l.ot = info->smpl_ofst[comp][2];
    l.sx = info->size[IMG_H] < 0 ? 0 : info->size[IMG_H];
    l.sy = info->size[IMG_V] < 0 ? 0 : info->size[IMG_V];
    l.st = info->size[IMG_T] < 0 ? 0 : info->size[IMG_T];
    l.exists = Img_check_comp(info->comp_nam[comp], IMG_COMP_LEN) != 0;
    return l;
}

static bool lat_inside(const lat_lattice& l, lat_int x, lat_int y, lat_int t) {
    return x >= 0 && x < l.sx && y >= 0 && y < l.sy && t >= 0 && t < l.st;
}

// Indices of the first lattice position at or after 0 along each axis: the
// field index counts from ceil(-ot / a33), the row index of field k3 from
// ceil((-ov - a23 k3) / a22), the column index of row (k2, k3) from
// ceil((-oh - a12 k2 - a13 k3) / a11).
static lat_int lat_first_k3(const lat_lattice& l) {
    return lat_ceil_div(-l.ot, l.a33);
}

static lat_int lat_first_k2(const lat_lattice& l, lat_int k3) {
    return lat_ceil_div(-l.ov - l.a23 * k3, l.a22);
}

static lat_int lat_first_k1(const lat_lattice& l, lat_int k2, lat_int k3) {
    return lat_ceil_div(-l.oh - l.a12 * k2 - l.a13 * k3, l.a11);
}

long Img_get_index_from_coord(IMG_INF* info, int x, int y, int t, int comp, int* ih, int* iv, int* it) {
    const lat_lattice l = lat_of(info, comp, "Img_get_index_from_coord");
    *ih = *iv = *it = -1;
    if (!l.exists || !lat_inside(l, x, y, t)) return IMG_NOT_ELEMENT;
    const lat_int rt = t - l.ot;
    if (rt % l.a33 != 0) return IMG_NOT_ELEMENT;
    const lat_int k3 = rt / l.a33;
    const lat_int ry = y - l.ov - l.a23 * k3;
    if (ry % l.a22 != 0) return IMG_NOT_ELEMENT;
    const lat_int k2 = ry / l.a22;
    const lat_int rx = x - l.oh - l.a12 * k2 - l.a13 * k3;
    if (rx % l.a11 != 0) return IMG_NOT_ELEMENT;
    const lat_int k1 = rx / l.a11;
    // A point inside the image has indices in 0 .. count - 1 on each axis.
    *it = static_cast<int>(k3 - lat_first_k3(l));
    *iv = static_cast<int>(k2 - lat_first_k2(l, k3));
    *ih = static_cast<int>(k1 - lat_first_k1(l, k2, k3));
    return static_cast<long>(*ih) + static_cast<long>(Img_get_nb_h(info, comp)) * *iv;
}

int Img_get_field_index_from_field(IMG_INF* info, int t, int comp, int* it) {
    const lat_lattice l = lat_of(info, comp, "Img_get_field_index_from_field");
    *it = -1;
    if (!l.exists || t < 0 || t >= l.st) return IMG_NOT_ELEMENT;
    const lat_int rt = t - l.ot;
    if (rt % l.a33 != 0) return IMG_NOT_ELEMENT;
    *it = static_cast<int>(rt / l.a33 - lat_first_k3(l));
    return IMG_ELEMENT;
}

// k clamped to lo .. hi; the upper bound applies only when the lower did not.
static lat_int lat_clamp(lat_int k, lat_int lo, lat_int hi) {
    if (k < lo) return lo;
    if (k > hi) return hi;
    return k;
}

int Img_get_point_in_smpl_struct(IMG_INF* info, int x, int y, int t, int comp, int* px, int* py, int* pt) {
    const lat_lattice l = lat_of(info, comp, "Img_get_point_in_smpl_struct");
    if (l.exists) {
        const lat_int k3 =
            lat_clamp(lat_floor_div(t - l.ot, l.a33), lat_first_k3(l), lat_floor_div(l.st - 1 - l.ot, l.a33));
        const lat_int cy = l.ov + l.a23 * k3;
        const lat_int k2 =
            lat_clamp(lat_floor_div(y - cy, l.a22), lat_first_k2(l, k3), lat_floor_div(l.sy - 1 - cy, l.a22));
        const lat_int cx = l.oh + l.a12 * k2 + l.a13 * k3;
        const lat_int k1 = lat_clamp(lat_floor_div(x - cx, l.a11), lat_first_k1(l, k2, k3),
                                     lat_floor_div(l.sx - 1 - cx, l.a11));
        const lat_int qx = l.a11 * k1 + cx;
        const lat_int qy = l.a22 * k2 + cy;
        const lat_int qt = l.a33 * k3 + l.ot;
        // Outside only when a clamping range was empty: no point in the image.
        if (lat_inside(l, qx, qy, qt)) {
            *px = static_cast<int>(qx);
            *py = static_cast<int>(qy);
            *pt = static_cast<int>(qt);
            return 1;
        }
    }
    *px = static_cast<int>(l.oh);
    *py = static_cast<int>(l.ov);
    *pt = static_cast<int>(l.ot);
    return 0;
}

int Img_get_coord_from_index(IMG_INF* info, int ih, int iv, int it, int comp, int* x, int* y, int* t) {
    const lat_lattice l = lat_of(info, comp, "Img_get_coord_from_index");
    *x = *y = *t = 0;
    if (it < 0 || it >= Img_get_nb_t(info, comp) || iv < 0 || iv >= Img_get_nb_v(info, comp) || ih < 0 ||
        ih >= Img_get_nb_h(info, comp))
        return IMG_NOT_ELEMENT;
    const lat_int k3 = it + lat_first_k3(l);
    const lat_int k2 = iv + lat_first_k2(l, k3);
    const lat_int k1 = ih + lat_first_k1(l, k2, k3);
    const lat_int qx = l.a11 * k1 + l.a12 * k2 + l.a13 * k3 + l.oh;
    const lat_int qy = l.a22 * k2 + l.a23 * k3 + l.ov;
    const lat_int qt = l.a33 * k3 + l.ot;
    // The counts are ceilings of size / diagonal: when a size is not a multiple
    // of its diagonal entry, the last index of some rows or fields lies past
    // the image edge and names no point of the image.
    if (!lat_inside(l, qx, qy, qt)) return IMG_NOT_ELEMENT;
    *x = static_cast<int>(qx);
    *y = static_cast<int>(qy);
    *t = static_cast<int>(qt);
    return IMG_ELEMENT;
}

float Img_get_pixel_value(IMG_INF* info, int x, int y, int t, int comp, const void* data, int data_type,
                          int* status) {
    static const char* const function = "Img_get_pixel_value";
    if (data_type < 0 || data_type >= IMG_NB_DATA_TYPES) Img_Exit(function, "Requested data_type invalid");
    lat_of(info, comp, function);
    int ih, iv, it;
    long idx = Img_get_index_from_coord(info, x, y, t, comp, &ih, &iv, &it);
    if (idx < 0 || data == nullptr) {
        if (status != nullptr) *status = -1;
        return 0.0f;
    }
    if (status != nullptr) *status = 0;
    switch (data_type) {
        case IMG_DATA_BYTE:
            return static_cast<const signed char*>(data)[idx];
        case IMG_DATA_UBYTE:
            return static_cast<const unsigned char*>(data)[idx];
        case IMG_DATA_INT_2:
            return static_cast<float>(static_cast<const int16_t*>(data)[idx]) /
                   static_cast<float>(info->scale_fctr);
        case IMG_DATA_UINT_2:
            return static_cast<float>(static_cast<const uint16_t*>(data)[idx]) /
                   static_cast<float>(info->scale_fctr);
        default:
            return static_cast<const float*>(data)[idx];
    }
}
