// Ordered, owning collection of images of one geometry, with the attributes
// of the video they form. Admitted images are destroyed by the sequence when
// their slot is removed or the sequence dies.
#ifndef GMC_IMAGING_IMAGESEQUENCE_H
#define GMC_IMAGING_IMAGESEQUENCE_H

#include <deque>

#include "BaseImage.h"
#include "Enumerations.h"

namespace lumen {

class BaseVFile;

class ImageSequence {
  public:
    using Slots = std::deque<BaseImage*>;
    // Slots are read-only through an iterator: the images stay mutable, but
    // ownership changes only through the container operations.
    using ConstIterator = Slots::const_iterator;

    ImageSequence();
    // Empty, with the geometry, interlace and rate of the file.
    explicit ImageSequence(const BaseVFile& file);
    // The other sequence's attributes and no image: images are never shared.
    ImageSequence(const ImageSequence& other);
    // n null slots (none for n < 1); the model is not stored.
    ImageSequence(BaseImage& model, bool interlaced, bool topFieldFirst, float frameRate, int n);
    ImageSequence(ChromaFormat f, int w, int h, bool interlaced, bool topFieldFirst, float frameRate, int n);
    ~ImageSequence();

    // Copies the attributes only; both keep their own images.
    ImageSequence& operator=(const ImageSequence& other);

    int NumberOfImages() const;
    int Width() const { return cWidth[COMP_Y]; }
    // Frame height: the field height doubled for an interlaced sequence.
    int Height() const;
    // Per-component sizes (field sizes when interlaced); c is Y, U or V,
    // anything else gives 0.
    int Width(CompType c) const;
    int Height(CompType c) const;
    void SetFrameRate(float rate) { frameRate = rate; }
    float FrameRate() const { return frameRate; }
    bool Interlaced() const { return interlaced; }
    bool TopFieldFirst() const { return topFieldFirst; }
    ChromaFormat CFormat() const { return cFormat; }
    void SetSamplingMatrices(ChromaFormat f, bool interlaced);

    ConstIterator Iterator() const { return images.begin(); }
    ConstIterator End() const { return images.end(); }

    // Admission: the six component sizes must be the sequence's, else
    // RC_SIZE_MISMATCH and the image stays the caller's. A null image or one
    // the sequence already holds is refused the same way.
    int push_front(BaseImage* img);
    int push_back(BaseImage* img);
    // Before slot index (0 <= index < NumberOfImages()).
    int insert(int index, BaseImage* img);
    int erase(int index);
    int erase(int first, int last);
    // Nothing happens on an empty sequence.
    void pop_front();
    void pop_back();
    void Clear();

    // Out of range: message and null.
    BaseImage* operator[](int i) const;
    // Out of range: message and the end of the program (status 1).
    BaseImage* operator[](int i);

  private:
    Slots images;
    bool interlaced;
    bool topFieldFirst;
    float frameRate;
    ChromaFormat cFormat;
    int cWidth[3];
    int cHeight[3];

    bool Fits(const BaseImage& img) const;
    bool Holds(const BaseImage* img) const;
    bool ValidIndex(int index) const;
    void IndexMessage(int index) const;
    void SetChromaSizes(ChromaFormat f, int w, int h);
    void CopyAttributes(const ImageSequence& other);
};

}  // namespace lumen

#endif
