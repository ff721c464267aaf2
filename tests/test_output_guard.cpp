// The output guard on its own: names it refuses, the lock file, the journal
// of a run that died at each step, and the rollback of the pair, the older
// backups and a protected file.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "CliSupport.h"
#include "OutputGuard.h"

namespace {

// Pins down the output guard with real files in a scratch directory. The name checks are a plain
// table, while the Guard fixture drives an OutputGuard through Lock, BeginCreate, the creation of
// the pair, EndCreate and then Commit or Rollback, and compares file contents afterwards. A killed
// run is played by a forked child that leaves through _exit, so its lock file and journal stay
// behind for the next Lock to deal with. The short texts in the files tell whose version of a file
// survived. The last test checks the free space and file size limits.
struct NameCase {
    const char* name;
    bool refused;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the name in place of the
// raw bytes of the struct.
void PrintTo(const NameCase& c, std::ostream* os) {
    *os << c.name;
}

class OutputNames : public testing::TestWithParam<NameCase> {};

TEST_P(OutputNames, EmptyLastComponentIsRefused) {
    const NameCase& c = GetParam();
    // The refusal comes back as text, and an empty string means the name is accepted.
    const std::string refusal = output::CheckOutputName(c.name);
    if (c.refused)
        EXPECT_EQ(refusal,
                  "output name '" + std::string(c.name) + "' has no file name in its last component");
    else
        EXPECT_EQ(refusal, "");
}

// A leading dot alone is no ground for refusal: ".hidden" and "a/.b.c" pass, while "a/.pic" and
// "./.des" are refused because their last component is nothing but a suffix of the pair.
INSTANTIATE_TEST_SUITE_P(Names, OutputNames,
                         testing::Values(NameCase{"dir/", true}, NameCase{".", true}, NameCase{"..", true},
                                         NameCase{"/", true}, NameCase{"a/..", true},
                                         NameCase{"a/.pic", true}, NameCase{"./.des", true},
                                         NameCase{"out", false}, NameCase{"a/b.pic", false},
                                         NameCase{".hidden", false}, NameCase{"a/.b.c", false}),
                         [](const testing::TestParamInfo<NameCase>& info) {
                             std::string n;
                             // GoogleTest takes only letters, digits and underscores in a test
                             // name. The cast keeps isalnum defined for negative char values.
                             for (const char* p = info.param.name; *p; ++p)
                                 n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             // The index keeps the names unique, since "." and "/" both turn into
                             // "_": they become "n1__" and "n3__".
                             return "n" + std::to_string(info.index) + "_" + n;
                         });

class Guard : public testing::Test {
  protected:
    // base is the path of the pair without a suffix; the tests append ".des", ".pic" or
    // ".gmc-lock" to it.
    std::string dir, base;
    void SetUp() override {
        dir = cli::ScratchDir("guard");
        base = dir + "/out";
    }
    void TearDown() override { cli::RemoveTree(dir); }
    // Truncates an existing file, which is how a test plays a run overwriting a log. A failed
    // ASSERT here ends just this helper, and the calling test goes on.
    void Write(const std::string& name, const std::string& text) {
        std::FILE* f = std::fopen((dir + "/" + name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }
    std::string Read(const std::string& name) { return cli::Slurp(dir + "/" + name); }
    // The user's pair and the older backups beside it.
    void UserPair() {
        Write("out.des", "user des");
        Write("out.pic", "user pic");
        Write("out.des~", "older des");
        Write("out.pic~", "older pic");
    }
    // What the library does when it creates the pair: backups, new files.
    void CreatePair() {
        // rename replaces an existing target, so the older backups are gone after these two calls.
        // Rollback can bring them back only if BeginCreate was called before.
        std::rename((base + ".des").c_str(), (base + ".des~").c_str());
        std::rename((base + ".pic").c_str(), (base + ".pic~").c_str());
        Write("out.des", "new des");
        Write("out.pic", "new pic");
    }
    void ExpectUserPair() {
        EXPECT_EQ(Read("out.des"), "user des");
        EXPECT_EQ(Read("out.pic"), "user pic");
        EXPECT_EQ(Read("out.des~"), "older des");
        EXPECT_EQ(Read("out.pic~"), "older pic");
        // Exactly four files means that the lock file, the journal and anything put aside for the
        // rollback have been cleared away too.
        EXPECT_EQ(cli::Listing(dir).size(), 4u) << "nothing else is left";
    }
    // Runs `steps` in a child that then dies without any cleanup.
    void DiesAfter(const std::function<void(output::OutputGuard&)>& steps) {
        const pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            output::OutputGuard guard;
            std::string why;
            // Exit code 3 makes a failed lock show up in the parent as a failed assertion instead
            // of a run that died as planned.
            if (!guard.Lock(base, "out", &why)) _exit(3);
            steps(guard);
            // _exit skips destructors, so the guard gets no chance to commit or roll back and its
            // files stay as they were at the moment of death.
            _exit(0);
        }
        int status = 0;
        // The parent waits until the child is gone, so the next Lock meets a dead run and not one
        // that still holds the output.
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    void LockAndRelease() {
        output::OutputGuard guard;
        std::string why;
        // The recovery happens inside Lock. The Commit that follows has no pair of its own to keep
        // and just ends the run.
        ASSERT_TRUE(guard.Lock(base, "out", &why)) << why;
        guard.Commit();
    }
};

TEST_F(Guard, RollbackPutsBackThePairTheOlderBackupsAndAProtectedFile) {
    UserPair();
    Write("log.txt", "previous log");
    output::OutputGuard guard;
    std::string why;
    ASSERT_TRUE(guard.Lock(base, "out", &why)) << why;
    EXPECT_TRUE(cli::Exists(base + ".gmc-lock"));
    // This file does not exist yet, so undoing the run means deleting it. log.txt exists and must
    // get its old text back.
    guard.ProtectFile(dir + "/new-log.txt");
    guard.ProtectFile(dir + "/log.txt");
    Write("log.txt", "values of this run");
    Write("new-log.txt", "values of this run");
    // Has to come before CreatePair, while the older backups still exist under their names.
    guard.BeginCreate(base + ".des", base + ".pic");
    CreatePair();
    guard.EndCreate();
    guard.Rollback();
    EXPECT_EQ(Read("log.txt"), "previous log");
    EXPECT_FALSE(cli::Exists(dir + "/new-log.txt"));
    // ExpectUserPair counts exactly four files, so the restored log has to go first.
    std::remove((dir + "/log.txt").c_str());
    ExpectUserPair();
}

TEST_F(Guard, CommitKeepsTheNewPairWithThePreviousAsBackup) {
    UserPair();
    output::OutputGuard guard;
    std::string why;
    ASSERT_TRUE(guard.Lock(base, "out", &why)) << why;
    guard.BeginCreate(base + ".des", base + ".pic");
    CreatePair();
    guard.EndCreate();
    guard.Commit();
    EXPECT_EQ(Read("out.des"), "new des");
    EXPECT_EQ(Read("out.des~"), "user des");
    EXPECT_EQ(Read("out.pic~"), "user pic");
    // The new pair and its two backups; the older backups were replaced and no lock file remains.
    EXPECT_EQ(cli::Listing(dir).size(), 4u);
}

TEST_F(Guard, SecondLockOfTheSameOutputIsRefused) {
    output::OutputGuard first;
    std::string why;
    ASSERT_TRUE(first.Lock(base, "out", &why)) << why;
    // The second lock is tried from another process while the parent still holds the first.
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        output::OutputGuard second;
        std::string refusal;
        const bool locked = second.Lock(base, "out", &refusal);
        // Commit on a guard that never got the lock must be harmless. _exit then also skips the
        // destructor of the child's copy of first.
        second.Commit();
        _exit(!locked && refusal == "output sequence 'out' is in use by another run" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    first.Commit();
    EXPECT_FALSE(cli::Exists(base + ".gmc-lock"));
}

// A run that died after writing its journal but before any backup: the
// user's pair is still in place and the older backups are the user's too.
TEST_F(Guard, RunKilledBeforeItsBackupsChangesNothing) {
    UserPair();
    // The trap here is "out.des~": it looks like a backup made by the dead run, but moving it back
    // would overwrite "user des" with "older des".
    DiesAfter([&](output::OutputGuard& guard) { guard.BeginCreate(base + ".des", base + ".pic"); });
    LockAndRelease();
    ExpectUserPair();
}

// A run that died after creating its pair: the next lock puts the user's
// pair and the older backups back.
TEST_F(Guard, RunKilledAfterCreatingIsUndoneByTheNextLock) {
    UserPair();
    DiesAfter([&](output::OutputGuard& guard) {
        guard.BeginCreate(base + ".des", base + ".pic");
        CreatePair();
        guard.EndCreate();
    });
    // Shows that the child really replaced the pair, so the restored files below are the work of
    // the next Lock.
    EXPECT_EQ(Read("out.des"), "new des");
    LockAndRelease();
    ExpectUserPair();
}

TEST_F(Guard, RunKilledAfterCreatingWithoutAPreviousPairLeavesNothing) {
    // With no earlier pair there is nothing to put back, so the undo has to delete both new files.
    DiesAfter([&](output::OutputGuard& guard) {
        guard.BeginCreate(base + ".des", base + ".pic");
        Write("out.des", "new des");
        Write("out.pic", "new pic");
        guard.EndCreate();
    });
    LockAndRelease();
    EXPECT_TRUE(cli::Listing(dir).empty());
}

TEST_F(Guard, ForeignFileUnderTheLockNameIsRefusedAndKept) {
    Write("out.gmc-lock", "the user's notes");
    output::OutputGuard guard;
    std::string why;
    EXPECT_FALSE(guard.Lock(base, "out", &why));
    EXPECT_NE(why.find("is not a lock file of gmc"), std::string::npos) << why;
    // Ending a refused guard must not delete a lock file it does not own.
    guard.Commit();
    EXPECT_EQ(Read("out.gmc-lock"), "the user's notes");
}

TEST(FreeSpace, PairBeyondTheDiskOrTheFileSizeLimitIsRefused) {
    EXPECT_EQ(output::CheckFreeSpace("/tmp/out.des", 1 << 20, "out"), "");
    // 2^62 bytes is more than a disk holds, and a negative size is reported as too large instead
    // of passing as a small one.
    EXPECT_NE(output::CheckFreeSpace("/tmp/out.des", 1LL << 62, "out").find("not enough free space"),
              std::string::npos);
    EXPECT_NE(output::CheckFreeSpace("/tmp/out.des", -1, "out").find("too large"), std::string::npos);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // The limit is set in a child because it holds for the whole process and a lowered hard
        // limit cannot be raised again without privilege. The request of 2 << 20 = 2097152 bytes
        // is twice the limit of 1048576.
        struct rlimit limit = {1 << 20, 1 << 20};
        setrlimit(RLIMIT_FSIZE, &limit);
        const std::string refusal = output::CheckFreeSpace("/tmp/out.des", 2 << 20, "out");
        _exit(refusal.find("more than the file size limit of 1048576 bytes") != std::string::npos ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
