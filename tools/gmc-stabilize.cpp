// gmc-stabilize: steadies a shaky video. The camera path is chained from
// gmc's per-pair models, smoothed, and every frame warped onto the smoothed
// path inside a crop window that no frame leaves uncovered.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "FrameIO.h"
#include "Kernels.h"
#include "OutputFile.h"
#include "Png.h"
#include "Stabilizer.h"
#include "SvgPlot.h"
#include "Thumbnail.h"
#include "gmc/version.h"

namespace {

void Usage(std::FILE* to) {
    std::fprintf(to,
                 "usage: gmc-stabilize INPUT OUTPUT [options]\n"
                 "Steadies a shaky video: INPUT and OUTPUT of any kind gmc reads and writes\n"
                 "(descriptor/picture pair, .y4m or - for standard input/output, .yuv, .mkv, .mp4, ...).\n"
                 "  --smooth S         l1 (default: L1-optimal path), gaussian:SIGMA (frames),\n"
                 "                     tripod[:FRAME] (a fixed camera) or none\n"
                 "  --crop C           auto (default: the largest window no frame leaves\n"
                 "                     uncovered), RATIO of each side (0 < RATIO <= 1) or none\n"
                 "  --border B         black (default), replicate or mirror: what fills pixels\n"
                 "                     outside the frame\n"
                 "  --estimator E      robust (default) or default: how each pair's model is chosen\n"
                 "  --motion FILE      the pair models of a gmc --csv run instead of estimating\n"
                 "  --window N         frames of one L1 programme (default 300; overlap N/5)\n"
                 "  --csv FILE         one row a frame: camera path, smoothed path, correction,\n"
                 "                     crop, reason (- for standard output)\n"
                 "  --report DIR       DIR/index.html: the camera path against the smoothed path\n"
                 "                     (x, y, rotation, zoom), the crop window and frames\n"
                 "                     before and after\n"
                 "  --no-color         write luminance only (also --gray)\n"
                 "  --no-audio         copy no audio or subtitle stream into a container output\n"
                 "  --input-format K   pair, y4m, video or raw\n"
                 "  --raw WxH[:FMT]    geometry of a raw input\n"
                 "  --fps RATE         frame rate of a raw input (default 25)\n"
                 "  --codec NAME       encoder of a video output\n"
                 "  --threads N        threads (default: all processors)\n"
                 "  --quiet            no notes on standard error\n"
                 "  --version, --help\n");
}

// What the run made before naming its output, taken away when a signal
// stops it: files first, then the folders they were in (unlink and rmdir are
// safe in a handler; a path that is the other kind just fails).
constexpr int kMaxTemporary = 16;
// Fixed storage, since a signal handler must not allocate or touch a std::string that the
// interrupted code may be changing.
char temporaryPaths[kMaxTemporary][4096];
volatile std::sig_atomic_t temporaryCount = 0;

// The path is copied first and the count raised afterwards, so a signal arriving in between finds
// complete entries only. A path that does not fit, or one past the sixteenth, is not recorded.
// Entries are not taken out again: once a file has been renamed or removed, the handler's unlink
// of the old name simply fails.
void NoteTemporary(const std::string& path) {
    const int n = temporaryCount;
    if (n >= kMaxTemporary || path.size() >= sizeof temporaryPaths[0]) return;
    std::memcpy(temporaryPaths[n], path.c_str(), path.size() + 1);
    temporaryCount = n + 1;
}

// Goes from the newest entry to the oldest, which empties a folder before its own turn comes.
// Restoring the default action and raising the signal again makes the process end by that signal,
// so the calling shell sees an interrupted run and not an ordinary exit.
void TakeAwayAndStop(int signal) {
    for (int i = temporaryCount - 1; i >= 0; --i)
        if (unlink(temporaryPaths[i]) != 0) rmdir(temporaryPaths[i]);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// One run at a time writes an output: a lock file NAME.gmc-lock beside it
// (for a pair, beside its descriptor's base name), held with flock while the
// run lasts and removed when it ends. gmc takes the same locks, so neither
// program writes what the other is writing.
class OutputLocks {
  public:
    OutputLocks() = default;
    // A copy would unlink and close the same locks a second time, so copying is ruled out.
    OutputLocks(const OutputLocks&) = delete;
    OutputLocks& operator=(const OutputLocks&) = delete;
    // The name is removed while the lock is still held. A run that had already opened the old file
    // gets its lock after the close, then finds in Take that the name no longer leads to that
    // file, and tries again.
    ~OutputLocks() {
        for (const Held& h : held) {
            unlink(h.path.c_str());
            close(h.fd);
        }
    }
    // False with *error when another run holds `name`.
    bool Take(std::string lockBase, const std::string& name, std::string* error) {
        while (lockBase.size() > 1 && lockBase.back() == '/') lockBase.pop_back();
        // Trailing slashes were dropped above so that out/ and out share the lock out.gmc-lock;
        // otherwise the lock of a folder would land inside it.
        const std::string path = lockBase + ".gmc-lock";
        // A further round is needed only when the file was replaced between open and lock; the
        // bound keeps a constantly changing file from holding the run here for ever.
        for (int attempt = 0; attempt < 100; ++attempt) {
            // There is no O_TRUNC, because content left by a stopped gmc run is tested for below.
            // O_CLOEXEC keeps the descriptor from a program started with exec, which would
            // otherwise go on holding the lock.
            const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (fd < 0) return true;  // a folder without room for it: writing the output fails there too
            struct stat mine, named;
            // fstat looks at what was really opened, whatever the name points to by now.
            if (fstat(fd, &mine) != 0 || !S_ISREG(mine.st_mode)) {
                close(fd);
                *error = "cannot lock output '" + name + "': " + path + " is not a regular file";
                return false;
            }
            // LOCK_NB makes a taken lock fail at once with EWOULDBLOCK instead of waiting for the
            // other run to end.
            if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
                // close may change errno, so the reason is kept first.
                const int err = errno;
                close(fd);
                *error = err == EWOULDBLOCK ? "output '" + name + "' is in use by another run"
                                            : "cannot lock output '" + name + "': " + std::strerror(err);
                return false;
            }
            // The run before may have removed the file between the open and the lock.
            if (stat(path.c_str(), &named) != 0 || named.st_ino != mine.st_ino ||
                named.st_dev != mine.st_dev) {
                // A lock on a file that has lost its name would keep nobody out, since the next
                // run would create and lock a new one. Inode and device together tell whether the
                // name still means the opened file.
                close(fd);
                continue;
            }
            // A journal in it: a gmc run on this output was killed, and only
            // gmc puts back what that run replaced.
            if (mine.st_size > 0) {
                // The descriptor is closed without unlinking and the path does not enter held, so
                // the journal survives this run for gmc to use.
                close(fd);
                *error = "output '" + name + "' was left unfinished by a gmc run that was stopped (" + path +
                         " holds its journal): a gmc run on it puts the previous files back";
                return false;
            }
            // From here the destructor owns the descriptor and the file, and the handler knows the
            // path too. main takes its locks before the run makes other files, so on a signal,
            // going newest first, the locks are removed last.
            held.push_back({path, fd});
            NoteTemporary(path);
            return true;
        }
        *error = "cannot lock output '" + name + "': its lock file keeps changing";
        return false;
    }

  private:
    struct Held {
        std::string path;
        int fd;
    };
    std::vector<Held> held;
};

// The lock of the video output: none for standard output or a character
// device; a pair's beside its base name.
bool LockOutput(const std::string& output, OutputLocks* locks, std::string* error) {
    struct stat st;
    if (output == "-" || (stat(output.c_str(), &st) == 0 && S_ISCHR(st.st_mode))) return true;
    // When OutputKind names no kind, clip.des, clip.pic and clip all come down to clip and so
    // contend for clip.gmc-lock. The size test leaves a bare .des as it is, since cutting it would
    // leave an empty name.
    std::string base = output;
    if (video::OutputKind(output).empty() && base.size() > 4 &&
        (base.compare(base.size() - 4, 4, ".des") == 0 || base.compare(base.size() - 4, 4, ".pic") == 0))
        base.resize(base.size() - 4);
    return locks->Take(base, output, error);
}

// The report folder: made now, so that a run that cannot write it is
// refused before it starts.
bool PrepareReport(const std::string& dir, std::string* error) {
    struct stat st;
    if (dir.empty()) {
        *error = "--report needs a folder name";
        return false;
    }
    if (stat(dir.c_str(), &st) != 0) {
        // Only a missing folder is created; another failure of stat is reported as it is. mkdir
        // makes the last part of the path alone, so the parent must exist. errno belongs to
        // whichever of the two calls failed last.
        if (errno != ENOENT || mkdir(dir.c_str(), 0777) != 0) {
            *error = "cannot create the report folder '" + dir + "': " + std::strerror(errno);
            return false;
        }
    } else if (!S_ISDIR(st.st_mode)) {
        *error = "the report folder '" + dir + "' exists and is not a folder";
        return false;
    }
    // An existing folder proves nothing about the page to go in it, so its name is checked now as
    // well. CheckName answers with the complaint, or with an empty string when there is none.
    const std::string bad = video::OutputFile::CheckName(dir + "/index.html");
    if (!bad.empty()) {
        *error = bad;
        return false;
    }
    return true;
}

// What a map from a frame to frame 0 shows: where the frame's centre goes,
// its turn in degrees and its scale.
struct Pose {
    double x, y, degrees, zoom;
};

// Pixel centres lie on whole coordinates, so the centre of 720 columns is 359.5. The turn is the
// direction in which the x axis ends up: m[1] = 0 with m[4] = 1 gives 90 degrees. The zoom is the
// square root of the area factor: m[1] = m[5] = 2 with no cross terms gives sqrt(4) = 2. fabs
// keeps the root real for a map that mirrors.
Pose PoseOf(const stabilize::Affine& m, int w, int h) {
    Pose p;
    stabilize::Apply(m, (w - 1) / 2.0, (h - 1) / 2.0, &p.x, &p.y);
    p.degrees = std::atan2(m[4], m[1]) * 180 / M_PI;
    p.zoom = std::sqrt(std::fabs(m[1] * m[5] - m[2] * m[4]));
    return p;
}

// The frames the report shows before and after the warp.
constexpr int kStrips = 4;

// Writes `bytes` to `name`, which appears only when it is whole.
bool WriteFile(const std::string& name, const void* bytes, size_t size, std::string* error) {
    video::OutputFile file;
    if (!file.Create(name, error)) return false;
    // Told to the handler before any byte is written, so that an interrupted run leaves no
    // half-written file behind.
    if (!file.TemporaryPath().empty()) NoteTemporary(file.TemporaryPath());
    video::FdSink sink(name);
    sink.Attach(file.Fd());
    // The sink may still hold bytes after Put, so Flush has to succeed too before Commit gives the
    // file its name. On failure Discard drops the temporary file and whatever stood under the name
    // stays.
    if (!sink.Put(bytes, size) || !sink.Flush()) {
        *error = sink.Error();
        file.Discard();
        return false;
    }
    return file.Commit(error);
}

// A frame's luminance reduced by whole f x f boxes (their mean), as RGB.
report::Raster Reduced(const std::vector<unsigned char>& luma, int w, int h, int f) {
    // Whole boxes only: 100 columns with f = 3 make 33, and column 99 is not used. A side shorter
    // than f still gives one pixel, and for that case the inner loops check the frame's edges.
    report::Raster image(std::max(1, w / f), std::max(1, h / f), 3);
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
            int sum = 0, n = 0;
            for (int dy = 0; dy < f && y * f + dy < h; ++dy)
                for (int dx = 0; dx < f && x * f + dx < w; ++dx, ++n)
                    sum += luma[static_cast<size_t>(y * f + dy) * w + x * f + dx];
            unsigned char* p = image.Pixel(x, y);
            // Adding half of n before the division rounds to the nearest value: a sum of 10 over 4
            // pixels gives 12 / 4 = 3, where plain integer division would give 2.
            p[0] = p[1] = p[2] = static_cast<unsigned char>((sum + n / 2) / std::max(n, 1));
        }
    return image;
}

