// Backup of a file to its name followed by '~'.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Vids.h"

namespace {
FILE* backupNotes = stdout;
// Tells a null stream set by the caller, which silences the note, from no call at all, which
// leaves it on stdout.
bool backupNotesSet = false;
}  // namespace

void fbakup_notes_to(FILE* stream) {
    backupNotes = stream;
    backupNotesSet = true;
}

int fbakup(const char* path) {
    if (path == nullptr) return IMG_FATAL;
    size_t len = strlen(path);
    // Two bytes more than the name, for '~' and the terminator: "a.img" (5) takes 7.
    char* target = static_cast<char*>(malloc(len + 2));
    if (target == nullptr) {
        fprintf(stderr, "fbakup: no memory for the backup name of %s\n", path);
        return IMG_FATAL;
    }
    memcpy(target, path, len);
    target[len] = '~';
    target[len + 1] = '\0';
    errno = 0;
    // POSIX rename replaces an existing target, so only the latest backup survives.
    int rc = rename(path, target);
    // Kept because free and the stdio calls below may change errno before the failure is reported.
    int err = errno;
    free(target);
    FILE* notes = backupNotesSet ? backupNotes : stdout;
    if (notes != nullptr) {
        fprintf(notes, "Backup: Rename %s -> %s~\n", path, path);
        fflush(notes);
    }
    if (rc != 0) {
        errno = err;
        Img_syserror("fbakup");
        return IMG_FATAL;
    }
    return IMG_NO_ERROR;
}
