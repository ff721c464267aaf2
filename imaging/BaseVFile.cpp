/*
 * Copies a range of images from one video file into a newly opened one, passing each through a
 * single reused image.
 */
#include "BaseVFile.h"

#include "YUVImage.h"

namespace lumen {

void BaseVFile::Copy(BaseVFile& src, std::string name, int first, int last) {
    SetWidth(src.Width());
    SetHeight(src.Height());
    SetFrameRate(src.FrameRate());
    SetSamplingMatrices(src.CFormat(), src.Interlaced());
    Open(name, OPEN_NEW);
    YUVImage image(src);
    const int n = src.NumberOfImages();
    // For an empty source first becomes 0 and last -1, so the loop does not run.
    if (first > n - 1) first = n - 1;
    if (first < 0) first = 0;
    if (last > n - 1) last = n - 1;
    int target = 0;
    for (int k = first; k <= last; ++k) {
        src.Read(image, k);
        Write(image, target++);
    }
}

}  // namespace lumen
