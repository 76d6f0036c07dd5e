// How the commands write: standard output through a buffer whose failed
// write is remembered, failures and warnings on standard error, a progress
// line on a terminal, JSON through nlohmann-json.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

#include "reasons.h"
#include "status.h"

namespace cli {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view kMaskedPassword = "********";

// A stream buffer over a write function (standard output's, in the
// program): it writes in blocks, and after the first failed write it
// keeps the reason and takes nothing more.
class WriteBuffer : public std::streambuf {
public:
    // Gives the system's reason when a write fails, nothing when it went in.
    using Writer = std::function<std::optional<std::string>(std::string_view)>;
    // `lineBuffered`: each line goes out when it ends, as on a terminal,
    // where a reader watches the lines come.
    explicit WriteBuffer(Writer write, bool lineBuffered = false);
    [[nodiscard]] const std::optional<std::string>& Failure() const { return failure_; }

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* data, std::streamsize size) override;
    int sync() override;

private:
    bool Drain();

    Writer write_;
    bool lineBuffered_;
    std::string buffer_;
    std::optional<std::string> failure_;
};

// Where a run's progress is shown: one line on a terminal's standard error.
struct Terminal {
    bool errIsTerminal = false;
    int columns = 0;  // 0: unknown
    bool outIsTerminal = false;  // what `get` prints there is escaped
};

class Progress;

struct Io {
    std::ostream& out;
    std::ostream& err;
    Terminal terminal;
    int failures = 0;
    Progress* progress = nullptr;  // the bulk command's, while it runs
    bool renamedTold = false;      // the rename notice was given

    // One failure, on its own line of standard error; a control left in it
    // unquoted is escaped there (see Printable).
    void Fail(const std::string& line);
    // What an administrator should know of a change that was made.
    void Warn(const std::string& line);
    // Of a save the file system made a plain rename: told once a run.
    void Renamed(const users::Status& status);
    // A line of output that records a change: written through at once, so
    // that the output of a run that is killed holds every change it made.
    void Record(std::string_view line);
    // Before output goes to standard output: the progress line steps aside.
    std::ostream& Out();
    // Standard output could not be written: the command stops.
    [[nodiscard]] bool OutputLost() const { return !out.good(); }
};

// A progress line on standard error for a long run on a terminal: fitted to
// its width, cleared before any line of output and when the run ends.
class Progress {
public:
    Progress(Io& io, std::string_view what, std::size_t total);
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    ~Progress();

    void Step(std::size_t done);
    void Clear();

    // Runs shorter than this show none: they end before it could be read.
    static constexpr std::size_t kShownAbove = 1000;

private:
    Io& io_;
    std::string what_;
    std::size_t total_;
    bool shown_;
    bool drawn_ = false;
    std::size_t percent_ = 0;
};

[[nodiscard]] std::string Dumped(const Json& json, int indent = -1);

// Appends `text` as a JSON string, byte for byte as Dumped writes it: text
// that needs no escape is copied between quotes, and any other goes
// through nlohmann-json, so that every escape stays the library's.
void AppendJsonString(std::string& out, std::string_view text);

// A JSON array written one element a line as the elements come, so that a
// listing of every user never has to be held whole.
class JsonArrayWriter {
public:
    // `flushEach`: each element goes out at once (a record of changes).
    explicit JsonArrayWriter(Io& io, bool flushEach = false);
    JsonArrayWriter(const JsonArrayWriter&) = delete;
    JsonArrayWriter& operator=(const JsonArrayWriter&) = delete;
    ~JsonArrayWriter();
    void Add(const Json& element);
    // An element already dumped as Dumped gives it.
    void AddDumped(std::string_view element);

private:
    Io& io_;
    bool flushEach_;
    bool any_ = false;
};

}  // namespace cli
