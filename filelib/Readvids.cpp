// Whole-field reading: the selected components of one field, straight into
// the caller's buffers or converted chunk by chunk through the work buffer.
// Also what all transfers share: the refusals, the layout, and a component's
// start, seek, read and conversion counts.
#include <cerrno>
#include <cstring>

#include "Vids.h"
#include "Vids_internal.h"

namespace {

// Errors of the chunked transfer keep the name of an older routine.
const Img_names kNames = {"Readvids", "Readvids", "Readvids", "myrdvids"};

// Reads count elements of size bytes. Whatever the file does not hold is
// zeroed and reported once per component (*reported), so a short file never
// leaves stale buffer contents behind silently: a read error under
// `error_name`, a short file under `function`. False after a shortfall.
bool readElements(IMG_INF* info, void* dst, long size, long count, const char* error_name,
                  const char* function, int field, int comp, bool* reported) {
    // fread need not set errno, so it is cleared first; otherwise a failure here could be reported
    // with the reason of some earlier call.
    errno = 0;
    size_t got = fread(dst, static_cast<size_t>(size), static_cast<size_t>(count), info->fp);
    if (got == static_cast<size_t>(count)) return true;
    int err = errno;
    // got counts whole elements, so a partly read last element is zeroed too. With 100 elements of
    // 2 bytes and got = 60, the 80 bytes from offset 120 are cleared.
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
    // The stream flags are sticky. They are dropped only after ferror has been consulted, so that
    // a later short read is not mistaken for a repeat of this error.
    clearerr(info->fp);
    return false;
}

}  // namespace

// A null comps selects nothing, so callers may pass it without a check of their own.
bool Img_selected(const int comps[3], int c) {
    return comps != nullptr && comps[c] != 0;
}

