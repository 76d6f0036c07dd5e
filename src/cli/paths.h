// Paths given as UTF-8 text, and paths shown as UTF-8 text, on every
// system: a narrow string is the ANSI code page to Windows's path type.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace cli {

[[nodiscard]] inline std::filesystem::path PathOf(std::string_view utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

[[nodiscard]] inline std::string Utf8Of(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace cli
