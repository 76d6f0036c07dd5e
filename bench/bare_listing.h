// The least work that lists a users folder as the tool shows it: one
// readdir scan that trusts d_type, keeps the names ending in ".ini", and
// sorts them by their upper-cased form. Benchmarks measure against it.
#pragma once

#include <dirent.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bench_support {

// The sorted names, or nothing when the folder cannot be opened.
inline std::optional<std::vector<std::string>> BareSortedListing(const std::filesystem::path& folder) {
    const auto upper = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; };
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        return std::nullopt;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        if (entry->d_type == DT_REG && name.size() >= 4 && upper(name[name.size() - 3]) == 'I' &&
            upper(name[name.size() - 2]) == 'N' && upper(name[name.size() - 1]) == 'I' &&
            name[name.size() - 4] == '.') {
            names.emplace_back(name);
        }
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                            [&](char x, char y) { return upper(x) < upper(y); });
    });
    return names;
}

}  // namespace bench_support
