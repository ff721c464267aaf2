// Planar 8-bit YUV frame owning its three planes.
#ifndef GMC_IMAGING_YUVIMAGE_H
#define GMC_IMAGING_YUVIMAGE_H

#include "BaseImage.h"

namespace lumen {

class YUVImage : public BaseImage {
  public:
    YUVImage();
    YUVImage(ChromaFormat f, int w, int h);
    explicit YUVImage(const BaseVFile& file);
    // New planes of the source's geometry; the samples are not copied.
    YUVImage(const YUVImage& src);
    ~YUVImage() override;

    int GetPixel(CompType c, int i, int j) const override;
    unsigned char* GetPixelAddr(CompType c, int i, int j) override;
    int Width(CompType c) const override { return cWidth[c]; }
    int Height(CompType c) const override { return cHeight[c]; }
    ChromaFormat CFormat() const override { return cFormat; }
    unsigned char* GetArray(CompType c) override;
    using BaseImage::GetArray;  // the read-only overload
    virtual YUVImage& operator=(const YUVImage& src);
    using BaseImage::operator=;
    // Exchanges the planes of two images of the same format and sizes (a
    // frame handed over without copying it); false, and nothing changes,
    // when their geometry differs.
    bool SwapPlanes(YUVImage& other);

    // Out-of-range positions print a message and are clamped into the plane.
    unsigned char& Y(int i, int j) {
        if (i < 0 || i >= cWidth[COMP_Y] || j < 0 || j >= cHeight[COMP_Y])
            return *Clamped(COMP_Y, i, j, true);
        return comY[cWidth[COMP_Y] * j + i];
    }
    int Y(int i, int j) const {
        if (i < 0 || i >= cWidth[COMP_Y] || j < 0 || j >= cHeight[COMP_Y])
            return *const_cast<YUVImage*>(this)->Clamped(COMP_Y, i, j, true);
        return comY[cWidth[COMP_Y] * j + i];
    }
    unsigned char& U(int i, int j) { return *Sample(COMP_U, i, j, true); }
    int U(int i, int j) const { return *const_cast<YUVImage*>(this)->Sample(COMP_U, i, j, true); }
    unsigned char& V(int i, int j) { return *Sample(COMP_V, i, j, true); }
    int V(int i, int j) const { return *const_cast<YUVImage*>(this)->Sample(COMP_V, i, j, true); }

    // Paints the chroma pair covering luminance (i, j) and returns the
    // luminance sample, so one statement can set a pixel in full.
    unsigned char& operator()(int i, int j, YUVColor colour);

    // Chroma plane size of format f for a w x h luminance plane (0 x 0 for
    // YUV400; unknown formats keep the luminance size).
    static void ChromaSize(ChromaFormat f, int w, int h, int* cw, int* ch);

    int HorizontalFactor() const { return hFactor; }
    int VerticalFactor() const { return vFactor; }

  protected:
    int hFactor;
    int vFactor;

    void ChromaFactor();
    int AllocateMemory();
    int FreeMemory();

  private:
    void SetChromaSizes();
    unsigned char* Sample(CompType c, int i, int j, bool withAddress);
    unsigned char* Clamped(CompType c, int i, int j, bool withAddress);
};

}  // namespace lumen

#endif
