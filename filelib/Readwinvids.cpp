// Windowed reading: a rectangle of each selected component of one field,
// row by row, straight into the caller's buffers or converted through the
// work buffer. Also the window checks and the row loop the windowed writer
// shares.
#include "Vids.h"
#include "Vids_internal.h"

namespace {

// Counts and read errors keep the names of the whole-field reader's family.
const Img_names kNames = {"Rdwinvids", "Readwinvids", "myrdvids", "myrdvids"};

}  // namespace

int Img_win_layout(const char* function, int field, const int comps[3], int data_type, void* const data[3],
                   IMG_INF* info, const int x_dim[3], const int y_dim[3], const int x_start[3],
                   const int y_start[3], int permission, Img_layout* layout) {
    if (Img_transfer_check(function, comps, data_type, data, info, permission) != 0) return 1;
    if (field < 0 || field >= Img_get_nb_t(info, 0)) {
        fprintf(stderr, "%s: Requested field out of range for file %s\n", function, info->fname);
        return 1;
    }

    // The window of every selected component that exists; sums in 64 bits so
    // that a start near INT_MAX cannot wrap around.
    for (int c = 0; c < IMG_NB_COMP; ++c) {
        if (!Img_selected(comps, c) || !Img_check_comp_exists(info, c)) continue;
        const int64_t nbH = Img_get_nb_h(info, c);
        const int64_t nbV = Img_get_nb_v(info, c);
        if (x_dim == nullptr || x_dim[c] < 1 || x_dim[c] > nbH) {
            fprintf(stderr, "%s: Bad x dimension\n", function);
            return 1;
        }
        if (y_dim == nullptr || y_dim[c] < 1 || y_dim[c] > nbV) {
            fprintf(stderr, "%s: Bad y dimension\n", function);
            return 1;
        }
        if (x_start == nullptr || x_start[c] < 0 || x_start[c] >= nbH) {
            fprintf(stderr, "%s: Bad x start\n", function);
            return 1;
        }
        if (y_start == nullptr || y_start[c] < 0 || y_start[c] >= nbV) {
            fprintf(stderr, "%s: Bad y start\n", function);
            return 1;
        }
        if (static_cast<int64_t>(x_start[c]) + x_dim[c] > nbH) {
            fprintf(stderr, "%s: Bad x_start+x_dim\n", function);
            return 1;
        }
        if (static_cast<int64_t>(y_start[c]) + y_dim[c] > nbV) {
            fprintf(stderr, "%s: Bad y_start+y_dim\n", function);
            return 1;
        }
    }

    if (Img_layout_check(function, info, field, layout) != 0) return 1;
    // A byte holds p samples of one row: a window must start and end on byte
    // boundaries.
    const int p = layout->p;
    for (int c = 0; p > 1 && c < IMG_NB_COMP; ++c) {
        if (!Img_selected(comps, c) || !Img_check_comp_exists(info, c)) continue;
        if (x_dim[c] % p != 0 || x_start[c] % p != 0) {
            fprintf(stderr, "%s: x dimension must be a multiple of %d because of specified BIT type\n",
                    function, p);
            return 1;
        }
    }
    return 0;
}

int Img_win_check(const char* function, int field, const int comps[3], int data_type, void* const data[3],
                  IMG_INF* info, const int x_dim[3], const int y_dim[3], const int x_start[3],
                  const int y_start[3], int permission) {
    Img_layout layout;
    return Img_win_layout(function, field, comps, data_type, data, info, x_dim, y_dim, x_start, y_start,
                          permission, &layout);
}

bool Img_comp_rows(Img_comp_transfer* t, void* data, int x_dim, int y_dim, int x_start, int y_start) {
    const long e = t->layout->e;
    const int p = t->layout->p;
    const int64_t rowElements = Img_get_nb_h(t->info, t->comp) / p;
    for (int r = 0; r < y_dim; ++r) {
        int64_t pos = t->block + ((static_cast<int64_t>(y_start) + r) * rowElements + x_start / p) * e;
        if (!Img_comp_seek(t, pos)) return false;
        if (t->to_file)
            Img_comp_write(t, &data, x_dim);
        else
            Img_comp_read(t, &data, x_dim);
    }
    return true;
}

int Readwinvids(int field, int comps[3], int data_type, void* d0, void* d1, void* d2, IMG_INF* info,
                int x_dim[3], int y_dim[3], int x_start[3], int y_start[3], int flags) {
    const char* const name = kNames.function;
    void* data[IMG_NB_COMP] = {d0, d1, d2};
    Img_layout layout;
    if (Img_win_layout(name, field, comps, data_type, data, info, x_dim, y_dim, x_start, y_start,
                       IMG_OPEN_READ, &layout) != 0 ||
        !Img_work_buffer_check(name, info, &layout))
        return 1;

    clearerr(info->fp);
    int status = 0;
    for (int c = 0; c < IMG_NB_COMP; ++c) {
        if (!Img_selected(comps, c)) continue;
        Img_comp_transfer t;
        if (!Img_comp_begin(&t, &kNames, info, &layout, field, c, data_type, flags, false) ||
            !Img_comp_rows(&t, data[c], x_dim[c], y_dim[c], x_start[c], y_start[c]))
            return 1;
        if (t.failed) status = 1;
        Img_comp_counts(&t);
    }
    return status;
}
