// Shared vocabulary of the image model: component selectors, chroma formats,
// chroma colours, status codes, file open types and verbosity levels.
#ifndef GMC_IMAGING_ENUMERATIONS_H
#define GMC_IMAGING_ENUMERATIONS_H

namespace lumen {

enum CompType : int { COMP_Y = 0, COMP_U = 1, COMP_V = 2, COMP_ALL = 3 };

enum ChromaFormat : int { YUV400 = 0, YUV422 = 1, YUV444 = 2, YUV420 = 3, YUV411 = 4, YUV_UNKNOWN = 5 };

// One chroma pair, passed by value.
struct YUVColor {
    unsigned char u_value;
    unsigned char v_value;
};

// Full-intensity primaries in 8-bit studio-range chroma (ITU-R BT.601).
const YUVColor BLACK = {128, 128};
const YUVColor RED = {90, 240};
const YUVColor GREEN = {54, 34};
const YUVColor BLUE = {240, 110};
const YUVColor CYAN = {166, 16};
const YUVColor MAGENTA = {202, 222};
const YUVColor YELLOW = {16, 146};
const YUVColor WHITE = {128, 128};

// Status codes of image, block, sequence and video-file operations.
// A success is not always 0: most operations have a success code of their own.
enum ResultCode : int {
    RC_OK = 0,
    RC_FATAL = 1,
    RC_FILE_CREATED = 2,
    RC_BAD_OPEN_TYPE = 3,
    RC_BAD_FILL_COMPONENT = 6,
    RC_NO_MEMORY = 7,
    RC_NULL_BUFFER = 8,
    RC_FILLED = 10,
    RC_BLOCK_CLEARED = 11,
    RC_BLOCK_COPIED = 12,
    RC_COPIED_TO_BUFFER = 15,
    RC_COPIED_FROM_BUFFER = 16,
    RC_SIZE_MISMATCH = 17,
    RC_TRANSFERRED = 18,
    RC_EMPTY_SEQUENCE = 19,
    RC_BAD_INDEX = 20,
    RC_ERASED = 21,
    RC_BAD_COMPONENT = 22,
    RC_BLOCK_COPIED_TO = 23,
    RC_BLOCK_COPIED_FROM = 24,
    RC_COPIED_TO_IMAGE = 25,
    RC_COPIED_FROM_IMAGE = 26
};

enum OpenType : int { OPEN_NEW = 0, OPEN_OLD = 1, OPEN_OLD_NEW = 2 };

enum Verbose : int { VERBOSE_OFF = 0, VERBOSE_ON = 1 };

// Clock positions 1..12 after "None"; kept for callers that label directions.
static const char* const DirectionName[13] = {"None", "NE", "NE", "E",  "SE", "SE", "S",
                                              "SW",   "SW", "W",  "NW", "NW", "N"};

}  // namespace lumen

#endif
