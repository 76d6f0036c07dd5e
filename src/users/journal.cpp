#include "journal.h"

#include "reasons.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <thread>
#include <utility>
#include <mutex>
#include <optional>
#include <random>

#include <nlohmann/json.hpp>

#include "file_access.h"
#include "platform.h"
#include "user_model.h"

namespace users::journal {
namespace {

struct State {
    std::mutex mutex;
    bool started = false;
    std::string program;
    std::string by;  // the operating-system user, asked once
    Grouping grouping = Grouping::EachSave;
    std::string runId;
    std::uint64_t serial = 0;
};

State& Current() {
    static State state;
    return state;
}

// yyyymmddThhmmssZ and the ISO 8601 time with milliseconds, both in UTC.
struct Stamp {
    std::string compact;
    std::string iso;
};

Stamp Now() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const auto day = floor<days>(now);
    const year_month_day date{day};
    const hh_mm_ss time{floor<milliseconds>(now - day)};
    char compact[32];
    char iso[40];
    std::snprintf(compact, sizeof compact, "%04d%02u%02uT%02d%02d%02dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    std::snprintf(iso, sizeof iso, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
    return {compact, iso};
}

std::string RandomHex() {
    std::random_device random;
    char text[16];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(random()));
    return text;
}

// Sections and keys of every value a record can name, with its field name.
struct Known {
    std::vector<std::string> names;  // the account's five, then each slot's 26
    std::unique_ptr<ProfileQuery> query;
};

const Known& KnownValues() {
    static const Known known = [] {
        Known k;
        std::vector<ProfileQuery::Section> sections;
        std::vector<std::string_view> account;
        for (const AccountKey& key : kAccountKeys) {
            account.push_back(key.key);
            k.names.emplace_back(key.key);
        }
        sections.push_back({kAccountSection, account});
        for (const CharacterSlot slot : kCharacterSlots) {
            std::vector<std::string_view> keys;
            for (const CharacterKey& key : kCharacterKeys) {
                keys.push_back(key.readKey);
                k.names.push_back(std::string(slot.Section()) + "." + std::string(key.readKey));
            }
            sections.push_back({slot.Section(), keys});
        }
        k.query = std::make_unique<ProfileQuery>(std::move(sections));
        return k;
    }();
    return known;
}

std::vector<std::optional<std::string>> ValuesOf(const ProfileText& text) {
    const Known& known = KnownValues();
    std::vector<std::optional<std::string>> values(known.names.size());
    known.query->Read(text, [&](std::size_t section, std::size_t key, const ProfileQuery::Found& found) {
        const std::size_t at = section == 0 ? key : kAccountKeys.size() + (section - 1) * kCharacterKeys.size() + key;
        if (!values[at]) {
            values[at] = std::string(found.value.value_or(std::string_view()));
        }
    });
    return values;
}

std::string UserOf(const std::filesystem::path& userFile) {
    return platform::DisplayName(userFile.filename().native());
}

// A name set aside is the journal's stem, a dot, the stamp, a dash, the
// number, and the journal's extension.
constexpr std::string_view kExtension = ".jsonl";
static_assert(kFileName.ends_with(kExtension));
constexpr std::string_view kStem = kFileName.substr(0, kFileName.size() - kExtension.size());
constexpr std::size_t kNumberDigits = 6;

// What stands between the stem's dot and the extension of a name set aside.
std::string_view MiddleOf(std::string_view name) {
    return name.substr(kStem.size() + 1, name.size() - kStem.size() - 1 - kExtension.size());
}

// The number after a stamp's dash; 0 where there is none (the random
// part of earlier versions' names).
unsigned long NumberIn(std::string_view middle, std::size_t stampSize) {
    if (middle.size() != stampSize + 1 + kNumberDigits || middle[stampSize] != '-') {
        return 0;
    }
    unsigned long number = 0;
    for (const char c : middle.substr(stampSize + 1)) {
        if (c < '0' || c > '9') {
            return 0;
        }
        number = number * 10 + static_cast<unsigned long>(c - '0');
    }
    return number;
}

// The name a full journal goes to: the time, then a number past the
// newest name in the folder when that has the same time or a later one
// (a clock put back), so that the names sort as text in the order the
// journals were set aside, however many in one second. `skip` moves past
// names taken meanwhile by another copy.
std::string AsideName(const std::filesystem::path& folder, unsigned long skip) {
    std::string newest;
    for (const std::filesystem::path::string_type& native : platform::FolderNames(folder)) {
        std::string name = platform::DisplayName(native);
        if (IsSetAsideName(name) && name > newest) {
            newest = std::move(name);
        }
    }
    std::string stamp = Now().compact;
    unsigned long number = 1;
    if (!newest.empty()) {
        const std::string_view middle = MiddleOf(newest);
        const std::string_view was = middle.substr(0, std::min(stamp.size(), middle.size()));
        if (was >= stamp) {
            stamp = std::string(was);
            number = NumberIn(middle, stamp.size()) + 1;
        }
    }
    char digits[24];
    std::snprintf(digits, sizeof digits, "%0*lu", static_cast<int>(kNumberDigits), number + skip);
    return std::string(kStem) + "." + stamp + "-" + digits + std::string(kExtension);
}

// Sets a full journal aside under a name nobody has yet; true when it did.
// A rename moves whatever stands at the name in one step, so a race with
// another copy doing the same leaves two files set aside, in the order of
// the renames, never a lost line. Where it cannot be done, the record goes
// into the full journal.
bool RotateIfFull(const std::filesystem::path& journal) {
    constexpr unsigned long kTries = 16;
    for (unsigned long skip = 0; skip < kTries && platform::SizeOf(journal) >= kRotateBytes; ++skip) {
        const platform::Fault fault =
            platform::RenameNew(journal, journal.parent_path() / AsideName(journal.parent_path(), skip));
        if (!fault) {
            return true;
        }
        if (fault.failure != platform::Failure::Exists) {
            return false;
        }
    }
    return false;
}

// Why a journal could not be written where the system gave no words.
std::string JournalReason(const platform::Fault& fault) {
    switch (fault.failure) {
        case platform::Failure::Link: return "it is a link, which is never followed";
        case platform::Failure::NotAFile: return "something other than a file stands at its name";
        case platform::Failure::UnsafeFolder: return UpdateFailureReason({fault.failure, false, {}, 0});
        default: return {};
    }
}

Status JournalFailure(const std::filesystem::path& journal, const platform::Fault& fault) {
    const std::string why = fault.detail.empty() ? JournalReason(fault) : fault.detail;
    return Status::Failed("the change could not be written to the journal " + journal.filename().string() +
                          (why.empty() ? std::string() : ": " + why) + ", so it was not made");
}

// The appended line on the disk, and where `folder` is given (a name in it
// is new), that name too.
platform::Fault FlushAppended(const platform::OpenFile& file, const std::filesystem::path& folder) {
    if (platform::Fault fault = platform::Flush(file)) {
        return fault;
    }
    return folder.empty() ? platform::Fault{} : platform::FlushFolder(folder);
}

// The flush of the line a save appended last, under way while the save
// writes and flushes its new file: the two flushes overlap, and the save
// waits for this one before its file takes the old one's place.
struct PendingFlush {
    std::filesystem::path journal;
    std::future<platform::Fault> done;
};

// Held by address, so that the thread-local itself needs no destructor: a
// thread's objects with destructors are torn down unreliably at its end by
// some Windows runtimes. A save always waits for its flush (or marks its
// record not done), which takes the object back.
thread_local PendingFlush* pending = nullptr;

// One thread that flushes journal files handed to it, so that a save does
// not start a thread of its own each time.
class Flusher {
public:
    Flusher() : worker_([this] { Work(); }) {}
    Flusher(const Flusher&) = delete;
    Flusher& operator=(const Flusher&) = delete;
    ~Flusher() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        worker_.join();
    }

