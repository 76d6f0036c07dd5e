#include "profile.h"

#include <algorithm>
#include <array>
#include <bit>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <span>

#include "file_access.h"
#include "platform.h"
#include "reasons.h"
#include "text_codec.h"

namespace users {
namespace {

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
constexpr std::array<bool, 256> kPlainBytes = [] {
    std::array<bool, 256> plain{};
    for (int b = 1; b < 0x80; ++b) {
        plain[static_cast<std::size_t>(b)] = b != '\r' && b != '\n';
    }
    return plain;
}();

bool IsPlainAscii(std::string_view text) {
    for (const char c : text) {
        if (!kPlainBytes[static_cast<unsigned char>(c)]) {
            return false;
        }
    }
    return true;
}

// Lines and values are mostly short: a plain loop beats a call to memchr
// there, memchr beats the loop on anything long.
constexpr std::size_t kShortScan = 48;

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

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }
char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - ('a' - 'A')) : c; }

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
            std::uint8_t& group = groupOf[static_cast<unsigned char>(AsciiLower(key.front()))];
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

    // The filter that lets every line through.
    [[nodiscard]] static const LineFilter& Everything() {
        static const LineFilter all = [] {
            LineFilter filter({});
            filter.first_.fill(kAnySecond);
            return filter;
        }();
        return all;
    }

    USERS_SCAN_STEP bool Worth(char first, char second) const {
        return (first_[static_cast<unsigned char>(first)] & second_[static_cast<unsigned char>(second)]) != 0;
    }

private:
    static constexpr std::uint8_t kGroups = 15;
    static constexpr std::uint16_t kAnySecond = 1u << kGroups;

    // Names match with ASCII letters in either case.
    static void SetBoth(std::array<std::uint16_t, 256>& table, char c, std::uint16_t bit) {
        table[static_cast<unsigned char>(AsciiLower(c))] |= bit;
        table[static_cast<unsigned char>(AsciiUpper(c))] |= bit;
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
        const auto first = static_cast<unsigned char>(AsciiLower(name.front()));
        const auto last = static_cast<unsigned char>(AsciiLower(name.back()));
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

// Where a key stands in a file, or where it would go.
struct Location {
    enum class Kind { Entry, SectionOnly, Nothing } kind = Kind::Nothing;
    Line line;           // the entry's line (Entry), or the last line of the section's entries
    ParsedLine parsed;   // the entry (Entry)
};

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

// Where the sections that a run of writes names begin, kept up to date as
// the writes move the bytes, so that a large file is searched once per
// section rather than once per write.
class SectionCache {
public:
    std::optional<Line> Header(std::string_view bytes, std::size_t start, std::string_view section) {
        for (const Known& known : known_) {
            if (SameName(known.name, section)) {
                return known.at ? std::optional<Line>(LineAt(bytes, *known.at)) : std::nullopt;
            }
        }
        std::optional<Line> header = FindSection(bytes, start, section);
        known_.push_back({std::string(section), header ? std::optional<std::size_t>(header->content.begin)
                                                       : std::nullopt});
        return header;
    }

    // The bytes from `at` on moved by `delta`.
    void Moved(std::size_t at, std::ptrdiff_t delta) {
        for (Known& known : known_) {
            if (known.at && *known.at >= at) {
                *known.at = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(*known.at) + delta);
            }
        }
    }

    void Added(std::string_view section, std::size_t at) {
        for (Known& known : known_) {
            if (SameName(known.name, section)) {
                known.at = at;
            }
        }
    }

private:
    struct Known {
        std::string name;
        std::optional<std::size_t> at;  // the header line's start; nothing while the section is missing
    };
    std::vector<Known> known_;
};

struct FileText {
    TextMode mode = TextMode::Cp1252;
    std::size_t start = 0;  // after the byte-order mark
};

FileText Inspect(std::string_view bytes) {
    if (bytes.substr(0, kUtf8Mark.size()) == kUtf8Mark) {
        return {TextMode::Utf8, kUtf8Mark.size()};
    }
    return {};
}

