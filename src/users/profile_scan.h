// Scanning a profile file's bytes: its lines, section headers and entries,
// as the reads and the edits find them. The per-line steps are inline, so
// that a scan's loop keeps its state in registers.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "text_codec.h"

namespace users::scan {

enum class TextMode { Cp1252, Utf8 };

// The per-line steps of a scan, kept in line with the loop that calls them;
// a loop over many lines kept apart, so that its state stays in registers.
#if defined(__GNUC__)
#define USERS_SCAN_STEP [[gnu::always_inline]] inline
#define USERS_SCAN_LOOP [[gnu::noinline]]
#else
#define USERS_SCAN_STEP inline
#define USERS_SCAN_LOOP
#endif

USERS_SCAN_STEP bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Room for the few items one call works on: on the stack up to N (the 26
// keys of a slot, the four sections of an account), on the heap beyond, so
// that a read of many small files makes no allocations for them.
template <typename T, std::size_t N>
class Scratch {
public:
    explicit Scratch(std::size_t size, const T& fill = T()) : size_(size) {
        if (size > N) {
            heap_.assign(size, fill);
        } else {
            std::fill_n(stack_.begin(), size, fill);
        }
    }
    [[nodiscard]] T* data() { return size_ > N ? heap_.data() : stack_.data(); }
    [[nodiscard]] std::span<T> span() { return {data(), size_}; }
    T& operator[](std::size_t i) { return data()[i]; }
    const T& operator[](std::size_t i) const { return (size_ > N ? heap_.data() : stack_.data())[i]; }

private:
    std::size_t size_;
    std::array<T, N> stack_;  // only the first size_ are used
    std::vector<T> heap_;
};

// Bytes that are the same in either kind of file and may stand in a name.
inline constexpr std::array<bool, 256> kPlainBytes = [] {
    std::array<bool, 256> plain{};
    for (int b = 1; b < 0x80; ++b) {
        plain[static_cast<std::size_t>(b)] = b != '\r' && b != '\n';
    }
    return plain;
}();

inline bool IsPlainAscii(std::string_view text) {
    for (const char c : text) {
        if (!kPlainBytes[static_cast<unsigned char>(c)]) {
            return false;
        }
    }
    return true;
}

// Lines and values are mostly short: a plain loop beats a call to memchr
// there, memchr beats the loop on anything long.
inline constexpr std::size_t kShortScan = 48;

USERS_SCAN_STEP std::size_t FindByte(std::string_view text, std::size_t from, char c) {
    const std::size_t shortEnd = std::min(text.size(), from + kShortScan);
    for (std::size_t i = from; i < shortEnd; ++i) {
        if (text[i] == c) {
            return i;
        }
    }
    if (shortEnd == text.size()) {
        return std::string_view::npos;
    }
    const void* found = std::memchr(text.data() + shortEnd, c, text.size() - shortEnd);
    return found == nullptr ? std::string_view::npos : static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
}

// Where the line from `from` ends: at its CR or LF, or the end of the bytes.
// Sixteen bytes at a time where the processor allows: both line-break bytes
// in one pass, which two memchr calls per line cannot match on short lines.
USERS_SCAN_STEP std::size_t LineStop(std::string_view bytes, std::size_t from) {
    std::size_t i = from;
#if defined(__SSE2__)
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8('\r');
    for (; i + 16 <= bytes.size(); i += 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + i));
        const int breaks = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(chunk, lf), _mm_cmpeq_epi8(chunk, cr)));
        if (breaks != 0) {
            return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(breaks)));
        }
    }
#endif
    for (; i < bytes.size(); ++i) {
        if (bytes[i] == '\n' || bytes[i] == '\r') {
            return i;
        }
    }
    return bytes.size();
}

struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
};

USERS_SCAN_STEP Span Trim(std::string_view bytes, Span s) {
    while (s.begin < s.end && IsBlank(bytes[s.begin])) {
        ++s.begin;
    }
    while (s.end > s.begin && IsBlank(bytes[s.end - 1])) {
        --s.end;
    }
    return s;
}

