// Byte order of the running machine and the element size check.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "Vids.h"

// Looks for the low byte of a 64-bit 1: found in the last position the machine is big-endian, in
// the first little-endian.
int get_memory_organization(void) {
    const int64_t one = 1;
    unsigned char bytes[sizeof(one)];
    memcpy(bytes, &one, sizeof(one));
    if (bytes[sizeof(one) - 1] == 1) return IMG_MEMORY_L_TO_R;
    if (bytes[0] == 1) return IMG_MEMORY_R_TO_L;
    return IMG_MEMORY_UNKNOWN;
}

// Returns 1 when the checks pass and 0 otherwise. It runs on after a mismatch, so stderr gets a
// line for each failed size.
int Valid_machine(void) {
    int ok = 1;
    if (sizeofdat_f(IMG_BYTE) != static_cast<int>(sizeof(signed char))) {
        fprintf(stderr, "Bad machine! sizeof(IMG_BYTE) != 1\n");
        ok = 0;
    }
    if (sizeofdat_f(IMG_INT_2) != static_cast<int>(sizeof(int16_t)) || sizeof(short) != 2) {
        fprintf(stderr, "Bad machine! sizeof(IMG_INT_2) != 2\n");
        ok = 0;
    }
    if (sizeofdat_f(IMG_REAL) != static_cast<int>(sizeof(float))) {
        fprintf(stderr, "Bad machine! sizeof(IMG_REAL) != 4\n");
        ok = 0;
    }
    return ok;
}
