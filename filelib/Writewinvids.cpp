// Windowed writing: a rectangle of each selected component of one field,
// row by row, straight from the caller's buffers or converted through the
// work buffer. Only the window's bytes and the component's padding change;
// the sequence never grows beyond its last field.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Vids.h"

namespace {

const char* const kName = "writewinvids";
const char* const kCountName = "Writewinvids";

bool selected(const int comps[3], int c) {
    return comps != nullptr && comps[c] != 0;
}

void reportWriteError(int err) {
    fprintf(stderr, "%s: %s\n", kName, err != 0 ? strerror(err) : "short write");
}

// Writes count elements of size bytes; false after the error message.
bool writeElements(IMG_INF* info, const void* src, long size, long count) {
    errno = 0;
    size_t put = fwrite(src, static_cast<size_t>(size), static_cast<size_t>(count), info->fp);
    if (put == static_cast<size_t>(count)) return true;
    reportWriteError(errno);
    clearerr(info->fp);
    return false;
}

// Writes `bytes` zero bytes from the work buffer, at most one buffer at a
// time. Stops at the first write that makes no progress.
bool writeZeros(IMG_INF* info, int64_t bytes) {
    int64_t chunk = bytes < info->fopsize ? bytes : info->fopsize;
    if (chunk > 0) memset(info->buf, 0, static_cast<size_t>(chunk));
    while (bytes > 0) {
        size_t want = static_cast<size_t>(bytes < info->fopsize ? bytes : info->fopsize);
        errno = 0;
        size_t put = fwrite(info->buf, 1, want, info->fp);
        if (put == 0 || ferror(info->fp)) {
            reportWriteError(errno);
            clearerr(info->fp);
            return false;
        }
        bytes -= static_cast<int64_t>(put);
    }
    return true;
}

bool flushStream(IMG_INF* info) {
    errno = 0;
    if (fflush(info->fp) == 0) return true;
    reportWriteError(errno);
    clearerr(info->fp);
    return false;
}

// Grows a short picture file with zero bytes up to `end`, silently. After a
// failed growth pic_size follows what the file really holds.
bool growFile(IMG_INF* info, int64_t end) {
    bool ok = fseeko(info->fp, static_cast<off_t>(info->pic_size), SEEK_SET) == 0;
    if (!ok) reportWriteError(errno);
    ok = ok && writeZeros(info, end - info->pic_size);
    ok = flushStream(info) && ok;
    if (ok) {
        info->pic_size = end;
        return true;
    }
    struct stat st;
    if (fstat(fileno(info->fp), &st) == 0 && st.st_size < end) info->pic_size = st.st_size;
    fprintf(stderr, "%s: Can't grow file %s to %lld bytes\n", kName, info->fname,
            static_cast<long long>(end));
    return false;
}

}  // namespace

int Writewinvids(int field, int comps[3], int data_type, void* d0, void* d1, void* d2, IMG_INF* info,
                 int x_dim[3], int y_dim[3], int x_start[3], int y_start[3], int flags) {
    void* data[IMG_NB_COMP] = {d0, d1, d2};
    if (Img_win_check(kName, field, comps, data_type, data, info, x_dim, y_dim, x_start, y_start,
                      IMG_OPEN_WRITE) != 0)
        return 1;

    long B[IMG_NB_COMP];
    long n[IMG_NB_COMP];
    long e = 0;
    int b = 0;
    cal_physize(info, B, n, &e, &b);
    const int p = b < 8 ? 8 / b : 1;
    if (info->fopsize < 1 || info->fopsize < e) {
        fprintf(stderr, "%s: Internal bug file %s, bad fopsize", kName, info->fname);
        fprintf(stderr, " : ask responsible\n");
        exit(1);
    }
    const int64_t fieldSize = static_cast<int64_t>(B[0]) + B[1] + B[2];
    const int64_t end = (static_cast<int64_t>(field) + 1) * fieldSize;
    if (end > info->pic_size && !growFile(info, end)) return 1;

    clearerr(info->fp);
    int status = 0;
    const long chunk = p * static_cast<long>(info->fopsize / e);
    int64_t offset = end - fieldSize;
    for (int c = 0; c < IMG_NB_COMP; ++c) {
        bool exists = Img_check_comp_exists(info, c) != 0;
        if (!selected(comps, c)) {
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
                reportWriteError(errno);
                return 1;
            }
            if (direct) {
                if (!writeElements(info, src, e, winElements)) status = 1;
                src = static_cast<char*>(src) + winElements * e;
                continue;
            }
            for (long done = 0; done < x_dim[c];) {
                long count = x_dim[c] - done < chunk ? x_dim[c] - done : chunk;
                void* dst = info->buf;
                convert(&dst, &src, count, info->scale_fctr, info->scale_fctr, b, 8, flags,
                        info->shuffle ? 2 : 0, &under, &over);
                if (!writeElements(info, info->buf, e, count / p)) status = 1;
                done += count;
            }
        }
        // The padding is rewritten as the whole-field writer writes it.
        const int64_t dataBytes = e * (n[c] / p);
        if (B[c] > dataBytes) {
            if (fseeko(info->fp, static_cast<off_t>(offset + dataBytes), SEEK_SET) != 0) {
                reportWriteError(errno);
                return 1;
            }
            if (!writeZeros(info, B[c] - dataBytes)) status = 1;
        }
        if ((flags & 7) == 0) {
            if (under != 0.0f)
                fprintf(stderr, "%s : field %d , component %ld : %g conversion underflow occured.\n",
                        kCountName, field, static_cast<long>(c), static_cast<double>(under));
            if (over != 0.0f)
                fprintf(stderr, "%s : field %d , component %ld : %g conversion overflow occured.\n",
                        kCountName, field, static_cast<long>(c), static_cast<double>(over));
        }
        if (!flushStream(info)) status = 1;
        offset += B[c];
    }
    if (!flushStream(info)) status = 1;
    return status;
}