    std::future<platform::Fault> Flush(platform::OpenFile file, std::filesystem::path folder) {
        std::packaged_task<platform::Fault()> task(
            [file = std::make_shared<platform::OpenFile>(std::move(file)), folder = std::move(folder)] {
                return FlushAppended(*file, folder);
            });
        std::future<platform::Fault> done = task.get_future();
        {
            const std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        wake_.notify_one();
        return done;
    }

private:
    void Work() {
        for (;;) {
            std::packaged_task<platform::Fault()> task;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
                if (tasks_.empty()) {
                    return;
                }
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::packaged_task<platform::Fault()>> tasks_;
    bool stopping_ = false;
    std::thread worker_;
};

// The process's flusher. A child forked from a process that journaled has
// its parent's flusher but not its thread: it starts one of its own, and
// leaves the parent's, whose thread it cannot join, untouched.
Flusher& TheFlusher() {
    static std::mutex mutex;
    static Flusher* flusher = nullptr;
    static std::uint64_t owner = 0;
    const std::uint64_t me = platform::ProcessNumber();
    const std::lock_guard lock(mutex);
    if (flusher == nullptr || owner != me) {
        flusher = new Flusher();  // never torn down: it flushes until the process ends
        owner = me;
    }
    return *flusher;
}

Status Append(const std::filesystem::path& userFile, const std::string& line, bool flushLater) {
    const std::filesystem::path journal = JournalOf(userFile);
    const std::filesystem::path work = journal.parent_path();
    const std::filesystem::path usersFolder = work.parent_path();
    // A record may be the first thing a users folder's saves keep.
    if (const platform::Fault fault = ReadyWorkFolder(usersFolder, true)) {
        return JournalFailure(journal, fault);
    }
    const bool rotated = RotateIfFull(journal);
    platform::OpenFile opened;
    bool made = false;
    if (const platform::Fault fault = platform::Append(journal, line, usersFolder, opened, made)) {
        return JournalFailure(journal, fault);
    }
    // A record in a journal made anew, or past one set aside, is on the
    // disk only once the folder's new names are.
    std::filesystem::path newNames = made || rotated ? work : std::filesystem::path();
    if (!flushLater) {
        if (const platform::Fault fault = FlushAppended(opened, newNames)) {
            return JournalFailure(journal, fault);
        }
        return Status::Success();
    }
    delete pending;
    pending = new PendingFlush{journal, TheFlusher().Flush(std::move(opened), std::move(newNames))};
    return Status::Success();
}

}  // namespace

Status Flushed();

void Start(std::string program, Grouping grouping) {
    // A save killed part way that had recorded its change is marked when
    // what it left is found.
    SetCutShortHandler([](const std::string& tag, const std::filesystem::path& file) { MarkCutShort(tag, file); });
    State& state = Current();
    const std::lock_guard lock(state.mutex);
    state.started = true;
    state.program = std::move(program);
    state.by = platform::CurrentUserName();
    state.grouping = grouping;
    state.runId = Now().compact + "-" + RandomHex();
}

void Stop() {
    SetCutShortHandler({});
    State& state = Current();
    const std::lock_guard lock(state.mutex);
    state.started = false;
}

bool Started() {
    State& state = Current();
    const std::lock_guard lock(state.mutex);
    return state.started;
}

bool IsSetAsideName(std::string_view name) {
    return name.size() > kStem.size() + 1 + kExtension.size() && name.starts_with(kStem) &&
           name[kStem.size()] == '.' && name.ends_with(kExtension);
}

std::filesystem::path JournalOf(const std::filesystem::path& userFile) {
    return WorkFolderOf(userFile) / kFileName;
}

std::vector<std::filesystem::path> JournalFolders(const std::filesystem::path& usersFolder) {
    // Any name in the folder stands for its user files.
    const std::filesystem::path anyUser = usersFolder / kFileName;
    return {anyUser.parent_path().parent_path(), JournalOf(anyUser).parent_path()};
}

std::vector<FieldChange> Differences(const ProfileText& before, const ProfileText& after) {
    const std::vector<std::optional<std::string>> was = ValuesOf(before);
    const std::vector<std::optional<std::string>> now = ValuesOf(after);
    std::vector<FieldChange> changes;
    const std::vector<std::string>& names = KnownValues().names;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string old = was[i].value_or(std::string());
        const std::string fresh = now[i].value_or(std::string());
        // A key added empty reads as it did before: nothing to record or undo.
        if (old != fresh) {
            changes.push_back({names[i], old, fresh, !was[i].has_value() && now[i].has_value()});
        }
    }
    return changes;
}

std::string JsonString(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", byte);
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string ChangeId() {
    State& state = Current();
    const std::lock_guard lock(state.mutex);
    return state.grouping == Grouping::EachSave ? state.runId + "-" + std::to_string(++state.serial) : state.runId;
}

Status Record(const std::string& id, const std::filesystem::path& userFile, const std::vector<FieldChange>& fields) {
    if (fields.empty()) {
        return Status::Success();
    }
    // An edit made again on the server's new bytes: the first record first.
    if (Status before = Flushed(); !before) {
        return before;
    }
    State& state = Current();
    const std::lock_guard lock(state.mutex);
    const Stamp stamp = Now();
    std::string line = "{\"id\":" + JsonString(id) + ",\"time\":" + JsonString(stamp.iso) +
                       ",\"by\":" + JsonString(state.by) + ",\"program\":" + JsonString(state.program) +
                       ",\"user\":" + JsonString(UserOf(userFile)) + ",\"fields\":[";
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const FieldChange& f = fields[i];
        line += (i == 0 ? "{" : ",{") + std::string("\"field\":") + JsonString(f.field) +
                ",\"before\":" + JsonString(f.before) + ",\"after\":" + JsonString(f.after) +
                (f.added ? ",\"added\":true}" : "}");
    }
    line += "]}\n";
    return Append(userFile, line, true);
}

Status CheckRecordable(const std::filesystem::path& userFile) {
    const std::filesystem::path journal = JournalOf(userFile);
    const std::filesystem::path work = journal.parent_path();
    const std::uint32_t attributes = platform::FileAttributes(work);
    platform::Fault fault;
    if (attributes == 0) {
        // The record would make the work folder first.
        fault = platform::MayCreateIn(work.parent_path());
    } else if ((attributes & platform::kDirectoryAttribute) == 0) {
        fault = {platform::Failure::NotAFile, {}};
    } else {
        fault = platform::MayWrite(journal);
        if (fault.failure == platform::Failure::Missing) {
            fault = platform::MayCreateIn(work);
        }
    }
    return fault ? JournalFailure(journal, fault) : Status::Success();
}

Status Flushed() {
    if (!pending) {
        return Status::Success();
    }
    const std::unique_ptr<PendingFlush> flush(std::exchange(pending, nullptr));
    const platform::Fault fault = flush->done.get();
    return fault ? JournalFailure(flush->journal, fault) : Status::Success();
}

void NotDone(const std::string& id, const std::filesystem::path& userFile, std::string_view reason) {
    const std::string line = "{\"id\":" + JsonString(id) + ",\"user\":" + JsonString(UserOf(userFile)) +
                             ",\"notDone\":true,\"reason\":" + JsonString(reason) + "}\n";
    (void)Flushed();
    (void)Append(userFile, line, false);
}

bool Holds(const ProfileText& text, const std::vector<FieldChange>& fields) {
    return std::all_of(fields.begin(), fields.end(), [&](const FieldChange& change) {
        const std::size_t dot = change.field.find('.');
        const std::string_view field(change.field);
        const std::string_view section = dot == std::string::npos ? kAccountSection : field.substr(0, dot);
        const std::string_view key = dot == std::string::npos ? field : field.substr(dot + 1);
        return text.Value(section, key) == change.after;
    });
}

namespace {

constexpr std::string_view kCutShort = "the save was cut short before the change reached the file";

// What the lines of one journal tell of change `id` of `user`: the fields
// its last record wrote, unless a later line marked it not done.
class RecordFinder {
public:
    RecordFinder(const std::string& id, const std::string& user) : id_(id), user_(user) {}