std::string Decode(std::string_view bytes, TextMode mode) {
    if (IsPlainAscii(bytes)) {
        return std::string(bytes);
    }
    return mode == TextMode::Utf8 ? SanitiseUtf8(bytes) : platform::DecodeSystemText(bytes);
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

std::string_view ValueOf(std::string_view bytes, const Location& where) {
    return RawValue(bytes, where.parsed, where.line);
}

std::string Capped(std::string text) {
    if (text.size() <= kMaxValueLength) {
        return text;  // no more bytes, so no more characters
    }
    return std::string(Utf8Prefix(text, kMaxValueLength));
}

// A value the read would trim or unquote goes between double quotes, so
// that it reads back as itself.
bool NeedsQuotes(std::string_view value) {
    if (value.empty()) {
        return false;
    }
    const char first = value.front();
    const char last = value.back();
    return IsBlank(first) || IsBlank(last) || (value.size() >= 2 && (first == '"' || first == '\'') && last == first);
}

std::string Quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.append(1, '"').append(text).append(1, '"');
    return out;
}

enum class Shown { Yes, Secret };

// Turns program text into the file's bytes, or says why it cannot be stored;
// a secret text's reason quotes nothing of it.
std::optional<std::string> Encode(std::string_view text, TextMode mode, std::string_view what, std::string* why,
                                  Shown shown = Shown::Yes) {
    if (IsPlainAscii(text)) {
        return std::string(text);  // the same bytes in either kind of file
    }
    const auto refuse = [&](const std::string& problem) -> std::optional<std::string> {
        *why = std::string(what) + " holds " + problem;
        return std::nullopt;
    };
    if (text.find_first_of("\r\n") != std::string_view::npos) {
        return refuse("a line break");
    }
    if (text.find('\0') != std::string_view::npos) {
        return refuse("a NUL character");
    }
    if (mode == TextMode::Utf8) {
        if (!IsValidUtf8(text)) {
            return refuse("text that is not valid UTF-8");
        }
        return std::string(text);
    }
    EncodeFailure failure;
    auto encoded = platform::EncodeSystemText(text, &failure);
    if (!encoded && shown == Shown::Secret) {
        return refuse("a character that the user file cannot store");
    }
    if (!encoded) {
        std::string character;
        AppendUtf8(character, failure.character);
        return refuse("the character " + Quoted(character) + " (" + CodePointName(failure.character) +
                      "), which the user file cannot store");
    }
    return encoded;
}

struct EncodedWrite {
    std::string section;
    std::string key;
    std::string value;
};

enum class NameKind { Section, Key };

// Why a name written into a line could not be read back as itself, or
// would make the line mean something else (a comment, a header); nothing
// when it is fit.
std::optional<std::string> NameProblem(std::string_view name, NameKind kind) {
    const bool key = kind == NameKind::Key;
    const std::string what = key ? "the key name" : "the section name";
    if (name.empty()) {
        return what + " is empty";
    }
    const std::string quoted = what + " " + Quoted(name);
    if (std::all_of(name.begin(), name.end(), IsBlank)) {
        return quoted + " holds nothing but blanks";
    }
    if (IsBlank(name.front()) || IsBlank(name.back())) {
        return quoted + " begins or ends with a blank, which the read would trim";
    }
    if (!key) {
        if (name.find(']') != std::string_view::npos) {
            return quoted + " holds \"]\", which ends a section name";
        }
        return std::nullopt;
    }
    if (name.find('=') != std::string_view::npos) {
        return quoted + " holds \"=\", which ends a key";
    }
    if (name.front() == ';') {
        return quoted + " begins with \";\", which makes the line a comment";
    }
    if (name.front() == '[') {
        return quoted + " begins with \"[\", which makes the line a section header";
    }
    return std::nullopt;
}

// A name to look up as the file spells it: plain ASCII (every name the tool
// uses) is the same in either kind of file and is taken as it is; anything
// else is encoded and handed to `keep`, which gives back the kept bytes.
// Nothing when the file cannot hold it.
template <typename Keep>
std::optional<std::string_view> SpelledWith(std::string_view name, TextMode mode, Keep&& keep) {
    if (IsPlainAscii(name)) {
        return name;
    }
    std::string why;
    auto encoded = Encode(name, mode, "", &why);
    if (!encoded) {
        return std::nullopt;
    }
    return keep(std::move(*encoded));
}