// Draws on the input frame the outline of what the output shows: the
// output frame's border taken through the correction.
void DrawWindow(const stabilize::Affine& correction, int w, int h, int f, report::Raster* image) {
    // At least four samples per pixel along the longest side, before the correction is applied, so
    // that the separate dots join into an unbroken line on the reduced picture.
    const int steps = 4 * std::max(w, h);
    // The first corner is repeated at the end so that edge e can run from corner e to corner e + 1
    // without wrapping round.
    const double corners[5][2] = {{0, 0}, {w - 1.0, 0}, {w - 1.0, h - 1.0}, {0, h - 1.0}, {0, 0}};
    for (int e = 0; e < 4; ++e)
        for (int k = 0; k <= steps; ++k) {
            const double t = static_cast<double>(k) / steps;
            double x, y;
            // The correction is applied in the direction from output to input, which is why the
            // output's border can be drawn on the frame as read.
            stabilize::Apply(correction, corners[e][0] + t * (corners[e + 1][0] - corners[e][0]),
                             corners[e][1] + t * (corners[e + 1][1] - corners[e][1]), &x, &y);
            // Turns an input coordinate into the box that holds it: with f = 4, x = 6 gives 1.5 -
            // 0.5 = 1, the box of columns 4 to 7. The corrected window may reach beyond the frame,
            // and such points are skipped.
            const long px = std::lround(x / f - 0.5), py = std::lround(y / f - 0.5);
            if (px < 0 || py < 0 || px >= image->width || py >= image->height) continue;
            unsigned char* p = image->Pixel(static_cast<int>(px), static_cast<int>(py));
            // The same red, #d62728, that the plots use for the smoothed path.
            p[0] = 214, p[1] = 39, p[2] = 40;
        }
}

