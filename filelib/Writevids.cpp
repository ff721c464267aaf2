// Whole-field writing: grows the picture file when the field lies beyond its
// end, extends the sequence under IMG_APPEND (rewriting the descriptor), and
// writes the selected components straight from the caller's buffers or
// converted chunk by chunk through the work buffer. Also the component write,
// zero writes, flush and growth the windowed writer shares.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "Vids.h"
#include "Vids_internal.h"

namespace {

const Img_names kNames = {"Writevids", "Writevids", nullptr, nullptr};
const char* const kName = kNames.function;

bool verbose(int flags) {
    return (flags & (IMG_FULL_DISPLAY | IMG_FULL_INFO)) != 0;
}

// Rewrites the descriptor from the record while the picture stream stays open.
bool rewriteDescriptor(IMG_INF* info, int flags) {
    FILE* picture = info->fp;
    errno = 0;
    FILE* des = fopen(info->des_name, "w");
    if (des == nullptr) {
        fprintf(stderr, "%s: %s\n", kName, strerror(errno));
        fprintf(stderr, "%s: fatal error; can't open des file\n", kName);
        return false;
    }
    info->fp = des;
    int r = put_info(info, flags);
    info->fp = picture;
    if (fclose(des) != 0) r = 1;
    if (r != 0) {
        fprintf(stderr, "%s: fatal error; put_info \n", kName);
        return false;
    }
    return true;
}

// Writes count elements of size bytes; false after the error message.
bool writeElements(const char* function, IMG_INF* info, const void* src, long size, long count) {
    errno = 0;
    size_t put = fwrite(src, static_cast<size_t>(size), static_cast<size_t>(count), info->fp);
    if (put == static_cast<size_t>(count)) return true;
    Img_write_error(function, errno);
    clearerr(info->fp);
    return false;
}

}  // namespace

void Img_write_error(const char* function, int err) {
    fprintf(stderr, "%s: %s\n", function, err != 0 ? strerror(err) : "short write");
}

bool Img_write_zeros(const char* function, IMG_INF* info, int64_t bytes) {
    int64_t chunk = bytes < info->fopsize ? bytes : info->fopsize;
    if (chunk > 0) memset(info->buf, 0, static_cast<size_t>(chunk));
    while (bytes > 0) {
        size_t want = static_cast<size_t>(bytes < info->fopsize ? bytes : info->fopsize);
        errno = 0;
        size_t put = fwrite(info->buf, 1, want, info->fp);
        if (put == 0 || ferror(info->fp)) {
            Img_write_error(function, errno);
            clearerr(info->fp);
            return false;
        }
        bytes -= static_cast<int64_t>(put);
    }
    return true;
}

bool Img_flush(const char* function, IMG_INF* info) {
    errno = 0;
    if (fflush(info->fp) == 0) return true;
    Img_write_error(function, errno);
    clearerr(info->fp);
    return false;
}

// Extends the file to `end` bytes without writing them where the file system
// allows it: the new bytes read as zeros all the same, and a huge sequence
// does not cost its whole size in writes before the first frame. False when
// the file system refuses (a size limit, no sparse files); the caller then
// writes the zeros.
static bool extendSparse(IMG_INF* info, int64_t end) {
    if (fflush(info->fp) != 0) {
        clearerr(info->fp);
        return false;
    }
    const int fd = fileno(info->fp);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != info->pic_size) return false;
    return ftruncate(fd, static_cast<off_t>(end)) == 0;
}

bool Img_grow_file(const char* function, IMG_INF* info, int64_t end) {
    if (extendSparse(info, end)) {
        info->pic_size = end;
        return true;
    }
    bool ok = fseeko(info->fp, static_cast<off_t>(info->pic_size), SEEK_SET) == 0;
    if (!ok) Img_write_error(function, errno);
    ok = ok && Img_write_zeros(function, info, end - info->pic_size);
    ok = Img_flush(function, info) && ok;
    if (ok) {
        info->pic_size = end;
        return true;
    }
    struct stat st;
    if (fstat(fileno(info->fp), &st) == 0 && st.st_size < end) info->pic_size = st.st_size;
    fprintf(stderr, "%s: Can't grow file %s to %lld bytes\n", function, info->fname,
            static_cast<long long>(end));
    return false;
}

