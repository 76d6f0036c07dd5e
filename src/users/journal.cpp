#include "journal.h"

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

// Renames a full journal aside, under a name of its own. A rename moves
// whatever stands at the name in one step, so a race with another copy
// doing the same leaves two rotated files, never a lost line.
void RotateIfFull(const std::filesystem::path& journal) {
    if (platform::SizeOf(journal) < kRotateBytes) {
        return;
    }
    const std::filesystem::path aside =
        journal.parent_path() / ("users_admin_journal." + Now().compact + "-" + RandomHex() + ".jsonl");
    std::error_code ignored;
    std::filesystem::rename(journal, aside, ignored);
}

Status JournalFailure(const std::filesystem::path& journal, const platform::Fault& fault) {
    return Status::Failed("the change could not be written to the journal " + journal.filename().string() +
                          (fault.detail.empty() ? std::string() : ": " + fault.detail) + ", so it was not made");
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

    std::future<platform::Fault> Flush(platform::OpenFile file) {
        std::packaged_task<platform::Fault()> task(
            [file = std::make_shared<platform::OpenFile>(std::move(file))] { return platform::Flush(*file); });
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
    RotateIfFull(journal);
    platform::OpenFile opened;
    if (const platform::Fault fault = platform::Append(journal, line, journal.parent_path(), opened)) {
        return JournalFailure(journal, fault);
    }
    if (!flushLater) {
        if (const platform::Fault fault = platform::Flush(opened)) {
            return JournalFailure(journal, fault);
        }
        return Status::Success();
    }
    delete pending;
    pending = new PendingFlush{journal, TheFlusher().Flush(std::move(opened))};
    return Status::Success();
}

}  // namespace

Status Flushed();

void Start(std::string program, Grouping grouping) {
    State& state = Current();
    const std::lock_guard lock(state.mutex);
    state.started = true;
    state.program = std::move(program);
    state.by = platform::CurrentUserName();
    state.grouping = grouping;
    state.runId = Now().compact + "-" + RandomHex();
}

void Stop() {
    State& state = Current();
    const std::lock_guard lock(state.mutex);
    state.started = false;
}

bool Started() {
    State& state = Current();
    const std::lock_guard lock(state.mutex);
    return state.started;
}

std::filesystem::path JournalOf(const std::filesystem::path& userFile) {
    // The users folder's parent: the server folder.
    return userFile.parent_path().parent_path() / kFileName;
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
    platform::Fault fault = platform::MayWrite(journal);
    if (fault.failure == platform::Failure::Missing) {
        fault = platform::MayCreateIn(journal.parent_path());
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

}  // namespace users::journal