// The strips of the report: each kept frame as read, with the window the
// output shows, and as written. Returns the HTML, or false with *error.
bool WriteStrips(const std::string& dir, const stabilize::Outcome& outcome, std::string* html,
                 std::string* error) {
    const int w = outcome.width, h = outcome.height, f = report::ThumbFactor(w, h);
    *html =
        "<h2>Frames before and after</h2>\n<p>Each frame as read, with the window the output shows "
        "outlined in red, and as written.</p>\n";
    for (const stabilize::Strip& strip : outcome.strips) {
        // A strip is shown only when both pictures have exactly one byte for each pixel of the
        // frame; Reduced indexes them on that assumption.
        if (strip.before.size() != static_cast<size_t>(w) * h || strip.after.size() != strip.before.size())
            continue;
        report::Raster before = Reduced(strip.before, w, h, f);
        // Drawn on the reduced picture, after the averaging, so the line keeps its full colour.
        // strip.frame serves as an index into outcome.frames and must lie within it.
        DrawWindow(outcome.frames[static_cast<size_t>(strip.frame)].correction, w, h, f, &before);
        const report::Raster after = Reduced(strip.after, w, h, f);
        char base[64];
        // Frame 42 gives frame-000042-before.png and frame-000042-after.png; the zeros keep a
        // listing of the folder in frame order.
        std::snprintf(base, sizeof base, "frame-%06lld", strip.frame);
        *html += "<div class=\"strip\">";
        const std::pair<const char*, const report::Raster*> images[] = {{"before", &before},
                                                                        {"after", &after}};
        for (const auto& which : images) {
            std::vector<unsigned char> png;
            if (!report::EncodePng(*which.second, &png, error)) return false;
            const std::string file = std::string(base) + "-" + which.first + ".png";
            if (!WriteFile(dir + "/" + file, png.data(), png.size(), error)) return false;
            *html += "<figure><img src=\"" + file + "\" width=\"" + std::to_string(which.second->width) +
                     "\" height=\"" + std::to_string(which.second->height) + "\" alt=\"frame " +
                     std::to_string(strip.frame) + " " + which.first + "\"/><figcaption>frame " +
                     std::to_string(strip.frame) + ", " +
                     (which.second == &before ? "as read" : "as written") + "</figcaption></figure>";
        }
        *html += "</div>\n";
    }
    return true;
}

