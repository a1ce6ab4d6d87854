// Temporary directories and whole-file reads and writes for tests, benchmarks
// and fuzz drivers. Failures to set up throw std::runtime_error: under
// GoogleTest that fails the test, elsewhere it ends the program with the reason.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

// A directory made with mkdtemp under $TMPDIR (or /tmp), removed with its
// content when the owner goes.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "orvex-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // path()/name, without touching the file.
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Writes the bytes to path()/name and returns the full path.
    std::string writeFile(const std::string& name, const std::string& bytes) const;
    // A file of that many pseudo-random bytes, written in chunks (no large buffer).
    std::string writeRandomFile(const std::string& name, std::uint64_t size) const;

private:
    std::string path_;
};

// The names in the directory, without "." and ".."; none when it cannot be read.
std::vector<std::string> entries(const std::string& dir);

// Removes the file, or the directory with everything below it, even where a
// test took the permissions away (directories are made searchable first).
void removeTree(const std::string& path);

// The whole file; "" when it cannot be read.
std::string readFile(const std::string& path);
// Replaces the file with the bytes; throws when they cannot all be written.
void writeFile(const std::string& path, const std::string& bytes);

}  // namespace test_support
