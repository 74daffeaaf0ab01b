// The files runs share beside btvirt in /tmp: a name somebody planted (a
// symbolic link, a hard link, a directory, a pipe, another user's pid file)
// is refused and left as it was; a plain file of this user's is used.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "sim/btvirt_shared_files.h"

namespace sim {
namespace {

class SharedFiles : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/btcard-shared-files-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        target_ = dir_ + "/target";
        std::ofstream(target_) << "somebody's data\n";
    }
    void TearDown() override {
        std::string command = "rm -rf " + dir_;
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    std::string Path(const char* name) const { return dir_ + "/" + name; }
    std::string Target() const {
        std::ifstream in(target_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string dir_;
    std::string target_;
};

struct Planted {
    const char* what;
    std::function<void(const std::string& name, const std::string& target)> plant;
};

TEST_F(SharedFiles, LockFileRefusesWhatIsNoPlainFileOfOneName) {
    const Planted cases[] = {
        {"symbolic link", [](const std::string& name,
                             const std::string& target) { ASSERT_EQ(::symlink(target.c_str(), name.c_str()), 0); }},
        {"dangling link",
         [](const std::string& name, const std::string& target) {
             ASSERT_EQ(::symlink((target + ".none").c_str(), name.c_str()), 0);
         }},
        {"hard link", [](const std::string& name,
                         const std::string& target) { ASSERT_EQ(::link(target.c_str(), name.c_str()), 0); }},
        {"directory", [](const std::string& name, const std::string&) { ASSERT_EQ(::mkdir(name.c_str(), 0700), 0); }},
        {"pipe", [](const std::string& name, const std::string&) { ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0); }},
    };
    int i = 0;
    for (const Planted& planted : cases) {
        const std::string name = Path(("lock" + std::to_string(i++)).c_str());
        planted.plant(name, target_);
        std::string error;
        EXPECT_EQ(OpenSharedLockFile(name, &error), -1) << planted.what;
        EXPECT_NE(error.find("refused"), std::string::npos) << planted.what << ": " << error;
        EXPECT_EQ(Target(), "somebody's data\n") << planted.what;
        struct stat info {};
        EXPECT_NE(::stat((target_ + ".none").c_str(), &info), 0) << planted.what << " created the link's target";
    }
}

TEST_F(SharedFiles, LockFileIsMadeOpenToEveryUser) {
    ::umask(077);
    std::string error;
    const int fd = OpenSharedLockFile(Path("lock"), &error);
    ::umask(022);
    ASSERT_GE(fd, 0) << error;
    struct stat info {};
    ASSERT_EQ(::fstat(fd, &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0666u);
    ::close(fd);
    const int again = OpenSharedLockFile(Path("lock"), &error);
    EXPECT_GE(again, 0) << error;
    ::close(again);
}

TEST_F(SharedFiles, PidFileIsWrittenAfreshAndNeverThroughALink) {
    std::string error;
    ASSERT_EQ(::symlink(target_.c_str(), Path("linked.pid").c_str()), 0);
    EXPECT_FALSE(WriteOwnPidFile(Path("linked.pid"), 1234, &error));
    EXPECT_EQ(Target(), "somebody's data\n");
    EXPECT_EQ(ReadOwnPidFile(Path("linked.pid")), 0);

    std::ofstream(Path("stale.pid")) << "99999\n";
    EXPECT_TRUE(WriteOwnPidFile(Path("stale.pid"), 1234, &error)) << error;
    EXPECT_EQ(ReadOwnPidFile(Path("stale.pid")), 1234);
    RemoveOwnFile(Path("stale.pid"), S_IFREG);
    EXPECT_EQ(ReadOwnPidFile(Path("stale.pid")), 0);
}

TEST_F(SharedFiles, AnotherUsersPidFileIsNeitherReadNorReplaced) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user takes root";
    const std::string name = Path("theirs.pid");
    std::ofstream(name) << "1\n";
    ASSERT_EQ(::chown(name.c_str(), 65534, 65534), 0);
    EXPECT_EQ(ReadOwnPidFile(name), 0);
    RemoveOwnFile(name, S_IFREG);
    struct stat info {};
    EXPECT_EQ(::lstat(name.c_str(), &info), 0) << "another user's file was removed";
}

}  // namespace
}  // namespace sim
