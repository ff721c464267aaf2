// Abstract video file: a named sequence of images sharing one geometry,
// chroma format, frame rate and interlace.
#ifndef GMC_IMAGING_BASEVFILE_H
#define GMC_IMAGING_BASEVFILE_H

#include <string>

#include "BaseImage.h"
#include "Enumerations.h"

namespace lumen {

class BaseVFile {
  public:
    BaseVFile() : fileName(), onlyY(false) {}
    // A copy describes nothing yet: name and mode start afresh.
    BaseVFile(const BaseVFile&) : fileName(), onlyY(false) {}
    BaseVFile& operator=(const BaseVFile&) = default;

    virtual ~BaseVFile() {}
    virtual void SetNumberOfImages(int n) = 0;
    virtual int NumberOfImages() const = 0;
    virtual void SetFrameRate(float rate) = 0;
    virtual float FrameRate() const = 0;
    virtual void SetWidth(int w) = 0;
    virtual void SetHeight(int h) = 0;
    virtual int Width() const = 0;
    virtual int Height() const = 0;
    virtual int Width(CompType c) const = 0;
    virtual int Height(CompType c) const = 0;
    virtual void SetSamplingMatrices(ChromaFormat f, bool interlaced) = 0;
    virtual ChromaFormat CFormat() const = 0;
    virtual bool Interlaced() const = 0;
    virtual int Open(std::string name, OpenType type) = 0;
    virtual int Close() = 0;
    virtual int Read(BaseImage& img, int k) = 0;
    virtual int Write(const BaseImage& img, int k) = 0;
    virtual bool OnlyYComponent() const { return onlyY; }
    virtual void SetOnlyYComponent(bool y) { onlyY = y; }
    virtual bool Sign(CompType c) const = 0;
    virtual void SetSign(CompType c, bool isSigned) = 0;

    // Creates the file `name` and copies images first..last of src into it,
    // from image 0 on. Signs and the Y-only mode are not copied.
    void Copy(BaseVFile& src, std::string name, int first, int last);

    const std::string& FileName() const { return fileName; }

  protected:
    std::string fileName;
    bool onlyY;
};

}  // namespace lumen

#endif
