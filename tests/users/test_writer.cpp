// The tests' writer where there is no fork, run as a real process:
//   test_writer <file> [in-place]        rewrites the file for ever (each
//                                        save written in place with
//                                        "in-place") and reports each
//                                        finished write with one byte on
//                                        standard output, until the crash
//                                        test kills it;
//   test_writer <file> <prefix> <count>  writes <prefix>0=0 ... and ends,
//                                        0 when every write succeeded;
//   test_writer lock <file>              holds the file's writer lock, as
//                                        another copy of the tool in the
//                                        middle of a save: answers "+" once
//                                        it holds it ("-" if it cannot),
//                                        and lets go when its standard
//                                        input ends.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "crash_counter.h"
#include "file_access.h"
#include "profile.h"

namespace {

// The lock every copy of the tool takes: one byte at 2^62, far past any
// file's end. Taken here by hand, so that the tool is held to that place.
int HoldLock(const wchar_t* file) {
    const HANDLE h = ::CreateFileW(file, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
    OVERLAPPED where{};
    where.OffsetHigh = 1u << 30;
    const bool locked = h != INVALID_HANDLE_VALUE && ::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &where);
    if (std::fputc(locked ? '+' : '-', stdout) == EOF || std::fflush(stdout) != 0 || !locked) {
        return 5;
    }
    char byte = 0;
    DWORD got = 0;
    while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &got, nullptr) && got > 0) {
    }
    return 0;  // the handle, and its lock, go with the process
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "lock") {
        int count = 0;
        wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
        return wide != nullptr && count == 3 ? HoldLock(wide[2]) : 2;
    }
    const bool inPlace = argc == 3 && std::string(argv[2]) == "in-place";
    if (argc != 2 && argc != 4 && !inPlace) {
        std::fprintf(stderr, "usage: test_writer <file> [in-place | <prefix> <count>] | test_writer lock <file>\n");
        return 2;
    }
    const std::filesystem::path file(argv[1]);
    if (argc == 4) {
        const int count = std::stoi(argv[3]);
        for (int i = 0; i < count; ++i) {
            const users::Status status = users::WriteIni("Generale", argv[2] + std::to_string(i), std::to_string(i), file);
            if (!status) {
                std::fprintf(stderr, "write %d failed: %s\n", i, status.reason.c_str());
                return 1;
            }
        }
        return 0;
    }
    users::SetUpdateHooks({.inPlace = inPlace});
    for (long k = 1;; ++k) {
        if (!users::WriteIni("Generale", "Counter", testing_support::CounterValue(k), file)) {
            return 3;
        }
        if (std::fputc('w', stdout) == EOF || std::fflush(stdout) != 0) {
            return 4;
        }
    }
}
