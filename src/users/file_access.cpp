#include "file_access.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <chrono>
#include <optional>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include "text_codec.h"
#include "text_merge.h"

namespace users {
namespace {

namespace fs = std::filesystem;
using platform::Failure;
using platform::Fault;
using platform::OpenFile;

// How often a save starts over on a file that was replaced or written
// under it before it gives up.
// How long an in-place write waits for other programs to close the file.
constexpr std::chrono::milliseconds kOpenerWait{500};

// ---- Waits shared by a whole command.

struct WaitAllowance {
    std::atomic<int> holders{0};
    std::atomic<std::int64_t> spentMs{0};
};

WaitAllowance& TheWaitAllowance() {
    static WaitAllowance allowance;
    return allowance;
}

// What a wait may take once a command's allowance is spent: enough for
// another copy's save to end, too little to add up.
constexpr std::chrono::milliseconds kWaitOnceSpent{100};

// How long a wait of up to `wait` may take now.
std::chrono::milliseconds Allowed(std::chrono::milliseconds wait) {
    WaitAllowance& allowance = TheWaitAllowance();
    if (allowance.holders.load(std::memory_order_acquire) == 0) {
        return wait;
    }
    const std::chrono::milliseconds left =
        platform::kLockWait - std::chrono::milliseconds(allowance.spentMs.load(std::memory_order_relaxed));
    return std::max(kWaitOnceSpent, std::min(wait, left));
}

// The time from `started` to its Stop (or its end) spent from the allowance.
class SpentWait {
public:
    explicit SpentWait(std::chrono::steady_clock::time_point started) : started_(started) {}
    SpentWait(const SpentWait&) = delete;
    SpentWait& operator=(const SpentWait&) = delete;
    ~SpentWait() { Stop(); }
    void Stop() {
        WaitAllowance& allowance = TheWaitAllowance();
        if (!stopped_ && allowance.holders.load(std::memory_order_acquire) != 0) {
            const auto took = std::chrono::steady_clock::now() - started_;
            allowance.spentMs.fetch_add(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(),
                                        std::memory_order_relaxed);
        }
        stopped_ = true;
    }

private:
    std::chrono::steady_clock::time_point started_;
    bool stopped_ = false;
};

// `call(allowed)` for a wait of up to `wait`, the time it took spent from
// the allowance.
template <typename Call>
auto Waited(std::chrono::milliseconds wait, Call call) {
    SpentWait spent(std::chrono::steady_clock::now());
    return call(Allowed(wait));
}

// The most bytes of journals a listing reads to settle them.
constexpr std::uint64_t kListingSettles = 64ull << 20;

constexpr std::string_view kUnsettled = "an interrupted save of this file could not be settled";

// What a read of a file whose cut save could not be settled warns of.
std::string MayBeCutShort() { return std::string(kUnsettled) + ", so what was read may be cut short"; }
constexpr int kRestarts = 8;

UpdateHooks& Hooks() {
    static UpdateHooks hooks;
    return hooks;
}

void RunHook(const std::function<void()>& hook) {
    if (hook) {
        hook();
    }
}

// ---- The file's form: UTF-16 files are edited as UTF-8 behind its mark.

bool IsUtf16(std::string_view raw) { return raw.substr(0, kUtf16LeMark.size()) == kUtf16LeMark; }

// The bytes the profile reader takes for a UTF-16 file; `broken` when it is
// not UTF-16 throughout: shown as well as it goes, never written back.
std::string ProfileForm(std::string_view raw, bool* broken) {
    return std::string(kUtf8Mark) + Utf8FromUtf16Le(raw.substr(kUtf16LeMark.size()), broken);
}

ReadResult InProfileForm(ReadResult read) {
    if (read.failure == Failure::None && IsUtf16(read.bytes)) {
        bool broken = false;
        read.bytes = ProfileForm(read.bytes, &broken);
    }
    return read;
}

// The UTF-16 file of the profile reader's bytes.
std::string Utf16Form(std::string_view profile) {
    if (profile.substr(0, kUtf8Mark.size()) == kUtf8Mark) {
        profile.remove_prefix(kUtf8Mark.size());
    }
    return std::string(kUtf16LeMark) + Utf16LeFromUtf8(profile);
}

// ---- Names of the hidden files of saves.

// A file name as the file system tells names apart: Windows ignores the
// case of letters, so two spellings of one file have one key there.
std::string NameKey(const fs::path::string_type& name) {
    std::string key = platform::DisplayName(name);
    if constexpr (sizeof(fs::path::value_type) != 1) {
        std::string folded;
        for (const char32_t c : DecodeUtf8(key)) {
            AppendUtf8(folded, UpperCase(c));
        }
        key.swap(folded);
    }
    return key;
}

using NameView = std::basic_string_view<fs::path::value_type>;

// The 64-bit FNV-1a of the name's key, in hexadecimal, appended to `out`.
template <typename Text>
void AppendHashOf(NameView name, Text& out) {
    std::uint64_t hash = 14695981039346656037ull;
    const auto add = [&](std::string_view key) {
        for (const char c : key) {
            hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
        }
    };
#ifdef _WIN32
    add(NameKey(fs::path::string_type(name)));
#else
    // A name in UTF-8 is its own key: asked on every read, made no copy of.
    if (IsValidUtf8(name)) {
        add(name);
    } else {
        add(NameKey(fs::path::string_type(name)));
    }
#endif
    static constexpr char kHex[] = "0123456789abcdef";
    for (int shift = 60; shift >= 0; shift -= 4) {
        out += static_cast<typename Text::value_type>(kHex[(hash >> shift) & 0xF]);
    }
}

std::string HashOf(const fs::path::string_type& name) {
    std::string text;
    AppendHashOf(name, text);
    return text;
}

constexpr std::string_view kWorkFolder = ".users-admin";
constexpr std::string_view kJournalEnd = ".journal";
// Where a save killed half-way through a Windows swap may have left the
// user's only copy: never removed as a leftover.
constexpr std::string_view kAsideEnd = ".old";

bool EndsWith(const fs::path::string_type& name, std::string_view end) {
    return EndsWithAsciiNoCase(std::basic_string_view<fs::path::value_type>(name), end);
}
constexpr std::string_view kJournalHead = "users-admin in-place save 1\n";

fs::path FolderOf(const fs::path& file) { return file.has_parent_path() ? file.parent_path() : fs::path("."); }

// Made as one text, not part by part: every read of a user file asks for it.
fs::path JournalOf(const fs::path& file) {
    const fs::path::string_type& text = file.native();
    std::size_t cut = text.size();
    while (cut > 0 && text[cut - 1] != '/' && text[cut - 1] != fs::path::preferred_separator) {
        --cut;
    }
    fs::path::string_type journal;
    journal.reserve(cut + kWorkFolder.size() + 1 + 16 + kJournalEnd.size());
    journal.append(text, 0, cut);
    journal.append(kWorkFolder.begin(), kWorkFolder.end());
    journal += fs::path::preferred_separator;
    AppendHashOf(NameView(text).substr(cut), journal);
    journal.append(kJournalEnd.begin(), kJournalEnd.end());
    return fs::path(std::move(journal));
}

// ---- The users folders this process holds, and their work folders.

bool IsSeparator(fs::path::value_type c) { return c == '/' || c == fs::path::preferred_separator; }

// A folder's path as the lookups compare it: without separators at its end.
fs::path::string_type FolderKey(const fs::path& folder) {
    fs::path::string_type key = folder.native();
    while (key.size() > 1 && IsSeparator(key.back())) {
        key.pop_back();
    }
    return key;
}

// The key of the folder a user file's path names, without a copy of it.
std::basic_string_view<fs::path::value_type> FolderKeyOfFile(const fs::path& file) {
    std::basic_string_view<fs::path::value_type> text = file.native();
    while (!text.empty() && !IsSeparator(text.back())) {
        text.remove_suffix(1);
    }
    while (text.size() > 1 && IsSeparator(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

struct HeldWork {
    std::uint32_t usersOwner = 0;
    bool acting = false;  // file calls act as the owner
    platform::HeldFolder work;  // held once it exists
    std::int64_t journalFreeNs = 0;  // the change of the work folder's names after which it held no journal
};

struct HeldUsersFolders {
    std::mutex guard;
    std::map<fs::path::string_type, HeldWork, std::less<>> byFolder;
};

HeldUsersFolders& TheHeldUsersFolders() {
    static HeldUsersFolders held;
    return held;
}

// The owner of a users folder no holder of it told.
std::uint32_t CurrentOwnerOf(const fs::path& usersFolder) {
    platform::HeldFolder folder;
    return platform::HoldFolder(usersFolder, folder) ? platform::OwnAccount() : folder.Facts().owner;
}

// The owner of a users folder: as it was when held, else as it is now;
// `acting` tells whether file calls act as that owner.
std::uint32_t OwnerOf(const fs::path& usersFolder, bool* acting = nullptr) {
    {
        HeldUsersFolders& held = TheHeldUsersFolders();
        const std::lock_guard lock(held.guard);
        const auto it = held.byFolder.find(FolderKey(usersFolder));
        if (it != held.byFolder.end()) {
            if (acting != nullptr) {
                *acting = it->second.acting;
            }
            return it->second.usersOwner;
        }
    }
    if (acting != nullptr) {
        *acting = false;
    }
    return CurrentOwnerOf(usersFolder);
}

// A work folder is used only while it is a real folder that every account
// cannot change, and, run as root, one of the users folder's owner (or of
// root): root trusts nothing another account could have put there. Others
// run with their own rights, which the system checks.
Fault CheckWork(const platform::HeldFolder& work, std::uint32_t usersOwner) {
    const platform::FolderFacts facts = work.Facts();
    if (facts.gone) {
        return {Failure::FolderMissing, {}};
    }
    const bool foreign = facts.owner != usersOwner && facts.owner != platform::OwnAccount();
    if (facts.othersMayWrite || (platform::MayActAsOthers() && foreign)) {
        return {Failure::UnsafeFolder, {}};
    }
    return {};
}

// A user file is written only while it is its own: a write through one of
// several names would change the others too, which may lie outside the users
// folder, and a file of another account than the folder's (or this
// process's) is none the server made.
Fault MayBeWritten(const fs::path& file, const platform::FileFacts& facts) {
    if (facts.links > 1) {
        return {Failure::HardLinked, {}};
    }
    // Root in another account's folder acts as that account: its own
    // files there are another account's too.
    bool acting = false;
    const std::uint32_t folderOwner = OwnerOf(FolderOf(file), &acting);
    if (facts.owner != folderOwner && (acting || facts.owner != platform::OwnAccount())) {
        return {Failure::ForeignOwner, {}};
    }
    return {};
}

Fault WorkFault(Fault fault) {
    if (fault.failure == Failure::Link || fault.failure == Failure::NotAFile) {
        return {Failure::UnsafeFolder, {}};
    }
    return fault;
}

}  // namespace

Fault ReadyWorkFolder(const fs::path& usersFolder, bool make) {
    const fs::path work = fs::path(FolderKey(usersFolder)) / kWorkFolder;
    if (make) {
        if (Fault fault = platform::MakeWorkFolder(work, usersFolder)) {
            return WorkFault(std::move(fault));
        }
    }
    HeldUsersFolders& held = TheHeldUsersFolders();
    const std::lock_guard lock(held.guard);
    const auto it = held.byFolder.find(FolderKey(usersFolder));
    if (it == held.byFolder.end()) {
        // Not held: looked at now, and reached by its path on each use.
        platform::HeldFolder now;
        if (Fault fault = platform::HoldFolder(work, now)) {
            return WorkFault(std::move(fault));
        }
        return CheckWork(now, CurrentOwnerOf(usersFolder));
    }
    HeldWork& entry = it->second;
    if (!entry.work.IsHeld() || entry.work.Facts().gone) {
        // Held once it is there; made again by a save once removed.
        if (Fault fault = platform::HoldFolder(work, entry.work)) {
            return WorkFault(std::move(fault));
        }
    }
    return CheckWork(entry.work, entry.usersOwner);
}

SharedWaits::SharedWaits() {
    if (TheWaitAllowance().holders.fetch_add(1, std::memory_order_acq_rel) == 0) {
        TheWaitAllowance().spentMs.store(0, std::memory_order_relaxed);
    }
}

SharedWaits::~SharedWaits() { TheWaitAllowance().holders.fetch_sub(1, std::memory_order_acq_rel); }

void NoteHeldUsersFolder(const fs::path& usersFolder, std::uint32_t owner, bool acting) {
    HeldUsersFolders& held = TheHeldUsersFolders();
    const std::lock_guard lock(held.guard);
    HeldWork& entry = held.byFolder[FolderKey(usersFolder)];
    entry.usersOwner = owner;
    entry.acting = acting;
}

void ForgetHeldUsersFolder(const fs::path& usersFolder) {
    HeldUsersFolders& held = TheHeldUsersFolders();
    const std::lock_guard lock(held.guard);
    held.byFolder.erase(FolderKey(usersFolder));
}

namespace {

// Names the hidden files carry: the user file's own after this mark, and
// a save's tag after kTagMark.
constexpr fs::path::value_type kAsideMark = '~';
constexpr fs::path::value_type kTagMark = '_';
constexpr std::size_t kLongestCarriedName = 200;

// Unique to this process and call: a killed writer's leftovers never stand
// in a live writer's way, and the next save removes them. A tagged save's
// files carry its tag and the user file's name, so that what a killed save
// left tells which change of which file was cut short.
fs::path TempOf(const fs::path& file, std::string_view kind, std::string_view tag = {}) {
    static std::atomic<std::uint64_t> counter{0};
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    fs::path::string_type name = fs::path(HashOf(file.filename().native()) + "-" + std::to_string(now) + "-" +
                                          std::to_string(counter.fetch_add(1)))
                                     .native();
    const fs::path::string_type user = file.filename().native();
    if (!tag.empty() && user.size() <= kLongestCarriedName) {
        name += kTagMark;
        name += fs::path(std::string(tag)).native();
        name += kAsideMark;
        name += user;
    }
    name += fs::path("." + std::string(kind)).native();
    return WorkFolderOf(file) / fs::path(name);
}

// Where a Windows swap moves the old file aside. The name carries the user
// file's own, so that a save killed between the swap's two moves, which
// leaves the user's only copy there, can be put back by whoever comes next.
fs::path AsideOf(const fs::path& file) {
    fs::path aside = TempOf(file, "");
    const fs::path name = file.filename();
    if (name.native().size() <= kLongestCarriedName) {
        fs::path::string_type carried = aside.filename().native();
        carried.back() = kAsideMark;  // in place of the kind's dot
        carried += name.native();
        aside.replace_filename(carried);
    }
    aside += std::string(kAsideEnd);
    return aside;
}

// Whether a name read from a hidden file is a bare name, which never leads
// out of the users folder.
bool IsBareName(const fs::path& name) {
    return !name.empty() && name == name.filename() && name != "." && name != "..";
}

// The user file's name an aside file carries; empty when it carries none.
fs::path CarriedName(const fs::path::string_type& aside) {
    const std::size_t mark = aside.find(kAsideMark);
    if (mark == fs::path::string_type::npos || !EndsWith(aside, kAsideEnd)) {
        return {};
    }
    const fs::path name(aside.substr(mark + 1, aside.size() - mark - 1 - kAsideEnd.size()));
    return IsBareName(name) ? name : fs::path();
}

// Puts an aside file back where no user file stands any more, unless a
// live save holds it.
void PutAsideBack(const fs::path& aside, const fs::path& usersFolder) {
    const fs::path name = CarriedName(aside.filename().native());
    if (name.empty() || platform::FileAttributes(usersFolder / name) != 0) {
        return;
    }
    OpenFile held;
    platform::FileFacts facts;
    if (platform::OpenExisting(aside, platform::OpenFor::Reading, held) || platform::FactsOf(held, facts) ||
        MayBeWritten(usersFolder / name, facts) || !platform::TryLock(held)) {
        return;
    }
    // The lock only told that no live save holds it; a live save never
    // takes an aside file up again, so it can go now.
    held.Close();
    if (!platform::PlaceNew(aside, usersFolder / name)) {
        platform::Remove(aside);
        static_cast<void>(platform::FlushFolder(usersFolder));
    }
}

// ---- The journal of an in-place write: the file's name, its old bytes and
// its new bytes, each behind its length.

void PutField(std::string& out, std::string_view field) {
    out += std::to_string(field.size());
    out += '\n';
    out += field;
}

std::optional<std::string_view> TakeField(std::string_view& in) {
    const std::size_t end = in.find('\n');
    if (end == std::string_view::npos || end == 0 || end > 12) {
        return std::nullopt;
    }
    std::uint64_t size = 0;
    for (const char c : in.substr(0, end)) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        size = size * 10 + static_cast<std::uint64_t>(c - '0');
    }
    in.remove_prefix(end + 1);
    if (size > in.size()) {
        return std::nullopt;
    }
    const std::string_view field = in.substr(0, size);
    in.remove_prefix(size);
    return field;
}

struct Journal {
    std::string name;
    std::string before;
    std::string after;
};

// The file's bare name as the journal holds it: its bytes on POSIX, its
// UTF-8 on Windows.
std::string NameBytes(const fs::path& file) {
    const fs::path name = file.filename();
    if constexpr (sizeof(fs::path::value_type) == 1) {
        return std::string(name.native().begin(), name.native().end());
    } else {
        return platform::DisplayName(name.native());
    }
}

fs::path NameFromBytes(const std::string& bytes) {
    if constexpr (sizeof(fs::path::value_type) == 1) {
        return fs::path(fs::path::string_type(bytes.begin(), bytes.end()));
    } else {
        return fs::u8path(bytes);
    }
}

std::string JournalBytes(const fs::path& file, std::string_view before, std::string_view after) {
    std::string out(kJournalHead);
    PutField(out, NameBytes(file));
    PutField(out, before);
    PutField(out, after);
    return out;
}

std::optional<Journal> ParseJournal(std::string_view bytes) {
    if (bytes.substr(0, kJournalHead.size()) != kJournalHead) {
        return std::nullopt;
    }
    bytes.remove_prefix(kJournalHead.size());
    const auto name = TakeField(bytes);
    const auto before = TakeField(bytes);
    const auto after = TakeField(bytes);
    if (!name || !before || !after || !bytes.empty()) {
        return std::nullopt;  // torn while it was written: the file was not touched yet
    }
    return Journal{std::string(*name), std::string(*before), std::string(*after)};
}

// Whether `now` is what a write of `after` over `before`, from the start,
// leaves when it stops part way: the first bytes new, the rest old.
bool IsPartWay(std::string_view now, std::string_view before, std::string_view after) {
    if (now.size() != before.size()) {
        // Only a write past the old end changes the size, before the cut.
        return now.size() <= after.size() && now.size() > before.size() && after.substr(0, now.size()) == now;
    }
    std::size_t same = 0;
    while (same < now.size() && same < after.size() && now[same] == after[same]) {
        ++same;
    }
    std::size_t tail = now.size();
    while (tail > 0 && now[tail - 1] == before[tail - 1]) {
        --tail;
    }
    return tail <= same;
}

enum class Settled { Nothing, Done, CannotSettle };

// Whether a journal found in the work folder is one this program made. Run
// as root, only a journal root made counts (the users folder's owner, which
// root acts as, could have planted any other, naming any bytes); otherwise
// anyone who may write the folder may settle it. Its bytes are read only
// then. (A journal has two names while its save runs: its tagged one too.)
platform::ReadResult ReadOwnJournal(const fs::path& journalPath) {
    platform::ReadResult read;
    OpenFile opened;
    if (Fault fault = platform::OpenExisting(journalPath, platform::OpenFor::Reading, opened)) {
        read.failure = fault.failure;
        return read;
    }
    platform::FileFacts facts;
    if (Fault fault = platform::FactsOf(opened, facts)) {
        read.failure = fault.failure;
        return read;
    }
    if (platform::MayActAsOthers() && facts.owner != platform::OwnAccount()) {
        read.failure = Failure::Missing;  // none of this program's
        return read;
    }
    if (Fault fault = platform::ReadOpen(opened, read.bytes)) {
        read.failure = fault.failure;
    }
    return read;
}

// Puts the file of one journal in a state its save passed through whole:
// completed when the write stopped part way, left as it is otherwise.
Settled SettleJournal(const fs::path& journalPath, const fs::path& usersFolder, fs::path* target = nullptr) {
    // Run as root, journals are made by root itself, out of reach of the
    // account root acts as.
    const platform::IdentityScope itself(platform::IdentityScope::Itself);
    platform::ReadResult read = ReadOwnJournal(journalPath);
    if (read.failure == Failure::Missing) {
        return Settled::Nothing;
    }
    if (read.failure != Failure::None) {
        return Settled::CannotSettle;
    }
    std::optional<Journal> journal = ParseJournal(read.bytes);
    if (!journal) {
        platform::Remove(journalPath);
        return Settled::Done;
    }
    const fs::path name = NameFromBytes(journal->name);
    if (!IsBareName(name)) {
        platform::Remove(journalPath);
        return Settled::Done;
    }
    const fs::path named = usersFolder / name;
    if (target != nullptr) {
        *target = named;
    }
    OpenFile file;
    platform::FileFacts facts;
    {
        // The user file as the account that owns the folder.
        const platform::IdentityScope acting(platform::IdentityScope::Acting);
        if (Fault fault = platform::OpenExisting(named, platform::OpenFor::Writing, file)) {
            if (fault.failure == Failure::Missing) {
                platform::Remove(journalPath);
                return Settled::Done;
            }
            return Settled::CannotSettle;
        }
        if (platform::FactsOf(file, facts) || MayBeWritten(named, facts)) {
            return Settled::CannotSettle;
        }
    }
    if (Waited(platform::kLockWait, [&](auto wait) { return platform::LockWithin(file, wait); })) {
        return Settled::CannotSettle;
    }
    // Read again under the lock, and that is what counts: another copy may
    // have settled it meanwhile, or settled it and left another.
    read = ReadOwnJournal(journalPath);
    if (read.failure == Failure::Missing) {
        return Settled::Done;
    }
    if (read.failure != Failure::None) {
        return Settled::CannotSettle;
    }
    journal = ParseJournal(read.bytes);
    if (!journal) {
        platform::Remove(journalPath);
        return Settled::Done;
    }
    if (NameFromBytes(journal->name) != name) {
        return Settled::CannotSettle;
    }
    std::string now;
    if (platform::ReadOpen(file, now)) {
        return Settled::CannotSettle;
    }
    if (now != journal->after && now != journal->before && IsPartWay(now, journal->before, journal->after)) {
        if (platform::Overwrite(file, journal->after)) {
            return Settled::CannotSettle;
        }
    }
    platform::Remove(journalPath);
    static_cast<void>(platform::FlushFolder(journalPath.parent_path()));
    return Settled::Done;
}

// Puts back a user file that a killed save left aside, when it is missing;
// true when it was.
bool PutBackMissing(const fs::path& file) {
    if (platform::FileAttributes(file) != 0 || ReadyWorkFolder(FolderOf(file), false)) {
        return false;
    }
    const fs::path work = WorkFolderOf(file);
    for (const fs::path::string_type& name : platform::FolderNames(work)) {
        const fs::path carried = CarriedName(name);
        if (!carried.empty() && NameKey(carried.native()) == NameKey(file.filename().native())) {
            PutAsideBack(work / name, FolderOf(file));
        }
    }
    return platform::FileAttributes(file) != 0;
}

// The users folders this process settled, and the files of theirs whose
// interrupted saves could not be settled then (another copy held them):
// reads of those warn.
struct Settlements {
    std::shared_mutex guard;
    std::set<fs::path::string_type> folders;  // as the folder reader spells them, compared as text
    std::set<fs::path> unsettled;
};

Settlements& KnownSettlements() {
    static Settlements settlements;
    return settlements;
}

// A file settled since: its reads no longer warn.
void ForgetUnsettled(const fs::path& file) {
    Settlements& known = KnownSettlements();
    {
        const std::shared_lock look(known.guard);
        if (known.unsettled.empty()) {
            return;
        }
    }
    const std::unique_lock hold(known.guard);
    known.unsettled.erase(file);
}

void RemoveLeftovers(const fs::path& work);

// A change of a folder's names this long ago gets another time stamp from
// any later change, however coarse the file system's clock.
constexpr std::chrono::seconds kSettledStamp{1};

// Whether the held work folder of the user file's folder surely holds no
// journal of an in-place write: its names have not changed since a look at
// them found none. Spares every read of a user file a look for its journal.
bool HoldsNoJournal(const fs::path& file) {
    HeldUsersFolders& held = TheHeldUsersFolders();
    const std::lock_guard lock(held.guard);
    const auto it = held.byFolder.find(FolderKeyOfFile(file));
    if (it == held.byFolder.end() || !it->second.work.IsHeld()) {
        return false;
    }
    HeldWork& entry = it->second;
    const std::int64_t changed = entry.work.NamesChangedNs();
    if (changed == 0) {
        return false;
    }
    if (changed == entry.journalFreeNs) {
        return true;
    }
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    if (now - changed < std::chrono::duration_cast<std::chrono::nanoseconds>(kSettledStamp).count()) {
        return false;  // changed a moment ago: a change now might keep its stamp
    }
    for (const fs::path::string_type& name : platform::FolderNames(entry.work.Path())) {
        if (EndsWith(name, kJournalEnd)) {
            return false;
        }
    }
    if (entry.work.NamesChangedNs() != changed) {
        return false;  // changed while it was looked at
    }
    entry.journalFreeNs = changed;
    return true;
}

// Settles the file's own journal, where there is one this program made;
// false when it could not be settled.
bool SettleJournalOf(const fs::path& file) {
    if (HoldsNoJournal(file)) {
        ForgetUnsettled(file);
        return true;
    }
    const fs::path journal = JournalOf(file);
    if (platform::FileAttributes(journal) != 0 && !ReadyWorkFolder(FolderOf(file), false)) {
        switch (SettleJournal(journal, FolderOf(file))) {
            case Settled::CannotSettle: return false;
            case Settled::Done: RemoveLeftovers(WorkFolderOf(file)); break;  // what the cut save left beside it
            case Settled::Nothing: break;
        }
    }
    ForgetUnsettled(file);
    return true;
}

bool SettleOne(const fs::path& file) {
    PutBackMissing(file);
    return SettleJournalOf(file);
}

// A new file is unlocked between its making and its lock; the sweep of
// leftovers must not take it for one then. Saves of this process (several
// at once in a bulk change) make their files under a shared hold, the sweep
// runs under an exclusive one.
std::shared_mutex& NewFileGuard() {
    static std::shared_mutex guard;
    return guard;
}

// A new file of `kind` for `file` in the work folder, holding `bytes`, left
// open and locked in `out`, its name in `made`. Another process's sweep may
// take it in the moment between its making and its lock: it is then made
// again under another name, so that no save loses its file to another's.
Fault MakeNewFile(const fs::path& file, std::string_view kind, std::string_view bytes, OpenFile& out,
                  bool ownerOnly, fs::path& made, std::string_view tag = {}) {
    for (int attempt = 0; attempt < kRestarts; ++attempt) {
        made = TempOf(file, kind, tag);
        {
            const std::shared_lock hold(NewFileGuard());
            Fault fault = platform::CreateNew(made, bytes, out, ownerOnly);
            if (fault.failure == Failure::Locked) {
                continue;
            }
            if (fault) {
                return fault;
            }
        }
        if (platform::NameLeadsTo(made, out)) {
            return {};
        }
        out.Close();
    }
    return {Failure::KeptChanging, {}};
}

// The kinds of file a save makes in the work folder and may leave behind
// when it is killed; nothing else there (journals, files set aside, the
// change journal) is a leftover.
constexpr std::array<std::string_view, 3> kLeftoverEnds = {".new", ".make", ".journal-new"};

// The leftover end `name` has; empty when it is no leftover.
std::string_view LeftoverEnd(const fs::path::string_type& name) {
    for (const std::string_view end : kLeftoverEnds) {
        if (EndsWith(name, end)) {
            return end;
        }
    }
    return {};
}

// A save killed part way: its tag and its user file.
struct Interrupted {
    std::string tag;
    fs::path file;
};

CutShortHandler& TheCutShortHandler() {
    static CutShortHandler handler;
    return handler;
}

// The tagged save a leftover of the users folder's work folder tells of.
std::optional<Interrupted> TaggedOf(const fs::path::string_type& name, const fs::path& usersFolder) {
    const std::size_t end = LeftoverEnd(name).size();
    const std::size_t tagAt = name.find(kTagMark);
    const std::size_t nameAt = tagAt == fs::path::string_type::npos ? tagAt : name.find(kAsideMark, tagAt);
    if (end == 0 || nameAt == fs::path::string_type::npos || nameAt + 1 >= name.size() - end) {
        return std::nullopt;
    }
    std::string tag;
    for (std::size_t i = tagAt + 1; i < nameAt; ++i) {
        const auto c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-')) {
            return std::nullopt;
        }
        tag += static_cast<char>(c);
    }
    const fs::path user(name.substr(nameAt + 1, name.size() - end - nameAt - 1));
    if (tag.empty() || !IsBareName(user)) {
        return std::nullopt;
    }
    return Interrupted{std::move(tag), usersFolder / user};
}

// Removes what killed saves left in the work folder: nobody holds those.
// The tagged ones are told once they are gone. A cut in-place save's
// journal goes only once its file is settled, by that file's next read,
// save or listing.
// One pass of RemoveLeftovers, under the guard of new files.
void SweepLeftovers(const fs::path& work, const std::vector<fs::path::string_type>& names,
                    std::vector<Interrupted>& found) {
    // A journal's leftovers are this process's own (see WriteJournal).
    const platform::IdentityScope itself(platform::IdentityScope::Itself);
    for (const fs::path::string_type& name : names) {
        const std::string_view end = LeftoverEnd(name);
        if (end.empty()) {
            continue;
        }
        if (end == kLeftoverEnds.back() &&
            platform::FileAttributes(work / (name.substr(0, 16) + fs::path(std::string(kJournalEnd)).native())) != 0) {
            continue;
        }
        const fs::path path = work / name;
        OpenFile file;
        // Removed while still locked: nobody can take it up meanwhile, and
        // a save that made it a moment ago makes another.
        if (!platform::OpenExisting(path, platform::OpenFor::Reading, file) && platform::TryLock(file) &&
            platform::NameLeadsTo(path, file)) {
            if (std::optional<Interrupted> tagged = TaggedOf(name, work.parent_path())) {
                found.push_back(std::move(*tagged));
            }
            platform::Remove(path);
        }
    }
}

// `names`: the work folder's, as a listing of it gave them, once the
// folder was found ready (ReadyWorkFolder).
void RemoveLeftovers(const fs::path& work, const std::vector<fs::path::string_type>& names) {
    std::vector<Interrupted> found;
    {
        const std::unique_lock hold(NewFileGuard());
        SweepLeftovers(work, names, found);
    }
    if (TheCutShortHandler()) {
        for (const Interrupted& cut : found) {
            TheCutShortHandler()(cut.tag, cut.file);
        }
    }
}

void RemoveLeftovers(const fs::path& work) {
    // None there, or none to trust: nothing to remove.
    if (!ReadyWorkFolder(work.parent_path(), false)) {
        RemoveLeftovers(work, platform::FolderNames(work));
    }
}

// ---- The update.

UpdateResult FromFault(const Fault& fault, bool whileReading = false) {
    return {fault.failure, whileReading, fault.detail, 0};
}

struct Outcome {
    enum Kind { Finished, Restart } kind = Finished;
    UpdateResult result;
};

Outcome Finish(UpdateResult result = {}) { return {Outcome::Finished, std::move(result)}; }
Outcome FinishFault(const Fault& fault, bool whileReading = false) { return Finish(FromFault(fault, whileReading)); }
Outcome Restart() { return {Outcome::Restart, {}}; }

// One update of a file that is open and locked.
class Session {
public:
    Session(const fs::path& file, const Editor& editor, UpdateSpares& spares, UpdateMode mode,
            const BeforeSwap& beforeSwap, std::string_view tag)
        : file_(file), work_(WorkFolderOf(file)), editor_(editor), spares_(spares), mode_(mode),
          beforeSwap_(beforeSwap), tag_(tag) {}

    Outcome Run(OpenFile held, const platform::FileFacts& facts);

private:
    // The bytes to write for `source` (raw), in spares_.next: the edit's, or
    // nothing when the edit writes nothing; Stop when it refuses the file.
    enum class Made { Write, Nothing, Stop };
    Made Make(std::string& source, const platform::FileFacts& facts);
    // The edit made again on `source`, what the server wrote, as if the
    // save had begun after that write; false with the end in `end` when
    // nothing is left to write or the edit now refuses.
    bool Redo(std::string& source, const platform::FileFacts& facts, Outcome& end);
    // The bytes the file is believed to hold live in spares_.current, those
    // to write in spares_.next, and those read again or displaced in
    // spares_.displaced.
    Outcome ByExchange(OpenFile held, const platform::FileFacts& facts);
    Outcome InPlace(OpenFile held, const platform::FileFacts& facts);
    // The in-place write's journal at `journal`, its tagged name kept (and
    // locked) beside it until DropJournal, so that a killed save tells.
    Fault WriteJournal(const fs::path& journal);
    void DropJournal(const fs::path& journal);
    fs::path journalTemp_;
    OpenFile journalRecord_;
    Outcome Saved();
    std::optional<Outcome> HandBack(OpenFile& held, OpenFile& displacedFile, const fs::path& displaced,
                                    const platform::FileFacts& facts);
    std::optional<Outcome> MergeForward(const OpenFile& held, const platform::FileFacts& facts);
    void PutBack(const std::string& bytes, const OpenFile& current);
    // `from` swapped into the file's place, as this save swaps.
    [[nodiscard]] platform::Swapped SwapIn(const fs::path& from) const;
    // A file a swap displaced goes back to the name, and the file it then
    // displaces (this save's own) is removed; false when it cannot go back.
    [[nodiscard]] bool SwappedBack(const fs::path& displaced) const;

    const fs::path& file_;
    fs::path work_;
    const Editor& editor_;
    UpdateSpares& spares_;
    UpdateMode mode_;
    const BeforeSwap& beforeSwap_;
    std::string_view tag_;
    UpdateResult refusal_;
    bool renamed_ = false;  // the file system made a swap a plain rename
};

Fault Ready(const BeforeSwap& beforeSwap) { return beforeSwap ? beforeSwap() : Fault{}; }


// `source` is lent to the edit and comes back unchanged: a large file is
// never copied for it.
Session::Made Session::Make(std::string& source, const platform::FileFacts& facts) {
    const bool utf16 = IsUtf16(source);
    bool broken = false;
    ReadResult current;
    if (utf16) {
        current.bytes = ProfileForm(source, &broken);
    } else {
        current.bytes = std::move(source);
    }
    current.version = facts.version;
    current.size = current.bytes.size();
    spares_.next.clear();
    const bool write = editor_(current, spares_.next);
    if (!utf16) {
        source = std::move(current.bytes);
    }
    if (!write) {
        return Made::Nothing;
    }
    // A NUL outside UTF-16, or UTF-16 that is not, is no text a profile holds.
    if (utf16 ? broken : source.find('\0') != std::string::npos) {
        refusal_ = {Failure::NotText, false, {}, 0};
        return Made::Stop;
    }
    if (utf16) {
        spares_.next = Utf16Form(spares_.next);
    }
    return Made::Write;
}

bool Session::Redo(std::string& source, const platform::FileFacts& facts, Outcome& end) {
    const Made made = Make(source, facts);
    if (made == Made::Write) {
        return true;
    }
    // Nothing left to write on the server's bytes (they hold the values,
    // or the edit's condition no longer holds), or a refusal: the server's
    // bytes stand as they are.
    end = Finish(made == Made::Stop ? refusal_ : UpdateResult{});
    return false;
}

Outcome Session::Saved() {
    RemoveLeftovers(work_);
    UpdateResult result;
    result.written = true;
    result.renamed = renamed_;
    if (Fault fault = platform::FlushFolder(FolderOf(file_))) {
        result.failure = Failure::Unconfirmed;
        result.detail = fault.detail;
    }
    return Finish(std::move(result));
}

Outcome Session::Run(OpenFile held, const platform::FileFacts& facts) {
    if (Fault fault = platform::ReadOpen(held, spares_.current)) {
        UpdateResult failed = FromFault(fault, true);
        if (fault.failure == Failure::TooLarge) {
            // It grew past the largest user file while it was read: told at its size now.
            platform::FileFacts now;
            const std::uint64_t size = platform::FactsOf(held, now) ? 0 : now.version.size;
            failed.size = platform::GrownPastLargest(size);
        }
        return Finish(std::move(failed));
    }
    RunHook(Hooks().afterRead);
    const Made made = Make(spares_.current, facts);
    if (made != Made::Write) {
        return Finish(made == Made::Stop ? refusal_ : UpdateResult{});
    }
    if (Fault fault = MayBeWritten(file_, facts)) {
        return FinishFault(fault);
    }
    if (facts.readOnly) {
        return Finish({Failure::ReadOnly, false, {}, 0});
    }
    if (Fault fault = platform::MayWrite(file_)) {
        // Removed since the read: the save starts over and finds it gone.
        return fault.failure == Failure::Missing ? Restart() : FinishFault(fault);
    }
    if (mode_ == UpdateMode::CheckOnly) {
        const bool workExists = platform::FileAttributes(work_) != 0;
        if (workExists) {
            if (Fault fault = ReadyWorkFolder(FolderOf(file_), false)) {
                return FinishFault(fault);
            }
        }
        return FinishFault(platform::MayCreateIn(workExists ? work_ : FolderOf(file_)));
    }
    if (Fault fault = ReadyWorkFolder(FolderOf(file_), true)) {
        return FinishFault(fault);
    }
    if (Hooks().inPlace) {
        return InPlace(std::move(held), facts);
    }
    return ByExchange(std::move(held), facts);
}

// The new bytes go to a flushed file of their own; then, with writers held
// off, the file is read a last time, and only while it still holds what the
// edit was made on is the new file swapped in. Until then the name shows
// the server's own file. When the server wrote in the meantime (or a
// writer is on its way in, or holds the file open), the edit is made again
// on what it wrote and written in place, with everyone held off while it
// is: a server that writes more often than a file can be flushed never
// outruns the save, and no writer is swapped away from.
Outcome Session::ByExchange(OpenFile held, const platform::FileFacts& facts) {
    std::string& expected = spares_.current;
    std::string& found = spares_.displaced;
    fs::path temp;
    OpenFile fresh;
    if (Fault fault = MakeNewFile(file_, "new", spares_.next, fresh, true, temp, tag_)) {
        return FinishFault(fault);
    }
    const auto drop = [&] {
        fresh.Close();
        platform::Remove(temp);
    };
    if (const Fault kept = platform::TakeOver(held, fresh)) {
        drop();
        return kept.failure == Failure::CannotKeep ? InPlace(std::move(held), facts) : FinishFault(kept);
    }
    if (Fault fault = platform::Flush(fresh)) {
        drop();
        return FinishFault(fault);
    }
    if (Fault fault = Ready(beforeSwap_)) {
        drop();
        return FinishFault(fault);
    }
    RunHook(Hooks().beforeSwap);
    platform::WriteHold hold;
    const platform::Hold looked =
        Hooks().leasesUnavailable ? platform::Hold::Unheld : platform::HoldOffWriters(held, hold);
    if (looked == platform::Hold::Writing) {
        drop();
        return InPlace(std::move(held), facts);
    }
    if (Fault fault = platform::ReadOpen(held, found)) {
        hold.Release();
        drop();
        return FinishFault(fault, true);
    }
    if (!platform::NameLeadsTo(file_, held)) {
        hold.Release();
        drop();
        return Restart();  // replaced meanwhile: the save starts from the name again
    }
    if (found != expected) {
        hold.Release();
        drop();
        expected.swap(found);
        if (Outcome end; !Redo(expected, facts, end)) {
            return end;
        }
        return InPlace(std::move(held), facts);
    }
    RunHook(Hooks().whileHeld);
    if (hold.Broken()) {
        hold.Release();
        drop();
        return InPlace(std::move(held), facts);  // a writer is on its way in
    }
    const platform::Swapped swapped = SwapIn(temp);
    if (swapped.fault) {
        hold.Release();
        drop();
        if (swapped.fault.failure == Failure::InUse) {
            // Held open by a program that shares it for writing, not for
            // moving (Windows): it can still be written where it is.
            return InPlace(std::move(held), facts);
        }
        if (swapped.fault.failure == Failure::Missing) {
            return Restart();  // removed since the last look: the restart finds it gone
        }
        return FinishFault(swapped.fault);
    }
    renamed_ = renamed_ || swapped.renamed;
    // A writer that began to open the old file during the swap gets it once
    // the hold ends: it is handed back to the name first.
    const bool opening = looked == platform::Hold::Held && hold.Broken();
    OpenFile displacedFile = std::move(held);  // still holds the old file's lock
    held = std::move(fresh);
    if (!swapped.displaced.empty() && !platform::NameLeadsTo(swapped.displaced, displacedFile)) {
        // A file renamed in after the last look is what the swap displaced:
        // it goes back to the name, and the save starts over from it.
        hold.Release();
        if (SwappedBack(swapped.displaced)) {
            held.Close();
            return Restart();
        }
        // It cannot go back: what it holds joins the new bytes at the name.
        OpenFile renamedIn;
        if (Fault fault = platform::OpenExisting(swapped.displaced, platform::OpenFor::Reading, renamedIn);
            fault || platform::ReadOpen(renamedIn, found)) {
            return FinishFault({Failure::Other, "a file another program put in its place could not be read"});
        }
        platform::Remove(swapped.displaced);
        if (std::optional<Outcome> end = MergeForward(held, facts)) {
            return std::move(*end);
        }
        return InPlace(std::move(held), facts);
    }
    if (opening && !swapped.displaced.empty() && SwappedBack(swapped.displaced)) {
        hold.Release();
        held.Close();
        return InPlace(std::move(displacedFile), facts);
    }
    hold.Release();
    RunHook(Hooks().afterSwap);
    // A writer whose open found the old file by its name just before the
    // swap may open it only now that the hold is over (or nothing held
    // writers off): whatever it writes there is looked for.
    using platform::Writers;
    Writers writers = platform::ReadUnwritten(displacedFile, swapped.displaced, std::chrono::milliseconds(0), found);
    if (writers == Writers::StillWriting) {
        RunHook(Hooks().waitingForWriters);
        writers = Waited(platform::kLockWait, [&](auto wait) {
            return platform::ReadUnwritten(displacedFile, swapped.displaced, wait, found);
        });
    }
    const bool readable = writers == Writers::None || !platform::ReadOpen(displacedFile, found);
    if (!readable && !swapped.displaced.empty() && SwappedBack(swapped.displaced)) {
        // What it holds cannot be told: it is back at the name, and the
        // edit is written in place over what the name then shows.
        held.Close();
        return InPlace(std::move(displacedFile), facts);
    }
    // Where it could not even go back, nothing of it can be told.
    if (!readable || found == expected) {
        displacedFile.Close();
        if (!swapped.displaced.empty()) {
            platform::Remove(swapped.displaced);
        }
        return Saved();
    }
    // Replaced by a plain rename, the old file cannot go back: what the
    // server wrote into it joins the new bytes.
    std::optional<Outcome> end = swapped.displaced.empty() ? MergeForward(held, facts)
                                                           : HandBack(held, displacedFile, swapped.displaced, facts);
    if (end) {
        return std::move(*end);
    }
    return InPlace(std::move(held), facts);
}

// The server wrote into the old file in the moment of an unheld swap: its
// file goes back to the name, and the edit is made again on its bytes (in
// spares_.displaced), with whatever it wrote into the new file in that
// moment too. Nothing when the next round goes on.
std::optional<Outcome> Session::HandBack(OpenFile& held, OpenFile& displacedFile, const fs::path& displaced,
                                         const platform::FileFacts& facts) {
    std::string& expected = spares_.current;
    std::string& found = spares_.displaced;
    if (!SwappedBack(displaced)) {
        return MergeForward(held, facts);  // the new bytes stay at the name; the server's write joins them
    }
    std::string ours;
    const bool oursRead = !platform::ReadOpen(held, ours);
    held = std::move(displacedFile);
    std::string source = found;
    if (oursRead && ours != spares_.next) {
        source = MergeLines(spares_.next, ours, found).bytes;
    }
    expected.swap(found);
    if (source == expected) {
        if (Outcome end; !Redo(expected, facts, end)) {
            return end;
        }
        return std::nullopt;
    }
    const Made made = Make(source, facts);
    if (made == Made::Stop) {
        return Finish(refusal_);
    }
    if (made == Made::Nothing) {
        spares_.next = std::move(source);
    }
    return std::nullopt;
}

// After a plain rename, the server's write into the old file is merged,
// line by line, into the new bytes at the name and the edit made again on
// the result. Nothing when those go in with the next round.
std::optional<Outcome> Session::MergeForward(const OpenFile& held, const platform::FileFacts& facts) {
    std::string& expected = spares_.current;
    std::string& found = spares_.displaced;
    std::string merged = MergeLines(expected, spares_.next, found).bytes;  // the server's lines where both changed one
    expected = spares_.next;
    const Made made = Make(merged, facts);
    if (made == Made::Stop) {
        PutBack(found, held);
        return Finish(refusal_);
    }
    if (made == Made::Nothing) {
        if (merged == expected) {
            return Saved();
        }
        spares_.next = std::move(merged);
    }
    return std::nullopt;
}

// The server's bytes, in a new file, back in the file's place.
void Session::PutBack(const std::string& bytes, const OpenFile& current) {
    fs::path from;
    OpenFile made;
    if (MakeNewFile(file_, "new", bytes, made, true, from) || platform::TakeOver(current, made) ||
        platform::Flush(made)) {
        made.Close();
        platform::Remove(from);
        return;
    }
    if (!SwappedBack(from)) {
        platform::Remove(from);
        return;
    }
    static_cast<void>(platform::FlushFolder(FolderOf(file_)));
}

platform::Swapped Session::SwapIn(const fs::path& from) const {
    return platform::Swap(file_, from, AsideOf(file_), !Hooks().exchangeRefused);
}

bool Session::SwappedBack(const fs::path& displaced) const {
    const platform::Swapped back = SwapIn(displaced);
    if (back.fault) {
        return false;
    }
    if (!back.displaced.empty()) {
        platform::Remove(back.displaced);
    }
    return true;
}

// Puts the flushed journal of an in-place write of spares_.next over
// spares_.current at the file's journal name.
Fault Session::WriteJournal(const fs::path& journal) {
    // Made as this process itself: run as root, out of reach of the account
    // root acts as, so that only root's own journals are ever acted on.
    const platform::IdentityScope itself(platform::IdentityScope::Itself);
    DropJournal(journal);
    if (Fault fault = MakeNewFile(file_, "journal-new", JournalBytes(file_, spares_.current, spares_.next),
                                  journalRecord_, true, journalTemp_, tag_)) {
        journalTemp_.clear();
        return fault;
    }
    const auto drop = [&](Fault fault) {
        DropJournal(journal);
        return fault;
    };
    if (Fault fault = platform::Flush(journalRecord_)) {
        return drop(fault);
    }
    if (Fault fault = platform::PlaceNew(journalTemp_, journal)) {
        return drop(fault);
    }
    if (Fault fault = platform::FlushFolder(work_)) {
        return drop(fault);
    }
    return {};
}

void Session::DropJournal(const fs::path& journal) {
    platform::Remove(journal);
    if (!journalTemp_.empty()) {
        platform::Remove(journalTemp_);
        journalTemp_.clear();
    }
    journalRecord_.Close();
}

// Overwrites the file itself, behind a flushed journal of both its old and
// its new bytes: for when a new file could not take its place, or a program
// has the file open, or the server wrote while the save was made. Where it
// can be, everyone else is held off the file from its last read to the end
// of the write, their opens waiting: the write then goes over exactly what
// was read. Elsewhere the file is read again just before the write, and a
// change since starts the save over.
Outcome Session::InPlace(OpenFile held, const platform::FileFacts& facts) {
    std::string& expected = spares_.current;
    OpenFile out;
    if (Fault fault = platform::OpenExisting(file_, platform::OpenFor::Writing, out)) {
        return fault.failure == Failure::Missing ? Restart() : FinishFault(fault);
    }
    if (!platform::NameLeadsTo(file_, held) || !platform::NameLeadsTo(file_, out)) {
        return Restart();
    }
    const bool holding = platform::CanHoldOffOthers() && !Hooks().leasesUnavailable;
    if (holding) {
        // The lock moves to the descriptor that writes, which must be the
        // only one of the file this save keeps for the hold. Another copy
        // of this program may take it up in between: it is waited for.
        held.Close();
        if (Fault fault = Waited(platform::kLockWait, [&](auto wait) { return platform::LockWithin(out, wait); })) {
            return FinishFault(fault);
        }
        if (!platform::NameLeadsTo(file_, out)) {
            return Restart();
        }
    }
    // Any journal of this file was settled under this lock: the name is free.
    const fs::path journal = JournalOf(file_);
    // The write's journal on the disk, and the change's record too.
    const auto journalReady = [&]() -> Fault {
        if (Fault fault = WriteJournal(journal)) {
            return fault;
        }
        if (Fault fault = Ready(beforeSwap_)) {
            DropJournal(journal);
            return fault;
        }
        return {};
    };
    if (Fault fault = journalReady()) {
        return FinishFault(fault);
    }
    RunHook(Hooks().beforeSwap);
    platform::WriteHold hold;
    // A program that has the file open is waited for a moment: a server
    // opens its file for each write and closes it again.
    const bool heldOff = holding && Waited(kOpenerWait, [&](auto wait) {
                                        return platform::HoldOffOthers(out, file_, wait, hold);
                                    }) == platform::Hold::Held;
    std::string& now = spares_.displaced;
    if (Fault fault = platform::ReadOpen(out, now)) {
        DropJournal(journal);
        return FinishFault(fault, true);
    }
    if (now != expected) {
        if (!heldOff) {
            DropJournal(journal);
            return Restart();  // the server wrote since the read
        }
        expected.swap(now);
        Outcome end;
        if (!Redo(expected, facts, end)) {
            DropJournal(journal);
            return end;
        }
        if (Fault fault = journalReady()) {
            return FinishFault(fault);
        }
    }
    RunHook(Hooks().whileHeld);
    if (Fault fault = platform::Overwrite(out, spares_.next)) {
        // Put the old bytes back; the journal stays if even that fails.
        if (!platform::Overwrite(out, expected)) {
            DropJournal(journal);
        }
        return FinishFault(fault);
    }
    hold.Release();
    if (!platform::NameLeadsTo(file_, out)) {
        DropJournal(journal);
        return Restart();  // replaced meanwhile: written into a file nobody reads
    }
    DropJournal(journal);
    return Saved();
}

// A file that does not exist yet: made only if nobody makes it first.
Outcome MakeFile(const fs::path& file, const Editor& editor, UpdateSpares& spares, UpdateMode mode,
                 const BeforeSwap& beforeSwap, std::string_view tag) {
    spares.next.clear();
    if (!editor(ReadResult{Failure::Missing, {}, {}, {}, 0, {}}, spares.next)) {
        return Finish();
    }
    const fs::path folder = FolderOf(file);
    if (mode == UpdateMode::CheckOnly) {
        return FinishFault(platform::MayCreateIn(folder));
    }
    if (Fault fault = ReadyWorkFolder(folder, true)) {
        return FinishFault(fault);
    }
    fs::path temp;
    OpenFile made;
    // Readable as any new file is: it has no owner's mode to take over.
    if (Fault fault = MakeNewFile(file, "make", spares.next, made, false, temp, tag)) {
        return FinishFault(fault);
    }
    if (Fault fault = platform::Flush(made)) {
        made.Close();
        platform::Remove(temp);
        return FinishFault(fault);
    }
    if (Fault fault = Ready(beforeSwap)) {
        made.Close();
        platform::Remove(temp);
        return FinishFault(fault);
    }
    RunHook(Hooks().beforeSwap);
    const Fault placed = platform::PlaceNew(temp, file);
    made.Close();
    platform::Remove(temp);
    if (placed.failure == Failure::Exists) {
        return Restart();  // made meanwhile by someone else, who wins
    }
    if (placed) {
        return FinishFault(placed);
    }
    UpdateResult result;
    result.written = true;
    if (Fault fault = platform::FlushFolder(folder)) {
        result.failure = Failure::Unconfirmed;
        result.detail = fault.detail;
    }
    return Finish(std::move(result));
}

Outcome TryUpdate(const fs::path& file, const Editor& editor, UpdateSpares& spares, UpdateMode mode,
                  const BeforeSwap& beforeSwap, std::string_view tag) {
    // Settled under its own lock of the file, before this save takes it.
    if (!SettleOne(file)) {
        return Finish({Failure::Other, false, std::string(kUnsettled), 0});
    }
    OpenFile held;
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + Allowed(platform::kLockWait);
    SpentWait spent(started);
    platform::FileFacts facts;
    for (;;) {
        if (Fault fault = platform::OpenExisting(file, platform::OpenFor::Reading, held)) {
            if (fault.failure == Failure::Missing) {
                return MakeFile(file, editor, spares, mode, beforeSwap, tag);
            }
            return FinishFault(fault, true);
        }
        if (Fault fault = platform::FactsOf(held, facts)) {
            return FinishFault(fault, true);
        }
        if (facts.version.size > platform::kMaxUserFileBytes) {
            return Finish({Failure::TooLarge, true, {}, facts.version.size});
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (Fault fault = platform::LockWithin(held, std::max(left, std::chrono::milliseconds(0)))) {
            return FinishFault(fault);
        }
        // The lock is on what was opened: it must still be what the name shows.
        if (platform::NameLeadsTo(file, held)) {
            break;
        }
        held.Close();
        if (std::chrono::steady_clock::now() >= deadline) {
            return Finish({Failure::Locked, false, {}, 0});
        }
    }
    spent.Stop();
    Session session(file, editor, spares, mode, beforeSwap, tag);
    return session.Run(std::move(held), facts);
}

}  // namespace

fs::path WorkFolderOf(const fs::path& userFile) { return FolderOf(userFile) / kWorkFolder; }

void SetUpdateHooks(UpdateHooks hooks) { Hooks() = std::move(hooks); }

ReadResult ReadUserFile(const fs::path& file, std::string reuse) {
    bool settled = SettleJournalOf(file);
    ReadResult read = InProfileForm(platform::ReadWholeFile(file, std::move(reuse)));
    // Only a missing file is looked for among what killed saves set aside.
    if (read.failure == Failure::Missing && PutBackMissing(file)) {
        settled = SettleJournalOf(file);
        read = InProfileForm(platform::ReadWholeFile(file, std::move(read.bytes)));
    }
    if (!settled && read.failure == Failure::None) {
        read.warning = MayBeCutShort();
    }
    return read;
}

ReadResult ReadListedFile(const platform::FolderHandle& folder, const fs::path::string_type& name,
                          std::string reuse) {
    bool settled = false;
    bool cut = false;
    {
        Settlements& known = KnownSettlements();
        const std::shared_lock hold(known.guard);
        settled = known.folders.count(folder.Path().native()) != 0;
        cut = settled && !known.unsettled.empty() && known.unsettled.count(folder.Path() / name) != 0;
    }
    if (!settled) {
        // Read without a listing of the folder first: settled on its own.
        return ReadUserFile(folder.Path() / name, std::move(reuse));
    }
    ReadResult read = InProfileForm(folder.ReadFile(name, std::move(reuse)));
    if (cut && read.failure == Failure::None) {
        read.warning = MayBeCutShort();
    }
    return read;
}

void SettleInterruptedSaves(const fs::path& usersFolder) {
    const fs::path work = usersFolder / kWorkFolder;
    std::set<fs::path> unsettled;
    // A work folder that is missing, or that cannot be trusted, holds nothing to settle.
    const std::vector<fs::path::string_type> names =
        ReadyWorkFolder(usersFolder, false) ? std::vector<fs::path::string_type>() : platform::FolderNames(work);
    std::uint64_t read = 0;
    bool whole = true;  // every journal was looked at
    for (const fs::path::string_type& name : names) {
        if (EndsWith(name, kJournalEnd)) {
            // Whatever is planted, a listing reads a bounded amount: a larger
            // journal is settled by its own file's next read or save.
            const std::uint64_t size = platform::SizeOf(work / name);
            if (read + size > kListingSettles) {
                whole = false;
                continue;
            }
            read += size;
            fs::path target;
            if (SettleJournal(work / name, usersFolder, &target) == Settled::CannotSettle && !target.empty()) {
                unsettled.insert(target);
            }
        } else if (EndsWith(name, kAsideEnd)) {
            PutAsideBack(work / name, usersFolder);
        }
    }
    RemoveLeftovers(work, names);  // settling and putting back leave the leftovers as they were
    Settlements& known = KnownSettlements();
    const std::unique_lock hold(known.guard);
    if (whole) {
        known.folders.insert((usersFolder / fs::path()).native());  // its files need not be settled one by one
    }
    
    known.unsettled.insert(unsettled.begin(), unsettled.end());
}

void SetCutShortHandler(CutShortHandler handler) { TheCutShortHandler() = std::move(handler); }

UpdateResult UpdateFile(const fs::path& file, const Editor& editor, UpdateSpares* spares, UpdateMode mode,
                        const BeforeSwap& beforeSwap, std::string_view tag) {
    UpdateSpares own;
    UpdateSpares& use = spares != nullptr ? *spares : own;
    for (int attempt = 0; attempt < kRestarts; ++attempt) {
        Outcome outcome = TryUpdate(file, editor, use, mode, beforeSwap, tag);
        if (outcome.kind == Outcome::Finished) {
            return std::move(outcome.result);
        }
    }
    return {Failure::KeptChanging, false, {}, 0};
}

}  // namespace users
