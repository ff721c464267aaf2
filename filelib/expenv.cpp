// Expansion of references in file names: $NAME and %NAME (environment
// variables), "~" (HOME) and ~user (that user's home directory).
#include <pwd.h>

#include <cstdlib>
#include <cstring>

#include "Vids.h"

static bool is_introducer(char c) {
    return c == '%' || c == '$' || c == '~';
}

static bool ends_reference(char c) {
    return c == '\0' || c == '%' || c == '$' || c == '/' || c == '~';
}

// Finds the first reference at or after 'from'; begin and end are its first
// and last character.
static bool find_reference(const char* s, size_t from, size_t* begin, size_t* end) {
    size_t i = from;
    while (s[i] != '\0' && !is_introducer(s[i])) i++;
    if (s[i] == '\0') return false;
    size_t j = i + 1;
    while (!ends_reference(s[j])) j++;
    *begin = i;
    *end = j - 1;
    return true;
}

int fndenv(const char* s, char* ref, int* begin, int* end) {
    if (s == nullptr) return 0;
    size_t b, e;
    if (!find_reference(s, 0, &b, &e)) return 0;
    if (ref != nullptr) {
        memcpy(ref, s + b, e - b + 1);
        ref[e - b + 1] = '\0';
    }
    if (begin != nullptr) *begin = static_cast<int>(b);
    if (end != nullptr) *end = static_cast<int>(e);
    return 1;
}

const char* mygetenv(const char* ref) {
    if (ref == nullptr || ref[0] == '\0') return ref;
    const char* value = nullptr;
    if (ref[0] == '~') {
        if (ref[1] == '\0') {
            value = getenv("HOME");
        } else {
            const struct passwd* pw = getpwnam(ref + 1);
            if (pw != nullptr) value = pw->pw_dir;
        }
        // An empty home directory would turn "~/x" into "/x".
        if (value != nullptr && value[0] == '\0') value = nullptr;
    } else if ((ref[0] == '$' || ref[0] == '%') && ref[1] != '\0') {
        value = getenv(ref + 1);
    }
    return value != nullptr ? value : ref;
}

char* strrpl(char* s, int begin, int end, const char* value) {
    size_t vlen = strlen(value);
    size_t tail = strlen(s + end + 1);
    memmove(s + begin + vlen, s + end + 1, tail + 1);
    memcpy(s + begin, value, vlen);
    return s;
}

// Appends n bytes of src to dst (used bytes *len, capacity cap); returns false
// and appends what fits when they do not all fit.
static bool append(char* dst, size_t* len, size_t cap, const char* src, size_t n) {
    size_t room = cap - 1 - *len;
    bool fits = n <= room;
    if (!fits) n = room;
    memcpy(dst + *len, src, n);
    *len += n;
    dst[*len] = '\0';
    return fits;
}

int expenv_r(const char* name, char* dst, int dstlen) {
    if (dst == nullptr || dstlen < 1) return 1;
    dst[0] = '\0';
    if (name == nullptr) return 0;
    const size_t cap = static_cast<size_t>(dstlen);
    size_t len = 0;
    size_t pos = 0;
    // One pass from left to right: an inserted value is never scanned again,
    // so the expansion ends whatever the values hold.
    size_t begin, end;
    while (find_reference(name, pos, &begin, &end)) {
        if (!append(dst, &len, cap, name + pos, begin - pos)) return 1;
        size_t rlen = end - begin + 1;
        char* ref = static_cast<char*>(malloc(rlen + 1));
        if (ref == nullptr) return 1;
        memcpy(ref, name + begin, rlen);
        ref[rlen] = '\0';
        const char* value = mygetenv(ref);
        bool fits = append(dst, &len, cap, value, strlen(value));
        free(ref);
        if (!fits) return 1;
        pos = end + 1;
    }
    return append(dst, &len, cap, name + pos, strlen(name + pos)) ? 0 : 1;
}

char* expenv(const char* name) {
    static char buffer[IMG_EXPENV_LEN];
    expenv_r(name, buffer, IMG_EXPENV_LEN);
    return buffer;
}
