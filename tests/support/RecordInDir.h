// A file library record and a fresh temporary directory for one test, with
// the record closed and freed and the directory removed afterwards.
#ifndef GMC_TESTS_SUPPORT_RECORDINDIR_H
#define GMC_TESTS_SUPPORT_RECORDINDIR_H

#include <gtest/gtest.h>

#include <string>

#include "CliSupport.h"
#include "Vids.h"

class RecordInDir {
  protected:
    std::string dir;
    std::string base;  // dir + "/seq"
    IMG_INF* info = nullptr;

    void MakeRecordInDir() {
        dir = cli::ScratchDir("filelib");
        ASSERT_FALSE(dir.empty());
        base = dir + "/seq";
        ASSERT_EQ(Img_INF_alloc(&info), 1);
    }
    void ReleaseRecordInDir() {
        if (info != nullptr) {
            Closevids(info, 0);
            Img_INF_free(info);
            info = nullptr;
        }
        cli::RemoveTree(dir);
    }
};

#endif
