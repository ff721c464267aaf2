// Life cycle of the IMG_INF record: allocation with defaults, copy, print,
// comparison, and the message helpers shared by the library.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Vids.h"

// Each thread has its own copy, so silencing messages in one thread leaves the others talking. A
// nonzero value stops Img_error and Img_syserror only; text written directly with fprintf or
// printf, as in Img_check_lock, still appears.
thread_local int Img_messages_off = 0;

// The function name is written with no separator after it, so callers begin the format with their
// own, such as ": " or " : ".
void Img_error(const char* function, const char* format, ...) {
    if (Img_messages_off) return;
    fputs(function ? function : "", stderr);
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
}

void Img_syserror(const char* function) {
    // errno is saved before anything else, because a later library call may overwrite it.
    int err = errno;
    if (Img_messages_off) return;
    fprintf(stderr, "%s: %s\n", function ? function : "", strerror(err));
}

// A null record passes, and so does a closed one. On an open record this ends the process, so code
// after the call can rely on the record being closed.
void Img_check_lock(const IMG_INF* info, const char* function) {
    if (info != nullptr && info->opened) {
        fprintf(stderr, "\nError in %s", function);
        fprintf(stderr, "\nCan't set any field while the image is opened\n");
        exit(1);
    }
}

int Img_INF_alloc(IMG_INF** info) {
    if (info == nullptr) return 0;
    *info = nullptr;
    IMG_INF* rec = static_cast<IMG_INF*>(calloc(1, sizeof(IMG_INF)));
    char* comments = static_cast<char*>(calloc(IMG_COMM_LEN, 1));
    // Both allocations are tested together. free accepts null, so whichever one succeeded is
    // released, and the caller's pointer stays null.
    if (rec == nullptr || comments == nullptr) {
        free(rec);
        free(comments);
        fprintf(stderr, "\nMemory allocation failed in 'Img_INF_alloc'\n");
        return 0;
    }
    rec->comments = comments;
    rec->opened = 0;
    Img_set_default(rec);
    *info = rec;
    return 1;
}

// Releases the comment text and the record, but neither the stream nor the work buffer. Those
// belong to Closevids, which has to run first on an open record.
void Img_INF_free(IMG_INF* info) {
    if (info == nullptr) return;
    free(info->comments);
    free(info);
}

void Img_set_default(IMG_INF* info) {
    Img_check_lock(info, "Img_set_default");
    info->size[0] = 256;
    info->size[1] = 256;
    info->size[2] = 1;
    info->freq[0] = 512.0f;
    info->freq[1] = 256.0f;
    info->freq[2] = 59.94f;
    static const char* const names[IMG_NB_COMP] = {"Y", "C1", "C2"};
    for (int c = 0; c < IMG_NB_COMP; c++) {
        // Component names have a fixed width, are padded with blanks and carry no terminator. The
        // padding matters because Img_compatible_IMG_INF compares all IMG_COMP_LEN bytes.
        memset(info->comp_nam[c], ' ', IMG_COMP_LEN);
        memcpy(info->comp_nam[c], names[c], strlen(names[c]));
    }
    // Entries are in the order a11, a12, a22, a13, a23, a33. The first row gives x = k1, y = 2 k2
    // + k3, t = k3, so field 0 holds rows 0, 2, 4 and field 1 holds rows 1, 3, 5. With the default
    // size of 256 x 256, the first component has 256 x 128 samples per field and the other two
    // have 128 x 128.
    static const int mtrx[IMG_NB_COMP][IMG_MTRX_LEN] = {
        {1, 0, 2, 0, 1, 1}, {2, 0, 2, 0, 1, 1}, {2, 0, 2, 0, 1, 1}};
    memcpy(info->smpl_mtrx, mtrx, sizeof(mtrx));
    memset(info->smpl_ofst, 0, sizeof(info->smpl_ofst));
    info->fdtype = IMG_BYTE;
    info->dsign[0] = 0;
    info->dsign[1] = 1;
    info->dsign[2] = 1;
    info->file_org = IMG_MEMORY_R_TO_L;
    info->scale_fctr = 1;
    info->num_var = 0;
    if (info->comments != nullptr) info->comments[0] = '\0';
    for (int i = 0; i < IMG_NB_VAR_MAX; i++) {
        info->variables[i][0] = '\0';
        snprintf(info->var_names[i], IMG_VAR_NAME_LEN, "Var%d", i);
    }
    info->machine_org = static_cast<char>(get_memory_organization());
    info->buf = nullptr;
    info->fp = nullptr;
    info->pic_size = 0;
    info->open_mode = 0;
    info->fopsize = 0;
}

void Img_INF_copy(IMG_INF* dst, const IMG_INF* src) {
    if (dst == nullptr || src == nullptr || dst == src) return;
    Img_check_lock(dst, "Img_INF_copy");
    // The memcpy below overwrites this pointer with the source's. Keeping the target's own buffer
    // prevents a leak, and prevents both records from freeing the same text.
    char* own_comments = dst->comments;
    memcpy(dst, src, sizeof(IMG_INF));
    dst->comments = own_comments;
    // The stream and work buffer stay with the source alone. If they were shared, closing the copy
    // would close and free them under the source.
    dst->fp = nullptr;
    dst->buf = nullptr;
    dst->pic_size = 0;
    dst->open_mode = 0;
    dst->fopsize = 0;
    dst->opened = 0;
    dst->fname[IMG_M_LEN - 1] = '\0';
    dst->des_name[IMG_L_LEN - 1] = '\0';
    Img_set_comments(dst, src->comments ? src->comments : "");
}

