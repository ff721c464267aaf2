// MotionModel is a value class defined entirely in its header.
#include "MotionModel.h"
