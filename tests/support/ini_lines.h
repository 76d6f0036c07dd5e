// Line edits of a user file as the stand-in server makes them, and as the
// race tests state what a file holds afterwards: a value is replaced on its
// own line, a key the section lacks goes after the section's last line, and
// every other byte stays. Sections and keys match exactly, as the tests'
// fixtures spell them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace testing_support::ini {

// One line of `bytes`: where it starts, where its text ends (before the line
// end) and where the next line starts.
struct LineSpan {
    std::size_t begin = 0;
    std::size_t textEnd = 0;
    std::size_t end = 0;
};

inline LineSpan LineFrom(std::string_view bytes, std::size_t begin) {
    const std::size_t newline = bytes.find('\n', begin);
    const std::size_t end = newline == std::string_view::npos ? bytes.size() : newline + 1;
    std::size_t textEnd = newline == std::string_view::npos ? bytes.size() : newline;
    if (textEnd > begin && bytes[textEnd - 1] == '\r') {
        --textEnd;
    }
    return {begin, textEnd, end};
}

inline std::string_view TextOf(std::string_view bytes, const LineSpan& line) {
    return bytes.substr(line.begin, line.textEnd - line.begin);
}

// The lines of a section: from its header's start to the next header's.
struct SectionSpan {
    std::size_t header = 0;
    std::size_t bodyBegin = 0;
    std::size_t end = 0;
};

inline std::optional<SectionSpan> FindSection(std::string_view bytes, std::string_view section) {
    const std::string header = "[" + std::string(section) + "]";
    std::optional<SectionSpan> found;
    for (std::size_t at = 0; at < bytes.size();) {
        const LineSpan line = LineFrom(bytes, at);
        const std::string_view text = TextOf(bytes, line);
        if (!text.empty() && text.front() == '[') {
            if (found) {
                found->end = line.begin;
                return found;
            }
            if (text == header) {
                found = SectionSpan{line.begin, line.end, bytes.size()};
            }
        }
        at = line.end;
    }
    return found;
}

// The line of `key` in `section`, if the section holds it.
inline std::optional<LineSpan> FindKey(std::string_view bytes, std::string_view section, std::string_view key) {
    const std::optional<SectionSpan> span = FindSection(bytes, section);
    if (!span) {
        return std::nullopt;
    }
    const std::string start = std::string(key) + "=";
    for (std::size_t at = span->bodyBegin; at < span->end;) {
        const LineSpan line = LineFrom(bytes, at);
        if (TextOf(bytes, line).starts_with(start)) {
            return line;
        }
        at = line.end;
    }
    return std::nullopt;
}

// What the section holds under `key`; nothing when it lacks the key.
inline std::optional<std::string> ValueOf(std::string_view bytes, std::string_view section, std::string_view key) {
    const std::optional<LineSpan> line = FindKey(bytes, section, key);
    if (!line) {
        return std::nullopt;
    }
    return std::string(TextOf(bytes, *line).substr(key.size() + 1));
}

// `key` set to `value` on its line; a key the section lacks is added after
// the section's last line, spelt `added` (the key itself when empty).
inline std::string SetValue(std::string bytes, std::string_view section, std::string_view key,
                            std::string_view value, std::string_view added = {}) {
    if (const std::optional<LineSpan> line = FindKey(bytes, section, key)) {
        const std::size_t from = line->begin + key.size() + 1;
        bytes.replace(from, line->textEnd - from, value);
        return bytes;
    }
    const std::optional<SectionSpan> span = FindSection(bytes, section);
    const std::string entry = std::string(added.empty() ? key : added) + "=" + std::string(value) + "\r\n";
    if (!span) {
        return bytes + "[" + std::string(section) + "]\r\n" + entry;
    }
    bytes.insert(span->end, entry);
    return bytes;
}

inline std::string RemoveKey(std::string bytes, std::string_view section, std::string_view key) {
    if (const std::optional<LineSpan> line = FindKey(bytes, section, key)) {
        bytes.erase(line->begin, line->end - line->begin);
    }
    return bytes;
}

inline std::string RemoveSection(std::string bytes, std::string_view section) {
    if (const std::optional<SectionSpan> span = FindSection(bytes, section)) {
        bytes.erase(span->header, span->end - span->header);
    }
    return bytes;
}

}  // namespace testing_support::ini
