#include "text_merge.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace users {
namespace {

using Lines = std::vector<std::string_view>;

Lines Split(std::string_view text) {
    Lines lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool lf = text[i] == '\n';
        const bool loneCr = text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n');
        if (lf || loneCr) {
            lines.push_back(text.substr(start, i + 1 - start));
            start = i + 1;
        }
    }
    if (start < text.size()) {
        lines.push_back(text.substr(start));
    }
    return lines;
}

// base[baseBegin, baseEnd) became other[otherBegin, otherEnd).
struct Hunk {
    std::size_t baseBegin, baseEnd, otherBegin, otherEnd;
    bool ours;
};

// A table of more cells than this is not worth its memory: such a pair of
// changes is taken as a conflict.
constexpr std::size_t kMaxCells = 1u << 24;

// The hunks that turn `base` into `other`, from a longest common
// subsequence of the lines between their common start and end.
std::optional<std::vector<Hunk>> Diff(const Lines& base, const Lines& other, bool ours) {
    std::size_t prefix = 0;
    while (prefix < base.size() && prefix < other.size() && base[prefix] == other[prefix]) {
        ++prefix;
    }
    std::size_t suffix = 0;
    while (suffix < base.size() - prefix && suffix < other.size() - prefix &&
           base[base.size() - 1 - suffix] == other[other.size() - 1 - suffix]) {
        ++suffix;
    }
    const std::size_t n = base.size() - prefix - suffix;
    const std::size_t m = other.size() - prefix - suffix;
    std::vector<Hunk> hunks;
    if (n == 0 && m == 0) {
        return hunks;
    }
    if (n == 0 || m == 0) {
        hunks.push_back({prefix, prefix + n, prefix, prefix + m, ours});
        return hunks;
    }
    if ((n + 1) * (m + 1) > kMaxCells) {
        return std::nullopt;
    }
    // length[i][j]: the common subsequence of base[i..n) and other[j..m).
    std::vector<std::uint32_t> length((n + 1) * (m + 1), 0);
    const auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return length[i * (m + 1) + j]; };
    for (std::size_t i = n; i-- > 0;) {
        for (std::size_t j = m; j-- > 0;) {
            at(i, j) = base[prefix + i] == other[prefix + j] ? at(i + 1, j + 1) + 1
                                                             : std::max(at(i + 1, j), at(i, j + 1));
        }
    }
    std::size_t i = 0;
    std::size_t j = 0;
    std::optional<Hunk> open;
    const auto close = [&] {
        if (open) {
            open->baseEnd = prefix + i;
            open->otherEnd = prefix + j;
            hunks.push_back(*open);
            open.reset();
        }
    };
    while (i < n || j < m) {
        if (i < n && j < m && base[prefix + i] == other[prefix + j]) {
            close();
            ++i;
            ++j;
            continue;
        }
        if (!open) {
            open = Hunk{prefix + i, 0, prefix + j, 0, ours};
        }
        if (j < m && (i == n || at(i, j + 1) >= at(i + 1, j))) {
            ++j;
        } else {
            ++i;
        }
    }
    close();
    return hunks;
}

// Changes of the same lines, or an insertion at either edge of another
// change, whose order nothing tells; replacements of neighbouring lines are
// not.
bool Overlap(const Hunk& a, const Hunk& b) {
    const auto insertsAt = [](const Hunk& insertion, const Hunk& other) {
        return insertion.baseBegin == insertion.baseEnd && other.baseBegin <= insertion.baseBegin &&
               insertion.baseBegin <= other.baseEnd;
    };
    return (a.baseBegin < b.baseEnd && b.baseBegin < a.baseEnd) || insertsAt(a, b) || insertsAt(b, a);
}

// The base lines [begin, end) with one side's hunks of a group applied.
std::string Version(const Lines& base, const Lines& other, const std::vector<Hunk>& group, bool ours,
                    std::size_t begin, std::size_t end) {
    std::string out;
    std::size_t at = begin;
    for (const Hunk& h : group) {
        if (h.ours != ours) {
            continue;
        }
        for (; at < h.baseBegin; ++at) {
            out += base[at];
        }
        for (std::size_t k = h.otherBegin; k < h.otherEnd; ++k) {
            out += other[k];
        }
        at = h.baseEnd;
    }
    for (; at < end; ++at) {
        out += base[at];
    }
    return out;
}

}  // namespace

Merged MergeLines(std::string_view baseText, std::string_view oursText, std::string_view theirsText) {
    const Lines base = Split(baseText);
    const Lines ours = Split(oursText);
    const Lines theirs = Split(theirsText);
    const auto mine = Diff(base, ours, true);
    const auto others = Diff(base, theirs, false);
    if (!mine || !others) {
        return {std::string(theirsText), true};
    }
    std::vector<Hunk> all = *mine;
    all.insert(all.end(), others->begin(), others->end());
    std::stable_sort(all.begin(), all.end(), [](const Hunk& a, const Hunk& b) { return a.baseBegin < b.baseBegin; });
    Merged merged;
    std::size_t at = 0;
    for (std::size_t g = 0; g < all.size();) {
        std::vector<Hunk> group = {all[g]};
        std::size_t begin = all[g].baseBegin;
        std::size_t end = all[g].baseEnd;
        for (++g; g < all.size(); ++g) {
            const bool joins = std::any_of(group.begin(), group.end(), [&](const Hunk& h) { return Overlap(h, all[g]); });
            if (!joins) {
                break;
            }
            group.push_back(all[g]);
            end = std::max(end, all[g].baseEnd);
        }
        for (; at < begin; ++at) {
            merged.bytes += base[at];
        }
        const bool hasOurs = std::any_of(group.begin(), group.end(), [](const Hunk& h) { return h.ours; });
        const bool hasTheirs = std::any_of(group.begin(), group.end(), [](const Hunk& h) { return !h.ours; });
        const std::string theirsVersion = Version(base, theirs, group, false, begin, end);
        const bool onlyInsertions =
            std::all_of(group.begin(), group.end(), [](const Hunk& h) { return h.baseBegin == h.baseEnd; });
        if (hasOurs && !hasTheirs) {
            merged.bytes += Version(base, ours, group, true, begin, end);
        } else if (hasOurs && onlyInsertions && Version(base, ours, group, true, begin, end) != theirsVersion) {
            // Lines both added at one place, as two rounds of a server's
            // appends are: all of them stay, the earlier first.
            merged.bytes += Version(base, ours, group, true, begin, end);
            merged.bytes += theirsVersion;
        } else if (hasOurs && Version(base, ours, group, true, begin, end) != theirsVersion) {
            merged.bytes += theirsVersion;
            merged.conflict = true;
        } else {
            merged.bytes += theirsVersion;
        }
        at = end;
    }
    for (; at < base.size(); ++at) {
        merged.bytes += base[at];
    }
    return merged;
}

}  // namespace users
