// Rectangular view onto one component plane of an image. The block owns no
// samples: it names an image and a plane, a frame it may range over and a
// window inside the frame; block coordinates start at the window's top-left
// corner (the origin).
#ifndef GMC_IMAGING_IMAGEBLOCK_H
#define GMC_IMAGING_IMAGEBLOCK_H

#include "BaseImage.h"
#include "Enumerations.h"

namespace lumen {

class ImageBlock {
  public:
    // Frame and window cover the whole plane c of img. A component other
    // than Y, U or V gives an empty block whose bulk operations refuse with
    // RC_BAD_COMPONENT.
    ImageBlock(BaseImage& img, CompType c);
    // Both blocks then look at the same image.
    ImageBlock(const ImageBlock& other);
    // Takes every field but the image: the target keeps its own image.
    ImageBlock& operator=(const ImageBlock& other);
    virtual ~ImageBlock();

    CompType ComponentType() const { return comp; }
    // Window size; not positive for an empty or inverted window.
    int Width() const;
    int Height() const;
    int get_horizontal_min_extent() const { return winMinI; }
    int get_vertical_min_extent() const { return winMinJ; }
    // Block to plane coordinates (saturated to the int range).
    int hightolow_i(int i) const;
    int hightolow_j(int j) const;

    void CopyDimensions();
    // Bounds in block coordinates; the window becomes the frame on success.
    // A failing bound leaves the bounds already set changed and the window as
    // it was.
    bool SetFrame(int left, int right, int top, int bottom);
    // Moves the origin by (i, j) inside the window; the far corner stays.
    bool SetOrigin(int i, int j);
    // Sizes the window from the origin, clipped to the frame.
    void SetWindow(int w, int h);
    void SetWindow(int n);
    void ClearWindow();
    void ClearOrigin();
    void ClearFrame();

    // Sample at block position (i, j); out-of-plane positions are clamped by
    // the image (with its message).
    unsigned char& operator()(int i, int j);
    unsigned char operator()(int i, int j) const;

    // Bulk operations on the window. An empty window is a success with
    // nothing done; a window the image's plane cannot hold (a block assigned
    // from one on a larger image, a missing plane) returns RC_SIZE_MISMATCH
    // and changes nothing.
    int Clear();
    // Copies this window's size from src's window; src's window must be at
    // least as large, else RC_SIZE_MISMATCH.
    int Copy(const ImageBlock& src);
    // Packed buffers: Width() x Height() bytes, row after row.
    int CopyFrom(unsigned char* buffer);
    int CopyTo(unsigned char* buffer) const;

  protected:
    BaseImage* image;
    CompType comp;
    int imageWidth;
    int imageHeight;
    int frameMaxI;
    int frameMinI;
    int frameMaxJ;
    int frameMinJ;
    int winMaxI;
    int winMinI;
    int winMaxJ;
    int winMinJ;

  private:
    bool ValidComponent() const;
    // RC_OK with the plane in *plane when the window can be worked on,
    // RC_OK with a null plane for an empty window, or the refusal code.
    int WindowPlane(unsigned char** plane) const;
};

}  // namespace lumen

#endif
