// GlobalMotionEstimator is defined in its header.
#include "GlobalMotionEstimator.h"