// As SpelledWith, kept in `store`.
std::optional<std::string_view> Spelled(std::string_view name, TextMode mode, std::string& store) {
    return SpelledWith(name, mode, [&](std::string encoded) {
        store = std::move(encoded);
        return std::string_view(store);
    });
}

// The file's bytes for a name, or why it cannot stand in the file.
std::optional<std::string> EncodeName(std::string_view name, NameKind kind, TextMode mode, std::string* why) {
    const char* what = kind == NameKind::Key ? "the key name " : "the section name ";
    auto encoded = Encode(name, mode, what + Quoted(name), why);
    if (!encoded) {
        return std::nullopt;
    }
    if (auto problem = NameProblem(name, kind)) {
        *why = std::move(*problem);
        return std::nullopt;
    }
    return encoded;
}

std::optional<EncodedWrite> EncodeWrite(const IniWrite& write, TextMode mode, std::string* why) {
    auto section = EncodeName(write.section, NameKind::Section, mode, why);
    if (!section) {
        return std::nullopt;
    }
    auto key = EncodeName(write.key, NameKind::Key, mode, why);
    if (!key) {
        return std::nullopt;
    }
    auto value = Encode(write.value, mode, "the value of " + Quoted(write.key), why,
                        write.secret ? Shown::Secret : Shown::Yes);
    if (!value) {
        return std::nullopt;
    }
    if (NeedsQuotes(*value)) {
        value = Quoted(*value);
    }
    return EncodedWrite{std::move(*section), std::move(*key), std::move(*value)};
}

std::string_view LineEndingOf(std::string_view bytes) {
    const std::size_t stop = bytes.find_first_of("\r\n");
    if (stop == std::string_view::npos) {
        return "\r\n";
    }
    if (bytes[stop] == '\n') {
        return "\n";
    }
    return (stop + 1 < bytes.size() && bytes[stop + 1] == '\n') ? "\r\n" : "\r";
}

// Makes one write in place, so that a save of a large file holds no third
// copy of it.
void Edit(std::string& bytes, std::size_t start, const EncodedWrite& w, SectionCache& sections) {
    const std::optional<Line> header = sections.Header(bytes, start, w.section);
    const Location where = header ? LocateIn(bytes, *header, w.key) : Location{};
    const std::string eol(LineEndingOf(std::string_view(bytes).substr(start)));
    switch (where.kind) {
        case Location::Kind::Entry: {
            if (!where.parsed.hasEquals) {
                bytes.insert(where.parsed.name.end, "=" + w.value);
                sections.Moved(where.parsed.name.end, static_cast<std::ptrdiff_t>(w.value.size() + 1));
                return;
            }
            std::size_t keep = where.parsed.equals + 1;
            while (keep < where.line.content.end && IsBlank(bytes[keep])) {
                ++keep;
            }
            const std::size_t old = where.line.content.end - keep;
            bytes.replace(keep, old, w.value);
            sections.Moved(keep + 1, static_cast<std::ptrdiff_t>(w.value.size()) - static_cast<std::ptrdiff_t>(old));
            return;
        }
        case Location::Kind::SectionOnly: {
            std::string added = where.line.terminated ? std::string() : eol;
            added.append(w.key).append("=").append(w.value).append(eol);
            bytes.insert(where.line.end, added);
            sections.Moved(where.line.end, static_cast<std::ptrdiff_t>(added.size()));
            return;
        }
        case Location::Kind::Nothing:
            break;
    }
    if (bytes.size() > start && bytes.back() != '\n' && bytes.back() != '\r') {
        bytes.append(eol);
    }
    sections.Added(w.section, bytes.size());
    bytes.append("[").append(w.section).append("]").append(eol);
    bytes.append(w.key).append("=").append(w.value).append(eol);
}

