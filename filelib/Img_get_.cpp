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
