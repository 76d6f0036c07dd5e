// The tests' writer where there is no fork, run as a real process:
//   test_writer <file>                   rewrites the file for ever and
//                                        reports each finished write with
//                                        one byte on standard output, until
//                                        the crash test kills it;
//   test_writer <file> <prefix> <count>  writes <prefix>0=0 ... and ends,
//                                        0 when every write succeeded.
#include <cstdio>
#include <filesystem>
#include <string>

#include "crash_counter.h"
#include "profile.h"

int main(int argc, char** argv) {
    if (argc != 2 && argc != 4) {
        std::fprintf(stderr, "usage: test_writer <file> [<prefix> <count>]\n");
        return 2;
    }
    const std::filesystem::path file(argv[1]);
    if (argc == 4) {
        const int count = std::stoi(argv[3]);
        for (int i = 0; i < count; ++i) {
            if (!users::WriteIni("Generale", argv[2] + std::to_string(i), std::to_string(i), file)) {
                return 1;
            }
        }
        return 0;
    }
    for (long k = 1;; ++k) {
        if (!users::WriteIni("Generale", "Counter", testing_support::CounterValue(k), file)) {
            return 3;
        }
        if (std::fputc('w', stdout) == EOF || std::fflush(stdout) != 0) {
            return 4;
        }
    }
}