// Type word of a file data type as the descriptor spells it.
static const char* type_word(int fdtype) {
    static const char* const words[IMG_NB_FDTYPES] = {"OCTET", "ENTIER_2", "REEL",
                                                      "1_BIT", "2_BITS",   "4_BITS"};
    // Printing must survive a record with a bad type, so an index outside the table gives a word
    // instead of a stray read. put_info refuses such a record.
    if (fdtype < 0 || fdtype >= IMG_NB_FDTYPES) return "UNKNOWN";
    return words[fdtype];
}

void Img_INF_print(const IMG_INF* info) {
    if (info == nullptr) return;
    char fname[IMG_M_LEN];
    memcpy(fname, info->fname, IMG_M_LEN);
    fname[IMG_M_LEN - 1] = '\0';
    printf("File name     : %s\n", fname);
    printf("size (h,v,t)  : %d x %d x %d\n", info->size[0], info->size[1], info->size[2]);
    for (int i = 0; i < IMG_NB_COMP; i++) {
        // The precision limits the read to IMG_COMP_LEN bytes, which is needed because the name
        // has no terminator.
        printf("component [%d] : %-*.*s\n", i, IMG_COMP_LEN, IMG_COMP_LEN, info->comp_nam[i]);
        printf("smpl_mtrx     : (");
        for (int k = 0; k < IMG_MTRX_LEN - 1; k++) printf("%d,", info->smpl_mtrx[i][k]);
        printf("%d)\n", info->smpl_mtrx[i][IMG_MTRX_LEN - 1]);
        printf("smpl_ofst     : (%d,%d,%d)\n", info->smpl_ofst[i][0], info->smpl_ofst[i][1],
               info->smpl_ofst[i][2]);
    }
    printf("frequency     : horiz = %-10.4f,", info->freq[0]);
    printf(" vert = %-10.4f, temp = %-10.4f\n", info->freq[1], info->freq[2]);
    const char* word = type_word(info->fdtype);
    if (info->file_org != 0 && (info->fdtype == IMG_INT_2 || info->fdtype == IMG_REAL)) {
        if (info->file_org == IMG_MEMORY_L_TO_R)
            printf("data type     : %s_SUN\n", word);
        else
            printf("data type     : %s_UNKNOWN\n", word);
    } else {
        printf("data type     : %s\n", word);
    }
    printf("signed        : comp 1 = %-2s,  comp 2 = %-2s,  comp 3 = %-2s\n", info->dsign[0] ? "O" : "N",
           info->dsign[1] ? "O" : "N", info->dsign[2] ? "O" : "N");
    printf("scale_fctr    : %-4d\n", info->scale_fctr);
    printf("\nVariables :\n");
    for (int i = 0; i < info->num_var && i < IMG_NB_VAR_MAX; i++) {
        printf("%.*s =%.*s\n", IMG_VAR_NAME_LEN, info->var_names[i], IMG_VAR_LEN, info->variables[i]);
    }
    printf("\nComments  :\n%s\n\n", info->comments ? info->comments : "");
    fflush(stdout);
}

// Returns 1 when the records match and 0 otherwise, and keeps going after a difference so that all
// the warnings come out. Frequencies, offsets, scale factor, variables and comments are not
// compared, so records differing only there count as compatible.
int Img_compatible_IMG_INF(const IMG_INF* a, const IMG_INF* b, int flags) {
    if (a == nullptr || b == nullptr) return 0;
    const bool warn = (flags & IMG_NO_WARNING) == 0;
    int result = 1;
    for (int d = 0; d < IMG_DIM; d++) {
        if (a->size[d] != b->size[d]) {
            result = 0;
            if (warn) printf("Warning! Images don't have same size in dimension %d\n", d);
        }
    }
    for (int i = 0; i < IMG_NB_COMP; i++) {
        if (memcmp(a->comp_nam[i], b->comp_nam[i], IMG_COMP_LEN) != 0) {
            result = 0;
            if (warn) printf("Warning! Images don't have same component name %d\n", i);
        }
        // Matrices matter only for a component that exists in the first record.
        if (Img_check_comp(a->comp_nam[i], IMG_COMP_LEN)) {
            for (int k = 0; k < IMG_MTRX_LEN; k++) {
                if (a->smpl_mtrx[i][k] != b->smpl_mtrx[i][k]) {
                    result = 0;
                    if (warn) printf("Warning! Images don't have same sampling matrix\n");
                }
            }
        }
    }
    if (a->fdtype != b->fdtype) {
        result = 0;
        if (warn) printf("Warning! Images don't have same file data type (dtype)\n");
    }
    if (a->fdtype == IMG_BYTE || a->fdtype == IMG_INT_2) {
        for (int i = 0; i < IMG_NB_COMP; i++) {
            if (a->dsign[i] != b->dsign[i]) {
                result = 0;
                if (warn)
                    printf("Warning! Images don't have same signed/unsigned flag for component %d\n", i);
            }
        }
    }
    if ((a->fdtype == IMG_INT_2 || a->fdtype == IMG_REAL) && a->file_org != b->file_org) {
        result = 0;
        if (warn) printf("Warning! Images don't have same file memory organization (file_org)\n");
    }
    fflush(stdout);
    return result;
}
