// Rounding, minimum and comparison helpers shared by the kernels and the
// estimator: every conversion of a double to an int goes through them.
#ifndef GMC_KERNELS_ROUNDING_H
#define GMC_KERNELS_ROUNDING_H

// Conversions used wherever a double becomes an int. A value that is not a
// number, infinite or outside the int range gives INT_MIN, which every caller
// treats as "outside"; no conversion is undefined.
// Truncation toward zero.
int DoubleToIntOrMin(double value);
// floor(value) as an int.
int FloorToInt(double value);

// Nearest integer, halves away from zero (2.5 -> 3, -2.5 -> -3, -0.4 -> 0);
// NaN and values out of int range give INT_MIN.
int CoRound(double a);

// Index of the smallest of vec[0..n-1]; ties go to the lowest index, n <= 1
// gives 0 (vec is not read when n < 1).
int CoMin(int* vec, int n);

// qsort comparator: ascending order of int values, for any ints.
int compare(const void* a, const void* b);

#endif
