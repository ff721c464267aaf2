/*
 * Defines the shared tuning constants; the included extern declarations give them external
 * linkage, which a const at namespace scope would otherwise lack.
 */
#include "Thresholds.h"

const int black_level = 0;
const float LW_weight = 3.4f;