    void Take(const Line& line) {
        if (line.text.find(id_) == std::string_view::npos) {
            return;  // most lines are other changes: no parse for them
        }
        const nlohmann::json record = nlohmann::json::parse(line.text, nullptr, false);
        if (!record.is_object() || record.value("id", std::string()) != id_ ||
            record.value("user", std::string()) != user_) {
            return;
        }
        if (record.value("notDone", false)) {
            marked_ = true;
            fields_.reset();
            return;
        }
        const auto listed = record.find("fields");
        if (listed == record.end() || !listed->is_array()) {
            return;
        }
        std::vector<FieldChange> fields;
        for (const nlohmann::json& item : *listed) {
            if (item.is_object()) {
                fields.push_back({item.value("field", std::string()), item.value("before", std::string()),
                                  item.value("after", std::string()), item.value("added", false)});
            }
        }
        fields_ = std::move(fields);
        marked_ = false;
    }

    [[nodiscard]] bool Marked() const { return marked_; }
    [[nodiscard]] const std::optional<std::vector<FieldChange>>& Fields() const { return fields_; }

private:
    const std::string& id_;
    const std::string& user_;
    bool marked_ = false;
    std::optional<std::vector<FieldChange>> fields_;
};

// The journal of the user file's folder, then the newest set aside there:
// a change recorded just before the journal was set aside is in that one.
std::vector<std::filesystem::path> NewestJournals(const std::filesystem::path& userFile) {
    const std::filesystem::path journal = JournalOf(userFile);
    std::vector<std::filesystem::path> journals = {journal};
    std::string newest;
    for (const std::filesystem::path::string_type& native : platform::FolderNames(journal.parent_path())) {
        const std::string name = platform::DisplayName(native);
        if (IsSetAsideName(name) && name > newest) {
            newest = name;
        }
    }
    if (!newest.empty()) {
        journals.push_back(journal.parent_path() / std::filesystem::u8path(newest));
    }
    return journals;
}

}  // namespace

void MarkCutShort(const std::string& id, const std::filesystem::path& userFile) {
    const std::string user = UserOf(userFile);
    for (const std::filesystem::path& journal : NewestJournals(userFile)) {
        RecordFinder finder(id, user);
        // Nobody is there to be warned: what the read skips is passed over.
        const LinesRead read = ReadLines(journal, [&](const Line& line) { finder.Take(line); });
        if (read.fault) {
            continue;
        }
        if (finder.Marked()) {
            return;
        }
        if (!finder.Fields()) {
            continue;
        }
        const platform::ReadResult now = ReadUserFile(userFile);
        const bool holds =
            now.failure == platform::Failure::None && Holds(ProfileText::Over(now.bytes), *finder.Fields());
        if (!holds) {
            NotDone(id, userFile, kCutShort);
        }
        return;
    }
}

namespace {

// A read's piece: a few of them hold a journal's line.
constexpr std::size_t kPieceBytes = 256 * 1024;

// Cuts the bytes read into lines, holding at most kMaxLineBytes of one.
class LineCutter {
public:
    explicit LineCutter(const std::function<void(const Line&)>& take) : take_(take) {}

