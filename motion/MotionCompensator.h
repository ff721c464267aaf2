// Root of the motion compensators; it holds nothing.
#ifndef GMC_MOTION_MOTIONCOMPENSATOR_H
#define GMC_MOTION_MOTIONCOMPENSATOR_H

class MotionCompensator {
  public:
    MotionCompensator() = default;
    MotionCompensator(const MotionCompensator&) = default;
    MotionCompensator& operator=(const MotionCompensator&) = default;
    virtual ~MotionCompensator() = default;
};

#endif
