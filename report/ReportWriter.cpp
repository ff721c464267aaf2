/*
 * Gathers the results of a run pair by pair and writes them as an HTML page with SVG plots and PNG
 * strips. AddPair feeds each pair into running sums, a capped list of records and one or two
 * groupings for long plots, and lets the selection decide which pairs keep thumbnails. Finish
 * encodes those thumbnails, builds the page from the gathered state and stages all files under
 * temporary names before renaming them. Prepare checks the directory and is run by Finish if the
 * caller has not done so. An announced length shapes the plots only when ExpectPairs comes before
 * the first AddPair.
 */
#include "ReportWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "SvgPlot.h"

namespace report {

namespace {

// Must not exceed kMaxPlotPairs: the table is filled from records, which stop growing at that
// number.
constexpr int kMaxTableRows = 3000;
// Runs longer than this are plotted as kPlotGroups groups of pairs.
constexpr int kMaxPlotPairs = 4000;
// Must stay even, because Grouping::Add halves a full list by merging neighbours and would lose
// the last group of an odd one. Each group gives two points, so a grouped plot has at most 4000,
// as many as the longest ungrouped one.
constexpr int kPlotGroups = 2000;
// At most this many rejected pairs are marked in a plot.
constexpr int kMaxMarks = 1000;
constexpr int kMaxListedRejections = 60;
constexpr double kPi = 3.14159265358979323846;

// NaN and infinities print as n/a, so callers can pass a mean or a zoom that has no value. Text
// beyond 63 characters is cut.
std::string Num(double v, int decimals) {
    if (!std::isfinite(v)) return "n/a";
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, v);
    return buffer;
}

// Finish names the files and StripsHtml links to them through this one function, so the two cannot
// drift apart. Pair 12 with "mask" gives the prefix followed by 000012-mask.png; numbers over six
// digits just get longer.
std::string PairName(int pair, const char* what) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%s%06d-%s.png", kImagePrefix, pair, what);
    return buffer;
}

// Reads errno, so it must run straight after the failing call, before a close or unlink can
// overwrite the cause.
std::string SystemError(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// Scale change of the model in percent: the square root of the determinant
// of its linear part, minus one.
double ZoomPercent(const double a[6]) {
    // With a1 = a5 = 1.02 and a2 = a4 = 0 the determinant is 1.0404, its root 1.02 and the result
    // 2 percent.
    const double det = a[1] * a[5] - a[2] * a[4];
    // Written as a negation so that a NaN determinant is caught along with zero and negative ones,
    // for which no scale exists. The NaN result prints as n/a and counts as no value in Merge.
    if (!(det > 0)) return NAN;
    return (std::sqrt(det) - 1.0) * 100.0;
}

double RotationDegrees(const double a[6]) {
    return std::atan2(a[4] - a[2], a[1] + a[5]) * 180.0 / kPi;
}

// Embedded in the page itself, so no separate style file is written. The class names must match
// those that Plots, StripsHtml, PairTable and Page put out.
const char kStyle[] =
    "body{font-family:sans-serif;color:#222;margin:16px auto;max-width:1300px;padding:0 12px;}"
    "h1{font-size:22px;margin:4px 0 12px;}h2{font-size:18px;margin:22px 0 8px;border-bottom:1px solid #ccc;}"
    "table.run{border-collapse:collapse;font-size:14px;}"
    "table.run th{text-align:left;padding:2px 14px 2px 0;color:#555;font-weight:normal;vertical-align:top;}"
    "table.run td{padding:2px 0;}"
    ".plots{display:flex;flex-wrap:wrap;gap:10px;}"
    ".plots svg{max-width:100%;height:auto;border:1px solid #ddd;}"
    "p.note{font-size:13px;color:#444;max-width:1100px;}"
    ".strip{margin:0 0 18px;padding:8px;border:1px solid #ddd;}"
    ".strip h3{font-size:15px;margin:0 0 6px;}"
    ".strip.rejected{border-color:#d62728;}.tag{color:#fff;background:#d62728;padding:0 "
    "5px;border-radius:3px;"
    "font-size:12px;}"
    ".cells{display:flex;gap:8px;}.cell{flex:1 1 0;min-width:0;}"
    ".cell img{width:100%;height:auto;display:block;background:#000;}"
    ".cell p{font-size:12px;margin:3px 0 0;}"
    "table.pairs{border-collapse:collapse;font-size:12px;font-family:monospace;}"
    "table.pairs td,table.pairs th{padding:1px 8px;text-align:right;border-bottom:1px solid #eee;}"
    "table.pairs tr.rejected td{color:#d62728;}";

}  // namespace

