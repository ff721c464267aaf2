/*
 * Turns what a descriptor record says into refusal texts, where an empty string means the sequence
 * passes. Each check fetches the record again and refuses when it is null, so a check can also be
 * called alone. CheckPair runs the three and hands back the first text that is not empty.
 */
#include "InputChecks.h"

#include "Vids.h"

namespace input {

namespace {

std::string Matrix(const int m[IMG_MTRX_LEN]) {
    std::string text;
    for (int k = 0; k < IMG_MTRX_LEN; ++k) text += (k ? "," : "") + std::to_string(m[k]);
    return text;
}

std::string Prefix(const std::string& name) {
    return "input sequence '" + name + "'";
}

}  // namespace

std::string CheckLumaLattice(const lumen::VidsFile& file, const std::string& name) {
    const IMG_INF* info = file.Record();
    if (info == nullptr) return Prefix(name) + " has no descriptor record";
    const int* m = info->smpl_mtrx[0];
    // Six entries decide here, though the message prints the whole matrix. A first entry of 2
    // matches neither form, so such a lattice is refused.
    const bool progressive = m[0] == 1 && m[1] == 0 && m[2] == 1 && m[3] == 0 && m[4] == 0 && m[5] == 1;
    const bool interlaced = m[0] == 1 && m[1] == 0 && m[2] == 2 && m[3] == 0 && m[4] == 1 && m[5] == 1;
    if (!progressive && !interlaced)
        return Prefix(name) + ": luma lattice (" + Matrix(m) +
               ") is not one sample per picture point; only (1,0,1,0,0,1) and, interlaced, (1,0,2,0,1,1) "
               "can be processed";
    return "";
}

std::string CheckComponents(const lumen::VidsFile& file, const std::string& name) {
    const IMG_INF* info = file.Record();
    if (info == nullptr) return Prefix(name) + " has no descriptor record";
    // The frame read asks for all three components unless the file is
    // luminance only (VidsFile's Y-only mode).
    const int needed = file.CFormat() == lumen::YUV400 ? 1 : IMG_NB_COMP;
    // Index 0 is the luminance and comes first, so its absence is reported before that of a chroma
    // component. With YUV400 the loop ends after it.
    for (int c = 0; c < needed; ++c) {
        if (!Img_check_comp_exists(info, c))
            return Prefix(name) + ": component " + std::to_string(c) +
                   " has no name, so the file does not hold it; " +
                   (c == 0 ? "the luminance is needed" : "a file with chroma needs all three components");
    }
    return "";
}

std::string CheckFields(const lumen::VidsFile& file, const std::string& name) {
    const IMG_INF* info = file.Record();
    if (info == nullptr) return Prefix(name) + " has no descriptor record";
    const int images = file.NumberOfImages();
    for (int c = 0; c < IMG_NB_COMP; ++c) {
        // An absent component is no refusal here; CheckComponents decides whether it is needed.
        if (!Img_check_comp_exists(info, c)) continue;
        const int fields = Img_get_nb_t(info, c);
        // Any difference refuses, more fields as well as fewer: 5 fields for 10 images fail.
        if (fields != images)
            return Prefix(name) + ": component " + std::to_string(c) + " holds " + std::to_string(fields) +
                   " field(s) for " + std::to_string(images) + " images (temporal lattice entry " +
                   std::to_string(info->smpl_mtrx[c][IMG_D_T]) + "); one field per image is needed";
    }
    return "";
}

std::string CheckPair(const lumen::VidsFile& file, const std::string& name) {
    // The order settles which text is given when several checks would refuse, as the later ones
    // are not run.
    for (auto check : {CheckFields, CheckLumaLattice, CheckComponents}) {
        const std::string refusal = check(file, name);
        if (!refusal.empty()) return refusal;
    }
    return "";
}

}  // namespace input