// Gathers the page in memory and writes index.html last, after the pictures it refers to. A
// picture that fails to be written ends the report with no new page, so a page does not point to
// images missing from its own run.
bool WriteReport(const std::string& dir, const stabilize::Options& o, const stabilize::Outcome& outcome,
                 std::string* error) {
    const int w = outcome.width, h = outcome.height;
    std::vector<double> frames;
    std::vector<Pose> camera, smoothed;
    for (size_t i = 0; i < outcome.frames.size(); ++i) {
        frames.push_back(static_cast<double>(i));
        camera.push_back(PoseOf(outcome.frames[i].camera, w, h));
        smoothed.push_back(PoseOf(outcome.frames[i].smoothed, w, h));
    }
    std::string body;
    const struct {
        const char* title;
        const char* unit;
        // A pointer to a member of Pose, so that one loop can draw all four curves from the same
        // two lists.
        double Pose::*field;
    } plots[] = {{"Horizontal position of the frame centre", "x (pixels of frame 0)", &Pose::x},
                 {"Vertical position of the frame centre", "y (pixels of frame 0)", &Pose::y},
                 {"Rotation", "degrees", &Pose::degrees},
                 {"Zoom", "scale", &Pose::zoom}};
    for (const auto& p : plots) {
        report::Plot plot;
        plot.title = p.title;
        plot.xLabel = "frame";
        plot.yLabel = p.unit;
        plot.x = frames;
        report::Series c{"camera path", "#1f77b4", {}}, s{"smoothed path", "#d62728", {}};
        for (size_t i = 0; i < frames.size(); ++i) {
            c.y.push_back(camera[i].*p.field);
            s.y.push_back(smoothed[i].*p.field);
        }
        plot.series = {c, s};
        body += "<h2>" + report::EscapeXml(p.title) + "</h2>\n" + report::RenderSvg(plot) + "\n";
    }
    // The crop window inside the frame, to scale.
    const double scale = 400.0 / std::max(w, h), fw = w * scale, fh = h * scale;
    // crop is a ratio of each side, and the window is centred. A 720 x 576 frame is drawn 400 x
    // 320; a crop of 0.9 gives a window of 360 x 288 placed at 20.5, 16.5. The extra half unit
    // puts the one-unit outline on whole pixels.
    const double cw = fw * outcome.crop, ch = fh * outcome.crop;
    char frame[640];
    std::snprintf(
        frame, sizeof frame,
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\">"
        "<rect x=\"0.5\" y=\"0.5\" width=\"%.1f\" height=\"%.1f\" fill=\"#eee\" stroke=\"#333\"/>"
        "<rect data-mark=\"crop\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"none\" "
        "stroke=\"#d62728\" stroke-width=\"2\"/></svg>",
        fw + 1, fh + 1, fw, fh, (fw - cw) / 2 + 0.5, (fh - ch) / 2 + 0.5, cw, ch);
    char cropText[200];
    // The ratio applies to both sides, so the area goes with its square: 0.9 of each side is 81.0
    // % of the area, and 720 x 576 becomes 648 x 518 pixels.
    std::snprintf(cropText, sizeof cropText, "%.4f of each side (%.1f %% of the area), %d x %d pixels",
                  outcome.crop, 100 * outcome.crop * outcome.crop,
                  static_cast<int>(std::lround(w * outcome.crop)),
                  static_cast<int>(std::lround(h * outcome.crop)));
    std::string strips;
    if (!outcome.strips.empty() && !WriteStrips(dir, outcome, &strips, error)) return false;
    // File names come from the command line and may hold characters such as < or &, so they pass
    // through EscapeXml before entering the markup.
    const std::string page =
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"/><title>gmc-stabilize: " +
        report::EscapeXml(o.input) +
        "</title>\n<style>body{font-family:sans-serif;margin:2em;max-width:1100px}"
        "div.strip{display:flex;gap:1em}figure{margin:0 0 1em 0}"
        "figcaption{font-size:12px;color:#555}</style></head><body>\n"
        "<h1>gmc-stabilize " GMC_VERSION_STRING "</h1>\n<p>" +
        report::EscapeXml(o.input) + " &#8594; " + report::EscapeXml(o.output) + ": " +
        std::to_string(frames.size()) + " frames of " + std::to_string(w) + " x " + std::to_string(h) +
        ", smoothing " + stabilize::SmoothName(o.smooth.kind) + ", estimator " +
        (o.motion.empty() ? (o.robust ? "robust" : "default") : "from " + report::EscapeXml(o.motion)) +
        ".</p>\n" + body + "<h2>Crop window</h2>\n<p>" + cropText + "</p>\n" + frame + "\n" + strips +
        "</body></html>\n";
    return WriteFile(dir + "/index.html", page.data(), page.size(), error);
}

