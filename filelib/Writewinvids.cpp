// Windowed writing: a rectangle of each selected component of one field,
// row by row, straight from the caller's buffers or converted through the
// work buffer. Only the window's bytes and the component's padding change;
// the sequence never grows beyond its last field.
#include <cstdlib>

#include "Vids.h"
#include "Vids_internal.h"

namespace {

const Img_names kNames = {"writewinvids", "Writewinvids", nullptr, nullptr};
const char* const kName = kNames.function;

}  // namespace

int Writewinvids(int field, int comps[3], int data_type, void* d0, void* d1, void* d2, IMG_INF* info,
                 int x_dim[3], int y_dim[3], int x_start[3], int y_start[3], int flags) {
    void* data[IMG_NB_COMP] = {d0, d1, d2};
    Img_layout layout;
    if (Img_win_layout(kName, field, comps, data_type, data, info, x_dim, y_dim, x_start, y_start,
                       IMG_OPEN_WRITE, &layout) != 0)
        return 1;
    if (!Img_work_buffer_check(kName, info, &layout)) exit(1);
    // A short picture file grows to hold the field, without a word.
    if (layout.end > info->pic_size && !Img_grow_file(kName, info, layout.end)) return 1;

    clearerr(info->fp);
    int status = 0;
    for (int c = 0; c < IMG_NB_COMP; ++c) {
        if (!Img_selected(comps, c)) continue;
        Img_comp_transfer t;
        if (!Img_comp_begin(&t, &kNames, info, &layout, field, c, data_type, flags, true) ||
            !Img_comp_rows(&t, data[c], x_dim[c], y_dim[c], x_start[c], y_start[c]))
            return 1;
        if (t.failed) status = 1;
        // The padding is rewritten as the whole-field writer writes it.
        const int64_t dataBytes = layout.e * (layout.n[c] / layout.p);
        if (layout.B[c] > dataBytes) {
            if (!Img_comp_seek(&t, t.block + dataBytes)) return 1;
            if (!Img_write_zeros(kName, info, layout.B[c] - dataBytes)) status = 1;
        }
        Img_comp_counts(&t);
        if (!Img_flush(kName, info)) status = 1;
    }
    if (!Img_flush(kName, info)) status = 1;
    return status;
}
