// The crash test's writer where there is no fork: rewrites the file for
// ever and reports each finished write with one byte on standard output,
// until the test kills it.
#include <cstdio>
#include <filesystem>

#include "crash_counter.h"
#include "profile.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: crash_writer <file>\n");
        return 2;
    }
    const std::filesystem::path file = std::filesystem::path(argv[1]);
    for (long k = 1;; ++k) {
        if (!users::WriteIni("Generale", "Counter", testing_support::CounterValue(k), file)) {
            return 3;
        }
        if (std::fputc('w', stdout) == EOF || std::fflush(stdout) != 0) {
            return 4;
        }
    }
}
