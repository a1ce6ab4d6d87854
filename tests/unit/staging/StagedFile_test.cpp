// The owner of a staged file: the file and its lock go with the object, on
// every way out, and exactly once however the object is moved.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>
#include <utility>

#include "staging/DataFile.h"
#include "tests/support/Files.h"

namespace {

bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

class StagedFileTest : public ::testing::Test {
protected:
    test_support::TempDir tmp_{"orvexStagedFile"};
    // A directory name that is not UTF-8: the path must come back as these bytes.
    const std::string dir_ = tmp_.path() + "/\xFF\xFE";
    void SetUp() override { ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0); }
};

}  // namespace

TEST_F(StagedFileTest, ExceptionWhileHeld_removesTheFileAndGivesUpItsLock) {
    std::string path;
    int fd = -1;
    try {
        StagedFile file = StagedFile::stage(dir_ + "/", L"QUJD");
        path = file.path();
        ASSERT_EQ(path.rfind(dir_ + "/", 0), 0u) << "not under the directory's own bytes";
        ASSERT_TRUE(exists(path));
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_NE(flock(fd, LOCK_EX | LOCK_NB), 0) << "the staged file is not locked";
        throw std::bad_alloc();  // as signing may
    } catch (const std::bad_alloc&) {
    }
    EXPECT_FALSE(exists(path)) << "left behind: " << path;
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << "the lock outlived the object";
    close(fd);
}

TEST_F(StagedFileTest, MovedAround_theFileGoesExactlyOnceWithItsLastOwner) {
    StagedFile first = StagedFile::stage(dir_ + "/", L"QUJD");
    const std::string a = first.path();
    {
        StagedFile moved(std::move(first));
        // The moved-from state is what is under test here.
        EXPECT_TRUE(first.empty());  // NOLINT(bugprone-use-after-move)
        EXPECT_EQ(moved.path(), a);
        first = std::move(moved);
    }
    EXPECT_TRUE(exists(a)) << "removed by an object that no longer owned it";

    // Assigning over an owner removes the file it held.
    first = StagedFile::stage(dir_ + "/", L"REVG");
    EXPECT_FALSE(exists(a));
    const std::string b = first.path();
    EXPECT_TRUE(exists(b));

    // remove() says when the file was already gone, and leaves nothing to remove.
    ASSERT_EQ(unlink(b.c_str()), 0);
    errno = 0;
    EXPECT_FALSE(first.remove());
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(first.empty());
    EXPECT_TRUE(first.remove());
}

TEST_F(StagedFileTest, NothingStaged_isEmpty) {
    EXPECT_TRUE(StagedFile::stage(dir_ + "/", L"not base64!").empty());
    EXPECT_TRUE(StagedFile().empty());
}
