#include "Rounding.h"

#include <climits>
#include <cmath>

int DoubleToIntOrMin(double value) {
    // Both bounds are exact doubles; the open interval holds exactly the
    // values whose truncation is an int. NaN fails both comparisons.
    if (value > -2147483649.0 && value < 2147483648.0) return static_cast<int>(value);
    return INT_MIN;
}

int FloorToInt(double value) {
    return DoubleToIntOrMin(std::floor(value));
}

int CoRound(double a) {
    if (a < 0) return DoubleToIntOrMin(a - 0.5);
    return DoubleToIntOrMin(a + 0.5);
}

int CoMin(int* vec, int n) {
    if (n < 1) return 0;
    int best = 0;
    int bestValue = vec[0];
    for (int i = 1; i < n; i++) {
        if (vec[i] < bestValue) {
            best = i;
            bestValue = vec[i];
        }
    }
    return best;
}

int compare(const void* a, const void* b) {
    const long long x = *static_cast<const int*>(a);
    const long long y = *static_cast<const int*>(b);
    const long long d = x - y;
    // The plain difference wherever it fits, its sign otherwise.
    if (d > INT_MAX) return 1;
    if (d < INT_MIN) return -1;
    return static_cast<int>(d);
}