// Spans always lie inside their bytes: no bounds check.
USERS_SCAN_STEP std::string_view Text(std::string_view bytes, Span s) {
    return {bytes.data() + s.begin, s.end - s.begin};
}


USERS_SCAN_STEP bool SameName(std::string_view a, std::string_view b) { return SameAsciiNoCase(a, b); }

struct Line {
    Span content;          // without the line ending
    std::size_t end = 0;   // after the line ending
    bool terminated = false;
};

// The line whose text runs from `begin` to `stop` (its CR or LF, or the end
// of the bytes), with its ending: CRLF, LF or a lone CR.
USERS_SCAN_STEP Line LineTo(std::string_view bytes, std::size_t begin, std::size_t stop) {
    Line line;
    line.content = {begin, stop};
    line.terminated = stop < bytes.size();
    line.end = stop;
    if (line.terminated) {
        line.end += (bytes[stop] == '\r' && stop + 1 < bytes.size() && bytes[stop + 1] == '\n') ? 2 : 1;
    }
    return line;
}

// Splits at CRLF, LF or a lone CR.
class LineReader {
public:
    LineReader(std::string_view bytes, std::size_t start) : bytes_(bytes), pos_(start) {}

    bool Next(Line& line) {
        if (pos_ >= bytes_.size()) {
            return false;
        }
        line = LineTo(bytes_, pos_, LineStop(bytes_, pos_));
        pos_ = line.end;
        return true;
    }

private:
    std::string_view bytes_;
    std::size_t pos_;
};

enum class LineKind { Blank, Comment, Header, Entry };

struct ParsedLine {
    LineKind kind = LineKind::Blank;
    Span name;              // header name, or entry key
    bool hasEquals = false;
    std::size_t equals = 0;  // position of the '='
};

USERS_SCAN_STEP ParsedLine Parse(std::string_view bytes, const Line& line) {
    ParsedLine parsed;
    const Span trimmed = Trim(bytes, line.content);
    if (trimmed.begin == trimmed.end) {
        return parsed;
    }
    const std::string_view text = Text(bytes, trimmed);
    if (text.front() == '[') {
        const std::size_t close = text.rfind(']');
        if (close != std::string_view::npos) {
            parsed.kind = LineKind::Header;
            parsed.name = Trim(bytes, {trimmed.begin + 1, trimmed.begin + close});
            return parsed;
        }
    } else if (text.front() == ';') {
        parsed.kind = LineKind::Comment;
        return parsed;
    }
    parsed.kind = LineKind::Entry;
    const std::size_t eq = FindByte(text, 0, '=');
    if (eq == std::string_view::npos) {
        parsed.name = trimmed;
    } else {
        parsed.hasEquals = true;
        parsed.equals = trimmed.begin + eq;
        parsed.name = Trim(bytes, {trimmed.begin, parsed.equals});
    }
    return parsed;
}

// Where the text of a line begins, with its first byte and the one after
// (a line break, or '\n' at the end of the bytes).
struct LineStart {
    std::size_t at = 0;
    char first = 0;
    char second = 0;
};

// The text of the line that begins at `begin`, or nothing for a blank line.
USERS_SCAN_STEP std::optional<LineStart> TextOf(std::string_view bytes, std::size_t begin) {
    std::size_t at = begin;
    while (at < bytes.size() && IsBlank(bytes[at])) {
        ++at;
    }
    if (at == bytes.size() || bytes[at] == '\n' || bytes[at] == '\r') {
        return std::nullopt;
    }
    return LineStart{at, bytes[at], at + 1 < bytes.size() ? bytes[at + 1] : '\n'};
}

