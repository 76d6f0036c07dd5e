// Reading and writing single values of profile (.ini) files, the way the
// game server's platform reads them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "status.h"

namespace users {

// Longest value a read gives back, in characters.
inline constexpr std::size_t kMaxValueLength = 254;

// The value of `key` in the first section named `section`, or `fallback`.
// Never creates or changes anything; every failure gives `fallback`.
[[nodiscard]] std::string ReadIni(std::string_view section, std::string_view key, std::string_view fallback,
                                  const std::filesystem::path& file);

// Stores `value` under `key` in `section`, changing nothing else in the file.
// The file is replaced atomically; on failure it is left exactly as it was.
Status WriteIni(std::string_view section, std::string_view key, std::string_view value,
                const std::filesystem::path& file);

struct IniWrite {
    std::string_view section;
    std::string_view key;
    std::string_view value;
};

// Checks that every value can be stored, and writes nothing if one cannot.
// Otherwise makes every write in order, going on after a failed one, and
// reports the first failure.
Status WriteIniSequence(const std::vector<IniWrite>& writes, const std::filesystem::path& file);

}  // namespace users
