// One debug log for the whole test process, so tests can look for the records
// the code under test wrote.
#pragma once

#include <string>

#include "log/Log.h"
#include "tests/support/Files.h"

class TestLog {
public:
    static TestLog& instance() {
        static TestLog log;
        return log;
    }
    // Everything written since the last mark.
    std::string sinceMark() const {
        std::string text = test_support::readFile(path_);
        return text.size() > mark_ ? text.substr(mark_) : std::string();
    }
    void mark() { mark_ = test_support::readFile(path_).size(); }
    const std::string& dir() const { return dir_; }

private:
    TestLog() { plog::init(plog::debug, path_.c_str(), 0, 0); }

    test_support::TempDir tmp_{"orvexTestLog"};
    std::string dir_ = tmp_.path();
    std::string path_ = dir_ + "/test.log";
    std::size_t mark_ = 0;
};
