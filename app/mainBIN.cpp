// gmc: estimates the global motion of every pair of consecutive frames of a
// sequence, writes the compensated luminance frames to a second sequence and
// logs the mean absolute error of each compensation.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>

#include "BinGlobalMotionEstimator.h"
#include "BinImage.h"
#include "GlobalMotionCompensator.h"
#include "MotionModel.h"
#include "Vids.h"
#include "VidsFile.h"
#include "YUVImage.h"

namespace {

// A relative name, so the log lands in the working directory and replaces the log of an earlier
// run there.
const char* const kLogName = "mae_Bin.txt";
// The shift search and the prediction add absolute differences (at most 255)
// over the coarsest pyramid level, a sixteenth of the frame, in 32-bit ints:
// 2^26 / 16 * 255 < 2^31 holds for frames up to this size.
const long long kMaxLumaSamples = 1LL << 26;
// Limits a side on its own; the area limit still applies. 16384 x 4096 is exactly 2^26 and passes,
// while 16384 x 16384 passes here but fails the area test.
const int kMaxSide = 16384;
// The 8 x 8 block grid and the three-level pyramid need at least one block.
const int kMinSide = 8;

void PrintUsage(std::FILE* to, const char* program) {
    std::fprintf(to,
                 "usage: %s INPUT OUTPUT\n"
                 "Estimates and compensates the global motion of the sequence INPUT (INPUT.des and\n"
                 "INPUT.pic) and writes the compensated luminance frames to OUTPUT; the mean\n"
                 "absolute error of every frame pair goes to %s.\n",
                 program, kLogName);
}

// Flushing standard output first keeps the progress lines ahead of the error when both go to one
// terminal. The status is handed back so that callers can end with a single return statement.
int Fail(int status, const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "gmc: %s\n", message.c_str());
    return status;
}

// Device and inode together identify a file whatever path leads to it.
struct FileId {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
};

FileId Identify(const std::string& path) {
    FileId id;
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        id.exists = true;
        id.device = st.st_dev;
        id.inode = st.st_ino;
    }
    return id;
}

// Two missing files both carry zeros, so without the exists tests they would count as the same
// file.
bool SameFile(const FileId& a, const FileId& b) {
    return a.exists && b.exists && a.device == b.device && a.inode == b.inode;
}

// Expanded base path of a sequence name, as the file library forms it.
bool BasePath(const std::string& name, std::string* base) {
    char buffer[IMG_L_LEN];
    // A name as long as the buffer is refused too, because strcpy also writes the terminating
    // zero.
    if (name.size() >= sizeof buffer) return false;
    std::strcpy(buffer, name.c_str());
    strpext(buffer);
    *base = expenv(buffer);
    return true;
}

// The state of the output pair before the run touches it, so that a failure
// right after creating it can take the new pair away again.
struct OutputPair {
    std::string des, pic;
    bool desExisted = false, picExisted = false;

    // Expects the earlier files to have been moved to names ending in "~". The new files go first,
    // then the old ones return. The two flags are separate since one file of the pair may have
    // existed alone, and they keep a backup left by some older run from being brought back.
    void Rollback() const {
        std::remove(des.c_str());
        std::remove(pic.c_str());
        if (desExisted) std::rename((des + "~").c_str(), des.c_str());
        if (picExisted) std::rename((pic + "~").c_str(), pic.c_str());
    }
};