std::string ShortReason(platform::Failure failure, bool reading, std::uint64_t size) {
    using platform::Failure;
    switch (failure) {
        case Failure::None: return {};
        case Failure::Missing: return "the file does not exist";
        case Failure::FolderMissing: return "the folder of the file does not exist";
        case Failure::NotAFile: return "a folder or another non-file stands where the file should be";
        case Failure::LinkLoop: return "the links leading to the file go round in a circle";
        case Failure::Link: return "the user file is a link";
        case Failure::Locked: return "the user file is locked by another program";
        case Failure::NotText: return "the user file is not a text file";
        case Failure::CannotKeep: return "a new file could not keep the owner and attributes of the user file";
        case Failure::Exists: return "another file was made in its place meanwhile";
        case Failure::Unconfirmed: return "saved, but the disk did not confirm it";
        case Failure::ReadOnly: return "the file is read-only";
        case Failure::AccessDenied:
            return reading ? "you are not allowed to read the file" : "you are not allowed to write the file";
        case Failure::DiskFull: return "there is no room left on the disk";
        case Failure::SizeLimit: return "the file would exceed the file-size limit";
        case Failure::KeptChanging: return "another program kept changing the file while it was being saved";
        case Failure::InUse: return "the file is in use by another program";
        case Failure::BadName: return "Windows cannot hold a file of that name";
        case Failure::TooLarge:
            return "the file is too large to be a user file (" + std::to_string((size + (1u << 19)) >> 20) + " MB)";
        case Failure::Other: break;
    }
    return reading ? "the file could not be read" : "the file could not be written";
}

// The short reason, then the system's own words where it gave some.
std::string Describe(platform::Failure failure, bool reading, const std::string& detail, std::uint64_t size) {
    std::string reason = ShortReason(failure, reading, size);
    if (!detail.empty()) {
        reason += " (" + detail + ")";
    }
    return reason;
}

// Whether every byte is below 0x80, eight at a time.
bool IsSevenBit(std::string_view text) {
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, text.data() + i, 8);
        if ((word & 0x8080808080808080ull) != 0) {
            return false;
        }
    }
    for (; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0x80) != 0) {
            return false;
        }
    }
    return true;
}

// What the read gives for an entry's stored bytes, handed to `take` as a
// view that lasts for the call.
template <typename Take>
void TakeValue(std::string_view raw, TextMode mode, Take&& take) {
    if (IsSevenBit(raw)) {
        take(raw.substr(0, kMaxValueLength));  // one byte, one character, in either kind of file
        return;
    }
    // The profile functions count a code page's bytes, UTF-8's characters.
    const std::string text = mode == TextMode::Utf8
                                 ? Capped(Decode(raw, mode))
                                 : Decode(raw.substr(0, platform::SystemTextPrefix(raw, kMaxValueLength)), mode);
    take(std::string_view(text));
}

// Whether the stored bytes hold more than TakeValue gives of them.
bool LongerThanRead(std::string_view raw, TextMode mode) {
    if (raw.size() <= kMaxValueLength) {
        return false;  // no more bytes, so no more characters
    }
    if (IsSevenBit(raw)) {
        return true;
    }
    if (mode == TextMode::Utf8) {
        const std::string text = Decode(raw, mode);
        return Utf8Prefix(text, kMaxValueLength).size() < text.size();
    }
    return platform::SystemTextPrefix(raw, kMaxValueLength) < raw.size();
}

std::string ValueText(std::string_view raw, TextMode mode) {
    std::string out;
    TakeValue(raw, mode, [&](std::string_view value) { out.assign(value); });
    return out;
}

// The header of the first section named `fileSection` (as the file spells
// it), from what the text already knows where it can.
std::optional<Line> HeaderOf(const ProfileText& profile, const FileText& text, std::string_view fileSection) {
    if (const std::optional<std::size_t> known = profile.KnownHeader(fileSection)) {
        return *known == ProfileText::kNoSection ? std::nullopt : std::optional<Line>(LineAt(profile.Bytes(), *known));
    }
    return FindSection(profile.Bytes(), text.start, fileSection);
}

// Where the first section named `section` holds `key` with a value (an
// entry with "="), or nothing.
std::optional<Location> EntryWithValue(const ProfileText& profile, std::string_view section, std::string_view key) {
    const FileText text = Inspect(profile.Bytes());
    std::string sectionStore;
    std::string keyStore;
    const auto fileSection = Spelled(section, text.mode, sectionStore);
    const auto fileKey = Spelled(key, text.mode, keyStore);
    if (!fileSection || !fileKey) {
        return std::nullopt;
    }
    const std::optional<Line> header = HeaderOf(profile, text, *fileSection);
    if (!header) {
        return std::nullopt;
    }
    Location where = LocateIn(profile.Bytes(), *header, *fileKey);
    if (where.kind != Location::Kind::Entry || !where.parsed.hasEquals) {
        return std::nullopt;
    }
    return where;
}

