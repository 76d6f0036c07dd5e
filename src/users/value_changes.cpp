#include "value_changes.h"

#include "file_access.h"
#include "journaled_update.h"
#include "profile.h"

namespace users {
namespace {

// What a file holds for each change, each section found once in a pass:
// the query is made once for a change and read before and after each try.
class CurrentEntries {
public:
    explicit CurrentEntries(const std::vector<ValueChange>& changes)
        : count_(changes.size()), entries_(Grouped(changes, order_)) {}

    [[nodiscard]] std::vector<std::optional<std::string>> In(const ProfileText& text) const {
        std::vector<std::optional<std::string>> found = entries_.In(text);
        std::vector<std::optional<std::string>> entries(count_);
        for (std::size_t at = 0; at < order_.size(); ++at) {
            entries[order_[at]] = std::move(found[at]);
        }
        return entries;
    }

private:
    // The changes' keys by section, in the order of first mention; `order`
    // gets the change of each key.
    static std::vector<ProfileQuery::Section> Grouped(const std::vector<ValueChange>& changes,
                                                      std::vector<std::size_t>& order) {
        std::vector<ProfileQuery::Section> sections;
        std::vector<bool> done(changes.size(), false);
        for (std::size_t first = 0; first < changes.size(); ++first) {
            if (done[first]) {
                continue;
            }
            ProfileQuery::Section& section = sections.emplace_back(ProfileQuery::Section{changes[first].section, {}});
            for (std::size_t i = first; i < changes.size(); ++i) {
                if (!done[i] && changes[i].section == changes[first].section) {
                    section.keys.push_back(changes[i].readKey);
                    order.push_back(i);
                    done[i] = true;
                }
            }
        }
        return sections;
    }

    std::size_t count_;
    std::vector<std::size_t> order_;  // filled before entries_ is made from the same grouping
    Entries entries_;
};

// A change that a later read would not give back as given (a value longer
// than a read returns) is refused: it would be stored whole, read cut, and
// written again by every run that sets it.
Status ReadsBackAsWritten(std::string_view bytes, const std::vector<ValueChange>& changes,
                          const CurrentEntries& current,
                          const std::vector<std::pair<std::size_t, std::string>>& changed) {
    const std::vector<std::optional<std::string>> back = current.In(ProfileText::Over(bytes));
    for (const auto& [index, before] : changed) {
        const ValueChange& change = changes[index];
        if (ValueInFile(back[index], change.flag) != change.value) {
            return Status::Failed("the value of \"" + std::string(change.readKey) + "\" is longer than the " +
                                  std::to_string(kMaxValueLength) + " characters a read of it gives back");
        }
    }
    return Status::Success();
}

}  // namespace

ChangeOutcome ChangeValues(const UserFile& file, const std::vector<ValueChange>& changes, bool dryRun) {
    ChangeOutcome outcome;
    UpdateSpares spares;
    const CurrentEntries current(changes);
    outcome.status = JournaledUpdate(
        file, spares,
        [&](const ProfileText& text, std::string& bytes, bool& write) {
            outcome.changed.clear();
            outcome.conflicts.clear();
            const std::vector<std::optional<std::string>> entries = current.In(text);
            std::vector<IniWrite> writes;
            for (std::size_t i = 0; i < changes.size(); ++i) {
                const ValueChange& change = changes[i];
                std::string now = ValueInFile(entries[i], change.flag);
                if (change.expected && now != *change.expected && now != change.value) {
                    outcome.conflicts.emplace_back(i, std::move(now));
                    continue;
                }
                if (now != change.value) {
                    writes.push_back({change.section, change.writtenKey, change.value, change.secret});
                    outcome.changed.emplace_back(i, std::move(now));
                }
            }
            if (writes.empty()) {
                return Status::Success();
            }
            const Status applied = ApplyWrites(text.Bytes(), writes, bytes);
            if (applied) {
                if (Status back = ReadsBackAsWritten(bytes, changes, current, outcome.changed); !back) {
                    return back;
                }
            }
            write = applied.ok;
            return applied;
        },
        [](const ProfileText&) {}, dryRun ? UpdateMode::CheckOnly : UpdateMode::Replace);
    if (!outcome.status) {
        outcome.changed.clear();
    }
    return outcome;
}

}  // namespace users
