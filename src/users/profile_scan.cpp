#include "profile_scan.h"

namespace users::scan {

// The header lines of the first sections named `sections`, found together
// in one pass at memchr speed: only lines whose first non-blank byte is '['
// are looked at, and most headers of a large file are told apart from the
// wanted ones by their first bytes, without a parse.
void FindSections(std::string_view bytes, std::size_t start, std::span<const std::string_view> sections,
                  std::span<std::optional<Line>> found) {
    std::size_t left = sections.size();
    std::size_t from = start;
    while (left > 0 && from < bytes.size()) {
        const auto* open = static_cast<const char*>(std::memchr(bytes.data() + from, '[', bytes.size() - from));
        if (open == nullptr) {
            return;
        }
        const auto at = static_cast<std::size_t>(open - bytes.data());
        from = at + 1;
        std::size_t lineStart = at;
        while (lineStart > start && IsBlank(bytes[lineStart - 1])) {
            --lineStart;
        }
        if (lineStart > start && bytes[lineStart - 1] != '\n' && bytes[lineStart - 1] != '\r') {
            continue;  // a '[' inside a line
        }
        std::size_t name = at + 1;
        while (name < bytes.size() && IsBlank(bytes[name])) {
            ++name;
        }
        const auto mayBe = [&](std::size_t i) {
            const std::string_view section = sections[i];
            return !found[i] && (section.empty() || (bytes.size() - name >= section.size() &&
                                                     SameName(bytes.substr(name, section.size()), section)));
        };
        bool candidate = false;
        for (std::size_t i = 0; i < sections.size() && !candidate; ++i) {
            candidate = mayBe(i);
        }
        if (!candidate) {
            continue;
        }
        Line line;
        LineReader reader(bytes, lineStart);
        reader.Next(line);
        from = line.end;
        const ParsedLine parsed = Parse(bytes, line);
        if (parsed.kind != LineKind::Header) {
            continue;
        }
        for (std::size_t i = 0; i < sections.size(); ++i) {
            if (!found[i] && SameName(Text(bytes, parsed.name), sections[i])) {
                found[i] = line;
                --left;
            }
        }
    }
}

std::optional<Line> FindSection(std::string_view bytes, std::size_t start, std::string_view section) {
    std::optional<Line> found;
    FindSections(bytes, start, {&section, 1}, {&found, 1});
    return found;
}

// The line that starts at `at`.
Line LineAt(std::string_view bytes, std::size_t at) {
    Line line;
    LineReader reader(bytes, at);
    reader.Next(line);
    return line;
}

// Where a key stands in the section whose header is `header`.
Location LocateIn(std::string_view bytes, const Line& header, std::string_view key) {
    Location where;
    where.kind = Location::Kind::SectionOnly;
    where.line = header;
    std::optional<std::size_t> lastEntry;  // the start of the last entry looked at
    const LineFilter filter({&key, 1});
    LineScan scan(bytes, header.end);
    Line line;
    while (scan.Next(filter, line)) {
        const ParsedLine parsed = Parse(bytes, line);
        if (parsed.kind == LineKind::Header) {
            break;  // only the first section of a name counts
        }
        if (parsed.kind != LineKind::Entry) {
            continue;
        }
        lastEntry = line.content.begin;
        if (SameName(Text(bytes, parsed.name), key)) {
            where.kind = Location::Kind::Entry;
            where.line = line;
            where.parsed = parsed;
            return where;
        }
    }
    // A new entry goes after the section's last one, looked at or left out.
    const std::optional<std::size_t> lastLeftOut = scan.LastLeftOut();
    if (lastEntry || lastLeftOut) {
        where.line = LineAt(bytes, std::max(lastEntry.value_or(0), lastLeftOut.value_or(0)));
    }
    return where;
}

}  // namespace users::scan