ReportWriter::ReportWriter(std::string directory, std::vector<int> chosenPairs)
    : dir(std::move(directory)), selection(std::move(chosenPairs)) {}

// Takes back a directory that Prepare made for a run that never finished. rmdir removes empty
// directories only, so one that holds files stays.
ReportWriter::~ReportWriter() {
    if (createdDir && !finished) rmdir(dir.c_str());
}

// Checks that a report can be written and leaves nothing behind but the directory it may have to
// make. Calling it before the run shows a bad path before any work is done; Finish skips it once
// it has succeeded.
bool ReportWriter::Prepare(std::string* error) {
    const std::string where = "report directory '" + dir + "'";
    if (dir.empty()) {
        *error = "the report directory name is empty";
        return false;
    }
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) {
        // Only a missing directory is made, and mkdir adds just the last part of the path, so a
        // missing parent is an error. The short circuit leaves errno from whichever call failed.
        if (errno != ENOENT || mkdir(dir.c_str(), 0777) != 0) {
            *error = SystemError("cannot create " + where);
            return false;
        }
        createdDir = true;
    } else if (!S_ISDIR(st.st_mode)) {
        *error = where + " exists and is not a directory";
        return false;
    }
    // Writing is what counts (permissions, read-only file systems, quotas).
    std::string probe = dir + "/.gmc-report-probe-XXXXXX";
    // mkstemp replaces the X characters in place, so it needs a writable buffer that ends in a
    // null byte.
    std::vector<char> name(probe.begin(), probe.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0) {
        *error = SystemError("cannot write in " + where);
        return false;
    }
    close(fd);
    unlink(name.data());

    // An existing page is replaced only if its first 4096 bytes carry the generator tag. A file
    // that cannot be read yields an empty head and is therefore refused too.
    const std::string page = dir + "/" + kPageName;
    if (stat(page.c_str(), &st) == 0) {
        std::ifstream in(page, std::ios::binary);
        std::string head(4096, '\0');
        in.read(&head[0], static_cast<std::streamsize>(head.size()));
        head.resize(static_cast<size_t>(std::max<std::streamsize>(0, in.gcount())));
        if (!S_ISREG(st.st_mode) || head.find(kGeneratorMeta) == std::string::npos) {
            *error = where + " holds an " + std::string(kPageName) + " that gmc did not write; it is kept";
            return false;
        }
    }
    prepared = true;
    return true;
}

void ReportWriter::ExpectPairs(long long count) {
    selection.ExpectPairs(count);
    // The announced grouping must see the run from its first pair, so a late announcement is
    // ignored for the plots. Runs of up to kMaxPlotPairs pairs are drawn from records and need no
    // groups.
    if (pairCount == 0 && count > kMaxPlotPairs) {
        // Rounds up so that the whole run fits into kPlotGroups groups: 10000 pairs give a size of
        // 5, 4001 pairs a size of 3 and thus 1334 groups.
        announced.size = (count + kPlotGroups - 1) / kPlotGroups;
        lengthAnnounced = true;
    }
}

