// The estimation of frame pairs in plain loops, step by step in its written
// order, on bare planes: the estimator class must print the same parameters
// and leave the same mask and block count.
#ifndef GMC_TESTS_REF_ESTIMATOR_REFERENCE_H
#define GMC_TESTS_REF_ESTIMATOR_REFERENCE_H

#include <deque>
#include <string>
#include <vector>

namespace ref {

struct Plane {
    int w = 0, h = 0;
    std::vector<unsigned char> s;
    Plane() = default;
    Plane(int width, int height) : w(width), h(height), s(static_cast<size_t>(width) * height, 0) {}
    unsigned char& At(int x, int y) { return s[static_cast<size_t>(w) * y + x]; }
    int At(int x, int y) const { return s[static_cast<size_t>(w) * y + x]; }
};

class Estimator {
  public:
    Estimator(int levels, double er1, double er2, double percent)
        : level(levels), er1(er1), er2(er2), percent(percent) {}

    // Console lines are appended to `out`.
    void EstimateFirst(const Plane& current, const Plane& previous, Plane& mask, int* err);
    void Estimate(const Plane& current, const Plane& previous, Plane& mask, int* err);

    std::vector<double> model;
    std::deque<std::vector<double>> history;
    std::string out;

  private:
    int level;
    double er1, er2, percent;

    std::vector<Plane> Pyramid(const Plane& frame) const;
    void Refine(const std::vector<Plane>& curr, const std::vector<Plane>& prev,
                const std::vector<Plane>* mask, double* a);
    void Binary(const Plane& current, const Plane& previous, const double* a, Plane& mask, int* err);
    void Predict(const Plane& current, const Plane& previous, const Plane& mask, double p[5][6], double* a);
    int CalOutlier(const Plane& current, const Plane& previous, const double* a) const;
};

}  // namespace ref

#endif
