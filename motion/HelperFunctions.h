// Numerical helpers of the estimator: vectors and matrices with caller-chosen
// index ranges, a least-squares solver by singular value decomposition, the
// fatal-error exit of these routines, and small rounding, minimum and
// comparison utilities (Rounding.h, below the kernels).
//
// Index ranges. A vector made for [nl, nh] is a pointer v with v[nl]..v[nh]
// valid; a matrix made for [nrl, nrh] x [ncl, nch] is a row-pointer array with
// m[i][j] valid for nrl <= i <= nrh, ncl <= j <= nch. The returned pointer is
// never shifted outside its heap block: every block also covers index 0, so a
// range [nl, nh] costs max(nh, 0) - min(nl, 0) + 1 elements. Origins 0 and 1
// are what the estimator uses; any int range works, but a range far from 0
// wastes the elements between 0 and it (requests beyond the address space end
// in the allocation failure message). An empty range (nh < nl) still gives a
// valid pointer that must be released as usual. Release a vector or matrix
// with the same lower bounds it was made with.
//
// Failures go through nrerror, which ends the process with status 1 unless a
// fatal handler is set on the calling thread.
#ifndef GMC_MOTION_HELPERFUNCTIONS_H
#define GMC_MOTION_HELPERFUNCTIONS_H

#include <string>

#include "Rounding.h"

// Prints the fatal banner with error_text on standard output and ends the
// process with exit status 1 (static objects and stdio buffers are flushed).
// A handler installed with SetFatalHandler is called first, with error_text;
// it must not return (an embedding library throws to its own boundary).
[[noreturn]] void nrerror(const std::string& error_text);

// The calling thread's replacement of nrerror's exit (null: none, the
// default); returns the handler it replaces.
using FatalHandler = void (*)(const char* error_text);
FatalHandler SetFatalHandler(FatalHandler handler);

double* dvector(int nl, int nh);
void free_dvector(double* v, int nl, int nh);
double** dmatrix(int nrl, int nrh, int ncl, int nch);
void free_dmatrix(double** m, int nrl, int nrh, int ncl, int nch);

int* ivector(int nl, int nh);
void free_ivector(int* v, int nl, int nh);
float* fvector(int nl, int nh);
void free_fvector(float* v, int nl, int nh);
int** imatrix(int nrl, int nrh, int ncl, int nch);
void free_imatrix(int** m, int nrl, int nrh, int ncl, int nch);
float** matrix(int nrl, int nrh, int ncl, int nch);
void free_matrix(float** m, int nrl, int nrh, int ncl, int nch);

// A new row-pointer array b with b[newrl + r][newcl + c] aliasing
// a[oldrl + r][oldcl + c] for 0 <= r <= oldrh - oldrl, 0 <= c <= oldch - oldcl.
// The rows are those of a: writes go through, and only the array is released
// by free_submatrix(b, newrl, ...). a must come from matrix() with a column
// origin of 0 or more, and newcl <= oldcl, so that the shifted row pointers
// stay inside the rows of a; a larger newcl ends the process through nrerror.
float** submatrix(float** a, int oldrl, int oldrh, int oldcl, int oldch, int newrl, int newcl);
void free_submatrix(float** b, int nrl, int nrh, int ncl, int nch);

// The k-th smallest (k = 1 is the smallest) of arr[1..n], found by quickselect
// with median-of-three pivots; arr[1..n] is rearranged so that the result sits
// at arr[k] with no larger value before it and no smaller one after it.
// k outside 1..n (or a null arr) gives a quiet NaN and leaves arr untouched.
float sele(unsigned long k, unsigned long n, float* arr);

// Singular value decomposition of a[1..m][1..n] (m >= n): on return a holds U
// (orthonormal columns), w[1..n] >= 0 the singular values, unsorted, and
// v[1..n][1..n] the orthogonal V (not transposed), so that A = U diag(w) V^T.
// m < n or no convergence within 30 iterations for one value ends the process.
// The QR shift squares singular values: entries beyond about 1e+-150 in
// magnitude (and NaN or infinite ones) end in that no-convergence message.
void svdcmp(double** a, int m, int n, double* w, double** v);

// x[1..n] = V diag(1/w) U^T b[1..m], leaving out exactly-zero singular values
// (no threshold). b is only read; x must not alias b.
void svbksb(double** u, double* w, double** v, int m, int n, double* b, double* x);

#endif
