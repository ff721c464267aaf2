// MotionEstimator has no behaviour beyond its header.
#include "MotionEstimator.h"
