// Internals shared by the frame transfers (Readvids, Writevids, Readwinvids,
// Writewinvids); not part of the library's interface. `function` is the name
// under which a helper reports, as each transfer has always named itself.
#ifndef GMC_FILELIB_VIDS_INTERNAL_H
#define GMC_FILELIB_VIDS_INTERNAL_H

#include <cstdint>

#include "Vids.h"

// Whether component c takes part in the transfer (Readvids.cpp).
bool Img_selected(const int comps[3], int c);

// ---------------------------------------------------------------------------
// Picture stream writes (Writevids.cpp)
// ---------------------------------------------------------------------------

// "<function>: <system error>", or "short write" when errno says nothing.
void Img_write_error(const char* function, int err);
// Writes `bytes` zero bytes from the work buffer, at most one buffer at a
// time. Stops at the first write that makes no progress.
bool Img_write_zeros(const char* function, IMG_INF* info, int64_t bytes);
bool Img_flush(const char* function, IMG_INF* info);
// Grows the picture file with zero bytes up to `end`: by extending it
// (sparse, nothing written) where the file system allows, else by writing the
// zeros. A full disk or any other write error stops the growth; pic_size then
// follows what the file really holds.
bool Img_grow_file(const char* function, IMG_INF* info, int64_t end);

// ---------------------------------------------------------------------------
// Refusals and layout (Readvids.cpp, Readwinvids.cpp)
// ---------------------------------------------------------------------------

// The layout of one field as cal_physize gives it, with what the transfers
// derive from it.
struct Img_layout {
    long B[IMG_NB_COMP];  // block bytes of each component
    long n[IMG_NB_COMP];  // samples of each component
    long e;               // bytes of one file element
    int b;                // bits of one sample
    int p;                // samples of one element (several when bit-packed)
    int64_t field_size;   // B[0] + B[1] + B[2]
    int64_t end;          // where the field ends in the picture file
    long chunk;           // samples through the work buffer at a time
};

// The refusals every transfer begins with, in this order: a selected
// component without a buffer, the data type, a record not open, the
// permission (IMG_OPEN_READ or IMG_OPEN_WRITE), the lattices. 0 when the
// transfer may go on, else 1 after the message.
int Img_transfer_check(const char* function, const int comps[3], int data_type, void* const data[3],
                       const IMG_INF* info, int permission);
// The layout of field `field`: its sizes must fit in 64 bits and bit-packed
// rows must fill whole bytes. 0, or 1 after the message.
int Img_layout_check(const char* function, IMG_INF* info, int field, Img_layout* layout);
// A work buffer that cannot hold one element is an internal bug: false after
// the message; else true with layout->chunk set.
bool Img_work_buffer_check(const char* function, const IMG_INF* info, Img_layout* layout);
// Img_win_check, handing back the layout when the window may be transferred.
int Img_win_layout(const char* function, int field, const int comps[3], int data_type, void* const data[3],
                   IMG_INF* info, const int x_dim[3], const int y_dim[3], const int x_start[3],
                   const int y_start[3], int permission, Img_layout* layout);

// ---------------------------------------------------------------------------
// One component on its way (Readvids.cpp, Writevids.cpp, Readwinvids.cpp)
// ---------------------------------------------------------------------------

// The names a transfer reports under. Several keep those of older routines,
// so they differ even inside one function.
struct Img_names {
    const char* function;     // refusals, short files, write errors
    const char* count;        // conversion under- and overflow counts
    const char* read_error;   // errors of direct reads and of seeks for reading
    const char* chunk_error;  // errors of reads through the work buffer
};

// One selected component of one field between a caller buffer and the file.
struct Img_comp_transfer {
    const Img_names* names;
    IMG_INF* info;
    const Img_layout* layout;
    int field;
    int comp;
    int flags;
    bool to_file;
    bool direct;  // the caller's samples are the file's elements
    IMG_CONVERT_FN convert;
    int64_t block;  // where the component's block starts in the file
    float under;
    float over;
    bool reported;  // a short read has been reported
    bool failed;    // a read or write fell short
};

// Starts the transfer of selected component c; false after refusing a
// component the file does not have.
bool Img_comp_begin(Img_comp_transfer* t, const Img_names* names, IMG_INF* info, const Img_layout* layout,
                    int field, int c, int data_type, int flags, bool to_file);
// Positions the picture stream; false after the message.
bool Img_comp_seek(Img_comp_transfer* t, int64_t pos);
// Reads `samples` samples from the stream's position into *dst, or writes
// them from *src, directly or chunk by chunk through the work buffer; the
// pointer ends past them. A shortfall sets t->failed.
void Img_comp_read(Img_comp_transfer* t, void** dst, long samples);
void Img_comp_write(Img_comp_transfer* t, void** src, long samples);
// The rows of a window (x_dim samples from column x_start of rows y_start
// on), one seek each, between the file and the gapless rows at `data`;
// false when a seek failed.
bool Img_comp_rows(Img_comp_transfer* t, void* data, int x_dim, int y_dim, int x_start, int y_start);
// The conversion under- and overflow counts, unless the flags ask for quiet.
void Img_comp_counts(const Img_comp_transfer* t);

#endif