// Which lines of a section need a parse while looking for some keys: those
// whose first two bytes may begin a header or an entry of one of the keys.
// Every other line is blank, a comment, or an entry of another key. Looked
// up in two tables: each byte that begins a key gives the group of the keys
// that begin with it (one group a first byte while there are groups left),
// each byte gives the groups of the keys that may go on with it; a line
// needs a parse when its first two bytes share a group. One group stands for
// every second byte, for the lines that begin a header.
class LineFilter {
public:
    explicit LineFilter(std::span<const std::string_view> keys, std::span<const char> skip = {}) {
        second_.fill(kAnySecond);
        first_[static_cast<unsigned char>('[')] = kAnySecond;
        // A line that begins with blanks is looked at again after them.
        first_[static_cast<unsigned char>(' ')] = kAnySecond;
        first_[static_cast<unsigned char>('\t')] = kAnySecond;
        std::array<std::uint8_t, 256> groupOf{};  // 1 + group, by first byte in lower case
        std::uint8_t groups = 0;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (i < skip.size() && skip[i] != 0) {
                continue;
            }
            const std::string_view key = keys[i];
            if (key.empty()) {
                first_[static_cast<unsigned char>('=')] = kAnySecond;  // a name of nothing: "=" begins its line
                continue;
            }
            std::uint8_t& group = groupOf[static_cast<unsigned char>(AsciiLowerOf(key.front()))];
            if (group == 0) {
                group = static_cast<std::uint8_t>(1 + groups++ % kGroups);
            }
            const auto bit = static_cast<std::uint16_t>(1u << (group - 1));
            SetBoth(first_, key.front(), bit);
            if (key.size() == 1) {
                // A one-byte name ends at its first byte: blanks, "=" or the line's end follow.
                for (const char after : {' ', '\t', '=', '\r', '\n'}) {
                    second_[static_cast<unsigned char>(after)] |= bit;
                }
            } else {
                SetBoth(second_, key[1], bit);
            }
        }
    }

    USERS_SCAN_STEP bool Worth(char first, char second) const {
        return (first_[static_cast<unsigned char>(first)] & second_[static_cast<unsigned char>(second)]) != 0;
    }

private:
    static constexpr std::uint8_t kGroups = 15;
    static constexpr std::uint16_t kAnySecond = 1u << kGroups;

    // Names match with ASCII letters in either case.
    static void SetBoth(std::array<std::uint16_t, 256>& table, char c, std::uint16_t bit) {
        table[static_cast<unsigned char>(AsciiLowerOf(c))] |= bit;
        table[static_cast<unsigned char>(AsciiUpperOf(c))] |= bit;
    }

    std::array<std::uint16_t, 256> first_{};
    std::array<std::uint16_t, 256> second_{};
};

// The keys a scan looks for, by a hash of their length and first and last
// bytes, so that a parsed name is compared with the key it may be rather
// than with each key in turn.
class KeyIndex {
public:
    explicit KeyIndex(std::span<const std::string_view> keys, std::span<const char> skip = {}) : next_(keys.size()) {
        // Filled from the last, so that each chain runs in the keys' order.
        for (std::size_t i = keys.size(); i-- > 0;) {
            if (i < skip.size() && skip[i] != 0) {
                continue;
            }
            std::uint32_t& head = heads_[Slot(keys[i])];
            next_[i] = head;
            head = static_cast<std::uint32_t>(i + 1);
        }
    }
    // The first key of `keys` (those it was made from) not yet decided that
    // `name` is, ASCII letters in either case.
    USERS_SCAN_STEP std::optional<std::size_t> Find(std::string_view name, std::span<const std::string_view> keys,
                                                    std::span<const char> decided) const {
        for (std::uint32_t at = heads_[Slot(name)]; at != 0; at = next_[at - 1]) {
            const std::size_t i = at - 1;
            if (decided[i] == 0 && SameName(name, keys[i])) {
                return i;
            }
        }
        return std::nullopt;
    }

private:
    static constexpr std::size_t kSlots = 64;

    USERS_SCAN_STEP static std::size_t Slot(std::string_view name) {
        if (name.empty()) {
            return 0;
        }
        const auto first = static_cast<unsigned char>(AsciiLowerOf(name.front()));
        const auto last = static_cast<unsigned char>(AsciiLowerOf(name.back()));
        return (first * 7u + last * 3u + name.size()) & (kSlots - 1);
    }

    std::array<std::uint32_t, kSlots> heads_{};  // 1 + the first key of each slot's chain, 0 for none
    Scratch<std::uint32_t, 32> next_;            // 1 + the next key in the chain, 0 at its end
};

