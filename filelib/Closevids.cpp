// Closing of an open record.
#include <cstdio>
#include <cstdlib>

#include "Vids.h"

int Closevids(IMG_INF* info, int flags) {
    (void)flags;
    if (info == nullptr) return IMG_NO_ERROR;
    int result = IMG_NO_ERROR;
    if (info->fp != nullptr) {
        // A failed close of a written stream means buffered samples were lost.
        if (fclose(info->fp) != 0) {
            Img_syserror("Closevids");
            result = IMG_FATAL;
        }
    }
    free(info->buf);
    info->fp = nullptr;
    info->buf = nullptr;
    info->pic_size = 0;
    info->open_mode = 0;
    info->fopsize = 0;
    info->opened = 0;
    return result;
}
