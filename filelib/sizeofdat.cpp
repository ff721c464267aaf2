// Element sizes of memory and file data types, and the natural memory type
// of a file data type.
#include <cstdio>
#include <cstdlib>

#include "Vids.h"

// Indexed directly by memory data type, so the order here must match the numbering of the type
// constants.
static const int memory_sizes[IMG_NB_DATA_TYPES] = {1, 2, 4, 1, 2};

// An invalid type ends the process, so callers have no error value to test.
int sizeofdat(int data_type) {
    if (data_type < 0 || data_type >= IMG_NB_DATA_TYPES) {
        fprintf(stderr, "sizeofdat: Requested d_type invalid\n");
        exit(1);
    }
    return memory_sizes[data_type];
}

int Img_get_sizeof_data_type(int data_type) {
    if (data_type < 0 || data_type >= IMG_NB_DATA_TYPES) {
        fprintf(stderr, "Img_get_sizeof_data_type: Requested data_type invalid\n");
        exit(1);
    }
    return memory_sizes[data_type];
}

// File types have their own numbering: index 4 is 1 byte here but 2 in memory_sizes, so the two
// kinds of code must not be mixed.
int sizeofdat_f(int fdtype) {
    static const int file_sizes[IMG_NB_DTYPES] = {1, 2, 4, 1, 1, 1, 1, 2};
    if (fdtype < 0 || fdtype >= IMG_NB_DTYPES) {
        fprintf(stderr, "sizeofdat_f: Requested d_type invalid\n");
        exit(1);
    }
    return file_sizes[fdtype];
}

// Signed types are chosen when sign is exactly 1; any other value means unsigned. Reals and the
// sub-byte types ignore it.
int mydtype(int fdtype, int sign, int* bits) {
    int type;
    int b;
    switch (fdtype) {
        case IMG_BYTE:
            type = sign == 1 ? IMG_DATA_BYTE : IMG_DATA_UBYTE;
            b = 8;
            break;
        case IMG_INT_2:
            type = sign == 1 ? IMG_DATA_INT_2 : IMG_DATA_UINT_2;
            b = 16;
            break;
        case IMG_REAL:
            type = IMG_DATA_REAL;
            b = 32;
            break;
        // Samples narrower than a byte are held one per unsigned byte, while bits keeps the width
        // in the file, here 1.
        case IMG_1_BIT:
            type = IMG_DATA_UBYTE;
            b = 1;
            break;
        case IMG_2_BITS:
            type = IMG_DATA_UBYTE;
            b = 2;
            break;
        case IMG_4_BITS:
            type = IMG_DATA_UBYTE;
            b = 4;
            break;
        default:
            printf("Internal error!! Couldn't find type in 'mydtype'\n");
            fflush(stdout);
            exit(1);
    }
    if (bits != nullptr) *bits = b;
    return type;
}
