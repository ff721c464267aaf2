// Whole-field reading: the selected components of one field, straight into
// the caller's buffers or converted chunk by chunk through the work buffer.
// Also the refusals, the layout and the element read all transfers share.
#include <cerrno>
#include <cstring>

#include "Vids.h"
#include "Vids_internal.h"

namespace {

const char* const kName = "Readvids";
// Name under which errors of the chunked transfer are reported.
const char* const kChunkName = "myrdvids";

}  // namespace

bool Img_selected(const int comps[3], int c) {
    return comps != nullptr && comps[c] != 0;
}

bool Img_read_elements(IMG_INF* info, void* dst, long size, long count, const char* error_name,
                       const char* function, int field, int comp, bool* reported) {
    errno = 0;
    size_t got = fread(dst, static_cast<size_t>(size), static_cast<size_t>(count), info->fp);
    if (got == static_cast<size_t>(count)) return true;
    int err = errno;
    memset(static_cast<char*>(dst) + got * size, 0, (static_cast<size_t>(count) - got) * size);
    if (!*reported) {
        if (ferror(info->fp))
            fprintf(stderr, "%s: %s\n", error_name, strerror(err));
        else
            fprintf(stderr,
                    "%s: field %d , component %d : file %s ends before the data; missing samples read as 0\n",
                    function, field, comp, info->fname);
        *reported = true;
    }
    clearerr(info->fp);
    return false;
}

int Img_transfer_check(const char* function, const int comps[3], int data_type, void* const data[3],
                       const IMG_INF* info, int permission) {
    const char* fname = info != nullptr ? info->fname : "";
    for (int c = 0; c < IMG_NB_COMP; ++c) {
        if (Img_selected(comps, c) && data[c] == nullptr) {
            fprintf(stderr, "%s: Component %ld processed but NULL data%ld pointer passed (file %s)\n",
                    function, static_cast<long>(c), static_cast<long>(c), fname);
            return 1;
        }
    }
    if (data_type < 0 || data_type >= IMG_NB_DATA_TYPES) {
        fprintf(stderr, "%s: Requested data_type invalid\n", function);
        return 1;
    }
    if (info == nullptr || info->fp == nullptr || info->buf == nullptr) {
        fprintf(stderr, "Openvids must be called before %s for file : %s\n", function, fname);
        return 1;
    }
    if ((info->open_mode & permission) == 0) {
        fprintf(
            stderr,
            permission == IMG_OPEN_WRITE ? "%s: File %s is not writeable\n" : "%s: File %s is not readable\n",
            function, fname);
        return 1;
    }
    if (!Img_check_sampling(info)) {
        fprintf(stderr, "%s: Bad sampling lattices for file %s\n", function, fname);
        return 1;
    }
    return 0;
}

int Img_layout_check(const char* function, IMG_INF* info, int field, Img_layout* layout) {
    Img_layout& l = *layout;
    if (cal_physize(info, l.B, l.n, &l.e, &l.b) != 0) {
        fprintf(stderr, "%s: Sizes of file %s do not fit in 64 bits\n", function, info->fname);
        return 1;
    }
    l.field_size = static_cast<int64_t>(l.B[0]) + l.B[1] + l.B[2];
    if (__builtin_mul_overflow(static_cast<int64_t>(field) + 1, l.field_size, &l.end)) {
        fprintf(stderr, "%s: Sizes of file %s do not fit in 64 bits\n", function, info->fname);
        return 1;
    }
    l.p = l.b < 8 ? 8 / l.b : 1;
    l.chunk = 0;
    if (l.p > 1) {
        for (int c = 0; c < IMG_NB_COMP; ++c) {
            if (Img_check_comp_exists(info, c) && Img_get_nb_h(info, c) % l.p != 0) {
                fprintf(
                    stderr,
                    "%s: Nb pels horizontally for component %ld must be a multiple of %d\n for that BIT file "
                    "data type\n",
                    function, static_cast<long>(c), l.p);
                return 1;
            }
        }
    }
    return 0;
}

bool Img_work_buffer_check(const char* function, const IMG_INF* info, Img_layout* layout) {
    // Elements are at least one byte: this also refuses an empty buffer.
    if (info->fopsize < layout->e) {
        fprintf(stderr, "%s: Internal bug file %s, bad fopsize : ask responsible\n", function, info->fname);
        return false;
    }
    layout->chunk = layout->p * static_cast<long>(info->fopsize / layout->e);
    return true;
}

int Readvids(int field, int comps[3], int data_type, void* d0, void* d1, void* d2, IMG_INF* info, int flags) {
    void* data[IMG_NB_COMP] = {d0, d1, d2};
    if (Img_transfer_check(kName, comps, data_type, data, info, IMG_OPEN_READ) != 0) return 1;
    if (field < 0 || field >= Img_get_nb_t(info, 0)) {
        fprintf(stderr, "%s: Requested field out of range for file %s\n", kName, info->fname);
        return 1;
    }
    Img_layout layout;
    if (Img_layout_check(kName, info, field, &layout) != 0 || !Img_work_buffer_check(kName, info, &layout))
        return 1;
    const long* B = layout.B;
    const long* n = layout.n;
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
        int natural = mydtype(info->fdtype, info->dsign[c], &bits);
        bool reported = false;
        if (fseeko(info->fp, static_cast<off_t>(offset), SEEK_SET) != 0) {
            fprintf(stderr, "%s: %s\n", kName, strerror(errno));
            return 1;
        }
        bool direct = data_type == natural &&
                      (!info->shuffle || data_type == IMG_DATA_BYTE || data_type == IMG_DATA_UBYTE);
        if (direct) {
            if (!Img_read_elements(info, data[c], e, n[c] / p, kName, kName, field, c, &reported)) status = 1;
        } else {
            IMG_CONVERT_FN convert = cnvrt[natural * IMG_NB_TYPES_CONV + data_type];
            void* dst = data[c];
            for (long done = 0; done < n[c];) {
                long count = n[c] - done < chunk ? n[c] - done : chunk;
                if (!Img_read_elements(info, info->buf, e, count / p, kChunkName, kName, field, c, &reported))
                    status = 1;
                void* src = info->buf;
                convert(&dst, &src, count, info->scale_fctr, info->scale_fctr, 8, b, flags,
                        info->shuffle ? 1 : 0, &under, &over);
                done += count;
            }
        }
        if ((flags & 7) == 0) {
            if (under != 0.0f)
                fprintf(stderr, "Readvids : field %d , component %ld : %g conversion underflow occured.\n",
                        field, static_cast<long>(c), static_cast<double>(under));
            if (over != 0.0f)
                fprintf(stderr, "Readvids : field %d , component %ld : %g conversion overflow occured.\n",
                        field, static_cast<long>(c), static_cast<double>(over));
        }
        offset += B[c];
    }
    return status;
}