// What a scan for some keys looks lines up in.
struct KeyTables {
    KeyTables(std::span<const std::string_view> keys, std::span<const char> skip)
        : filter(keys, skip), index(keys, skip) {}
    LineFilter filter;
    KeyIndex index;
};

// One bit a byte of the 64 from `chunk`: whether it is a CR or an LF.
USERS_SCAN_STEP std::uint64_t BreaksIn(const char* chunk) {
    std::uint64_t breaks = 0;
#if defined(__SSE2__)
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8('\r');
    for (std::size_t i = 0; i < 64; i += 16) {
        const __m128i part = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chunk + i));
        const auto found = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(part, lf), _mm_cmpeq_epi8(part, cr))));
        breaks |= static_cast<std::uint64_t>(found) << i;
    }
#else
    for (std::size_t i = 0; i < 64; ++i) {
        breaks |= static_cast<std::uint64_t>(chunk[i] == '\n' || chunk[i] == '\r') << i;
    }
#endif
    return breaks;
}

// The line breaks among the (up to) 64 bytes from `base`, and how many
// bytes the mask covers.
struct BreakMask {
    std::uint64_t breaks = 0;
    std::size_t covered = 0;
};

USERS_SCAN_STEP BreakMask BreaksFrom(std::string_view bytes, std::size_t base) {
    const std::size_t left = bytes.size() - base;
    if (left >= 64) {
        return {BreaksIn(bytes.data() + base), 64};
    }
    std::array<char, 64> tail{};
    std::memcpy(tail.data(), bytes.data() + base, left);
    return {BreaksIn(tail.data()), left};
}

// The lines from a position on (the start of a line) that hold text and
// whose first two bytes a filter lets through. A line left out costs a few
// instructions however short it is: the lines' starts come from a mask of
// the line-break bytes, 64 at a time, and only their first two bytes are
// looked at. Each byte goes through the mask once: a line's end comes from
// the mask, and after a line longer than the mask the masks begin again at
// its end.
class LineScan {
public:
    LineScan(std::string_view bytes, std::size_t from) : bytes_(bytes), next_(from) {}

    // The next line that `filter` lets through, or false at the end of the bytes.
    USERS_SCAN_STEP bool Next(const LineFilter& filter, Line& line) {
        std::size_t at = 0;  // where the line's text begins
        if (starts_ == 0 && !Load()) {
            return false;
        }
        std::size_t begin = Lowest();
        if (!Wanted(filter, begin, at)) {
            starts_ &= starts_ - 1;
            if (!Seek(filter, at)) {
                return false;
            }
            begin = Lowest();
        }
        starts_ &= starts_ - 1;
        const std::size_t offset = at - base_;
        const std::uint64_t ahead = offset < 64 ? breaks_ >> offset : 0;
        if (ahead != 0) {
            line = LineTo(bytes_, begin, at + static_cast<std::size_t>(std::countr_zero(ahead)));
            return true;
        }
        // Longer than the mask: the rest at memory speed, then new masks after it.
        line = LineTo(bytes_, begin, LineStop(bytes_, std::max(at, next_)));
        starts_ = 0;
        next_ = line.end;
        afterBreak_ = true;
        return true;
    }

    // The start of the last line left out whose text does not begin with
    // ';' (an entry of another key), if any.
    [[nodiscard]] std::optional<std::size_t> LastLeftOut() const {
        return lastLeftOut_ == kNone ? std::nullopt : std::optional<std::size_t>(lastLeftOut_);
    }

private:
    static constexpr std::size_t kNone = std::string_view::npos;

    [[nodiscard]] USERS_SCAN_STEP std::size_t Lowest() const {
        return base_ + static_cast<std::size_t>(std::countr_zero(starts_));
    }

    // Whether the filter lets the line that starts at `begin` through, and
    // where its text begins; a line left out is noted.
    USERS_SCAN_STEP bool Wanted(const LineFilter& filter, std::size_t begin, std::size_t& at) {
        const char first = bytes_[begin];
        char second = '\n';  // at the end of the bytes
        if (begin + 1 < bytes_.size()) [[likely]] {
            second = bytes_[begin + 1];
        }
        if (!filter.Worth(first, second)) [[likely]] {  // most lines, where it matters: a long section
            lastLeftOut_ = first != ';' ? begin : lastLeftOut_;
            return false;
        }
        at = begin;
        if (!IsBlank(first)) {
            return true;
        }
        const std::optional<LineStart> text = TextOf(bytes_, begin);
        if (!text) {
            return false;  // blanks only
        }
        if (!filter.Worth(text->first, text->second)) {
            lastLeftOut_ = text->first != ';' ? begin : lastLeftOut_;
            return false;
        }
        at = text->at;
        return true;
    }

