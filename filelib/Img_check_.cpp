// Component existence, Hermite normal form and lattice consistency checks.
#include <cstdio>
#include <cstdlib>

#include "Vids.h"

// Decides whether a component exists and whether its sampling lattice is usable. A component
// exists when its name has a non-blank character before the terminator or len; a null name counts
// as absent. Img_check_sampling builds on this test and on Img_check_hermite to validate a whole
// record, and reports the first problem on stderr.
int Img_check_comp(const char* name, int len) {
    if (name == nullptr) return 0;
    for (int k = 0; k < len && name[k] != '\0'; k++) {
        if (name[k] != ' ') return 1;
    }
    return 0;
}

int Img_check_comp_exists(const IMG_INF* info, int comp) {
    // A bad index ends the process, so a result of 0 can only mean a blank name.
    if (comp < 0 || comp >= IMG_NB_COMP) {
        fprintf(stderr, "\nBad comp_idx in 'Img_check_comp_exists'\n");
        exit(1);
    }
    return Img_check_comp(info->comp_nam[comp], IMG_COMP_LEN);
}

int Img_check_hermite(const int m[IMG_MTRX_LEN]) {
    for (int k = 0; k < IMG_MTRX_LEN; k++) {
        if (m[k] < 0) return 0;
    }
    const int a11 = m[0], a12 = m[1], a22 = m[2], a13 = m[3], a23 = m[4], a33 = m[5];
    // The lattice functions divide by these diagonal entries, so zero must be refused.
    if (a11 <= 0 || a22 <= 0 || a33 <= 0) return 0;
    // The default luma matrix 1, 0, 2, 0, 1, 1 passes: a12 and a13 are 0, below a11 = 1, and a23 =
    // 1 is below a22 = 2.
    return a12 < a11 && a13 < a11 && a23 < a22;
}

int Img_check_sampling(const IMG_INF* info) {
    // Component 0 must exist because its time period and offset are the reference for the others.
    if (!Img_check_comp(info->comp_nam[0], IMG_COMP_LEN)) {
        fprintf(stderr, "\nFirst component doesn't exist in %s, can't go further\n", info->fname);
        return 0;
    }
    for (int i = 0; i < IMG_NB_COMP; i++) {
        if (!Img_check_comp(info->comp_nam[i], IMG_COMP_LEN)) continue;
        if (!Img_check_hermite(info->smpl_mtrx[i])) {
            fprintf(stderr, "\nSampling matrix of component %*.*s of file %s", IMG_COMP_LEN, IMG_COMP_LEN,
                    info->comp_nam[i], info->fname);
            fprintf(
                stderr,
                " is not in Hermite form.\nIn Hermite up form, we must satisfy a_ii > 0,\n 0 <= a_ij < a_ii "
                "for all i and j>i, and a_ij=0 for all i and j<i.\n");
            return 0;
        }
        if (info->smpl_mtrx[i][IMG_D_T] != info->smpl_mtrx[0][IMG_D_T]) {
            fprintf(stderr, "\nTime sampling period must be same for all components in file %s\n",
                    info->fname);
            return 0;
        }
        if (info->smpl_ofst[i][2] != info->smpl_ofst[0][2]) {
            fprintf(stderr, "\nTime offset must be same for all components in file %s\n", info->fname);
            return 0;
        }
    }
    return 1;
}

int Img_check_if_interlaced(const IMG_INF* info) {
    // A nonzero a23 shifts the rows from one field to the next; only component 0 is looked at.
    return info->smpl_mtrx[0][4] != 0 ? 1 : 0;
}