// Returns 0 when the transfer may go ahead, 1 after printing the first refusal. The order matters:
// info may be null until the third test, hence the empty fname fallback, and open_mode is looked
// at only after that test.
int Img_transfer_check(const char* function, const int comps[3], int data_type, void* const data[3],
                       const IMG_INF* info, int permission) {
    const char* fname = info != nullptr ? info->fname : "";
    for (int c = 0; c < IMG_NB_COMP; ++c) {
        // Only selected components need a buffer; the pointers of the others may be null.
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

// Fills everything in the layout except a usable chunk, which stays 0 until Img_work_buffer_check
// sets it. Returns 1 if a size overflows or a row does not fill whole bytes.
int Img_layout_check(const char* function, IMG_INF* info, int field, Img_layout* layout) {
    Img_layout& l = *layout;
    if (cal_physize(info, l.B, l.n, &l.e, &l.b) != 0) {
        fprintf(stderr, "%s: Sizes of file %s do not fit in 64 bits\n", function, info->fname);
        return 1;
    }
    l.field_size = static_cast<int64_t>(l.B[0]) + l.B[1] + l.B[2];
    // end is the offset just past this field. Checking it here covers the smaller offsets inside
    // the field, which Img_comp_begin then adds up without further tests. Adding 1 in 64 bits
    // keeps a field of INT_MAX from wrapping.
    if (__builtin_mul_overflow(static_cast<int64_t>(field) + 1, l.field_size, &l.end)) {
        fprintf(stderr, "%s: Sizes of file %s do not fit in 64 bits\n", function, info->fname);
        return 1;
    }
    // p is the number of samples in one byte: 8 for 1-bit samples, 1 from 8 bits upwards.
    l.p = l.b < 8 ? 8 / l.b : 1;
    l.chunk = 0;
    if (l.p > 1) {
        // Every existing component is tested, selected or not. With p = 8 a width of 352 passes,
        // while 350 leaves 6 samples over and is refused.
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

// Must succeed before a converted read: with chunk still 0, the loop in Img_comp_read would never
// advance.
bool Img_work_buffer_check(const char* function, const IMG_INF* info, Img_layout* layout) {
    // Elements are at least one byte: this also refuses an empty buffer.
    if (info->fopsize < layout->e) {
        fprintf(stderr, "%s: Internal bug file %s, bad fopsize : ask responsible\n", function, info->fname);
        return false;
    }
    // Whole elements only, counted in samples: 1001 bytes with e = 2 and p = 1 give 500, and 1000
    // bytes with e = 1 and p = 8 give 8000. chunk is thus a multiple of p.
    layout->chunk = layout->p * static_cast<long>(info->fopsize / layout->e);
    return true;
}

// Prepares the state that seek, read and counts share for one component. It keeps the names, info
// and layout pointers without copying what they point to, so these must outlive t.
bool Img_comp_begin(Img_comp_transfer* t, const Img_names* names, IMG_INF* info, const Img_layout* layout,
                    int field, int c, int data_type, int flags, bool to_file) {
    if (!Img_check_comp_exists(info, c)) {
        fprintf(stderr, "%s: Demand non-existing component; exit\n", names->function);
        return false;
    }
    const int natural = mydtype(info->fdtype, info->dsign[c], nullptr);
    t->names = names;
    t->info = info;
    t->layout = layout;
    t->field = field;
    t->comp = c;
    t->flags = flags;
    t->to_file = to_file;
    // Conversion is skipped when the caller's type is already the file's. Shuffling rules that out
    // except for the byte types, which have no byte order to change.
    t->direct =
        data_type == natural && (!info->shuffle || data_type == IMG_DATA_BYTE || data_type == IMG_DATA_UBYTE);
    // The table is indexed by source type first, then destination type, so the two directions swap
    // the indices.
    t->convert = to_file ? cnvrt[data_type * IMG_NB_TYPES_CONV + natural]
                         : cnvrt[natural * IMG_NB_TYPES_CONV + data_type];
    // Start of the field, then past the components stored before c. With B = {400, 100, 100} and
    // field 2, end is 1800, the field starts at 1200 and component 2 at 1700.
    t->block = layout->end - layout->field_size;
    for (int k = 0; k < c; ++k) t->block += layout->B[k];
    t->under = 0.0f;
    t->over = 0.0f;
    t->reported = false;
    t->failed = false;
    return true;
}

bool Img_comp_seek(Img_comp_transfer* t, int64_t pos) {
    if (fseeko(t->info->fp, static_cast<off_t>(pos), SEEK_SET) == 0) return true;
    if (t->to_file)
        Img_write_error(t->names->function, errno);
    else
        fprintf(stderr, "%s: %s\n", t->names->read_error, strerror(errno));
    return false;
}

// Reads from the current file position, so a seek must come first. samples must be a multiple of
// p, which the width and window checks ensure. A shortfall sets t->failed but does not stop the
// transfer.
void Img_comp_read(Img_comp_transfer* t, void** dst, long samples) {
    IMG_INF* info = t->info;
    const Img_layout& l = *t->layout;
    const Img_names& names = *t->names;
    if (t->direct) {
        const long elements = samples / l.p;
        // *dst moves on by the full request even after a shortfall, so the rows of a window land
        // one after another at their proper places.
        if (!readElements(info, *dst, l.e, elements, names.read_error, names.function, t->field, t->comp,
                          &t->reported))
            t->failed = true;
        *dst = static_cast<char*>(*dst) + elements * l.e;
        return;
    }
    for (long done = 0; done < samples;) {
        long count = samples - done < l.chunk ? samples - done : l.chunk;
        if (!readElements(info, info->buf, l.e, count / l.p, names.chunk_error, names.function, t->field,
                          t->comp, &t->reported))
            t->failed = true;
        void* src = info->buf;
        // This loop never moves *dst itself; it relies on convert to advance it through the
        // pointer passed. src is reset to the start of the work buffer for each chunk.
        t->convert(dst, &src, count, info->scale_fctr, info->scale_fctr, 8, l.b, t->flags,
                   info->shuffle ? 1 : 0, &t->under, &t->over);
        done += count;
    }
}

// Call once the component is finished: under and over start at 0 in Img_comp_begin and are handed
// to each convert call without a reset. Any of the low three bits in flags silences both messages.
void Img_comp_counts(const Img_comp_transfer* t) {
    if ((t->flags & 7) != 0) return;
    if (t->under != 0.0f)
        fprintf(stderr, "%s : field %d , component %ld : %g conversion underflow occured.\n", t->names->count,
                t->field, static_cast<long>(t->comp), static_cast<double>(t->under));
    if (t->over != 0.0f)
        fprintf(stderr, "%s : field %d , component %ld : %g conversion overflow occured.\n", t->names->count,
                t->field, static_cast<long>(t->comp), static_cast<double>(t->over));
}

// Returns 0 if everything was read and 1 otherwise. A missing component or failed seek ends the
// call at once, with earlier components already delivered; a shortfall only marks the status, and
// the remaining components are still read.
int Readvids(int field, int comps[3], int data_type, void* d0, void* d1, void* d2, IMG_INF* info, int flags) {
    const char* const name = kNames.function;
    void* data[IMG_NB_COMP] = {d0, d1, d2};
    if (Img_transfer_check(name, comps, data_type, data, info, IMG_OPEN_READ) != 0) return 1;
    if (field < 0 || field >= Img_get_nb_t(info, 0)) {
        fprintf(stderr, "%s: Requested field out of range for file %s\n", name, info->fname);
        return 1;
    }
    Img_layout layout;
    if (Img_layout_check(name, info, field, &layout) != 0 || !Img_work_buffer_check(name, info, &layout))
        return 1;

    // An error flag left by earlier use of the stream would make readElements report a merely
    // short file as a read error.
    clearerr(info->fp);
    int status = 0;
    for (int c = 0; c < IMG_NB_COMP; ++c) {
        if (!Img_selected(comps, c)) continue;
        Img_comp_transfer t;
        if (!Img_comp_begin(&t, &kNames, info, &layout, field, c, data_type, flags, false) ||
            !Img_comp_seek(&t, t.block))
            return 1;
        void* dst = data[c];
        Img_comp_read(&t, &dst, layout.n[c]);
        if (t.failed) status = 1;
        Img_comp_counts(&t);
    }
    return status;
}
