/*
 * Buffers the program's output, keeps messages and the progress line apart, and writes JSON arrays
 * element by element. WriteBuffer gathers bytes until a block is full, a line ends on a
 * line-buffered stream or a flush asks for them, and after a failed write it refuses more. Io
 * holds a pointer to the current Progress and clears its line before printing. JsonArrayWriter
 * prints through Io and closes its array when destroyed, so it must end before its Io and before
 * any output meant to follow the array.
 */
#include "output.h"

#include <algorithm>
#include <array>

#include "quoting.h"

namespace cli {
namespace {

constexpr std::size_t kBlock = 64 * 1024;

// Works from the right, so an inserted comma does not shift the places still to come: 1234567
// becomes 1234,567, then 1,234,567.
std::string Thousands(std::size_t n) {
    std::string digits = std::to_string(n);
    for (std::size_t at = digits.size(); at > 3; at -= 3) {
        digits.insert(at - 3, 1, ',');
    }
    return digits;
}

}  // namespace

WriteBuffer::WriteBuffer(Writer write, bool lineBuffered) : write_(std::move(write)), lineBuffered_(lineBuffered) {
    buffer_.reserve(kBlock);
}

// The buffer is emptied even when the write fails: those bytes are not offered again, and the
// first reason is kept because later calls return early.
bool WriteBuffer::Drain() {
    if (failure_) {
        return false;
    }
    if (!buffer_.empty()) {
        failure_ = write_(buffer_);
        buffer_.clear();
    }
    return !failure_;
}

// The constructor sets up no put area, so single characters arrive here. An eof argument carries
// no character and is answered with a value other than eof, which means success.
WriteBuffer::int_type WriteBuffer::overflow(int_type c) {
    if (failure_) {
        return traits_type::eof();
    }
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        buffer_ += traits_type::to_char_type(c);
        const bool lineEnd = lineBuffered_ && traits_type::to_char_type(c) == '\n';
        if ((buffer_.size() >= kBlock || lineEnd) && !Drain()) {
            return traits_type::eof();
        }
    }
    return traits_type::not_eof(c);
}

// The text is appended whole before the size is checked, so the writer may get more than kBlock
// bytes at once. Returning 0 makes the stream set its bad bit.
std::streamsize WriteBuffer::xsputn(const char* data, std::streamsize size) {
    if (failure_) {
        return 0;
    }
    buffer_.append(data, static_cast<std::size_t>(size));
    const bool lineEnd =
        lineBuffered_ && std::char_traits<char>::find(data, static_cast<std::size_t>(size), '\n') != nullptr;
    if ((buffer_.size() >= kBlock || lineEnd) && !Drain()) {
        return 0;
    }
    return size;
}

int WriteBuffer::sync() { return Drain() ? 0 : -1; }

// The progress line goes first, or the message would start in the middle of it.
void Io::Fail(const std::string& line) {
    if (progress != nullptr) {
        progress->Clear();
    }
    err << Printable(line) << '\n' << std::flush;
    ++failures;
}

void Io::Warn(const std::string& line) {
    if (progress != nullptr) {
        progress->Clear();
    }
    err << "warning: " << Printable(line) << '\n' << std::flush;
}

// Told once for each Io, however many statuses carry the mark.
void Io::Renamed(const users::Status& status) {
    if (status.renamed && !renamedTold) {
        renamedTold = true;
        Warn(std::string(users::kRenamedNotice));
    }
}

std::ostream& Io::Out() {
    if (progress != nullptr) {
        progress->Clear();
    }
    return out;
}

void Io::Record(std::string_view line) {
    Out() << line << '\n';
    out.flush();
}

// Registers with `io` even when not shown. The destructor sets the pointer to null rather than
// back to an earlier one, so an Io serves one Progress at a time. A shown total is above zero,
// which lets Step divide by it.
Progress::Progress(Io& io, std::string_view what, std::size_t total)
    : io_(io), what_(what), total_(total), shown_(io.terminal.errIsTerminal && total > kShownAbove) {
    io_.progress = this;
}

