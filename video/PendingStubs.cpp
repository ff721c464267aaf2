// Placeholders until the readers and writers land.
#include "FrameIO.h"

namespace video {

// Reports failure through *error and leaves the options untouched.
bool ParseRawSpec(const std::string&, ReaderOptions*, std::string* error) {
    *error = "raw input is not available";
    return false;
}
// The empty kind stands for a descriptor/picture pair, so every name is sent down that path.
std::string DetectKind(const std::string&, const ReaderOptions&) {
    return "";
}
std::unique_ptr<FrameReader> OpenReader(const std::string& name, const ReaderOptions&, std::string* error) {
    *error = name + ": not available";
    return nullptr;
}
// As in DetectKind above, the empty kind means a pair.
std::string OutputKind(const std::string&) {
    return "";
}
std::unique_ptr<FrameWriter> OpenWriter(const std::string& name, const WriterOptions&, std::string* error) {
    *error = name + ": not available";
    return nullptr;
}

}  // namespace video
