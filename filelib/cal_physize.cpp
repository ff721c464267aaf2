// Layout of the picture file: per component a block of whole 512-byte units
// holding its samples in rows; the blocks of components 0, 1, 2 make a field.
#include "Vids.h"

int cal_physize(IMG_INF* info, long B[3], long n[3], long* e, int* b) {
    int bits = 8;
    mydtype(info->fdtype, 0, &bits);
    long elem = sizeofdat_f(info->fdtype);
    long blocks[IMG_NB_COMP];
    long counts[IMG_NB_COMP];
    int64_t field = 0;
    bool fits = true;
    for (int c = 0; c < IMG_NB_COMP; ++c) {
        blocks[c] = 0;
        counts[c] = 0;
        if (!Img_check_comp_exists(info, c)) continue;
        // Exact integers throughout: a single-precision quotient would round
        // the data size of a large component down and give a block smaller
        // than its data.
        int64_t samples = 0;
        int64_t totalBits = 0;
        int64_t block = 0;
        if (__builtin_mul_overflow(static_cast<int64_t>(Img_get_nb_h(info, c)),
                                   static_cast<int64_t>(Img_get_nb_v(info, c)), &samples) ||
            __builtin_mul_overflow(samples, static_cast<int64_t>(bits), &totalBits) ||
            __builtin_mul_overflow(uceil(totalBits, 8 * 512), static_cast<int64_t>(512), &block) ||
            __builtin_add_overflow(field, block, &field)) {
            fits = false;
            break;
        }
        counts[c] = static_cast<long>(samples);
        blocks[c] = static_cast<long>(block);
    }
    for (int c = 0; c < IMG_NB_COMP; ++c) {
        B[c] = fits ? blocks[c] : 0;
        n[c] = fits ? counts[c] : 0;
    }
    *e = elem;
    *b = bits;
    return fits ? 0 : 1;
}

int64_t Img_get_field_size(IMG_INF* info) {
    long B[IMG_NB_COMP];
    long n[IMG_NB_COMP];
    long e = 0;
    int b = 0;
    if (cal_physize(info, B, n, &e, &b) != 0) return -1;
    return static_cast<int64_t>(B[0]) + B[1] + B[2];
}
