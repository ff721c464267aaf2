// MotionCompensator has no behaviour beyond its header.
#include "MotionCompensator.h"
