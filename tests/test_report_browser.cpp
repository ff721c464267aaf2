// A report opened by a real browser: headless Chromium renders the page from
// the file system and its screenshot shows the plots and the mask overlays.
// Skipped when no Chromium is installed (GMC_CHROMIUM names one elsewhere).
#include <unistd.h>

#include "ReportSupport.h"

namespace {

std::string FindChromium() {
    if (const char* given = std::getenv("GMC_CHROMIUM")) return given;
    for (const char* name : {"chromium", "chromium-browser", "google-chrome"}) {
        const cli::Result r = cli::Run("/tmp", std::string("command -v ") + name);
        if (r.status == 0 && !r.out.empty()) return r.out.substr(0, r.out.find('\n'));
    }
    return "";
}

TEST(ReportBrowserTest, ScreenshotShowsPlotsAndOverlays) {
    const std::string chromium = FindChromium();
    if (chromium.empty())
        GTEST_SKIP() << "no Chromium on PATH and GMC_CHROMIUM unset: the page is not rendered";
    const std::string root = cli::ScratchDir("browser");
    const std::string dir = root + "/rep";
    report::ReportWriter writer(dir, {});
    std::string error;
    ASSERT_TRUE(writer.Prepare(&error)) << error;
    reporttest::FeedRun(writer, 40, {9, 23}, 30, 160, 96);
    report::RunInfo run;
    run.input = "generated";
    run.width = 160;
    run.height = 96;
    run.frames = 41;
    ASSERT_TRUE(writer.Finish(run, &error)) << error;

    std::string command =
        "timeout 120 " + cli::Quote(chromium) +
        " --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking"
        " --disable-component-update --disable-sync --hide-scrollbars --user-data-dir=" +
        cli::Quote(root + "/profile") +
        " --window-size=1280,2000 --screenshot=" + cli::Quote(root + "/shot.png") + " " +
        cli::Quote("file://" + dir + "/index.html");
    // Chromium's sandbox refuses to start as root.
    if (geteuid() == 0) command += " --no-sandbox";
    const cli::Result r = cli::Run(root, command);
    ASSERT_TRUE(cli::Exists(root + "/shot.png")) << "status " << r.status << "\n" << r.err;

    const report::Raster shot = reporttest::DecodeFile(root + "/shot.png");
    ASSERT_EQ(shot.width, 1280);
    long long ink = 0, red = 0, blue = 0;
    for (int y = 0; y < shot.height; ++y)
        for (int x = 0; x < shot.width; ++x) {
            const unsigned char* p = shot.Pixel(x, y);
            if (p[0] < 200 || p[1] < 200 || p[2] < 200) ++ink;
            // The mask overlay (red over grey) and the MAE line (#1f77b4).
            if (p[0] > p[1] + 60 && p[0] > p[2] + 60) ++red;
            if (p[2] > p[0] + 80 && p[2] > 150 && p[1] > 90 && p[1] < 150) ++blue;
        }
    const long long all = static_cast<long long>(shot.width) * shot.height;
    EXPECT_GT(ink, all / 50) << "the screenshot is nearly blank";
    EXPECT_GT(red, 200) << "no mask overlay or rejection marks visible";
    EXPECT_GT(blue, 100) << "no plot line visible";
    cli::RemoveTree(root);
}

}  // namespace
