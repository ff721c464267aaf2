// Fuzz target: arbitrary bytes as a descriptor and as its picture file, opened
// "old" (sometimes with IMG_UPDATE_DES) and read, windowed, appended to and
// queried through the lattice functions. `make fuzz` builds and runs it; the
// test suite replays its corpus (tests/fuzz/corpus/descriptor).
#include <cstdint>
#include <cstdio>
#include <string>

#include "FuzzSupport.h"
#include "Vids.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string base = fuzz::ScratchDir("descriptor") + "/f";
    fuzz::WriteFile(base + ".des", data, size);
    fuzz::WriteFile(base + ".pic", data, size, 8);

    IMG_INF* info = nullptr;
    if (!Img_INF_alloc(&info)) return 0;
    const int r = Openvids(base.c_str(), info, "old", IMG_QUIET | ((size & 1) ? IMG_UPDATE_DES : 0));
    if (!(r & IMG_FATAL)) {
        int comps[3];
        int xd[3], yd[3], xs[3] = {0, 0, 0}, ys[3] = {0, 0, 0};
        long long samples = 0;
        for (int c = 0; c < 3; c++) {
            comps[c] = Img_check_comp_exists(info, c);
            xd[c] = Img_get_nb_h(info, c);
            yd[c] = Img_get_nb_v(info, c);
            samples += static_cast<long long>(xd[c]) * yd[c];
        }
        void* d[3] = {nullptr, nullptr, nullptr};
        // Buffers of the largest type, so every data type fits; small ones
        // keep the target fast (every sample is converted ten times).
        if (samples < 16384 && Img_data_alloc(info, comps, IMG_DATA_REAL, &d[0], &d[1], &d[2])) {
            for (int type = 0; type < IMG_NB_DATA_TYPES; type++) {
                Readvids(0, comps, type, d[0], d[1], d[2], info, IMG_QUIET | ((type & 1) ? IMG_ROUNDING : 0));
                Readvids(0, comps, type, d[0], d[1], d[2], info, IMG_QUIET | IMG_SHIFT);
            }
            Readwinvids(0, comps, IMG_DATA_INT_2, d[0], d[1], d[2], info, xd, yd, xs, ys, IMG_QUIET);
            const int64_t field = Img_get_field_size(info);
            if (field >= 0 && field < 100000 && Img_get_nb_t(info, 0) < 50) {
                Writevids(Img_get_nb_t(info, 0), comps, IMG_DATA_REAL, d[0], d[1], d[2], info,
                          IMG_QUIET | IMG_APPEND);
                Writewinvids(0, comps, IMG_DATA_BYTE, d[0], d[1], d[2], info, xd, yd, xs, ys, IMG_QUIET);
            }
            Img_data_free(d[0], d[1], d[2]);
        }
        for (int c = 0; c < 3; c++) {
            if (!Img_check_hermite(info->smpl_mtrx[c])) continue;  // the lattice functions exit on these
            int a, b, t;
            Img_get_index_from_coord(info, 5, 7, 1, c, &a, &b, &t);
            Img_get_point_in_smpl_struct(info, 5, 7, 1, c, &a, &b, &t);
            Img_get_coord_from_index(info, 1, 2, 0, c, &a, &b, &t);
        }
    }
    Closevids(info, 0);
    Img_INF_free(info);
    return 0;
}
