// The HTML report of a run: one self-contained page DIR/index.html with the
// run's facts, SVG plots of the per-pair results and image strips (mask
// overlay, differences before and after compensation) of a few pairs, whose
// PNG files lie beside it.
//
// Call order: Prepare before the run, AddPair after every pair, Finish at
// the end. Only the pairs shown keep images, and only what the page shows of
// the others is kept, so memory does not grow with the length of the run.
#ifndef GMC_REPORT_REPORTWRITER_H
#define GMC_REPORT_REPORTWRITER_H

#include <map>
#include <string>
#include <vector>

#include "PairResult.h"
#include "PairSelection.h"
#include "Thumbnail.h"

namespace report {

// What the page says about the run besides the pairs.
struct RunInfo {
    std::string input;
    std::string kind;  // "pair", "y4m", ...
    std::string output;
    std::string options;  // the command line as given
    std::string version;
    int width = 0;
    int height = 0;
    long long frames = -1;     // -1 when unknown
    long long firstFrame = 0;  // the input frame the run began at; frames and pairs count from it
    double fps = 0;            // 0 when unknown
    std::string chroma;        // "420", ...
    double seconds = -1;       // wall time of the run, -1 when not measured
};

// The name of the page and the prefix of the images in the directory.
constexpr const char* kPageName = "index.html";
constexpr const char* kImagePrefix = "gmc-pair-";
// Marks a page as ours: only such a page is replaced.
constexpr const char* kGeneratorMeta = "<meta name=\"generator\" content=\"gmc report\"/>";

class ReportWriter {
  public:
    // chosenPairs: pairs to show, sorted or not; empty for the automatic choice.
    ReportWriter(std::string dir, std::vector<int> chosenPairs);
    // Without a successful Finish, a directory that Prepare created is
    // taken away again if it is still empty.
    ~ReportWriter();
    ReportWriter(const ReportWriter&) = delete;
    ReportWriter& operator=(const ReportWriter&) = delete;

    // Before the run: creates DIR if it is missing (its parent must exist)
    // and checks that files can be written in it and that an index.html
    // there is one of ours. False with *error naming the cause.
    bool Prepare(std::string* error);

    // The number of pairs the run will have, when the input says (pairs are
    // numbered 1 .. count): the evenly spaced pairs then reach the last one,
    // and a long run that keeps to it is plotted in groups of the size it
    // asks for.
    void ExpectPairs(long long count);

    // After every pair: its record, the luma planes of frame i (current),
    // i-1 (previous) and of the compensated frame, and the motion mask after
    // the pair (0 or non-zero per pixel), all width x height with stride
    // width. Null planes or a size other than the first pair's keep the
    // record only.
    void AddPair(const PairResult& r, const unsigned char* current, const unsigned char* previous,
                 const unsigned char* compensated, const unsigned char* mask, int width, int height);

    // Writes the images and the page under temporary names, then renames
    // them all into place, the page last. False with *error on the first
    // failure, leaving no file of this run behind.
    bool Finish(const RunInfo& run, std::string* error);

    // CPU-independent wall time spent in AddPair, for the page and the tests
    // of overhead (milliseconds).
    double AddPairMilliseconds() const { return addPairMs; }

  private:
    struct Record {
        int pair;
        double applied[6];
        bool accepted;
        int blocks;
        double mae, maeIdentity, estMs, compMs;
    };
    struct Strip {
        Record record;
        PairThumbnails images;  // empty when the pair came without usable frames
    };
    // The values the plots show of a pair, in the order of the plots.
    static constexpr int kValues = 9;
    static void Values(const Record& r, double v[kValues]);
    // A group of consecutive pairs of a long run: its first and last pair and
    // the smallest and the largest finite value of each plotted series, with
    // the run index of the pair that had it (lo, hi NaN when none is finite).
    struct Group {
        int first = 0, last = 0;
        long long count = 0;
        double lo[kValues], hi[kValues];
        long long loAt[kValues], hiAt[kValues];
    };
    static void Merge(Group& into, const Group& next);
    // Consecutive groups of `size` pairs (the last one filling); at
    // kPlotGroups groups, neighbours merge and the size doubles.
    struct Grouping {
        std::vector<Group> groups;
        long long size = 1;
        void Add(const Group& one);
    };

    std::string dir;
    PairSelection selection;
    bool prepared = false;
    bool createdDir = false;
    bool finished = false;
    // Bounded whatever the length of the run: the first pairs in full (the
    // table, and the plots of a short run), running totals, the first
    // rejected pairs, an evenly thinned list of rejected pairs to mark and
    // groups of pairs whose size doubles as the run grows (and, when the run
    // announces its length, groups of the size that length asks for: a run
    // that keeps to it is plotted with those).
    std::vector<Record> records;
    long long pairCount = 0;
    double estSum = 0, compSum = 0, maeSum = 0;
    long long maeCount = 0;
    long long rejectedCount = 0;
    std::vector<int> rejectedListed;
    std::vector<int> marks;
    long long markStride = 1;
    Grouping doubling, announced;
    bool lengthAnnounced = false;
    const Grouping& Plotted() const;
    std::map<int, Strip> strips;
    int frameWidth = 0;
    int frameHeight = 0;
    double addPairMs = 0;
    long long sizeMismatches = 0;

    // whites: the grey level of white of every strip that has images.
    std::string Page(const RunInfo& run, const std::map<int, int>& whites, double reportMs) const;
    std::string Plots() const;
    std::string StripsHtml(const std::map<int, int>& whites) const;
    std::string PairTable() const;
    // Writes `bytes` under a temporary name in the directory, *temp.
    bool WriteTemporary(const std::string& name, const std::vector<unsigned char>& bytes, std::string* temp,
                        std::string* error) const;
};

}  // namespace report

#endif
