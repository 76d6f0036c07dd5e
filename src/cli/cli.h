// users_admin_cli: its arguments, the server folder's check, the commands.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "output.h"

namespace cli {

inline constexpr int kDone = 0;
inline constexpr int kSomethingFailed = 1;
inline constexpr int kUsageOrRefused = 2;

// What a run reads and writes besides its arguments.
struct Console {
    std::ostream& out;
    std::ostream& err;
    Terminal terminal;
    // Why standard output could not be written, once it could not.
    std::function<std::optional<std::string>()> outFailure;
    // Reads standard input whole; the reason when it cannot.
    std::function<std::optional<std::string>(std::string&)> readInput;
    // The server folder the environment names (USERS_ADMIN_SERVER), if any.
    std::optional<std::string> serverFromEnvironment;
};

// Runs one command line; gives the exit code. `defaultServer` is the folder
// taken when neither --server nor the environment names one.
[[nodiscard]] int Run(int argc, const char* const* argv, const std::filesystem::path& defaultServer, Console& console);

}  // namespace cli
