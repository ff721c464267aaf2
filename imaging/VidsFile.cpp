#include "VidsFile.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <new>
#include <vector>

#include "ImageBlock.h"
#include "ImageSequence.h"
#include "YUVImage.h"

namespace lumen {

namespace {

// Sizes `samples` to n bytes; false when memory is short.
bool AllocateSamples(std::vector<unsigned char>* samples, std::size_t n) {
    try {
        samples->resize(n);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Frame transfers: reads pass IMG_SHIFT + IMG_QUIET, writes add IMG_APPEND so
// that writing at or past the end grows the file.
const int kReadFlags = IMG_SHIFT + IMG_QUIET;
const int kWriteFlags = IMG_APPEND + IMG_SHIFT + IMG_QUIET;

int LibraryFormat(ChromaFormat f) {
    switch (f) {
        case YUV400:
            return IMG_FORM_Y;
        case YUV422:
            return IMG_FORM_YC1C2;
        case YUV420:
            return IMG_FORM_YC1C2_420;
        default:
            return IMG_FORM_YC1C2_444;
    }
}

bool AllocateRecord(IMG_INF** info) {
    *info = nullptr;
    if (Img_INF_alloc(info) != 1 || *info == nullptr) {
        *info = nullptr;
        std::cout << "Image not allocated memory." << std::endl;
        return false;
    }
    return true;
}

// Bits of one file sample; below 8 the library moves samples packed, 8 / bits
// to a byte, when the memory type is IMG_DATA_UBYTE (Readvids, Writevids).
int FileBits(const IMG_INF* info) {
    if (info->fdtype < 0 || info->fdtype >= IMG_NB_FDTYPES) return 8;
    int bits = 8;
    mydtype(info->fdtype, 0, &bits);
    return bits;
}

// Runs `transfer` on the planes of the selected file components (samples[c]
// samples each). The planes hold one sample per byte; for a bit-packed file
// the library is handed packed copies instead, unpacked after a read and
// packed before a write with the library's own conversion, so that every
// byte of a plane read is a sample and no sample is written from the packed
// bytes of another. Returns the transfer's library result; an allocation
// failure gives IMG_FATAL without a transfer.
template <typename Transfer>
int TransferPlanes(const IMG_INF* info, const int comps[3], void* const planes[3], const long samples[3],
                   bool toFile, Transfer transfer) {
    const int bits = FileBits(info);
    if (bits >= 8) return transfer(planes);
    const int perByte = 8 / bits;
    std::vector<unsigned char> packed[3];
    void* buffers[3] = {planes[0], planes[1], planes[2]};
    IMG_CONVERT_FN const convert = cnvrt[IMG_DATA_UBYTE * IMG_NB_TYPES_CONV + IMG_DATA_UBYTE];
    float under = 0.0f, over = 0.0f;
    try {
        for (int c = 0; c < 3; ++c) {
            if (comps[c] == 0) continue;
            packed[c].assign(static_cast<std::size_t>(samples[c] / perByte) + 1, 0);
            buffers[c] = packed[c].data();
        }
    } catch (const std::bad_alloc&) {
        return IMG_FATAL;
    }
    for (int c = 0; c < 3; ++c) {
        if (comps[c] == 0 || !toFile) continue;
        void* dst = buffers[c];
        void* src = planes[c];
        convert(&dst, &src, samples[c], 1, 1, bits, 8, 0, 0, &under, &over);
    }
    const int r = transfer(buffers);
    for (int c = 0; c < 3; ++c) {
        if (comps[c] == 0 || toFile) continue;
        void* dst = planes[c];
        void* src = buffers[c];
        convert(&dst, &src, samples[c], 1, 1, 8, bits, 0, 0, &under, &over);
    }
    return r;
}

// Samples of each file component in one image.
void ComponentSamples(const IMG_INF* info, long samples[3]) {
    for (int c = 0; c < 3; ++c)
        samples[c] = static_cast<long>(Img_get_nb_h(info, c)) * static_cast<long>(Img_get_nb_v(info, c));
}

// The whole image k between the planes (file component order: Y, V, U) and
// the file.
int ReadImage(IMG_INF* info, int k, int flags[3], void* const planes[3]) {
    long samples[3];
    ComponentSamples(info, samples);
    return TransferPlanes(info, flags, planes, samples, false, [&](void* const b[3]) {
        return Readvids(k, flags, IMG_DATA_UBYTE, b[0], b[1], b[2], info, kReadFlags);
    });
}

int WriteImage(IMG_INF* info, int k, int flags[3], void* const planes[3]) {
    long samples[3];
    ComponentSamples(info, samples);
    return TransferPlanes(info, flags, planes, samples, true, [&](void* const b[3]) {
        return Writevids(k, flags, IMG_DATA_UBYTE, b[0], b[1], b[2], info, kWriteFlags);
    });
}

}  // namespace

int VidsFile::FileComponent(CompType c) {
    switch (c) {
        case COMP_Y:
            return 0;
        case COMP_V:
            return 1;
        case COMP_U:
            return 2;
        default:
            return -1;
    }
}

VidsFile::VidsFile() : BaseVFile(), compWidth{0, 0, 0}, compHeight{0, 0, 0}, info(nullptr) {
    if (!AllocateRecord(&info)) return;
    SetFrameRate(30.0f);
    SetSamplingMatrices(YUV420, false);
    SetWidth(352);
    SetHeight(288);
    Img_set_dsigns(info, 0, 0, 0);
    SetNumberOfImages(1);
}

VidsFile::VidsFile(BaseImage& img) : BaseVFile(), compWidth{0, 0, 0}, compHeight{0, 0, 0}, info(nullptr) {
    if (!AllocateRecord(&info)) return;
    SetWidth(img.Width(COMP_Y));
    SetHeight(img.Height(COMP_Y));
    SetSamplingMatrices(img.CFormat(), false);
    for (CompType c : {COMP_Y, COMP_U, COMP_V}) SetSign(c, false);
    SetNumberOfImages(1);
}

VidsFile::VidsFile(BaseVFile& src) : BaseVFile(), compWidth{0, 0, 0}, compHeight{0, 0, 0}, info(nullptr) {
    onlyY = src.OnlyYComponent();
    if (!AllocateRecord(&info)) return;
    Describe(src);
}

VidsFile::VidsFile(VidsFile& src) : BaseVFile(), compWidth{0, 0, 0}, compHeight{0, 0, 0}, info(nullptr) {
    onlyY = src.OnlyYComponent();
    if (!AllocateRecord(&info)) return;
    Describe(src);
}

void VidsFile::Describe(const BaseVFile& src) {
    SetWidth(src.Width());
    SetHeight(src.Height());
    SetFrameRate(src.FrameRate());
    SetSamplingMatrices(src.CFormat(), src.Interlaced());
    for (CompType c : {COMP_Y, COMP_U, COMP_V}) SetSign(c, src.Sign(c));
    SetNumberOfImages(1);
}

VidsFile& VidsFile::operator=(const VidsFile& src) {
    if (&src == this) return *this;
    if (info != nullptr) {
        Closevids(info, 0);
        Img_INF_free(info);
    }
    if (!AllocateRecord(&info)) return *this;
    SetOnlyYComponent(src.OnlyYComponent());
    Describe(src);
    return *this;
}

VidsFile::~VidsFile() {
    if (info == nullptr) return;
    Closevids(info, 0);
    Img_INF_free(info);
}

// An object whose record could not be allocated answers every query with 0
// and refuses every transfer.
void VidsFile::SetNumberOfImages(int n) {
    if (info != nullptr) Img_set_size(info, 2, n);
}
int VidsFile::NumberOfImages() const {
    return info != nullptr ? Img_get_size(info, 2) : 0;
}
void VidsFile::SetFrameRate(float rate) {
    if (info != nullptr) Img_set_freq(info, 2, rate);
}
float VidsFile::FrameRate() const {
    if (info == nullptr) return 0.0f;
    const float f = Img_get_freq(info, 2);
    return Img_check_if_interlaced(info) ? static_cast<float>(f / 2.0) : f;
}
void VidsFile::SetWidth(int w) {
    if (info != nullptr) Img_set_size(info, 0, w);
}
void VidsFile::SetHeight(int h) {
    if (info != nullptr) Img_set_size(info, 1, h);
}
int VidsFile::Width() const {
    return info != nullptr ? Img_get_size(info, 0) : 0;
}
int VidsFile::Height() const {
    return info != nullptr ? Img_get_size(info, 1) : 0;
}

int VidsFile::Width(CompType c) const {
    if (info == nullptr) return 0;
    if (CFormat() == YUV400) return Img_get_nb_h(info, 0);
    const int k = FileComponent(c);
    return k < 0 ? RC_BAD_COMPONENT : Img_get_nb_h(info, k);
}

int VidsFile::Height(CompType c) const {
    if (info == nullptr) return 0;
    if (CFormat() == YUV400) return Img_get_nb_v(info, 0);
    const int k = FileComponent(c);
    return k < 0 ? RC_BAD_COMPONENT : Img_get_nb_v(info, k);
}

void VidsFile::SetSamplingMatrices(ChromaFormat f, bool interlaced) {
    if (info == nullptr) return;
    if (f != YUV411) {
        const int format = LibraryFormat(f);
        Img_set_smpl_matrices(info, format, interlaced ? 1 : 0);
        Img_set_comp_names(info, format);
        return;
    }
    const int a22 = interlaced ? 2 : 1;
    const int a23 = interlaced ? 1 : 0;
    Img_set_smpl_mtrx(info, 0, 1, 0, a22, 0, a23, 1);
    Img_set_smpl_mtrx(info, 1, 4, 0, a22, 0, a23, 1);
    Img_set_smpl_mtrx(info, 2, 4, 0, a22, 0, a23, 1);
    Img_set_comp_nam(info, 0, "Y");
    Img_set_comp_nam(info, 1, "C1");
    Img_set_comp_nam(info, 2, "C2");
}

ChromaFormat VidsFile::CFormat() const {
    if (info == nullptr) return YUV_UNKNOWN;
    switch (Img_get_format(info)) {
        case IMG_FORM_Y:
            return YUV400;
        case IMG_FORM_YC1C2:
            return YUV422;
        case IMG_FORM_YC1C2_444:
            return YUV444;
        case IMG_FORM_YC1C2_420:
            return YUV420;
        default:
            return YUV_UNKNOWN;
    }
}

bool VidsFile::Interlaced() const {
    return info != nullptr && Img_check_if_interlaced(info) == 1;
}

int VidsFile::Open(std::string name, OpenType type) {
    fileName = name;
    if (type < OPEN_NEW || type > OPEN_OLD_NEW) return RC_BAD_OPEN_TYPE;
    if (info == nullptr) return RC_FATAL;
    static const char* const kModes[3] = {"new", "old", "old/new"};
    const int r = Openvids(name.c_str(), info, kModes[type], IMG_QUIET);
    if (r & IMG_FATAL) return RC_FATAL;
    for (CompType c : {COMP_Y, COMP_U, COMP_V}) compWidth[c] = Width(c);
    for (CompType c : {COMP_Y, COMP_U, COMP_V}) compHeight[c] = Height(c);
    return (r & IMG_FILE_CREATED) ? RC_FILE_CREATED : RC_OK;
}

int VidsFile::Close() {
    if (info == nullptr) return RC_FATAL;
    return (Closevids(info, 0) & IMG_FATAL) ? RC_FATAL : RC_OK;
}

long long VidsFile::ExpectedPictureBytes() const {
    if (info == nullptr) return -1;
    const long long field = Img_get_field_size(info);
    const long long fields = Img_get_nb_t(info, 0);
    if (field < 0 || fields < 0) return -1;
    if (field != 0 && fields > INT64_MAX / field) return -1;
    return field * fields;
}

long long VidsFile::PictureBytes() const {
    return info != nullptr ? static_cast<long long>(info->pic_size) : 0;
}

bool VidsFile::YOnly() const {
    return CFormat() == YUV400 || onlyY;
}

bool VidsFile::SameSizes(const BaseImage& img, bool onlyLuma) const {
    const int last = onlyLuma ? COMP_Y : COMP_V;
    for (int c = COMP_Y; c <= last; ++c) {
        if (compWidth[c] != img.Width(static_cast<CompType>(c))) return false;
        if (compHeight[c] != img.Height(static_cast<CompType>(c))) return false;
    }
    return true;
}

int VidsFile::Read(BaseImage& img, int k) {
    if (info == nullptr) return RC_FATAL;
    const bool yOnly = YOnly();
    int flags[3] = {1, yOnly ? 0 : 1, yOnly ? 0 : 1};
    if (!SameSizes(img, false)) return RC_SIZE_MISMATCH;
    void* const planes[3] = {img.GetArray(COMP_Y), img.GetArray(COMP_V), img.GetArray(COMP_U)};
    const int r = ReadImage(info, k, flags, planes);
    return (r & IMG_FATAL) ? RC_FATAL : RC_TRANSFERRED;
}

int VidsFile::Write(const BaseImage& img, int k) {
    if (info == nullptr) return RC_FATAL;
    const bool yOnly = YOnly();
    int flags[3] = {1, yOnly ? 0 : 1, yOnly ? 0 : 1};
    if (!SameSizes(img, yOnly)) return RC_SIZE_MISMATCH;
    // The file library takes the planes of both directions as void*; it only
    // reads them here.
    auto plane = [&img](CompType c) { return const_cast<unsigned char*>(img.GetArray(c)); };
    void* const planes[3] = {plane(COMP_Y), plane(COMP_V), plane(COMP_U)};
    const int r = WriteImage(info, k, flags, planes);
    return (r & IMG_FATAL) ? RC_FATAL : RC_TRANSFERRED;
}

bool VidsFile::Sign(CompType c) const {
    if (info == nullptr) return false;
    int s0 = 0, s1 = 0, s2 = 0;
    Img_get_dsigns(info, &s0, &s1, &s2);
    if (c == COMP_U || c == COMP_V) return s1 == 1;
    return s0 == 1;
}

void VidsFile::SetSign(CompType c, bool isSigned) {
    if (info == nullptr) return;
    const int k = c == COMP_U ? 2 : (c == COMP_V ? 1 : 0);
    Img_set_dsign(info, k, isSigned ? 1 : 0);
}

// Block and sequence transfers.

namespace {

bool IsPlane(CompType c) {
    return c == COMP_Y || c == COMP_U || c == COMP_V;
}

// A block addresses the file component numbered like its plane; the sizes
// cached at opening are kept under the frame mapping (V is component 1).
int CachedSlot(CompType c) {
    return c == COMP_Y ? COMP_Y : (c == COMP_U ? COMP_V : COMP_U);
}

// A luminance-only frame reports chroma sizes over one-byte placeholders;
// only an image that maps chroma onto its single plane really holds them.
bool HoldsChroma(const BaseImage& img) {
    return img.CFormat() != YUV400 || img.GetArray(COMP_U) == img.GetArray(COMP_Y);
}

struct Window {
    int xDim[3] = {0, 0, 0};
    int yDim[3] = {0, 0, 0};
    int xStart[3] = {0, 0, 0};
    int yStart[3] = {0, 0, 0};
    Window(const ImageBlock& blk, int c) {
        xDim[c] = blk.Width();
        yDim[c] = blk.Height();
        xStart[c] = blk.get_horizontal_min_extent();
        yStart[c] = blk.get_vertical_min_extent();
    }
};

}  // namespace

VidsFile::VidsFile(ImageBlock& blk, ChromaFormat f, bool interlaced)
    : BaseVFile(), compWidth{0, 0, 0}, compHeight{0, 0, 0}, info(nullptr) {
    onlyY = true;
    if (!AllocateRecord(&info)) return;
    SetWidth(blk.Width());
    SetHeight(blk.Height());
    SetSamplingMatrices(f, interlaced);
    for (CompType c : {COMP_Y, COMP_U, COMP_V}) SetSign(c, false);
    SetNumberOfImages(1);
}

int VidsFile::CheckBlock(const ImageBlock& blk, int* fw, int* fh) const {
    const CompType c = blk.ComponentType();
    if (!IsPlane(c) || (YOnly() && c != COMP_Y)) return RC_BAD_COMPONENT;
    if (info == nullptr) return RC_FATAL;
    *fw = compWidth[CachedSlot(c)];
    *fh = compHeight[CachedSlot(c)];
    if (blk.Width() < 1 || blk.Height() < 1 || blk.Width() > *fw || blk.Height() > *fh)
        return RC_SIZE_MISMATCH;
    return 0;
}

int VidsFile::Read(ImageBlock& blk, int k) {
    int fw = 0, fh = 0;
    if (const int refused = CheckBlock(blk, &fw, &fh)) return refused;
    const CompType c = blk.ComponentType();
    const int bw = blk.Width();
    const int bh = blk.Height();
    int flags[3] = {0, 0, 0};
    flags[c] = 1;
    std::vector<unsigned char> samples;
    if (!AllocateSamples(&samples, static_cast<std::size_t>(bw) * bh)) return RC_NO_MEMORY;
    unsigned char* const buffer = samples.data();
    void* const planes[3] = {buffer, buffer, buffer};
    int r;
    if (bw == fw && bh == fh) {
        r = ReadImage(info, k, flags, planes);
    } else {
        Window w(blk, c);
        const long samples[3] = {static_cast<long>(bw) * bh, static_cast<long>(bw) * bh,
                                 static_cast<long>(bw) * bh};
        r = TransferPlanes(info, flags, planes, samples, false, [&](void* const b[3]) {
            return Readwinvids(k, flags, IMG_DATA_UBYTE, b[0], b[1], b[2], info, w.xDim, w.yDim, w.xStart,
                               w.yStart, kReadFlags);
        });
    }
    // After a failed read the buffer means nothing: the block keeps its samples.
    int rc = RC_TRANSFERRED;
    if (r & IMG_FATAL)
        rc = RC_FATAL;
    else if (blk.CopyFrom(buffer) != RC_BLOCK_COPIED_FROM)
        rc = RC_SIZE_MISMATCH;
    return rc;
}

int VidsFile::Write(ImageBlock& blk, int k) {
    int fw = 0, fh = 0;
    if (const int refused = CheckBlock(blk, &fw, &fh)) return refused;
    const CompType c = blk.ComponentType();
    const int bw = blk.Width();
    const int bh = blk.Height();
    int flags[3] = {0, 0, 0};
    flags[c] = 1;
    std::vector<unsigned char> samples;
    if (!AllocateSamples(&samples, static_cast<std::size_t>(bw) * bh)) return RC_NO_MEMORY;
    unsigned char* const buffer = samples.data();
    // A block its image cannot hold is refused before the file changes.
    if (blk.CopyTo(buffer) != RC_BLOCK_COPIED_TO) return RC_SIZE_MISMATCH;
    void* const planes[3] = {buffer, buffer, buffer};
    int r;
    if (bw == fw && bh == fh) {
        r = WriteImage(info, k, flags, planes);
    } else {
        r = 0;
        // The windowed writer cannot grow the sequence: an image that does
        // not exist yet first gets a blank component (luminance 0, chroma 128).
        if (k > NumberOfImages() - 1) {
            const std::size_t n = static_cast<std::size_t>(fw) * static_cast<std::size_t>(fh);
            std::vector<unsigned char> blank;
            if (!AllocateSamples(&blank, n)) return RC_NO_MEMORY;
            std::memset(blank.data(), c == COMP_Y ? 0 : 128, n);
            void* const blanks[3] = {blank.data(), blank.data(), blank.data()};
            r = WriteImage(info, k, flags, blanks);
        }
        if (!(r & IMG_FATAL)) {
            Window w(blk, c);
            const long samples[3] = {static_cast<long>(bw) * bh, static_cast<long>(bw) * bh,
                                     static_cast<long>(bw) * bh};
            r = TransferPlanes(info, flags, planes, samples, true, [&](void* const b[3]) {
                return Writewinvids(k, flags, IMG_DATA_UBYTE, b[0], b[1], b[2], info, w.xDim, w.yDim,
                                    w.xStart, w.yStart, kWriteFlags);
            });
        }
    }
    return (r & IMG_FATAL) ? RC_FATAL : RC_TRANSFERRED;
}

int VidsFile::Read(ImageSequence& seq) {
    if (info == nullptr) return RC_FATAL;
    const int n = NumberOfImages();
    const bool yOnly = YOnly();
    int flags[3] = {1, yOnly ? 0 : 1, yOnly ? 0 : 1};
    // The library reports a field the picture file does not hold as a
    // failure, so a descriptor announcing more images than the file has
    // stops the loop instead of allocating image after image.
    for (int k = 0; k < n; ++k) {
        std::unique_ptr<YUVImage> image(new (std::nothrow) YUVImage(*this));
        if (image == nullptr) return RC_NO_MEMORY;
        if (!SameSizes(*image, false)) return RC_SIZE_MISMATCH;
        // Chroma the file does not deliver is neutral rather than unset.
        if (yOnly && image->CFormat() != YUV400) {
            image->Clear(COMP_U);
            image->Clear(COMP_V);
        }
        void* const planes[3] = {image->GetArray(COMP_Y), image->GetArray(COMP_V), image->GetArray(COMP_U)};
        const int r = ReadImage(info, k, flags, planes);
        if (r & IMG_FATAL) return RC_FATAL;
        // The sequence takes the image only when it accepts it.
        if (seq.push_back(image.get()) != RC_TRANSFERRED) return RC_SIZE_MISMATCH;
        image.release();
    }
    return RC_TRANSFERRED;
}

int VidsFile::Write(ImageSequence& seq) {
    const int n = seq.NumberOfImages();
    if (n <= 0) return RC_EMPTY_SEQUENCE;
    if (info == nullptr) return RC_FATAL;
    const bool yOnly = YOnly();
    int flags[3] = {1, yOnly ? 0 : 1, yOnly ? 0 : 1};
    for (CompType c : {COMP_Y, COMP_U, COMP_V}) {
        if (compWidth[c] != seq.Width(c) || compHeight[c] != seq.Height(c)) return RC_SIZE_MISMATCH;
    }
    // Every slot is checked before the file changes: an empty slot has no
    // image to write, and an image no longer of the sequence's sizes (after
    // an assignment of the sequence) or without real chroma planes would be
    // read past its planes.
    for (ImageSequence::ConstIterator it = seq.Iterator(); it != seq.End(); ++it) {
        BaseImage* image = *it;
        if (image == nullptr) return RC_EMPTY_SEQUENCE;
        if (!SameSizes(*image, false) || (!yOnly && !HoldsChroma(*image))) return RC_SIZE_MISMATCH;
    }
    int r = 0;
    int k = 0;
    for (ImageSequence::ConstIterator it = seq.Iterator(); it != seq.End(); ++it, ++k) {
        BaseImage* image = *it;
        void* const planes[3] = {image->GetArray(COMP_Y), image->GetArray(COMP_V), image->GetArray(COMP_U)};
        r = WriteImage(info, k, flags, planes);
    }
    return (r & IMG_FATAL) ? RC_FATAL : RC_TRANSFERRED;
}

}  // namespace lumen