void Img_comp_write(Img_comp_transfer* t, void** src, long samples) {
    IMG_INF* info = t->info;
    const Img_layout& l = *t->layout;
    const char* function = t->names->function;
    if (t->direct) {
        const long elements = samples / l.p;
        if (!writeElements(function, info, *src, l.e, elements)) t->failed = true;
        *src = static_cast<char*>(*src) + elements * l.e;
        return;
    }
    for (long done = 0; done < samples;) {
        long count = samples - done < l.chunk ? samples - done : l.chunk;
        void* dst = info->buf;
        t->convert(&dst, src, count, info->scale_fctr, info->scale_fctr, l.b, 8, t->flags,
                   info->shuffle ? 2 : 0, &t->under, &t->over);
        if (!writeElements(function, info, info->buf, l.e, count / l.p)) t->failed = true;
        done += count;
    }
}

int Writevids(int field, int comps[3], int data_type, void* d0, void* d1, void* d2, IMG_INF* info,
              int flags) {
    void* data[IMG_NB_COMP] = {d0, d1, d2};
    if (Img_transfer_check(kName, comps, data_type, data, info, IMG_OPEN_WRITE) != 0) return 1;
    const char* fname = info->fname;

    const int nbT = Img_get_nb_t(info, 0);
    bool append = false;
    int newTemporalSize = 0;
    if (flags & IMG_OPENVIDS_MODE) {
        // A sequence without fields: nothing to create.
        if (field < 0) return 0;
    } else if (field < 0 || field >= nbT) {
        int64_t wanted = (static_cast<int64_t>(field) + 1) * info->smpl_mtrx[0][IMG_D_T];
        if (field < 0 || !(flags & IMG_APPEND)) {
            fprintf(stderr, "%s: Requested field out of range (%d > %d) for file %s\n", kName, field, nbT - 1,
                    fname);
            return 1;
        }
        if (wanted > INT_MAX) {
            fprintf(stderr, "%s: Requested field %d too large for file %s\n", kName, field, fname);
            return 1;
        }
        append = true;
        newTemporalSize = static_cast<int>(wanted);
    }

    // Everything that can refuse the call is checked before the file or
    // the descriptor changes.
    Img_layout layout;
    if (Img_layout_check(kName, info, field, &layout) != 0) return 1;
    if (!Img_work_buffer_check(kName, info, &layout)) exit(1);
    const int64_t end = layout.end;

    if (append && verbose(flags))
        printf("Updating %s to new temporal size %d\n", info->des_name, newTemporalSize);
    if (end > info->pic_size) {
        if (verbose(flags))
            printf("Expanding .pic file (old size: %ld, new size: %ld)\n", static_cast<long>(info->pic_size),
                   static_cast<long>(end));
        if (!Img_grow_file(kName, info, end)) return 1;
    }
    if (append) {
        // The descriptor follows the file only once the file holds the field.
        int oldTemporalSize = info->size[IMG_T];
        info->size[IMG_T] = newTemporalSize;
        if (!rewriteDescriptor(info, flags)) {
            info->size[IMG_T] = oldTemporalSize;
            return 1;
        }
    }

    clearerr(info->fp);
    int status = 0;
    for (int c = 0; c < IMG_NB_COMP; ++c) {
        if (!Img_selected(comps, c)) continue;
        Img_comp_transfer t;
        if (!Img_comp_begin(&t, &kNames, info, &layout, field, c, data_type, flags, true) ||
            !Img_comp_seek(&t, t.block))
            return 1;
        void* src = data[c];
        Img_comp_write(&t, &src, layout.n[c]);
        if (t.failed) status = 1;
        // The padding follows the data.
        const int64_t padding = layout.B[c] - layout.e * (layout.n[c] / layout.p);
        if (padding > 0 && !Img_write_zeros(kName, info, padding)) status = 1;
        Img_comp_counts(&t);
        if (!Img_flush(kName, info)) status = 1;
    }
    if (!Img_flush(kName, info)) status = 1;
    return status;
}
