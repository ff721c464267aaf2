// Integer ceiling of a quotient, exact for every 64-bit numerator.
#include "Vids.h"

int64_t uceil(int64_t num, int64_t den) {
    if (den <= 0) return 0;
    int64_t q = num / den;
    // Division truncates toward zero: only a positive remainder needs the step up.
    if (num % den > 0) ++q;
    return q;
}
