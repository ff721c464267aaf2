// Windowed writing: a rectangle of each selected component of one field,
// row by row, straight from the caller's buffers or converted through the
// work buffer. Only the window's bytes and the component's padding change;
// the sequence never grows beyond its last field.
#include <cerrno>
#include <cstdlib>

#include "Vids.h"
#include "Vids_internal.h"

namespace {

const char* const kName = "writewinvids";
const char* const kCountName = "Writewinvids";

}  // namespace

int Writewinvids(int field, int comps[3], int data_type, void* d0, void* d1, void* d2, IMG_INF* info,
                 int x_dim[3], int y_dim[3], int x_start[3], int y_start[3], int flags) {
    void* data[IMG_NB_COMP] = {d0, d1, d2};
    Img_layout layout;
    if (Img_win_layout(kName, field, comps, data_type, data, info, x_dim, y_dim, x_start, y_start,
                       IMG_OPEN_WRITE, &layout) != 0)
        return 1;
    if (!Img_work_buffer_check(kName, info, &layout)) exit(1);
    const long* B = layout.B;
    const long* n = layout.n;
    const long e = layout.e;
    const int b = layout.b;
    const int p = layout.p;
    const int64_t end = layout.end;
    // A short picture file grows to hold the field, without a word.
    if (end > info->pic_size && !Img_grow_file(kName, info, end)) return 1;

    clearerr(info->fp);
    int status = 0;
    const long chunk = layout.chunk;
    int64_t offset = end - layout.field_size;
    for (int c = 0; c < IMG_NB_COMP; ++c) {
        bool exists = Img_check_comp_exists(info, c) != 0;
        if (!Img_selected(comps, c)) {
            if (exists) offset += B[c];
            continue;
        }
        if (!exists) {
            fprintf(stderr, "%s: Demand non-existing component; exit\n", kName);
            return 1;
        }
        float under = 0.0f;
        float over = 0.0f;
        int bits = 8;
        const int natural = mydtype(info->fdtype, info->dsign[c], &bits);
        const bool direct = data_type == natural &&
                            (!info->shuffle || data_type == IMG_DATA_BYTE || data_type == IMG_DATA_UBYTE);
        const IMG_CONVERT_FN convert = cnvrt[data_type * IMG_NB_TYPES_CONV + natural];
        const int64_t rowElements = Img_get_nb_h(info, c) / p;
        const long winElements = x_dim[c] / p;
        void* src = data[c];
        for (int r = 0; r < y_dim[c]; ++r) {
            int64_t pos =
                offset + ((static_cast<int64_t>(y_start[c]) + r) * rowElements + x_start[c] / p) * e;
            if (fseeko(info->fp, static_cast<off_t>(pos), SEEK_SET) != 0) {
                Img_write_error(kName, errno);
                return 1;
            }
            if (direct) {
                if (!Img_write_elements(kName, info, src, e, winElements)) status = 1;
                src = static_cast<char*>(src) + winElements * e;
                continue;
            }
            for (long done = 0; done < x_dim[c];) {
                long count = x_dim[c] - done < chunk ? x_dim[c] - done : chunk;
                void* dst = info->buf;
                convert(&dst, &src, count, info->scale_fctr, info->scale_fctr, b, 8, flags,
                        info->shuffle ? 2 : 0, &under, &over);
                if (!Img_write_elements(kName, info, info->buf, e, count / p)) status = 1;
                done += count;
            }
        }
        // The padding is rewritten as the whole-field writer writes it.
        const int64_t dataBytes = e * (n[c] / p);
        if (B[c] > dataBytes) {
            if (fseeko(info->fp, static_cast<off_t>(offset + dataBytes), SEEK_SET) != 0) {
                Img_write_error(kName, errno);
                return 1;
            }
            if (!Img_write_zeros(kName, info, B[c] - dataBytes)) status = 1;
        }
        if ((flags & 7) == 0) {
            if (under != 0.0f)
                fprintf(stderr, "%s : field %d , component %ld : %g conversion underflow occured.\n",
                        kCountName, field, static_cast<long>(c), static_cast<double>(under));
            if (over != 0.0f)
                fprintf(stderr, "%s : field %d , component %ld : %g conversion overflow occured.\n",
                        kCountName, field, static_cast<long>(c), static_cast<double>(over));
        }
        if (!Img_flush(kName, info)) status = 1;
        offset += B[c];
    }
    if (!Img_flush(kName, info)) status = 1;
    return status;
}
