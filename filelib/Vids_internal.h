// Internals shared by the frame transfers (Readvids, Writevids, Readwinvids,
// Writewinvids); not part of the library's interface. `function` is the name
// under which a helper reports, as each transfer has always named itself.
#ifndef VIDS_INTERNAL_H
#define VIDS_INTERNAL_H

#include <cstdint>

#include "Vids.h"

// Whether component c takes part in the transfer.
bool Img_selected(const int comps[3], int c);

// ---------------------------------------------------------------------------
// Picture stream I/O (Readvids.cpp, Writevids.cpp)
// ---------------------------------------------------------------------------

// Reads count elements of size bytes. Whatever the file does not hold is
// zeroed and reported once per component (*reported), so a short file never
// leaves stale buffer contents behind silently: a read error under
// `error_name`, a short file under `function`. False after a shortfall.
bool Img_read_elements(IMG_INF* info, void* dst, long size, long count, const char* error_name,
                       const char* function, int field, int comp, bool* reported);

// "<function>: <system error>", or "short write" when errno says nothing.
void Img_write_error(const char* function, int err);
// Writes count elements of size bytes; false after the error message.
bool Img_write_elements(const char* function, IMG_INF* info, const void* src, long size, long count);
// Writes `bytes` zero bytes from the work buffer, at most one buffer at a
// time. Stops at the first write that makes no progress.
bool Img_write_zeros(const char* function, IMG_INF* info, int64_t bytes);
bool Img_flush(const char* function, IMG_INF* info);
// Grows the picture file with zero bytes up to `end`. A full disk or any
// other write error stops the growth; pic_size then follows what the file
// really holds.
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

#endif
