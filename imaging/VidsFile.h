// The video file over the descriptor/picture file library: one IMG_INF record
// per object, whole-frame transfers between the file and images.
#ifndef GMC_IMAGING_VIDSFILE_H
#define GMC_IMAGING_VIDSFILE_H

#include <string>

#include "BaseVFile.h"
#include "Vids.h"

namespace lumen {

class ImageBlock;
class ImageSequence;

class VidsFile : public BaseVFile {
  public:
    // Describes an unopened 352 x 288 4:2:0 progressive file of one image at
    // 30 frames per second, all components unsigned.
    VidsFile();
    // One image of the given image's geometry and format.
    explicit VidsFile(BaseImage& img);
    // One image sized to the block's window; transfers move only Y.
    VidsFile(ImageBlock& blk, ChromaFormat f, bool interlaced);
    // The source's description (never its name or open state), one image.
    explicit VidsFile(BaseVFile& src);
    VidsFile(VidsFile& src);
    VidsFile& operator=(const VidsFile& src);
    ~VidsFile() override;

    void SetNumberOfImages(int n) override;
    int NumberOfImages() const override;
    void SetFrameRate(float rate) override;
    float FrameRate() const override;
    void SetWidth(int w) override;
    void SetHeight(int h) override;
    int Width() const override;
    int Height() const override;
    int Width(CompType c) const override;
    int Height(CompType c) const override;
    void SetSamplingMatrices(ChromaFormat f, bool interlaced) override;
    ChromaFormat CFormat() const override;
    bool Interlaced() const override;
    int Open(std::string name, OpenType type) override;
    int Close() override;
    int Read(BaseImage& img, int k) override;
    int Write(const BaseImage& img, int k) override;
    // Block transfers: the block addresses the file component numbered like
    // its plane (a U block reads component 1), the whole component when the
    // window has its size, else only the window at the window's position.
    // Chroma blocks are refused in Y-only mode (RC_BAD_COMPONENT).
    int Read(ImageBlock& blk, int k);
    int Write(ImageBlock& blk, int k);
    // Appends every image of the file to seq; writes seq's images as images
    // 0 .. n - 1 of the file.
    int Read(ImageSequence& seq);
    int Write(ImageSequence& seq);
    bool Sign(CompType c) const override;
    void SetSign(CompType c, bool isSigned) override;

    // The descriptor record, for callers that inspect the open file (layout,
    // lengths, lattices); null only when its allocation failed.
    const IMG_INF* Record() const { return info; }
    // Bytes the open picture file must hold for every image its descriptor
    // announces (-1 when that size does not fit 64 bits), and the bytes it holds.
    long long ExpectedPictureBytes() const;
    long long PictureBytes() const;

  private:
    int compWidth[3];
    int compHeight[3];
    IMG_INF* info;

    void Describe(const BaseVFile& src);
    bool YOnly() const;
    bool SameSizes(const BaseImage& img, bool onlyLuma) const;
    static int FileComponent(CompType c);
    // 0 when a transfer of blk may proceed, with the size of the file
    // component it addresses; otherwise the transfer's result code.
    int CheckBlock(const ImageBlock& blk, int* fw, int* fh) const;
};

}  // namespace lumen

#endif
