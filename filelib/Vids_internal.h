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

#endif
