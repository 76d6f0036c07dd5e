#include "journaled_update.h"

#include <algorithm>

#include "account.h"
#include "journal.h"
#include "reasons.h"

namespace users {

std::string ValueInFile(const std::optional<std::string>& entry, bool flag) {
    const std::string value = entry.value_or(std::string());
    return flag ? (IsBanned(value) ? "1" : "0") : value;
}

Entries::Entries(std::vector<ProfileQuery::Section> sections)
    : firsts_(FirstsOf(sections)), query_(std::move(sections)) {}

std::vector<std::size_t> Entries::FirstsOf(const std::vector<ProfileQuery::Section>& sections) {
    std::vector<std::size_t> firsts = {0};
    for (const ProfileQuery::Section& section : sections) {
        firsts.push_back(firsts.back() + section.keys.size());
    }
    return firsts;
}

std::vector<std::optional<std::string>> Entries::In(const ProfileText& text) const {
    std::vector<std::optional<std::string>> entries(firsts_.back());
    query_.Read(text, [&](std::size_t s, std::size_t k, const ProfileQuery::Found& found) {
        if (found.value) {
            entries[firsts_[s] + k] = std::string(*found.value);
        }
    });
    return entries;
}

namespace {

// Whether two records of one change write the same: the same fields to the
// same values, whatever they were before.
bool SameWrites(const std::vector<journal::FieldChange>& a, const std::vector<journal::FieldChange>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const journal::FieldChange& x, const journal::FieldChange& y) {
        return x.field == y.field && x.after == y.after;
    });
}

constexpr std::string_view kOvertaken = "another program changed the file meanwhile, so the change was not made";

}  // namespace

Status JournaledUpdate(const UserFile& file, UpdateSpares& spares, const ValueEdit& edit,
                       const std::function<void(const ProfileText&)>& refresh, UpdateMode mode) {
    Status stopped = Status::Success();
    // A change is journaled under the file's lock before it is put in
    // place, once however often the edit is made again on the server's new
    // bytes: again only when it then writes other values.
    const bool journaled = mode == UpdateMode::Replace && journal::Started();
    const std::string id = journaled ? journal::ChangeId() : std::string();
    std::optional<std::vector<journal::FieldChange>> recorded;
    bool holdsRecord = false;  // the bytes of the edit's last try hold the record's values
    Status unjournaled = Status::Success();
    const UpdateResult result = UpdateFile(
        file.Path(),
        [&](const platform::ReadResult& current, std::string& bytes) {
            if (current.failure == platform::Failure::Missing) {
                stopped = Status::Failed(std::string(kVanished));
                holdsRecord = false;
                return false;
            }
            const ProfileText before = ProfileText::Over(current.bytes);
            bool write = false;
            stopped = edit(before, bytes, write);
            if (!stopped) {
                return false;
            }
            // A dry run fails where the real one would: the journal too.
            if (write && mode == UpdateMode::CheckOnly && journal::Started()) {
                stopped = journal::CheckRecordable(file.Path());
                if (!stopped) {
                    return false;
                }
            }
            if (write && journaled) {
                std::vector<journal::FieldChange> fields = journal::Differences(before, ProfileText::Over(bytes));
                if (!recorded || !SameWrites(*recorded, fields)) {
                    if (recorded) {
                        journal::NotDone(id, file.Path(), kOvertaken);
                    }
                    recorded.reset();
                    stopped = journal::Record(id, file.Path(), fields);
                    if (!stopped) {
                        return false;
                    }
                    recorded = std::move(fields);
                }
            }
            // Bytes written hold the record by its making; only bytes left as
            // they were are looked at, a scan of the file a value.
            holdsRecord = recorded && (write || journal::Holds(before, *recorded));
            refresh(write ? ProfileText::Over(bytes) : before);
            return write;
        },
        &spares, mode, [&]() -> platform::Fault {
            if (recorded) {
                if (Status flushed = journal::Flushed(); !flushed) {
                    unjournaled = std::move(flushed);
                    return {platform::Failure::Other, unjournaled.reason};
                }
            }
            return {};
        },
        id);
    Status written = unjournaled ? StatusOf(result) : unjournaled;
    // A record stands for a change that is in the file: one the save did
    // not make is marked so, with why.
    if (recorded && (!written || !stopped || (!result.written && !holdsRecord))) {
        journal::NotDone(id, file.Path(),
                         !written ? written.reason : !stopped ? stopped.reason : std::string(kOvertaken));
    }
    if (!written || !stopped) {
        return written ? stopped : written;
    }
    written.renamed = result.written && result.renamed;
    return written;
}

}  // namespace users