// Tests permissions without opening the log, so a run refused here leaves the previous log's
// contents alone. The later fopen can still fail and is checked on its own.
bool LogCreatable(std::string* cause) {
    struct stat st;
    if (stat(kLogName, &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            *cause = "exists and is not a regular file";
            return false;
        }
        if (access(kLogName, W_OK) != 0) {
            *cause = std::strerror(errno);
            return false;
        }
        return true;
    }
    // The log does not exist yet, and creating it takes write permission on the folder.
    if (access(".", W_OK) != 0) {
        *cause = std::string("the working directory is not writable: ") + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Looked at before the argument count, since a lone help option would otherwise end as a usage
    // error.
    if (argc >= 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        PrintUsage(stdout, argv[0]);
        return 0;
    }
    // Status 2 marks a wrong call; failures of a run return 1. Arguments after the second are
    // ignored.
    if (argc < 3) {
        PrintUsage(stderr, argv[0]);
        return 2;
    }
    const std::string inputName = argv[1];
    const std::string outputName = argv[2];

    lumen::VidsFile inputFile;
    lumen::VidsFile outputFile;

    // Everything about the input is checked before any output exists.
    const int opened = inputFile.Open(inputName, lumen::OPEN_OLD);
    if (opened != lumen::RC_OK && opened != lumen::RC_FILE_CREATED)
        return Fail(1, "cannot open input sequence '" + inputName + "'");
    const IMG_INF* inputRecord = inputFile.Record();
    if (Img_check_sampling(const_cast<IMG_INF*>(inputRecord)) != 1)
        return Fail(1, "input sequence '" + inputName + "' has unusable sampling lattices");
    const int N = inputFile.NumberOfImages();
    const int lumaWidth = inputFile.Width(lumen::COMP_Y);
    const int lumaHeight = inputFile.Height(lumen::COMP_Y);
    const std::string frameSize = std::to_string(lumaWidth) + " x " + std::to_string(lumaHeight);
    if (lumaWidth > kMaxSide || lumaHeight > kMaxSide)
        return Fail(1, "input sequence '" + inputName + "': frames of " + frameSize +
                           " luma samples exceed the limit of " + std::to_string(kMaxSide) +
                           " samples per side");
    if (static_cast<long long>(lumaWidth) * lumaHeight > kMaxLumaSamples)
        return Fail(1, "input sequence '" + inputName + "': frames of " + frameSize +
                           " luma samples exceed the limit of " + std::to_string(kMaxLumaSamples) +
                           " samples per frame");
    // The chroma planes are read into frames too: the same limits hold for
    // them, whatever lattice the descriptor gives them.
    for (lumen::CompType c : {lumen::COMP_U, lumen::COMP_V}) {
        const int w = inputFile.Width(c), h = inputFile.Height(c);
        // The side tests come first, so the product is at most 2^28 when it is compared with the
        // plane limit.
        if (w > kMaxSide || h > kMaxSide || static_cast<long long>(w) * h > kMaxLumaSamples)
            return Fail(1, "input sequence '" + inputName + "': chroma planes of " + std::to_string(w) +
                               " x " + std::to_string(h) + " samples exceed the limits of " +
                               std::to_string(kMaxSide) + " samples per side and " +
                               std::to_string(kMaxLumaSamples) + " per plane");
    }
    if (lumaWidth < kMinSide || lumaHeight < kMinSide)
        return Fail(1, "input sequence '" + inputName + "': frames of " + frameSize +
                           " luma samples are smaller than the minimum of 8 x 8");
    // N frames make N - 1 pairs; with two frames the first pair below is the whole run.
    if (N < 2)
        return Fail(1, "input sequence '" + inputName + "' holds " + std::to_string(N) +
                           " frame(s); at least 2 are needed");

    const long long needed = inputFile.ExpectedPictureBytes();
    if (needed < 0)
        return Fail(1, "input sequence '" + inputName + "' describes a picture file too large to use");
    // Surplus bytes are accepted. A short file is refused now rather than in the middle of a run,
    // when the output has already been replaced.
    if (inputFile.PictureBytes() < needed)
        return Fail(1, "picture file of input sequence '" + inputName + "' holds " +
                           std::to_string(inputFile.PictureBytes()) + " bytes; its descriptor announces " +
                           std::to_string(needed));

    OutputPair output;
    std::string outputBase;
    if (!BasePath(outputName, &outputBase)) return Fail(1, "output name '" + outputName + "' is too long");
    output.des = outputBase + ".des";
    output.pic = outputBase + ".pic";
    const std::string inputDes = inputRecord->des_name;
    // Takes the last four characters of the descriptor name for its extension: "clip.des" becomes
    // "clip.pic".
    const std::string inputPic = inputDes.substr(0, inputDes.size() - 4) + ".pic";
    // Taken before the output is opened, because creating it changes which files exist under these
    // names.
    const FileId outDesId = Identify(output.des), outPicId = Identify(output.pic);
    // The name test catches equal paths even where stat fails; the identity tests catch other
    // spellings and links, such as "./clip" for "clip". Writing over the input would destroy
    // frames still to be read.
    if (output.des == inputDes || SameFile(outDesId, Identify(inputDes)) ||
        SameFile(outPicId, Identify(inputPic)))
        return Fail(1, "output sequence '" + outputName + "' is the input sequence '" + inputName + "'");
    output.desExisted = outDesId.exists;
    output.picExisted = outPicId.exists;
    std::string cause;
    if (!LogCreatable(&cause)) return Fail(1, std::string("cannot create ") + kLogName + ": " + cause);

    // The properties are set before Open, which creates the new sequence from them. YUV400 gives
    // it luminance alone.
    outputFile.SetNumberOfImages(N);
    outputFile.SetWidth(inputFile.Width());
    outputFile.SetHeight(inputFile.Height());
    outputFile.SetFrameRate(inputFile.FrameRate());
    outputFile.SetSamplingMatrices(lumen::YUV400, inputFile.Interlaced());
    const int created = outputFile.Open(outputName, lumen::OPEN_NEW);
    if (created != lumen::RC_FILE_CREATED && created != lumen::RC_OK) {
        // Removes just what this run may have made: a file that was there before is left alone.
        if (!output.desExisted) std::remove(output.des.c_str());
        if (!output.picExisted) std::remove(output.pic.c_str());
        return Fail(1, "cannot create output sequence '" + outputName + "'");
    }
    std::FILE* maeLog = std::fopen(kLogName, "w");
    if (maeLog == nullptr) {
        // Saved first, as closing and renaming below may change errno.
        const std::string why = std::strerror(errno);
        // The pair is closed before Rollback deletes and renames its files.
        outputFile.Close();
        output.Rollback();
        return Fail(1, std::string("cannot create ") + kLogName + ": " + why);
    }

    // The input frames take their layout from the input and the compensated frame from the output,
    // so the images are built after both files are open.
    lumen::YUVImage currentFrame(inputFile);
    lumen::YUVImage previousFrame(inputFile);
    lumen::YUVImage compensatedFrame(outputFile);
    BinImage motionMask(outputFile, 1, 0, 255, lumen::VERBOSE_OFF);
    MotionModel model;
    BinGlobalMotionEstimator estimator(3, 0.1, 0.005, 0.1, inputFile);
    GlobalMotionCompensator compensator(model);
    int blockCount = 0;

    // Reads both frames from the file for each pair: readPair(1) loads frame 1 as current and
    // frame 0 as previous.
    auto readPair = [&](int i) {
        return inputFile.Read(currentFrame, i) == lumen::RC_TRANSFERRED &&
               inputFile.Read(previousFrame, i - 1) == lumen::RC_TRANSFERRED;
    };
    // Closes the log and yields the exit status; frames already written stay in the output.
    auto readFailed = [&](int i) {
        std::fclose(maeLog);
        return Fail(1, "cannot read frames " + std::to_string(i - 1) + " and " + std::to_string(i) +
                           " of input sequence '" + inputName + "'");
    };
    auto writeFailed = [&](int i) {
        std::fclose(maeLog);
        return Fail(1,
                    "cannot write frame " + std::to_string(i) + " of output sequence '" + outputName + "'");
    };

    std::cout << "processing frame: " << 1 << "......" << std::endl;
    if (!readPair(1)) return readFailed(1);
    // The first pair has its own estimator call and runs ahead of the loop; the later pairs use
    // Estimate.
    estimator.EstimateFirst(currentFrame, previousFrame, motionMask, &blockCount);
    model = estimator.GetModel();
    // The compensator must get the new model before it runs, or it would be working from an
    // earlier one.
    compensator.SetModel(model);
    double mae = compensator.CompensateWithMAE(previousFrame, currentFrame, compensatedFrame, 100);
    // The first result is written twice, so N - 1 pairs still fill N output frames: for N = 10,
    // nine results occupy indices 0 to 9. The log gets one value per pair, nine here.
    if (outputFile.Write(compensatedFrame, 0) != lumen::RC_TRANSFERRED) return writeFailed(0);
    if (outputFile.Write(compensatedFrame, 1) != lumen::RC_TRANSFERRED) return writeFailed(1);
    std::cout << "MAE: " << mae << std::endl;
    std::fprintf(maeLog, "%f ", mae);

    for (int i = 2; i < N; ++i) {
        std::cout << "processing frame: " << i << "......" << std::endl;
        if (!readPair(i)) return readFailed(i);
        // Started after the frames are read, so file input is not counted as estimator time.
        const std::clock_t t0 = std::clock();
        estimator.Estimate(currentFrame, previousFrame, motionMask, &blockCount);
        const std::clock_t t1 = std::clock();
        model = estimator.GetModel();
        compensator.SetModel(model);
        mae = compensator.CompensateWithMAE(previousFrame, currentFrame, compensatedFrame, 100);
        const std::clock_t t2 = std::clock();
        if (outputFile.Write(compensatedFrame, i) != lumen::RC_TRANSFERRED) return writeFailed(i);
        // clock counts processor time in units of a millionth of a second on POSIX, hence the
        // divisor. Work spread over several threads adds up, so this can exceed the elapsed time.
        std::cout << "Compensator time " << (t2 - t1) / 1000000.0 << std::endl;
        std::cout << "Estimator time " << (t1 - t0) / 1000000.0 << std::endl;
        std::cout << "MAE: " << mae << std::endl;
        std::fprintf(maeLog, "%f ", mae);
    }

    std::cout << "done" << std::endl;
    inputFile.Close();
    const int closed = outputFile.Close();
    // The error flag has to be read before fclose ends the stream's life. Both outputs are closed
    // before either result is judged, so a failure of one does not leave the other open.
    const bool logFailed = std::ferror(maeLog) != 0;
    if (std::fclose(maeLog) != 0 || logFailed) return Fail(1, std::string("cannot write ") + kLogName);
    if (closed != lumen::RC_OK) return Fail(1, "cannot close output sequence '" + outputName + "'");
    return 0;
}
