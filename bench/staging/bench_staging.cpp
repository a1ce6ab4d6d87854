// Staging of a page's content: createDataFile on a large Base64 text, as a
// 64 MiB frame carries it (48 MiB of Base64 by default).
//
//     bench_staging [MiB of Base64] [runs]
//
// Prints the median and the minimum wall time of the runs. Peak memory is the
// process's: run it under /usr/bin/time -v and read "Maximum resident set size";
// the wide content itself takes 4 bytes a character of that.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "staging/DataFile.h"
#include "tests/support/Files.h"

namespace {

std::wstring content(std::size_t characters) {
    const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::wstring text;
    text.reserve(characters);
    characters -= characters % 4;
    for (std::size_t i = 0; i < characters; ++i) {
        text.push_back(static_cast<wchar_t>(alphabet[(i * 7 + i / 64) % 64]));
    }
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    const double mib = argc > 1 ? std::atof(argv[1]) : 48.0;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const test_support::TempDir dir("orvex-bench-staging");
    const std::string directory = dir.path() + "/";
    const std::wstring text = content(static_cast<std::size_t>(mib * 1024 * 1024));

    std::vector<double> seconds;
    for (int i = 0; i < runs; ++i) {
        auto start = std::chrono::steady_clock::now();
        std::string path = createDataFile(directory, text);
        auto end = std::chrono::steady_clock::now();
        if (path.empty()) {
            std::fprintf(stderr, "createDataFile failed\n");
            return 1;
        }
        unlink(path.c_str());
        seconds.push_back(std::chrono::duration<double>(end - start).count());
    }
    std::sort(seconds.begin(), seconds.end());
    std::printf("createDataFile, %.1f MiB of Base64, %d runs: median %.3f s, min %.3f s\n", mib,
                runs, seconds[seconds.size() / 2], seconds.front());
    return 0;
}
