// Tuning constants shared by the motion-detection and thresholding methods.
#ifndef GMC_METHODS_THRESHOLDS_H
#define GMC_METHODS_THRESHOLDS_H

// Value of the motion-strength border, where no window fits.
extern const int black_level;
// Weight of the offset added to the adaptive threshold.
extern const float LW_weight;

#endif
