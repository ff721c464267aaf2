// Caller buffers for the frame I/O: whole components, windows and vectors.
#include <cstdlib>

#include "Vids.h"

namespace {

// Allocates and frees the sample buffers that callers hand to the frame I/O, and holds the fatal
// exit of the lattice functions. Both three-component allocators check the data type, compute byte
// counts with bufferBytes and leave the all-or-nothing allocation to allocateThree. The caller
// owns the buffers and returns them through the matching free function.
bool validDataType(int data_type) {
    return data_type >= 0 && data_type < IMG_NB_DATA_TYPES;
}

// Bytes for rows x cols elements, or -1 when the product does not fit; a
// count below 1 in either direction gives 0 (nothing to allocate).
int64_t bufferBytes(int64_t cols, int64_t rows, int elem) {
    if (cols < 1 || rows < 1) return 0;
    int64_t count = 0;
    int64_t bytes = 0;
    // Two counts near 2^31 multiply to about 2^62, which still fits, but an elem of 4 then
    // overflows, so both products are checked.
    if (__builtin_mul_overflow(cols, rows, &count) || __builtin_mul_overflow(count, elem, &bytes)) return -1;
    return bytes;
}

// Allocates the selected buffers of the given sizes; on any failure frees
// what was already allocated, leaves every pointer null and returns 0.
int allocateThree(const int comps[3], const int64_t bytes[3], void** d0, void** d1, void** d2,
                  const char* function) {
    void** out[IMG_NB_COMP] = {d0, d1, d2};
    void* got[IMG_NB_COMP] = {nullptr, nullptr, nullptr};
    for (int c = 0; c < IMG_NB_COMP; ++c) {
        bool wanted = comps != nullptr && comps[c] != 0 && out[c] != nullptr;
        // An empty or absent component is no failure: its pointer becomes null and the call can
        // still return 1.
        if (!wanted || bytes[c] == 0) continue;
        // A size of -1 skips malloc, leaves got[c] null and so takes the failure path below.
        if (bytes[c] > 0) got[c] = malloc(static_cast<size_t>(bytes[c]));
        if (got[c] == nullptr) {
            fprintf(stderr, "\nMemory allocation failed in '%s'\n", function);
            for (int k = 0; k < IMG_NB_COMP; ++k) {
                free(got[k]);
                if (out[k] != nullptr) *out[k] = nullptr;
            }
            return 0;
        }
    }
    // Written only once nothing can fail any more. Unselected components get null too, so a
    // pointer passed here must not be the last one to a live buffer.
    for (int c = 0; c < IMG_NB_COMP; ++c)
        if (out[c] != nullptr) *out[c] = got[c];
    return 1;
}

}  // namespace

int Img_data_alloc(IMG_INF* info, int comps[3], int data_type, void** d0, void** d1, void** d2) {
    // This early return leaves the caller's pointers unwritten, unlike a failed allocation, which
    // nulls them.
    if (!validDataType(data_type)) {
        fprintf(stderr, "Img_data_alloc: Requested data_type invalid\n");
        return 0;
    }
    int64_t bytes[IMG_NB_COMP] = {0, 0, 0};
    // Sizes cover one field. A default 256 x 256 record gives 256 x 128 elements for component 0
    // and 128 x 128 for component 1.
    for (int c = 0; c < IMG_NB_COMP; ++c)
        if (comps != nullptr && comps[c] != 0)
            bytes[c] = bufferBytes(Img_get_nb_h(info, c), Img_get_nb_v(info, c), sizeofdat(data_type));
    return allocateThree(comps, bytes, d0, d1, d2, "Img_data_alloc");
}

int Img_data_alloc_win(int comps[3], int data_type, void** d0, void** d1, void** d2, int x_dim[3],
                       int y_dim[3]) {
    if (!validDataType(data_type)) {
        fprintf(stderr, "Img_data_alloc_win: Requested data_type invalid\n");
        return 0;
    }
    int64_t bytes[IMG_NB_COMP] = {0, 0, 0};
    // Null dimension arrays leave the sizes at 0, which yields null pointers and a result of 1.
    for (int c = 0; c < IMG_NB_COMP; ++c)
        if (comps != nullptr && comps[c] != 0 && x_dim != nullptr && y_dim != nullptr)
            bytes[c] = bufferBytes(x_dim[c], y_dim[c], sizeofdat(data_type));
    return allocateThree(comps, bytes, d0, d1, d2, "Img_data_alloc_win");
}

void Img_data_free(void* d0, void* d1, void* d2) {
    free(d0);
    free(d1);
    free(d2);
}

int Img_data_vect_alloc(int data_type, void** v, int count) {
    if (!validDataType(data_type)) {
        fprintf(stderr, "Img_data_vect_alloc: Requested data_type invalid\n");
        return 0;
    }
    if (count < 1) {
        fprintf(stderr, "\nInvalid size in 'Img_data_vect_alloc'\n");
        if (v != nullptr) *v = nullptr;
        return 0;
    }
    if (v == nullptr) return 0;
    *v = malloc(static_cast<size_t>(count) * static_cast<size_t>(sizeofdat(data_type)));
    if (*v == nullptr) {
        fprintf(stderr, "\nMemory allocation failed in 'Img_data_vect_alloc'\n");
        return 0;
    }
    return 1;
}

void Img_data_vect_free(void* v) {
    free(v);
}

// Each thread has its own handler, initially null, so setting it in one thread does not affect the
// others.
thread_local void (*Img_exit_handler)(const char* function, const char* message) = nullptr;

// Ends the process on a programming error of the lattice functions.
void Img_Exit(const char* function, const char* message) {
    // A handler that returns does not prevent the exit; it has to leave by an exception or a jump.
    // Callers such as lat_of go on to use the rejected value, so this function must not return.
    if (Img_exit_handler != nullptr) Img_exit_handler(function, message);
    fprintf(stderr, "\n%s : %s\n", function ? function : "", message ? message : "");
    exit(1);
}
