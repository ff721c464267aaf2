// What every file writer leaves behind: the output only after Finish, the
// previous file as NAME~, nothing after Abort or a failure, refusals before
// anything exists; and Y4M on standard output, through a pipe.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "VideoSupport.h"

namespace {

using WriterOutput = vt::VideoDir;

using Names = std::vector<std::string>;

struct KindCase {
    const char* name;
    const char* file;
};

void PrintTo(const KindCase& c, std::ostream* os) {
    *os << c.name;
}

// The folder fixture is already a test class, so the parameter comes in through
// WithParamInterface.
class WriterFiles : public vt::VideoDir, public testing::WithParamInterface<KindCase> {
  protected:
    // Takes a full path, not a name in the scratch folder. The result may be null after a recorded
    // failure, so callers assert on it.
    std::unique_ptr<video::FrameWriter> Open(const std::string& name) {
        video::WriterOptions options;
        options.stream = vt::Stream(lumen::YUV420, 32, 16);
        std::string error;
        auto writer = video::OpenWriter(name, options, &error);
        EXPECT_TRUE(writer) << error;
        return writer;
    }
    // Stops at the first frame that fails, so Error() still speaks of that frame.
    bool WriteTwo(video::FrameWriter& writer) {
        return writer.Write(*vt::MakeFrame(lumen::YUV420, 32, 16, 0)) &&
               writer.Write(*vt::MakeFrame(lumen::YUV420, 32, 16, 1));
    }
};

TEST_P(WriterFiles, OutputAppearsOnlyInFinishAndKeepsThePreviousAsBackup) {
    const std::string file = GetParam().file;
    vt::WriteBytes(Path(file), "previous");
    // An older backup is already there: Finish must replace it with the previous output, and
    // "older" is gone afterwards.
    vt::WriteBytes(Path(file + "~"), "older");
    const mode_t oldMask = umask(027);  // the mode is fixed when the temporary file is made
    auto writer = Open(Path(file));
    // Restored right after opening and ahead of the assertion, because the mask belongs to the
    // whole process and would otherwise reach later tests. New files get 0666 without the bits of
    // 027, which is 0640.
    umask(oldMask);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(WriteTwo(*writer)) << writer->Error();
    EXPECT_EQ(cli::Slurp(Path(file)), "previous");  // untouched until Finish
    EXPECT_EQ(vt::Names(dir).size(), 3u);           // the output, its backup, one temporary file
    ASSERT_TRUE(writer->Finish()) << writer->Error();
    EXPECT_EQ(vt::Names(dir), (Names{file, file + "~"}));
    EXPECT_EQ(cli::Slurp(Path(file + "~")), "previous");
    struct stat st;
    ASSERT_EQ(stat(Path(file).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);  // a new file's mode under the umask
    std::string error;
    video::ReaderOptions options;
    // Raw video has no header, so the reader must be told the size. The std::string makes this a
    // comparison of text, not of pointers.
    if (GetParam().name == std::string("raw")) options.rawWidth = 32, options.rawHeight = 16;
    auto reader = video::OpenReader(Path(file), options, &error);
    ASSERT_TRUE(reader) << error;
    EXPECT_EQ(vt::ReadAll(*reader).frames.size(), 2u);
}

TEST_P(WriterFiles, AbortAndDestructionLeaveTheFolderAsItWas) {
    const std::string file = GetParam().file;
    vt::WriteBytes(Path(file), "previous");
    {
        auto writer = Open(Path(file));
        ASSERT_TRUE(writer);
        ASSERT_TRUE(WriteTwo(*writer));
        writer->Abort();
        // A second Abort must do no harm, and Finish after it must fail rather than bring the
        // output into place.
        writer->Abort();
        EXPECT_FALSE(writer->Finish());
    }
    {
        auto writer = Open(Path(file));
        ASSERT_TRUE(writer);
        ASSERT_TRUE(WriteTwo(*writer));
    }  // neither Finish nor Abort
    // One name left means that neither a temporary file nor a NAME~ backup remains.
    EXPECT_EQ(vt::Names(dir), (Names{file}));
    EXPECT_EQ(cli::Slurp(Path(file)), "previous");
}

// A disk that fills up (here a file size limit) makes Write or Finish fail;
// the temporary file goes and the old output stays.
TEST_P(WriterFiles, FailureLeavesTheFolderAsItWas) {
    const std::string file = GetParam().file;
    vt::WriteBytes(Path(file), "previous");
    // Runs in a child process, since the size limit and the ignored signal would otherwise stay
    // with all later tests. The parent looks at the folder once the child has ended.
    const int status = vt::InChild(
        [] {
            // By default this signal ends the process at the limit; ignored, the write call
            // returns an error that the writer can report.
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit lim = {4096, 4096};
            setrlimit(RLIMIT_FSIZE, &lim);
        },
        [&] {
            video::WriterOptions options;
            options.stream = vt::Stream(lumen::YUV444, 320, 240);
            std::string error;
            auto writer = video::OpenWriter(Path(file), options, &error);
            if (!writer) return 2;
            bool ok = true;
            // One 4:4:4 frame of this size is 320 * 240 * 3 = 230400 bytes, far above the 4096
            // allowed. Encoded kinds are smaller and may hold data back, so the error may come in
            // a later Write or in Finish; either counts.
            for (int k = 0; k < 20 && ok; ++k) ok = writer->Write(*vt::MakeFrame(lumen::YUV444, 320, 240, k));
            ok = ok && writer->Finish();
            // The exit codes tell the failures apart: 2 for an output that did not open, 3 for no
            // error at all, 4 for a message that does not name the file.
            if (ok) return 3;
            if (writer->Error().find(file) == std::string::npos) return 4;
            writer->Abort();
            return 0;
        });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(vt::Names(dir), (Names{file}));
    EXPECT_EQ(cli::Slurp(Path(file)), "previous");
}

INSTANTIATE_TEST_SUITE_P(Kinds, WriterFiles,
                         testing::Values(KindCase{"y4m", "out.y4m"}, KindCase{"raw", "out.yuv"},
                                         KindCase{"mkv", "out.mkv"}, KindCase{"mp4", "out.mp4"}),
                         [](const testing::TestParamInfo<KindCase>& i) { return std::string(i.param.name); });

// message is a part of the expected error text, not the whole of it.
struct RefusalCase {
    const char* name;
    const char* output;  // relative to the scratch folder
    const char* message;
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class WriterRefusal : public vt::VideoDir, public testing::WithParamInterface<RefusalCase> {};

TEST_P(WriterRefusal, RefusesBeforeCreatingAnything) {
    const RefusalCase& c = GetParam();
    ASSERT_EQ(mkdir(Path("sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(Path("taken.mkv").c_str(), 0755), 0);
    video::WriterOptions options;
    options.stream = vt::Stream(lumen::YUV420, 32, 16);
    std::string error;
    EXPECT_FALSE(video::OpenWriter(Path(c.output), options, &error));
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    // The lists are compared in order, so the expected names are written alphabetically. Both
    // folders were made by the test; anything more would be a leftover of the refused output.
    EXPECT_EQ(vt::Names(dir), (Names{"sub", "taken.mkv"}));
    EXPECT_EQ(vt::Names(Path("sub")), Names{});
}

INSTANTIATE_TEST_SUITE_P(
    Names, WriterRefusal,
    testing::Values(RefusalCase{"missing_folder", "none/out.y4m", "its folder"},
                    RefusalCase{"missing_folder_mkv", "none/out.mkv", "its folder"},
                    RefusalCase{"trailing_slash", "sub/", "a descriptor/picture pair"},
                    RefusalCase{"folder_named_like_video", "taken.mkv", "is a folder"},
                    RefusalCase{"hidden_name_is_pair", "sub/.y4m", "a descriptor/picture pair"},
                    RefusalCase{"pair_name", "sub/out", "a descriptor/picture pair"}),
    [](const testing::TestParamInfo<RefusalCase>& i) { return std::string(i.param.name); });

TEST(WriterNames, OutputKinds) {
    EXPECT_EQ(video::OutputKind("-"), "y4m-stdout");
    EXPECT_EQ(video::OutputKind("a/b.y4m"), "y4m");
    // Extensions match whatever their case.
    EXPECT_EQ(video::OutputKind("b.YUV"), "raw");
    for (const char* name :
         {"b.mkv", "b.avi", "b.nut", "b.mp4", "b.mov", "b.m4v", "b.webm", "b.ts", "b.mpg", "b.MPEG", "b.flv"})
        EXPECT_EQ(video::OutputKind(name), "video") << name;
    // An empty kind stands for a descriptor/picture pair. The dot in a folder's name and the one
    // that starts a hidden name do not begin an extension, so "dir.mkv/seq" and ".mkv" belong
    // here.
    for (const char* name : {"seq", "seq.des", "seq.pic", "dir.mkv/seq", ".mkv", "."})
        EXPECT_EQ(video::OutputKind(name), "") << name;
    // Image sequences and names of no container are refused, not taken for a pair.
    for (const char* name : {"out.png", "out.xyz", "out.txt", "seq.1"})
        EXPECT_EQ(video::OutputKind(name), "unknown") << name;
    EXPECT_NE(video::UnknownOutputMessage("o.xyz").find(".y4m"), std::string::npos);
}

// The folder check holds for an unprivileged user (everything else runs as root).
TEST_F(WriterOutput, FolderWithoutWritePermissionIsRefused) {
    // Root may write whatever the permission bits say, so the refusal shows only after switching
    // users, and only root can switch.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
    ASSERT_EQ(mkdir(Path("locked").c_str(), 0555), 0);
    // The unprivileged user must be able to pass through the scratch folder, or the check would
    // fail there instead of at "locked".
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    const int status = vt::InChild(
        [] {
            // Groups first, then the group id, then the user id: once the user id is given up, the
            // process may no longer change the others.
            setgroups(0, nullptr);
            if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(9);
        },
        [&] {
            video::WriterOptions options;
            options.stream = vt::Stream(lumen::YUV420, 32, 16);
            std::string error;
            auto writer = video::OpenWriter(Path("locked/out.y4m"), options, &error);
            return !writer && error.find("cannot create files in folder") != std::string::npos ? 0 : 1;
        });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(vt::Names(Path("locked")), Names{});
}

// Redirects the child's standard output into a pipe and writes two frames.
int WriteToStdoutPipe(bool closeReaderFirst, std::string* captured) {
    // Returns the child's exit code, 0 when things went as expected, or -1 if there was no pipe or
    // the child did not exit normally. captured is filled only when the reader stays open.
    int fds[2];
    if (pipe(fds) != 0) return -1;
    // Text still buffered here would be copied into the child by fork and could get into the pipe
    // with the video.
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        // A write to a pipe without readers would otherwise kill the child before the writer could
        // report it.
        signal(SIGPIPE, SIG_IGN);
        // The child's own copy of the read end would count as a reader, and the pipe would never
        // break.
        close(fds[0]);
        dup2(fds[1], STDOUT_FILENO);
        close(fds[1]);
        video::WriterOptions options;
        options.stream = vt::Stream(lumen::YUV420, 32, 16);
        std::string error;
        auto writer = video::OpenWriter("-", options, &error);
        if (!writer) _exit(2);
        bool ok = true;
        // The parent may close its end after the child has begun, and the pipe takes the first
        // writes. 200 frames of 768 bytes are 153600 bytes, more than the usual 64 KiB a pipe
        // holds, so a write must meet the closed end.
        for (int k = 0; k < (closeReaderFirst ? 200 : 2) && ok; ++k)
            ok = writer->Write(*vt::MakeFrame(lumen::YUV420, 32, 16, k % 2));
        ok = ok && writer->Finish();
        if (closeReaderFirst) _exit(!ok && writer->Error().find("broken pipe") != std::string::npos ? 0 : 3);
        // _exit leaves without running the test program's own cleanup a second time in the child.
        _exit(ok ? 0 : 4);
    }
    // With this copy open, read would never see the end of the stream and the loop below would not
    // stop.
    close(fds[1]);
    if (closeReaderFirst)
        close(fds[0]);
    else {
        char buf[4096];
        // Drained before waiting: a child blocked on a full pipe would never exit.
        for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) captured->append(buf, n);
        close(fds[0]);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(WriterOutput, StandardOutputCarriesTheSameStreamAsAFile) {
    std::string piped;
    ASSERT_EQ(WriteToStdoutPipe(false, &piped), 0);
    ASSERT_EQ(vt::WriteFrames(Path("same.y4m"), vt::Stream(lumen::YUV420, 32, 16), 2), "");
    EXPECT_EQ(piped, cli::Slurp(Path("same.y4m")));
}

TEST(WriterStdout, BrokenPipeIsAnErrorNotACrash) {
    std::string unused;
    EXPECT_EQ(WriteToStdoutPipe(true, &unused), 0);
}

}  // namespace

namespace {

using WriterDevice = vt::VideoDir;

// An output name that is a device is written in place: the node stays, no
// backup and no temporary file appear (as with /dev/null).
TEST_F(WriterDevice, DeviceOutputIsWrittenInPlace) {
    // Character device 1, 3 is the null device on Linux. Making a node takes privileges, so the
    // test is skipped where that fails.
    if (mknod(Path("null.y4m").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
        GTEST_SKIP() << "cannot make a device";
    ASSERT_EQ(mknod(Path("null.mkv").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    for (const char* name : {"null.y4m", "null.mkv"}) {
        ASSERT_EQ(vt::WriteFrames(Path(name), vt::Stream(lumen::YUV420, 32, 16), 2), "") << name;
        struct stat st;
        ASSERT_EQ(stat(Path(name).c_str(), &st), 0);
        // Renaming a finished temporary file onto the name would have left a regular file here.
        EXPECT_TRUE(S_ISCHR(st.st_mode)) << name;
    }
    EXPECT_EQ(vt::Names(dir), (Names{"null.mkv", "null.y4m"}));
}

// Colour frames fit a luminance-only output (their chroma is dropped);
// frames of another size do not.
TEST_F(WriterDevice, ColourFramesIntoALuminanceOutput) {
    video::WriterOptions options;
    options.stream = vt::Stream(lumen::YUV400, 8, 4);
    std::string error;
    auto writer = video::OpenWriter(Path("y.y4m"), options, &error);
    ASSERT_TRUE(writer) << error;
    ASSERT_TRUE(writer->Write(*vt::MakeFrame(lumen::YUV444, 8, 4, 0))) << writer->Error();
    // One line more than the stream's height. The error must give both sizes and formats, the
    // frame's and the stream's.
    EXPECT_FALSE(writer->Write(*vt::MakeFrame(lumen::YUV444, 8, 5, 0)));
    EXPECT_NE(writer->Error().find("the frame is 8x5 444, the stream is 8x4 400"), std::string::npos)
        << writer->Error();
    writer->Abort();
}

}  // namespace