// The numbers of every pair count, even when its images are missing or of another size; images are
// looked at only afterwards, for the strips. The time spent here is summed for the report cost
// shown on the page.
void ReportWriter::AddPair(const PairResult& r, const unsigned char* current, const unsigned char* previous,
                           const unsigned char* compensated, const unsigned char* mask, int width,
                           int height) {
    const auto start = std::chrono::steady_clock::now();
    Record rec;
    rec.pair = r.pair;
    for (int k = 0; k < 6; ++k) rec.applied[k] = r.applied[k];
    rec.accepted = r.accepted;
    rec.blocks = r.blocks;
    rec.mae = r.mae;
    rec.maeIdentity = r.maeIdentity;
    rec.estMs = r.estMs;
    rec.compMs = r.compMs;
    // Holds the first kMaxPlotPairs pairs. Later ones live on in the sums, the groups and, if
    // selected, a strip.
    if (records.size() < static_cast<size_t>(kMaxPlotPairs)) records.push_back(rec);
    estSum += rec.estMs;
    compSum += rec.compMs;
    // Both updates hang on the test, so a pair without a finite MAE counts neither in the sum nor
    // in the divisor of the mean.
    if (std::isfinite(rec.mae)) maeSum += rec.mae, ++maeCount;
    if (!rec.accepted) {
        // Can reach 61 entries, one more than the page prints; whether the page adds dots depends
        // on rejectedCount.
        if (rejectedListed.size() <= static_cast<size_t>(kMaxListedRejections))
            rejectedListed.push_back(rec.pair);
        // Every markStride-th rejected pair is marked; past kMaxMarks marks
        // every other one goes and the stride doubles.
        if (rejectedCount % markStride == 0) marks.push_back(rec.pair);
        // At 1001 marks the entries 0, 2, .. 1000 move to the front, 501 remain and the stride
        // goes from 1 to 2. The survivors are then just the rejected pairs whose running index is
        // a multiple of the new stride, so old and new marks stay evenly spaced.
        if (marks.size() > static_cast<size_t>(kMaxMarks)) {
            for (size_t k = 0; 2 * k < marks.size(); ++k) marks[k] = marks[2 * k];
            marks.resize((marks.size() + 1) / 2);
            markStride *= 2;
        }
        // Raised only after the stride test, which needs the index of this rejected pair counted
        // from zero.
        ++rejectedCount;
    }
    // A group of one pair, its lowest and highest values being the same. loAt and hiAt hold the
    // position in the run, which later tells which extreme came first.
    Group one;
    one.first = one.last = rec.pair;
    one.count = 1;
    Values(rec, one.lo);
    for (int k = 0; k < kValues; ++k) {
        // An infinity becomes NaN, which Merge treats as no value; otherwise it would win as the
        // extreme of its group.
        if (!std::isfinite(one.lo[k])) one.lo[k] = NAN;
        one.hi[k] = one.lo[k];
        one.loAt[k] = one.hiAt[k] = pairCount;
    }
    // Filled even when a length was announced, since the run may end early and Plotted then falls
    // back on this grouping.
    doubling.Add(one);
    if (lengthAnnounced) announced.Add(one);
    ++pairCount;

    // The first pair with a current image and a positive size sets the size of the run. Pairs of
    // another size still count in the numbers but get no images.
    if (frameWidth == 0 && width > 0 && height > 0 && current != nullptr) {
        frameWidth = width;
        frameHeight = height;
    }
    const bool imagesUsable = current != nullptr && previous != nullptr && compensated != nullptr &&
                              width == frameWidth && height == frameHeight && width > 0 && height > 0;
    if (!imagesUsable) ++sizeMismatches;

    std::vector<int> dropped;
    // Offer may push out pairs kept so far. Erasing their strips at once frees the thumbnails and
    // keeps strips in step with the selection's kept pairs.
    const unsigned reasons = selection.Offer(r.pair, r.mae, !r.accepted, &dropped);
    for (int p : dropped) strips.erase(p);
    if (reasons != 0) {
        Strip& s = strips[r.pair];
        // Stored even without usable images, so that the page still shows the pair, with a note in
        // place of the pictures.
        s.record = rec;
        if (imagesUsable)
            s.images = MakeThumbnails(current, previous, compensated, mask, width, height, rec.applied);
    }
    addPairMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The order is a contract: Plots picks its curves by these indexes, and the lo and hi arrays of a
// group use the same ones.
void ReportWriter::Values(const Record& r, double v[kValues]) {
    v[0] = r.mae;
    v[1] = r.maeIdentity;
    v[2] = r.applied[0];
    v[3] = r.applied[3];
    v[4] = ZoomPercent(r.applied);
    v[5] = RotationDegrees(r.applied);
    v[6] = r.blocks;
    v[7] = r.estMs;
    v[8] = r.compMs;
}

// Appends a pair to the last group until that holds size pairs, then opens a new one. With 2000
// full groups of one pair, the next pair first merges them into 1000 groups of two and then starts
// group 1001, so the list never outgrows kPlotGroups.
void ReportWriter::Grouping::Add(const Group& one) {
    if (!groups.empty() && groups.back().count < size) {
        Merge(groups.back(), one);
        return;
    }
    if (groups.size() == static_cast<size_t>(kPlotGroups)) {
        // Full: neighbours merge into groups of twice the size.
        for (size_t k = 0; k < groups.size(); k += 2) {
            // The merge works on a copy and writes to k / 2, which never lies ahead of k, so no
            // group is overwritten before it has been read.
            Group merged = groups[k];
            if (k + 1 < groups.size()) Merge(merged, groups[k + 1]);
            groups[k / 2] = merged;
        }
        groups.resize(groups.size() / 2);
        size *= 2;
    }
    groups.push_back(one);
}

// The finer of the two groupings: the announced one unless the run fell
// short of its length.
const ReportWriter::Grouping& ReportWriter::Plotted() const {
    // For 100000 announced pairs the size is 50. A full run gives 2000 such groups against 1563
    // doubling ones of 64, so the announced grouping is drawn; a run that stops at 5000 pairs has
    // 100 against 1250, so the doubling one is.
    return lengthAnnounced && announced.groups.size() >= doubling.groups.size() ? announced : doubling;
}

// next must follow into in the run: last is taken over from it unchecked, and the strict
// comparisons keep the earlier of equal values.
void ReportWriter::Merge(Group& into, const Group& next) {
    into.last = next.last;
    into.count += next.count;
    // The first of equal extremes is kept.
    for (int k = 0; k < kValues; ++k) {
        // Comparisons with NaN are false, so a group without a value yet needs its own test to
        // take the first real one. If neither side has a value, NaN stays and the plot has none to
        // show there.
        if (next.lo[k] < into.lo[k] || (std::isnan(into.lo[k]) && !std::isnan(next.lo[k])))
            into.lo[k] = next.lo[k], into.loAt[k] = next.loAt[k];
        if (next.hi[k] > into.hi[k] || (std::isnan(into.hi[k]) && !std::isnan(next.hi[k])))
            into.hi[k] = next.hi[k], into.hiAt[k] = next.hiAt[k];
    }
}

// Writes the bytes under a hidden temporary name in the report directory itself, so that the later
// rename stays within one file system. On success the caller owns the file and must rename or
// unlink it; on failure it is already gone and tempPath is untouched.
bool ReportWriter::WriteTemporary(const std::string& name, const std::vector<unsigned char>& bytes,
                                  std::string* tempPath, std::string* error) const {
    const std::string target = dir + "/" + name;
    std::string temp = dir + "/." + name + ".XXXXXX";
    std::vector<char> path(temp.begin(), temp.end());
    path.push_back('\0');
    const int fd = mkstemp(path.data());
    if (fd < 0) {
        *error = SystemError("cannot create a file in report directory '" + dir + "'");
        return false;
    }
    // mkstemp creates files that only their owner can read; a report is meant to be opened by
    // others as well.
    fchmod(fd, 0644);
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        // A signal can interrupt a write before any byte went out, which is no error. A partial
        // write just moves done forward, and the loop sends the rest.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *error = SystemError("cannot write '" + target + "'");
            // Closed and removed only after the message is built, as both calls may change errno.
            close(fd);
            unlink(path.data());
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // Some file systems report a full disk or quota only on close, so its result decides as well.
    if (close(fd) != 0) {
        *error = SystemError("cannot write '" + target + "'");
        unlink(path.data());
        return false;
    }
    *tempPath = path.data();
    return true;
}

// Stages the images, then the page, checks the targets and renames in the same order. The page
// thus appears last, when the images it links to are in place. A failure before the renames leaves
// the old report as it was.
bool ReportWriter::Finish(const RunInfo& run, std::string* error) {
    const auto start = std::chrono::steady_clock::now();
    if (!prepared && !Prepare(error)) return false;
    // Every file is written before any is put in place.
    std::vector<std::pair<std::string, std::string>> staged;  // temporary, name
    // For failures before the first rename, while every staged file still has its temporary name.
    auto unstage = [&staged]() {
        for (const auto& file : staged) unlink(file.first.c_str());
    };
    auto stage = [&](const std::string& name, const std::vector<unsigned char>& bytes) {
        std::string temp;
        if (!WriteTemporary(name, bytes, &temp, error)) return false;
        // Listed only after a complete write, since WriteTemporary removes its own file when it
        // fails.
        staged.emplace_back(temp, name);
        return true;
    };
    std::map<int, int> whites;
    for (const auto& entry : strips) {
        const PairThumbnails& t = entry.second.images;
        // A strip without thumbnails gets no white level either, and StripsHtml takes that as the
        // sign to print its note.
        if (t.width == 0) continue;
        // One white level serves both difference images of a pair, so their brightness can be
        // compared; the page quotes it under the strip.
        const int white = DifferenceWhite(t);
        whites[entry.first] = white;
        const Raster images[3] = {MaskOverlay(t), DifferenceImage(t, false, white),
                                  DifferenceImage(t, true, white)};
        const char* names[3] = {"mask", "before", "after"};
        for (int k = 0; k < 3; ++k) {
            std::vector<unsigned char> png;
            if (!EncodePng(images[k], &png, error) || !stage(PairName(entry.first, names[k]), png)) {
                unstage();
                return false;
            }
        }
    }
    // Taken before the page is built because the page prints it, so building the page and renaming
    // the files are not included.
    const double reportMs =
        addPairMs +
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const std::string page = Page(run, whites, reportMs);
    if (!stage(kPageName, std::vector<unsigned char>(page.begin(), page.end()))) {
        unstage();
        return false;
    }
    // A name that cannot be replaced (a folder of the name, say) is found
    // before anything is renamed; files this run put in place before a
    // rename failed go again, unless they replaced an earlier one.
    for (const auto& file : staged) {
        struct stat st;
        const std::string target = dir + "/" + file.second;
        if (lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            // lstat succeeded, so errno says nothing about this case; it is set by hand for
            // SystemError to read.
            errno = EISDIR;
            *error = SystemError("cannot rename the new file to '" + target + "'");
            unstage();
            return false;
        }
    }
    std::vector<std::string> placed;
    for (size_t k = 0; k < staged.size(); ++k) {
        const std::string target = dir + "/" + staged[k].second;
        struct stat st;
        // lstat looks at the name itself, so even a dangling link counts as existing. rename
        // replaces such a link, not what it points to.
        const bool existed = lstat(target.c_str(), &st) == 0;
        if (rename(staged[k].first.c_str(), target.c_str()) != 0) {
            *error = SystemError("cannot rename the new file to '" + target + "'");
            // If the rename of file 3 fails, files 0 to 2 already bear their final names, so only
            // the temporaries from 3 on are left to remove.
            for (size_t j = k; j < staged.size(); ++j) unlink(staged[j].first.c_str());
            for (const std::string& made : placed) unlink(made.c_str());
            return false;
        }
        if (!existed) placed.push_back(target);
    }
    // Tells the destructor to leave the directory alone.
    finished = true;
    return true;
}

std::string ReportWriter::Plots() const {
    Plot base;
    base.xLabel = "pair (frame i against frame i-1)";
    base.width = 612;
    base.height = 240;
    base.markLabel = "rejected pair";
    // Long runs: each group of pairs becomes two points, its first and last
    // pair carrying the group's extremes in the order they occurred.
    const bool grouped = pairCount > kMaxPlotPairs;
    // Two x values per group, to match the two y values that series adds for it; both lists must
    // keep the same length and order.
    if (grouped) {
        for (const Group& g : Plotted().groups) {
            base.x.push_back(g.first);
            base.x.push_back(g.last);
        }
    } else {
        for (const Record& r : records) base.x.push_back(r.pair);
    }
    base.marks.assign(marks.begin(), marks.end());
    auto series = [&](const std::string& label, const std::string& colour, int value) {
        Series s;
        s.label = label;
        s.colour = colour;
        if (!grouped) {
            double v[kValues];
            for (const Record& r : records) {
                Values(r, v);
                s.y.push_back(v[value]);
            }
            return s;
        }
        for (const Group& g : Plotted().groups) {
            // For a group of pairs 5 to 8 with its highest value at pair 6 and its lowest at pair
            // 7, the points are (5, high) and (8, low), so the line falls as the values did.
            const bool lowFirst = g.loAt[value] <= g.hiAt[value];
            s.y.push_back(lowFirst ? g.lo[value] : g.hi[value]);
            s.y.push_back(lowFirst ? g.hi[value] : g.lo[value]);
        }
        return s;
    };
    std::vector<Plot> plots;
    // Every plot shares the pairs, the rejected marks and the zero line.
    auto addPlot = [&](const char* title, const char* yLabel, std::vector<Series> lines) {
        Plot p = base;
        p.title = title;
        p.yLabel = yLabel;
        p.includeZero = true;
        p.series = std::move(lines);
        plots.push_back(std::move(p));
    };
    // The last number of each series is an index into the array that Values fills.
    addPlot("MAE per pair", "MAE (grey levels)",
            {series("compensated", "#1f77b4", 0), series("identity model", "#999999", 1)});
    addPlot("Translation a0, a3", "shift (pixels)",
            {series("horizontal a0", "#1f77b4", 2), series("vertical a3", "#ff7f0e", 3)});
    addPlot("Zoom", "scale change (%)", {series("zoom", "#2ca02c", 4)});
    addPlot("Rotation", "rotation (degrees)", {series("rotation", "#9467bd", 5)});
    addPlot("Motion mask", "marked 8x8 blocks", {series("blocks", "#8c564b", 6)});
    addPlot("Time per pair", "CPU time (ms)",
            {series("estimation", "#17becf", 7), series("compensation", "#bcbd22", 8)});

    std::string s = "<div class=\"plots\">\n";
    for (const Plot& p : plots) s += RenderSvg(p);
    s += "</div>\n";
    return s;
}

std::string ReportWriter::StripsHtml(const std::map<int, int>& whites) const {
    std::string s;
    const auto& kept = selection.Kept();
    for (const auto& entry : strips) {
        const int pair = entry.first;
        const Record& r = entry.second.record;
        // The reasons are looked up now rather than stored with the strip, because a pair can lose
        // one while it is kept, such as the worst MAE to a later pair.
        const auto reasonIt = kept.find(pair);
        const unsigned reasons = reasonIt != kept.end() ? reasonIt->second : 0;
        const std::string frames = "frame " + std::to_string(pair);
        const std::string before = "frame " + std::to_string(pair - 1);
        s += std::string("<div class=\"strip") + (r.accepted ? "" : " rejected") + "\" id=\"pair-" +
             std::to_string(pair) + "\" data-pair=\"" + std::to_string(pair) + "\">\n<h3>Pair " +
             std::to_string(pair) + " (" + before + " to " + frames + ") - " +
             EscapeXml(ReasonText(reasons)) + (r.accepted ? "" : " <span class=\"tag\">rejected</span>") +
             "</h3>\n";
        const PairThumbnails& t = entry.second.images;
        const auto white = whites.find(pair);
        if (t.width == 0 || white == whites.end()) {
            s += "<p class=\"note\">No images: the frames of this pair did not have the run's "
                 "size.</p>\n</div>\n";
            // The note above has already closed the strip's div, so the cells and the closing tags
            // below must be skipped.
            continue;
        }
        const std::string size =
            "width=\"" + std::to_string(t.width) + "\" height=\"" + std::to_string(t.height) + "\"";
        const std::string pairText = "pair " + std::to_string(pair);
        // The blue legend is added only if some thumbnail pixel is flagged as having no source.
        bool anyNoSample = std::find(t.noSample.begin(), t.noSample.end(), 1) != t.noSample.end();
        s += "<div class=\"cells\">\n";
        s += "<div class=\"cell\"><img src=\"" + PairName(pair, "mask") + "\" " + size + " alt=\"" +
             pairText + ": current frame with motion mask\"/><p>" + pairText + ": " + frames +
             " with the motion mask (red, " + std::to_string(r.blocks) + " blocks)</p></div>\n";
        s += "<div class=\"cell\"><img src=\"" + PairName(pair, "before") + "\" " + size + " alt=\"" +
             pairText + ": difference before compensation\"/><p>" + pairText + ": |" + frames + " - " +
             before + "|, MAE " + Num(r.maeIdentity, 3) + " without compensation</p></div>\n";
        s += "<div class=\"cell\"><img src=\"" + PairName(pair, "after") + "\" " + size + " alt=\"" +
             pairText + ": difference after compensation\"/><p>" + pairText + ": |" + frames +
             " - compensated|, MAE " + Num(r.mae, 3) + (anyNoSample ? "; blue: no source for the warp" : "") +
             "</p></div>\n";
        s += "</div>\n<p class=\"note\">Both differences on one grey scale: black 0, white " +
             std::to_string(white->second) + " grey levels or more. Thumbnails reduced " +
             std::to_string(t.factor) + " : 1.</p>\n</div>\n";
    }
    return s;
}

std::string ReportWriter::PairTable() const {
    std::string s =
        "<details><summary>All pairs (" + std::to_string(pairCount) +
        ")</summary>\n<table class=\"pairs\">\n<tr><th>pair</th><th>accepted</th><th>blocks</th><th>MAE</th>"
        "<th>MAE identity</th><th>a0</th><th>a1</th><th>a2</th><th>a3</th><th>a4</th><th>a5</th>"
        "<th>est ms</th><th>comp ms</th></tr>\n";
    int rows = 0;
    for (const Record& r : records) {
        // Row 3001 ends the loop, so exactly kMaxTableRows rows are written.
        if (++rows > kMaxTableRows) break;
        s += std::string("<tr") + (r.accepted ? "" : " class=\"rejected\"") + "><td>" +
             (strips.count(r.pair) != 0
                  ? "<a href=\"#pair-" + std::to_string(r.pair) + "\">" + std::to_string(r.pair) + "</a>"
                  : std::to_string(r.pair)) +
             "</td><td>" + (r.accepted ? "yes" : "no") + "</td><td>" + std::to_string(r.blocks) +
             "</td><td>" + Num(r.mae, 3) + "</td><td>" + Num(r.maeIdentity, 3) + "</td>";
        // Shifts are in pixels and need three decimals. The other four terms are multiplied by
        // coordinates, where 0.00001 already moves a pixel at x = 1000 by 0.01, hence five.
        for (int k = 0; k < 6; ++k) s += "<td>" + Num(r.applied[k], (k == 0 || k == 3) ? 3 : 5) + "</td>";
        s += "<td>" + Num(r.estMs, 2) + "</td><td>" + Num(r.compMs, 2) + "</td></tr>\n";
    }
    s += "</table>\n";
    if (pairCount > kMaxTableRows)
        s += "<p class=\"note\">The first " + std::to_string(kMaxTableRows) + " pairs are listed.</p>\n";
    return s + "</details>\n";
}

std::string ReportWriter::Page(const RunInfo& run, const std::map<int, int>& whites, double reportMs) const {
    const double est = estSum, comp = compSum;
    // Stands in as divisor for a run without pairs, which then shows times of 0.00 instead of n/a.
    const double n = pairCount == 0 ? 1.0 : static_cast<double>(pairCount);

    // Only the name is escaped; the value goes in as markup so that it can hold tags such as code.
    // Callers must escape any text of the run themselves.
    auto row = [](const std::string& name, const std::string& value) {
        return "<tr><th>" + EscapeXml(name) + "</th><td>" + value + "</td></tr>\n";
    };
    std::string s;
    s += "<!DOCTYPE html>\n<html xmlns=\"http://www.w3.org/1999/xhtml\" lang=\"en\">\n<head>\n"
         "<meta charset=\"utf-8\"/>\n";
    // Has to stay ahead of the title and the style: Prepare looks for it in the first 4096 bytes
    // only, and the input name has no fixed length.
    s += std::string(kGeneratorMeta) + "\n";
    s += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"/>\n";
    s += "<title>gmc report: " + EscapeXml(run.input) + "</title>\n<style>" + kStyle +
         "</style>\n</head>\n<body>\n";
    s += "<h1>Global motion report: " + EscapeXml(run.input) + "</h1>\n";
    // The default mode keeping the last model for most pairs: motion it cannot follow.
    if (pairCount > 0 && rejectedCount * 5 > pairCount && run.options.find("--robust") == std::string::npos)
        s += "<p class=\"note\"><strong>" + std::to_string(rejectedCount) + " of " +
             std::to_string(pairCount) +
             " pairs were rejected</strong> (the estimate failed the block-count rule and the last model was "
             "kept): --robust follows such motion.</p>\n";
    s += "<table class=\"run\">\n";
    s += row("input", EscapeXml(run.input) + (run.kind.empty() ? "" : " (" + EscapeXml(run.kind) + ")"));
    if (!run.output.empty()) s += row("output", EscapeXml(run.output));
    s += row("frame size", std::to_string(run.width) + " x " + std::to_string(run.height) +
                               (run.chroma.empty() ? "" : ", chroma " + EscapeXml(run.chroma)));
    s += row("frames", (run.frames >= 0 ? std::to_string(run.frames) : "not announced by the input") +
                           (run.firstFrame > 0 ? " from input frame " + std::to_string(run.firstFrame) +
                                                     " on (frames and pairs below count from there)"
                                               : ""));
    if (run.fps > 0) s += row("frame rate", Num(run.fps, 3) + " frames/s");
    if (!run.options.empty()) s += row("command", "<code>" + EscapeXml(run.options) + "</code>");
    if (!run.version.empty()) s += row("version", EscapeXml(run.version));
    s += row("pairs", std::to_string(pairCount));
    s += row("mean MAE",
             maeCount > 0 ? Num(maeSum / static_cast<double>(maeCount), 3) + " grey levels" : "n/a");
    s += row("time per pair", Num((est + comp) / n, 2) + " ms CPU (estimation " + Num(est / n, 2) +
                                  " ms, compensation " + Num(comp / n, 2) + " ms)" +
                                  (run.seconds >= 0 ? "; whole run " + Num(run.seconds, 2) + " s" : ""));
    std::string rejectedText = std::to_string(rejectedCount);
    if (rejectedCount > 0) {
        rejectedText += " (pair";
        rejectedText += rejectedCount > 1 ? "s " : " ";
        // With 61 rejected pairs the first 60 are named and the dots stand for the last one.
        for (size_t i = 0; i < rejectedListed.size() && i < static_cast<size_t>(kMaxListedRejections); ++i)
            rejectedText += (i > 0 ? ", " : "") + std::to_string(rejectedListed[i]);
        if (rejectedCount > kMaxListedRejections) rejectedText += ", ...";
        rejectedText += ")";
    }
    s += row("pairs rejected", rejectedText);
    // The first figure spreads the time spent in AddPair over the pairs; the second also includes
    // encoding and staging the images.
    s += row("report cost",
             Num(addPairMs / n, 3) + " ms per pair during the run, " + Num(reportMs, 1) + " ms in all");
    s += "</table>\n";

    s += "<h2>Per pair</h2>\n" + Plots();
    if (pairCount > kMaxPlotPairs)
        s += "<p class=\"note\">The run is long: every plot shows, for each group of " +
             std::to_string(Plotted().size) + " pairs, the smallest and the largest value.</p>\n";
    if (rejectedCount > kMaxMarks)
        s += "<p class=\"note\">Of the " + std::to_string(rejectedCount) + " rejected pairs, " +
             "an evenly chosen " + std::to_string(marks.size()) + " are marked.</p>\n";
    // This text explains the formulas of ZoomPercent and RotationDegrees and the order of the
    // model's terms, so it must change together with them.
    s +=
        "<p class=\"note\">The model maps pixel (x, y) of frame i to (a0 + a1 x + a2 y, a3 + a4 x + a5 y) of "
        "frame i-1; the plots show the model the compensation used. Translation: a0 and a3 in pixels. "
        "Zoom: (sqrt(a1 a5 - a2 a4) - 1) x 100 %, the scale of frame i-1 against frame i (positive: "
        "frame i shows a larger part of the scene, the camera zooms out). Rotation: atan2(a4 - a2, a1 + a5) "
        "in degrees. "
        "Rejected pairs (dashed red lines) are those whose estimate changed the motion mask's block count by "
        "more than 35 %; they are compensated with the model held before. MAE: mean absolute luma difference "
        "of the compensated frame over the pixels the warp fills; identity model: the same without "
        "compensation.</p>\n";

    s += "<h2>Pairs shown</h2>\n";
    if (selection.Manual()) {
        // Names the chosen pairs that never got a strip, such as pair 500 in a run of 300.
        std::string missing;
        for (int p : selection.Chosen())
            if (strips.find(p) == strips.end()) missing += (missing.empty() ? "" : ", ") + std::to_string(p);
        s += "<p class=\"note\">Pairs chosen by hand.";
        if (!missing.empty()) s += " Not in the run: " + missing + ".";
        s += "</p>\n";
    } else {
        s += "<p class=\"note\">The first pair, the pair of the largest MAE, up to " +
             std::to_string(PairSelection::kMaxRejected) + " rejected pairs and evenly spaced ones.</p>\n";
    }
    if (sizeMismatches > 0)
        s += "<p class=\"note\">" + std::to_string(sizeMismatches) +
             " pair(s) came without usable frames.</p>\n";
    s += StripsHtml(whites);
    s += "<h2>Table</h2>\n" + PairTable();
    s += "</body>\n</html>\n";
    return s;
}

}  // namespace report
