// users_admin_cli: its arguments, the server folder's check, the commands.
#pragma once

#include <filesystem>
#include <ostream>

namespace cli {

inline constexpr int kDone = 0;
inline constexpr int kSomethingFailed = 1;
inline constexpr int kUsageOrRefused = 2;

// Runs one command line; gives the exit code. `defaultServer` is the folder
// taken when --server is not given.
[[nodiscard]] int Run(int argc, const char* const* argv, const std::filesystem::path& defaultServer, std::ostream& out,
                      std::ostream& err, bool errIsTerminal);

}  // namespace cli
