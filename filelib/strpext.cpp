// Removal of a file name's extension.
#include <cstring>

#include "Vids.h"

char* strpext(char* path) {
    if (path == nullptr) return path;
    const char* slash = strrchr(path, '/');
    const char* dot = strrchr(path, '.');
    size_t s = slash ? static_cast<size_t>(slash - path) : 0;
    size_t d = dot ? static_cast<size_t>(dot - path) : 0;
    // Only a dot inside the last path component starts an extension.
    if (d > s) path[d] = '\0';
    return path;
}