// Hands `take` the first entry of each key not yet decided in the section
// that `header` begins, until every key is decided or the section ends, with
// its stored bytes (no value for an entry without "="). `names` are the keys
// as the file spells them; `prepared`, their tables if made before.
template <typename Take>
void ScanSection(std::string_view bytes, const Line& header, std::span<const std::string_view> names,
                 std::span<char> decided, std::size_t left, const KeyTables* prepared, Take&& take) {
    // A section of the wanted keys alone, in their order (as the server
    // writes a slot), needs no tables: they are made at the first line that
    // is not the key expected next, so that only a section holding more
    // pays for them.
    std::unique_ptr<const KeyTables> made;
    const KeyTables* tables = prepared;
    const std::size_t count = names.size();
    std::size_t next = 0;  // the key after the last one found
    LineScan scan(bytes, header.end);
    Line line;
    while (left > 0 && scan.Next(tables != nullptr ? tables->filter : LineFilter::Everything(), line)) {
        const ParsedLine parsed = Parse(bytes, line);
        if (parsed.kind == LineKind::Header) {
            return;  // only the first section of a name counts
        }
        if (parsed.kind != LineKind::Entry) {
            continue;
        }
        const std::string_view name = Text(bytes, parsed.name);
        std::optional<std::size_t> i;
        if (decided[next] == 0 && SameName(name, names[next])) {
            i = next;
        } else {
            if (tables == nullptr) {
                made = std::make_unique<const KeyTables>(names, decided);
                tables = made.get();
            }
            i = tables->index.Find(name, names, decided);
        }
        if (!i) {
            continue;
        }
        // The first entry of a key decides, with or without a value.
        decided[*i] = 1;
        --left;
        next = *i + 1 == count ? 0 : *i + 1;
        take(*i, name, parsed.hasEquals ? std::optional<std::string_view>(RawValue(bytes, parsed, line)) : std::nullopt);
    }
}

// Each entry of `keys` in the first section named `section`, with the key
// as the file spells it, its stored bytes (none for an entry without "=")
// and the kind of file they are in.
template <typename Take>
void CollectEntries(const ProfileText& profile, std::string_view section, const std::vector<std::string_view>& keys,
                    Take&& take) {
    const std::string_view bytes = profile.Bytes();
    const FileText text = Inspect(bytes);
    std::string sectionStore;
    const auto fileSection = Spelled(section, text.mode, sectionStore);
    if (!fileSection || keys.empty()) {
        return;
    }
    const std::optional<Line> header = HeaderOf(profile, text, *fileSection);
    if (!header) {
        return;
    }
    // The file's spelling of each key; plain ASCII (every key the tool uses)
    // is the same in either kind of file and needs no copy.
    std::vector<std::string> encodedStore;
    const auto keep = [&](std::string encoded) -> std::string_view {
        if (encodedStore.empty()) {
            encodedStore.reserve(keys.size());  // so that no view into it moves
        }
        return encodedStore.emplace_back(std::move(encoded));
    };
    Scratch<std::string_view, 32> names(keys.size());
    Scratch<char, 32> decided(keys.size(), 0);
    std::size_t left = keys.size();
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (const std::optional<std::string_view> name = SpelledWith(keys[i], text.mode, keep)) {
            names[i] = *name;
        } else {
            decided[i] = 1;  // cannot stand in the file
            --left;
        }
    }
    ScanSection(bytes, *header, names.span(), decided.span(), left, nullptr,
                [&](std::size_t i, std::string_view fileKey, std::optional<std::string_view> raw) {
                    take(i, fileKey, raw, text.mode);
                });
}

// As CollectEntries, for the keys found with a value only.
template <typename Take>
void CollectValues(const ProfileText& profile, std::string_view section, const std::vector<std::string_view>& keys,
                   Take&& take) {
    CollectEntries(profile, section, keys,
                   [&](std::size_t i, std::string_view, std::optional<std::string_view> raw, TextMode mode) {
                       if (raw) {
                           TakeValue(*raw, mode, [&](std::string_view value) { take(i, value); });
                       }
                   });
}

}  // namespace

std::string ReadFailureReason(const platform::ReadResult& read) {
    return Describe(read.failure, true, read.detail, read.size);
}