    void Feed(std::string_view bytes) {
        while (!bytes.empty()) {
            const std::size_t end = bytes.find('\n');
            const std::string_view part = bytes.substr(0, end);
            if (end != std::string_view::npos && partial_.empty() && !tooLong_) {
                Hand(part);  // the whole line in this piece: handed over where it lies
            } else {
                Keep(part);
                if (end == std::string_view::npos) {
                    return;
                }
                Hand(partial_);
            }
            bytes.remove_prefix(end + 1);
        }
    }

    // The end of the file: a torn last line is a line too.
    void End() {
        if (!partial_.empty() || tooLong_) {
            Hand(partial_);
        }
    }

    // The read stopped at its bound: a line known to be too long is told,
    // one cut there is part of what was not read.
    void Cut() {
        if (tooLong_) {
            Hand({});
        }
    }

private:
    void Keep(std::string_view part) {
        if (tooLong_) {
            return;
        }
        if (partial_.size() + part.size() > kMaxLineBytes) {
            tooLong_ = true;
            partial_.clear();
            return;
        }
        partial_.append(part);
    }

    void Hand(std::string_view text) {
        if (text.size() > kMaxLineBytes) {
            tooLong_ = true;
        }
        take_(Line{number_++, tooLong_ ? std::string_view() : text, tooLong_});
        partial_.clear();
        tooLong_ = false;
    }

