// Which build of the windows the end-to-end tests drive: the Linux one they
// were built beside, or the one USERS_ADMIN_EXE names, which may be the
// Windows build's users_admin.exe, run under Wine.
#pragma once

#include <cstdlib>
#include <filesystem>

namespace e2e {

inline const char* ProgramUnderTest() {
    const char* overridden = std::getenv("USERS_ADMIN_EXE");
    return overridden != nullptr && *overridden != '\0' ? overridden : USERS_ADMIN_EXE;
}

[[nodiscard]] inline bool IsWindowsProgram(const std::filesystem::path& exe) { return exe.extension() == ".exe"; }

[[nodiscard]] inline bool TestingWindowsBuild() { return IsWindowsProgram(ProgramUnderTest()); }

}  // namespace e2e