std::string UpdateFailureReason(const UpdateResult& result) {
    return Describe(result.failure, result.whileReading, result.detail, result.size);
}

Status StatusOf(const UpdateResult& result) {
    if (result.failure == platform::Failure::None) {
        return Status::Success();
    }
    if (result.failure == platform::Failure::Unconfirmed) {
        return Status::Warned(UpdateFailureReason(result));  // the new bytes are in the file
    }
    return Status::Failed(UpdateFailureReason(result));
}

std::string ProfileText::Value(std::string_view section, std::string_view key, std::string_view fallback) const {
    const std::optional<Location> where = EntryWithValue(*this, section, key);
    return where ? ValueText(ValueOf(bytes_, *where), Inspect(bytes_).mode) : Capped(std::string(fallback));
}

std::vector<std::string> ProfileText::Values(std::string_view section,
                                             const std::vector<std::string_view>& keys) const {
    std::vector<std::string> values(keys.size());
    CollectValues(*this, section, keys, [&](std::size_t i, std::string_view value) { values[i] = value; });
    return values;
}

std::vector<std::optional<std::string>> ProfileText::Entries(std::string_view section,
                                                             const std::vector<std::string_view>& keys) const {
    std::vector<std::optional<std::string>> values(keys.size());
    CollectValues(*this, section, keys, [&](std::size_t i, std::string_view value) { values[i] = std::string(value); });
    return values;
}

void ProfileText::VisitStored(
    std::string_view section, const std::vector<std::string_view>& keys,
    const std::function<void(std::size_t index, std::string_view value, bool cut)>& take) const {
    CollectEntries(*this, section, keys,
                   [&](std::size_t i, std::string_view, std::optional<std::string_view> raw, TextMode mode) {
                       if (raw) {
                           const bool cut = LongerThanRead(*raw, mode);
                           TakeValue(*raw, mode, [&](std::string_view value) { take(i, value, cut); });
                       }
                   });
}

void ProfileText::Visit(std::string_view section, const std::vector<std::string_view>& keys,
                        const std::function<void(std::size_t index, std::string_view value)>& take) const {
    CollectValues(*this, section, keys, take);
}

void ProfileText::FindSections(const std::vector<std::string_view>& sections) const {
    const FileText text = Inspect(bytes_);
    Scratch<std::string, 4> stores(sections.size());
    Scratch<std::string_view, 4> views(sections.size());
    std::size_t count = 0;
    for (std::size_t i = 0; i < sections.size(); ++i) {
        if (const auto spelled = Spelled(sections[i], text.mode, stores[i])) {
            views[count++] = *spelled;
        }
    }
    Scratch<std::optional<Line>, 4> found(count);
    users::FindSections(bytes_, text.start, views.span().first(count), found.span());
    known_.reserve(known_.size() + count);
    for (std::size_t i = 0; i < count; ++i) {
        known_.push_back({std::string(views[i]), found[i] ? found[i]->content.begin : kNoSection});
    }
}

std::optional<std::size_t> ProfileText::KnownHeader(std::string_view fileSection) const {
    for (const Known& known : known_) {
        if (SameName(known.name, fileSection)) {
            return known.at;
        }
    }
    return std::nullopt;
}

bool ProfileText::HasValue(std::string_view section, std::string_view key) const {
    return EntryWithValue(*this, section, key).has_value();
}

// The query's names as one kind of file spells them.
struct ProfileQuery::Prepared {
    struct SectionSpelling {
        std::vector<std::string_view> keys;  // empty views for keys the file cannot hold
        std::vector<char> unspellable;
        std::size_t spellable = 0;
        std::optional<KeyTables> tables;
    };
    struct Spelling {
        std::deque<std::string> store;  // names that differ from the query's; never moves
        std::vector<SectionSpelling> sections;
        std::vector<std::string_view> findable;  // the sections the file can hold,
        std::vector<std::size_t> findableIndex;  // and their places in the query
    };
    std::array<Spelling, 2> modes;  // by TextMode

