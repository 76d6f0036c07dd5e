// An in-place save cut short, as a save killed part way through its write
// leaves it: its journal in the saves' folder and the file as `left` (the
// first bytes written, the rest as they were), the same file. POSIX only:
// the save runs in a child that is killed once its journal is on disk.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "file_access.h"
#include "profile.h"
#include "temp_folder.h"

namespace testing_support {

// The cut save writes `value` at `key` of `section`.
inline void CutInPlaceSave(const std::filesystem::path& file, const std::string& section, const std::string& key,
                           const std::string& value, const std::string& left) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Killed once the journal is on disk, before a byte of the file is written.
        users::SetUpdateHooks({.beforeSwap = [] { ::_exit(0); }, .inPlace = true});
        static_cast<void>(users::WriteIni(section, key, value, file));
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    WriteBytes(file, left);
}

}  // namespace testing_support
