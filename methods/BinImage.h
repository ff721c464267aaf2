// Single-plane 8-bit image holding a two-level mask (black and white levels),
// with validated pixel access and raw copies of the whole plane.
#ifndef GMC_METHODS_BINIMAGE_H
#define GMC_METHODS_BINIMAGE_H

#include <vector>

#include "BaseImage.h"
#include "BaseVFile.h"
#include "Enumerations.h"

class BinImage : public lumen::BaseImage {
  public:
    BinImage(unsigned int width, unsigned int height, unsigned int blackLevel, unsigned int whiteLevel,
             lumen::Verbose verbose = lumen::VERBOSE_OFF);
    // Sized from the file, then frame `frame` is read into the plane (the
    // read result is not examined: a mismatching file leaves the plane unset).
    BinImage(lumen::BaseVFile& file, int frame, unsigned int blackLevel, unsigned int whiteLevel,
             lumen::Verbose verbose = lumen::VERBOSE_OFF);
    BinImage(const BinImage& src);
    ~BinImage() override;
    BinImage& operator=(const BinImage& src);
    using lumen::BaseImage::operator=;

    // The one plane answers for every component.
    int GetPixel(lumen::CompType c, int x, int y) const override;
    unsigned char* GetPixelAddr(lumen::CompType c, int x, int y) override;
    int Width(lumen::CompType c) const override;
    int Height(lumen::CompType c) const override;
    lumen::ChromaFormat CFormat() const override;
    unsigned char* GetArray(lumen::CompType c) override;
    using lumen::BaseImage::GetArray;  // the read-only overload

    virtual int Initialize();
    virtual unsigned char GetPixel(int x, int y) const;
    virtual int SetPixel(int x, int y, unsigned char value);
    virtual unsigned char* GetPixelAddr(int x, int y);
    virtual int GetSize() const;
    virtual int Width() const;
    virtual int Height() const;
    virtual unsigned int GetBlackLevel() const;
    virtual int SetBlackLevel(unsigned int value);
    virtual unsigned int GetWhiteLevel() const;
    virtual int SetWhiteLevel(unsigned int value);
    virtual lumen::Verbose GetVerbose() const;
    virtual int SetVerbose(lumen::Verbose v);
    virtual bool GetisDifferenced() const;
    virtual void SetisDifferenced(bool flag);
    virtual bool GetisBinarized() const;
    virtual void SetisBinarized(bool flag);
    virtual int ClearRawData(unsigned int value);
    virtual int CopyRawDataFrom(unsigned char* src, int count);
    virtual int CopyRawDataTo(unsigned char* dst, int count);

  private:
    unsigned int blackLevel;
    unsigned int whiteLevel;
    lumen::Verbose verbose;
    int width;
    int height;
    int size;
    bool isDifferenced;
    bool isBinarized;
    // The planes comY, comU and comV point into: the mask and one-sample
    // placeholders for the chroma planes a 4:0:0 image still reports.
    std::vector<unsigned char> planeY, placeholderU, placeholderV;

    bool Valid(int x, int y) const { return x >= 0 && x <= width - 1 && y >= 0 && y <= height - 1; }
    void Release();
};

#endif