    // Goes on until the lowest start left is that of a line the filter lets
    // through; false at the end of the bytes. Kept out of line, so that its
    // loop over many lines keeps its state in registers.
    USERS_SCAN_LOOP bool Seek(const LineFilter& filter, std::size_t& at) {
        LineScan scan = *this;
        bool found = false;
        for (;;) {
            if (scan.starts_ == 0 && !scan.Load()) {
                break;
            }
            if (scan.Wanted(filter, scan.Lowest(), at)) {
                found = true;
                break;
            }
            scan.starts_ &= scan.starts_ - 1;
        }
        *this = scan;
        return found;
    }

    // The mask from next_ on; false at the end of the bytes.
    USERS_SCAN_STEP bool Load() {
        const std::size_t size = bytes_.size();
        while (next_ < size) {
            base_ = next_;
            const BreakMask mask = BreaksFrom(bytes_, base_);
            const std::uint64_t valid = mask.covered == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << mask.covered) - 1;
            breaks_ = mask.breaks;
            starts_ = ~breaks_ & ((breaks_ << 1) | (afterBreak_ ? 1 : 0)) & valid;
            next_ = base_ + mask.covered;
            afterBreak_ = (breaks_ >> 63) != 0;
            if (starts_ != 0) {
                return true;
            }
        }
        return false;
    }

    std::string_view bytes_;
    std::size_t base_ = 0;      // where the mask begins
    std::size_t next_;          // where the next mask begins
    std::uint64_t breaks_ = 0;  // one bit a byte from base_: a CR or an LF
    std::uint64_t starts_ = 0;  // the starts of lines in the mask not yet looked at
    bool afterBreak_ = true;    // the byte before next_ ends a line
    std::size_t lastLeftOut_ = kNone;
};

// Where a key stands in a file, or where it would go.
struct Location {
    enum class Kind { Entry, SectionOnly, Nothing } kind = Kind::Nothing;
    Line line;           // the entry's line (Entry), or the last line of the section's entries
    ParsedLine parsed;   // the entry (Entry)
};

struct FileText {
    TextMode mode = TextMode::Cp1252;
    std::size_t start = 0;  // after the byte-order mark
};

inline FileText Inspect(std::string_view bytes) {
    if (bytes.substr(0, kUtf8Mark.size()) == kUtf8Mark) {
        return {TextMode::Utf8, kUtf8Mark.size()};
    }
    return {};
}

// The stored text of an entry: trimmed, cut at a NUL, one pair of quotes off.
USERS_SCAN_STEP std::string_view RawValue(std::string_view bytes, const ParsedLine& parsed, const Line& line) {
    Span value = Trim(bytes, {parsed.equals + 1, line.content.end});
    std::string_view text = Text(bytes, value);
    text = text.substr(0, FindByte(text, 0, '\0'));
    if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front()) {
        text = text.substr(1, text.size() - 2);
    }
    return text;
}

inline std::string_view ValueOf(std::string_view bytes, const Location& where) {
    return RawValue(bytes, where.parsed, where.line);
}

// The header lines of the first sections named `sections`, found together
// in one pass.
void FindSections(std::string_view bytes, std::size_t start, std::span<const std::string_view> sections,
                  std::span<std::optional<Line>> found);
[[nodiscard]] std::optional<Line> FindSection(std::string_view bytes, std::size_t start, std::string_view section);
// The line that starts at `at`.
[[nodiscard]] Line LineAt(std::string_view bytes, std::size_t at);
// Where a key stands in the section whose header is `header`.
[[nodiscard]] Location LocateIn(std::string_view bytes, const Line& header, std::string_view key);

}  // namespace users::scan