    const std::function<void(const Line&)>& take_;
    std::string partial_;
    bool tooLong_ = false;
    std::size_t number_ = 1;
};

}  // namespace

LinesRead ReadLines(const std::filesystem::path& file, const std::function<void(const Line&)>& take) {
    platform::OpenFile open;
    if (platform::Fault fault = platform::OpenExisting(file, platform::OpenFor::Reading, open)) {
        return {std::move(fault), false};
    }
    LineCutter cutter(take);
    std::string piece;
    std::uint64_t offset = 0;
    while (offset < kMaxReadBytes) {
        const std::size_t most = static_cast<std::size_t>(std::min<std::uint64_t>(kPieceBytes, kMaxReadBytes - offset));
        if (platform::Fault fault = platform::ReadPiece(open, offset, most, piece)) {
            return {std::move(fault), false};
        }
        if (piece.empty()) {
            cutter.End();
            return {};
        }
        cutter.Feed(piece);
        offset += piece.size();
    }
    // At the bound: one byte more tells whether the file goes on.
    if (platform::Fault fault = platform::ReadPiece(open, offset, 1, piece)) {
        return {std::move(fault), false};
    }
    if (piece.empty()) {
        cutter.End();
        return {};
    }
    cutter.Cut();
    return {{}, true};
}

}  // namespace users::journal
