// One debug log for the whole test process, so tests can look for the records
// the code under test wrote.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "log/Log.h"

class TestLog {
public:
    static TestLog& instance() {
        static TestLog log;
        return log;
    }
    // Everything written since the last mark.
    std::string sinceMark() const {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream all;
        all << in.rdbuf();
        std::string text = all.str();
        return text.size() > mark_ ? text.substr(mark_) : std::string();
    }
    void mark() { mark_ = sinceMarkFromStart().size(); }
    const std::string& dir() const { return dir_; }

private:
    TestLog() {
        char tmpl[] = "/tmp/orvexTestLogXXXXXX";
        dir_ = mkdtemp(tmpl) ? tmpl : "/tmp";
        path_ = dir_ + "/test.log";
        plog::init(plog::debug, path_.c_str(), 0, 0);
    }
    ~TestLog() {
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    std::string sinceMarkFromStart() const {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    std::string dir_;
    std::string path_;
    std::size_t mark_ = 0;
};