Progress::~Progress() {
    Clear();
    io_.progress = nullptr;
}

// Overwrites the line with spaces, one short of the width so that the cursor does not wrap. A
// width of 1 or less counts as 80 columns.
void Progress::Clear() {
    if (shown_ && drawn_) {
        const int columns = io_.terminal.columns > 1 ? io_.terminal.columns : 80;
        io_.err << '\r' << std::string(static_cast<std::size_t>(columns - 1), ' ') << '\r' << std::flush;
        drawn_ = false;
    }
}

void Progress::Step(std::size_t done) {
    if (!shown_) {
        return;
    }
    const std::size_t percent = std::min<std::size_t>(done * 100 / total_, 100);
    // Draws again only when the percentage moves or the line was cleared, which keeps calls for
    // single items cheap.
    if (drawn_ && percent == percent_) {
        return;
    }
    percent_ = percent;
    // One column short of the width: a line that fills it wraps on some terminals.
    const std::size_t width = static_cast<std::size_t>(io_.terminal.columns > 1 ? io_.terminal.columns : 80) - 1;
    const std::string tail =
        " " + std::to_string(percent) + "% " + Thousands(done) + " of " + Thousands(total_) + " " + what_;
    std::string line;
    // Leaves room for two brackets and at least ten cells. With 80 columns and a tail of 25
    // characters, 52 cells would fit; the cap makes it 40, and 50% fills 20.
    if (width >= tail.size() + 12) {
        const std::size_t bar = std::min<std::size_t>(width - tail.size() - 2, 40);
        const std::size_t filled = percent * bar / 100;
        line = "[" + std::string(filled, '#') + std::string(bar - filled, ' ') + "]" + tail;
    } else {
        // Too narrow for a bar: the tail alone, without its leading space and cut to the width.
        line = tail.substr(1, width);
    }
    io_.err << '\r' << line << std::flush;
    drawn_ = true;
}

std::string Dumped(const Json& json, int indent) {
    // Values come from the core as UTF-8; a file name that is not is shown
    // with U+FFFD rather than stopping the output.
    return json.dump(indent, ' ', false, Json::error_handler_t::replace);
}

namespace {

// Printable ASCII other than the quote and the backslash: the bytes a JSON
// string holds as they are, with no escape and no UTF-8 to check.
constexpr std::array<bool, 256> kVerbatim = [] {
    std::array<bool, 256> verbatim{};
    for (int byte = 0x20; byte < 0x7F; ++byte) {
        verbatim[static_cast<std::size_t>(byte)] = byte != '"' && byte != '\\';
    }
    return verbatim;
}();

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
    // The cast matters where char is signed: a byte above 0x7F would otherwise give a negative
    // index.
    const bool verbatim = std::all_of(text.begin(), text.end(),
                                      [](char c) { return kVerbatim[static_cast<unsigned char>(c)]; });
    if (!verbatim) {
        // The library adds the quotes itself here, along with the escapes.
        out += Dumped(Json(std::string(text)));
        return;
    }
    out += '"';
    out += text;
    out += '"';
}

JsonArrayWriter::JsonArrayWriter(Io& io, bool flushEach) : io_(io), flushEach_(flushEach) {}

JsonArrayWriter::~JsonArrayWriter() {
    // With no element added the opening bracket is still unwritten, so both are printed here.
    io_.Out() << (any_ ? "\n]\n" : "[]\n");
    io_.out.flush();
}

void JsonArrayWriter::Add(const Json& element) { AddDumped(Dumped(element)); }

void JsonArrayWriter::AddDumped(std::string_view element) {
    // The separator goes before an element, since which one is last is not known until the
    // destructor runs. `element` must already be JSON; it is written unchecked.
    io_.Out().write(any_ ? ",\n" : "[\n", 2);
    io_.Out().write(element.data(), static_cast<std::streamsize>(element.size()));
    if (flushEach_) {
        io_.out.flush();
    }
    any_ = true;
}

}  // namespace cli
