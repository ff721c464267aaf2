// Windowed reading: a rectangle of each selected component of one field,
// row by row, straight into the caller's buffers or converted through the
// work buffer. Also the checks that the windowed writer shares.
#include <cerrno>
#include <cstring>

#include "Vids.h"
#include "Vids_internal.h"

namespace {

const char* const kName = "Rdwinvids";
// Counts and read errors keep the names of the whole-field reader's family.
const char* const kCountName = "Readwinvids";
const char* const kReadErrorName = "myrdvids";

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

int Readwinvids(int field, int comps[3], int data_type, void* d0, void* d1, void* d2, IMG_INF* info,
                int x_dim[3], int y_dim[3], int x_start[3], int y_start[3], int flags) {
    void* data[IMG_NB_COMP] = {d0, d1, d2};
    Img_layout layout;
    if (Img_win_layout(kName, field, comps, data_type, data, info, x_dim, y_dim, x_start, y_start,
                       IMG_OPEN_READ, &layout) != 0 ||
        !Img_work_buffer_check(kName, info, &layout))
        return 1;
    const long* B = layout.B;
    const long e = layout.e;
    const int b = layout.b;
    const int p = layout.p;
    const long chunk = layout.chunk;

    clearerr(info->fp);
    int status = 0;
    int64_t offset = layout.end - layout.field_size;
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
        const IMG_CONVERT_FN convert = cnvrt[natural * IMG_NB_TYPES_CONV + data_type];
        const int64_t rowElements = Img_get_nb_h(info, c) / p;
        const long winElements = x_dim[c] / p;
        bool reported = false;
        void* dst = data[c];
        for (int r = 0; r < y_dim[c]; ++r) {
            int64_t pos =
                offset + ((static_cast<int64_t>(y_start[c]) + r) * rowElements + x_start[c] / p) * e;
            if (fseeko(info->fp, static_cast<off_t>(pos), SEEK_SET) != 0) {
                fprintf(stderr, "%s: %s\n", kReadErrorName, strerror(errno));
                return 1;
            }
            if (direct) {
                if (!Img_read_elements(info, dst, e, winElements, kReadErrorName, kName, field, c, &reported))
                    status = 1;
                dst = static_cast<char*>(dst) + winElements * e;
                continue;
            }
            for (long done = 0; done < x_dim[c];) {
                long count = x_dim[c] - done < chunk ? x_dim[c] - done : chunk;
                if (!Img_read_elements(info, info->buf, e, count / p, kReadErrorName, kName, field, c,
                                       &reported))
                    status = 1;
                void* src = info->buf;
                convert(&dst, &src, count, info->scale_fctr, info->scale_fctr, 8, b, flags,
                        info->shuffle ? 1 : 0, &under, &over);
                done += count;
            }
        }
        if ((flags & 7) == 0) {
            if (under != 0.0f)
                fprintf(stderr, "%s : field %d , component %ld : %g conversion underflow occured.\n",
                        kCountName, field, static_cast<long>(c), static_cast<double>(under));
            if (over != 0.0f)
                fprintf(stderr, "%s : field %d , component %ld : %g conversion overflow occured.\n",
                        kCountName, field, static_cast<long>(c), static_cast<double>(over));
        }
        offset += B[c];
    }
    return status;
}