    explicit Prepared(const std::vector<Section>& query) {
        for (const TextMode mode : {TextMode::Cp1252, TextMode::Utf8}) {
            Spelling& spelling = modes[static_cast<std::size_t>(mode)];
            const auto keep = [&](std::string encoded) -> std::string_view {
                return spelling.store.emplace_back(std::move(encoded));
            };
            for (std::size_t s = 0; s < query.size(); ++s) {
                SectionSpelling& section = spelling.sections.emplace_back();
                for (const std::string_view key : query[s].keys) {
                    const std::optional<std::string_view> name = SpelledWith(key, mode, keep);
                    section.keys.push_back(name.value_or(std::string_view()));
                    section.unspellable.push_back(name ? 0 : 1);
                    section.spellable += name ? 1 : 0;
                }
                section.tables.emplace(section.keys, section.unspellable);
                const std::optional<std::string_view> name = SpelledWith(query[s].name, mode, keep);
                if (name && section.spellable > 0) {
                    spelling.findable.push_back(*name);
                    spelling.findableIndex.push_back(s);
                }
            }
        }
    }
};

ProfileQuery::ProfileQuery(std::vector<Section> sections) : prepared_(std::make_unique<const Prepared>(sections)) {}

ProfileQuery::~ProfileQuery() = default;

void ProfileQuery::Read(const ProfileText& text, const Take& take) const {
    const std::string_view bytes = text.Bytes();
    const FileText file = Inspect(bytes);
    const Prepared::Spelling& spelling = prepared_->modes[static_cast<std::size_t>(file.mode)];
    const std::size_t count = spelling.findable.size();
    Scratch<std::optional<Line>, 8> found(count);
    users::FindSections(bytes, file.start, spelling.findable, found.span());
    for (std::size_t f = 0; f < count; ++f) {
        if (!found[f]) {
            continue;
        }
        const std::size_t s = spelling.findableIndex[f];
        const Prepared::SectionSpelling& section = spelling.sections[s];
        Scratch<char, 32> decided(section.keys.size());
        std::copy(section.unspellable.begin(), section.unspellable.end(), decided.data());
        ScanSection(bytes, *found[f], section.keys, decided.span(), section.spellable, &*section.tables,
                    [&](std::size_t k, std::string_view fileKey, std::optional<std::string_view> raw) {
                        if (!raw) {
                            take(s, k, fileKey, std::nullopt);
                            return;
                        }
                        TakeValue(*raw, file.mode, [&](std::string_view value) { take(s, k, fileKey, value); });
                    });
    }
}

std::string ReadIni(std::string_view section, std::string_view key, std::string_view fallback,
                    const std::filesystem::path& file) {
    platform::ReadResult read = ReadUserFile(file);
    if (read.failure != platform::Failure::None) {
        read.bytes.clear();
    }
    return ProfileText(std::move(read.bytes)).Value(section, key, fallback);
}

Status ApplyWrites(std::string_view from, const std::vector<IniWrite>& writes, std::string& bytes) {
    const FileText text = Inspect(from);
    std::vector<EncodedWrite> encoded;
    encoded.reserve(writes.size());
    std::string why;
    for (const IniWrite& write : writes) {
        auto one = EncodeWrite(write, text.mode, &why);
        if (!one) {
            return Status::Failed(why);
        }
        encoded.push_back(std::move(*one));
    }
    std::size_t growth = 0;
    for (const EncodedWrite& write : encoded) {
        growth += write.section.size() + write.key.size() + write.value.size() + 8;
    }
    // Room first, then the copy: the edits never move the whole file, and a
    // large file is never held a third time.
    bytes.clear();
    bytes.reserve(from.size() + growth);
    bytes.assign(from);
    SectionCache sections;
    for (const EncodedWrite& write : encoded) {
        Edit(bytes, text.start, write, sections);
    }
    return Status::Success();
}

Status WriteIni(std::string_view section, std::string_view key, std::string_view value,
                const std::filesystem::path& file) {
    return WriteIniSequence({IniWrite{section, key, value}}, file);
}

Status WriteIniSequence(const std::vector<IniWrite>& writes, const std::filesystem::path& file) {
    Status refused = Status::Success();
    const UpdateResult result =
        UpdateFile(file, [&](const platform::ReadResult& current, std::string& next) {
            refused = ApplyWrites(current.bytes, writes, next);
            return refused.ok;
        });
    if (!refused) {
        return refused;
    }
    return StatusOf(result);
}

}  // namespace users