// Returns the status for wrong usage so that main can report and leave in one statement. Failures
// that come after the options are read give other statuses, such as 1 for a lock that is taken.
int Bad(const std::string& what) {
    std::fprintf(stderr, "gmc-stabilize: %s\n", what.c_str());
    std::fprintf(stderr, "Run gmc-stabilize --help for the options.\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    stabilize::Options options;
    // Notes go to standard error because standard output may carry the video or the CSV.
    options.console = stderr;
    std::vector<std::string> names;
    int threads = 0;
    std::string reportDir;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            Usage(stdout);
            return 0;
        }
        if (arg == "--version") {
            std::printf("gmc-stabilize %s\n", GMC_VERSION_STRING);
            return 0;
        }
        if (arg == "--quiet") {
            options.console = nullptr;
            continue;
        }
        if (arg == "--gray" || arg == "--no-color") {
            options.color = false;
            continue;
        }
        if (arg == "--no-audio") {
            options.copyStreams = false;
            continue;
        }
        // Whatever does not begin with two dashes counts as a name, so a lone - for standard input
        // or output gets through here.
        if (arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
            names.push_back(arg);
            continue;
        }
        // Looked up before a value is taken, so that a mistyped last option is reported as unknown
        // and not as lacking a value. A new option with a value has to be added both here and to
        // the chain below; with either one missing it is refused.
        static const char* const kWithValue[] = {
            "--smooth",       "--crop", "--border", "--estimator", "--motion", "--window", "--csv",
            "--input-format", "--raw",  "--codec",  "--threads",   "--report", "--fps"};
        bool known = false;
        for (const char* name : kWithValue) known = known || arg == name;
        if (!known) return Bad("unknown option " + arg);
        if (i + 1 >= argc) return Bad("option " + arg + " needs a value");
        // The next argument is taken whatever it looks like, which is what lets --csv - work.
        const std::string value = argv[++i];
        std::string why;
        if (arg == "--smooth") {
            if (!stabilize::ParseSmooth(value, &options.smooth, &why)) return Bad("--smooth: " + why);
        } else if (arg == "--crop") {
            if (!stabilize::ParseCrop(value, &options.crop, &options.cropRatio, &why)) return Bad(why);
        } else if (arg == "--border") {
            if (!stabilize::ParseBorder(value, &options.border))
                return Bad("--border takes black, replicate or mirror, not '" + value + "'");
        } else if (arg == "--estimator") {
            if (value != "robust" && value != "default")
                return Bad("--estimator takes robust or default, not '" + value + "'");
            options.robust = value == "robust";
        } else if (arg == "--motion") {
            options.motion = value;
        } else if (arg == "--window") {
            char* end = nullptr;
            const long n = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || n < 10 || n > 100000)
                return Bad("--window takes 10 to 100000 frames, not '" + value + "'");
            options.smooth.window = static_cast<int>(n);
            // Follows the window chosen: 300 frames overlap by 60, and the smallest window of 10
            // by 2.
            options.smooth.overlap = static_cast<int>(n / 5);
        } else if (arg == "--csv") {
            options.csv = value;
        } else if (arg == "--report") {
            reportDir = value;
        } else if (arg == "--input-format") {
            if (value != "pair" && value != "y4m" && value != "video" && value != "raw")
                return Bad("--input-format takes pair, y4m, video or raw, not '" + value + "'");
            options.inputKind = value;
        } else if (arg == "--raw") {
            options.raw = value;
        } else if (arg == "--fps") {
            char* end = nullptr;
            const double rate = std::strtod(value.c_str(), &end);
            // The range is written as a negated condition because strtod also accepts nan, for
            // which every comparison is false; two plain out-of-range tests would let it through.
            if (value.empty() || *end != '\0' || !(rate >= 0.001 && rate <= 1e6))
                return Bad("--fps takes a frame rate from 0.001 to 1000000, not '" + value + "'");
            options.fps = rate;
        } else if (arg == "--codec") {
            options.codec = value;
        } else if (arg == "--threads") {
            char* end = nullptr;
            const long n = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || n < 1 || n > 1024)
                return Bad("--threads takes 1 to 1024, not '" + value + "'");
            threads = static_cast<int>(n);
        } else {
            return Bad("unknown option " + arg);
        }
    }
    // Checked after the loop, since names and options may come in any order.
    if (names.size() != 2)
        return Bad(names.size() < 2 ? "INPUT and OUTPUT are needed" : "more than two names given");
    options.input = names[0];
    options.output = names[1];
    // A reader that closes the pipe then shows up as a failed write, which takes the normal error
    // path, instead of ending the process with its locks and temporary files in place.
    std::signal(SIGPIPE, SIG_IGN);
    options.temporary = NoteTemporary;
    // Installed before the first lock is taken, so that nothing is made while a signal would still
    // leave it behind.
    for (int s : {SIGINT, SIGTERM, SIGHUP}) std::signal(s, TakeAwayAndStop);
    // 0 means that the option was not given, as the parser refuses values below 1; the default
    // number of threads then stands.
    if (threads > 0) kernels::SetThreads(threads);
    std::string message;
    if (!reportDir.empty()) options.strips = kStrips;
    // Lives until main returns, so the report too is written under the locks, and every return
    // below releases them through the destructor.
    OutputLocks locks;
    // An flock belongs to the open file and not to the process. Naming the same path for two of
    // the outputs therefore fails at the second Take, just as if another run held it. A CSV on
    // standard output needs no lock.
    if (!LockOutput(options.output, &locks, &message) ||
        (!options.csv.empty() && options.csv != "-" && !locks.Take(options.csv, options.csv, &message)) ||
        (!reportDir.empty() && !locks.Take(reportDir, reportDir, &message))) {
        std::fprintf(stderr, "gmc-stabilize: %s\n", message.c_str());
        return 1;
    }
    // Comes after the locks, so the folder is not created or checked while another run is working
    // on it.
    if (!reportDir.empty() && !PrepareReport(reportDir, &message)) {
        std::fprintf(stderr, "gmc-stabilize: %s\n", message.c_str());
        return 1;
    }
    stabilize::Outcome outcome;
    // Set before Run so that an input that breaks off still yields outputs with the frames read up
    // to there, marked by outcome.partial.
    options.keepPartial = true;
    const int status = stabilize::Run(options, &message, &outcome);
    if (status != 0) {
        std::fprintf(stderr, "gmc-stabilize: %s\n", message.c_str());
        // An input cut short: the outputs hold its whole frames, the report too.
        if (!outcome.partial) return status;
    }
    std::string why;
    // The report uses its own message, as the one from Run has already been printed.
    if (!reportDir.empty() && !WriteReport(reportDir, options, outcome, &why)) {
        std::fprintf(stderr, "gmc-stabilize: cannot write the report: %s\n", why.c_str());
        return 1;
    }
    // After a partial run this is still the failure status from Run, so a caller learns that the
    // input was cut short even though the outputs and the report were written.
    return status;
}
