#include "HelperFunctions.h"

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <limits>

void nrerror(const std::string& error_text) {
    std::cout << "Numerical Recipes run-time error...\n" << std::endl;
    std::cout << error_text << std::endl;
    std::cout << "...now exiting to system...\n" << std::endl;
    std::exit(1);
}

namespace {

// One heap block covering the indices [min(lo, 0), max(hi, 0)], returned as
// the pointer to index 0: the caller's v[lo]..v[hi] are then inside the block
// and the pointer itself is never shifted outside it. Gives nullptr when the
// block cannot be had.
template <typename T>
T* AllocRange(int lo, int hi) {
    const long long first = lo < 0 ? lo : 0;
    const long long last = hi > 0 ? hi : 0;
    const unsigned long long count = static_cast<unsigned long long>(last - first + 1);  // 1 .. 2^32
    if (count > static_cast<unsigned long long>(PTRDIFF_MAX) / sizeof(T)) return nullptr;
    T* block = static_cast<T*>(std::malloc(static_cast<std::size_t>(count) * sizeof(T)));
    if (block == nullptr) return nullptr;
    return block + static_cast<std::ptrdiff_t>(-first);
}

// Releases a block of AllocRange given its index-0 pointer and the same lo.
template <typename T>
void FreeRange(T* zero, int lo) {
    if (zero == nullptr) return;
    const std::ptrdiff_t first = lo < 0 ? lo : 0;
    std::free(zero + first);
}

template <typename T>
T** AllocMatrix(int nrl, int nrh, int ncl, int nch, const char* fail1, const char* fail2) {
    T** m = AllocRange<T*>(nrl, nrh);
    if (m == nullptr) nrerror(fail1);
    for (int i = nrl; i <= nrh; i++) {
        m[i] = AllocRange<T>(ncl, nch);
        if (m[i] == nullptr) nrerror(fail2);
    }
    return m;
}

template <typename T>
void FreeMatrix(T** m, int nrl, int nrh, int ncl) {
    if (m == nullptr) return;
    for (int i = nrh; i >= nrl; i--) FreeRange(m[i], ncl);
    FreeRange(m, nrl);
}

}  // namespace

double* dvector(int nl, int nh) {
    double* v = AllocRange<double>(nl, nh);
    if (v == nullptr) nrerror("allocation failure in dvector()");
    return v;
}

void free_dvector(double* v, int nl, int /*nh*/) {
    FreeRange(v, nl);
}

double** dmatrix(int nrl, int nrh, int ncl, int nch) {
    return AllocMatrix<double>(nrl, nrh, ncl, nch, "allocation failure 1 in dmatrix()",
                               "allocation failure 2 in dmatrix()");
}

void free_dmatrix(double** m, int nrl, int nrh, int ncl, int /*nch*/) {
    FreeMatrix(m, nrl, nrh, ncl);
}

int* ivector(int nl, int nh) {
    int* v = AllocRange<int>(nl, nh);
    if (v == nullptr) nrerror("allocation failure in ivector()");
    return v;
}

void free_ivector(int* v, int nl, int /*nh*/) {
    FreeRange(v, nl);
}

float* fvector(int nl, int nh) {
    float* v = AllocRange<float>(nl, nh);
    if (v == nullptr) nrerror("allocation failure in vector()");
    return v;
}

void free_fvector(float* v, int nl, int /*nh*/) {
    FreeRange(v, nl);
}

int** imatrix(int nrl, int nrh, int ncl, int nch) {
    return AllocMatrix<int>(nrl, nrh, ncl, nch, "allocation failure 1 in imatrix()",
                            "allocation failure 2 in imatrix()");
}

void free_imatrix(int** m, int nrl, int nrh, int ncl, int /*nch*/) {
    FreeMatrix(m, nrl, nrh, ncl);
}

float** matrix(int nrl, int nrh, int ncl, int nch) {
    return AllocMatrix<float>(nrl, nrh, ncl, nch, "allocation failure 1 in matrix()",
                              "allocation failure 2 in matrix()");
}

void free_matrix(float** m, int nrl, int nrh, int ncl, int /*nch*/) {
    FreeMatrix(m, nrl, nrh, ncl);
}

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
