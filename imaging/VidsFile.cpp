#include "VidsFile.h"

#include <cstdint>
#include <iostream>

#include "YUVImage.h"

namespace lumen {

namespace {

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

void VidsFile::Describe(BaseVFile& src) {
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
    Describe(const_cast<VidsFile&>(src));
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

bool VidsFile::SameSizes(BaseImage& img, bool onlyLuma) const {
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
    const int r = Readvids(k, flags, IMG_DATA_UBYTE, img.GetArray(COMP_Y), img.GetArray(COMP_V),
                           img.GetArray(COMP_U), info, kReadFlags);
    return (r & IMG_FATAL) ? RC_FATAL : RC_TRANSFERRED;
}

int VidsFile::Write(BaseImage& img, int k) {
    if (info == nullptr) return RC_FATAL;
    const bool yOnly = YOnly();
    int flags[3] = {1, yOnly ? 0 : 1, yOnly ? 0 : 1};
    if (!SameSizes(img, yOnly)) return RC_SIZE_MISMATCH;
    const int r = Writevids(k, flags, IMG_DATA_UBYTE, img.GetArray(COMP_Y), img.GetArray(COMP_V),
                            img.GetArray(COMP_U), info, kWriteFlags);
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

}  // namespace lumen
