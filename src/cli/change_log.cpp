#include "change_log.h"

#include "program_texts.h"
#include "quoting.h"

namespace cli {

ChangeLog::ChangeLog(Io& io, const ChangeOptions& options) : io_(io), options_(options) {
    if (options.json) {
        array_.emplace(io, true);
    }
}

void ChangeLog::Changed(const users::UserEntry& entry, const Field& field, const std::string& before,
                        const std::string& after) {
    if (array_) {
        Json change = {{"user", entry.name}, {"field", field.name}};
        if (!field.secret) {
            change["before"] = before;
            change["after"] = after;
        }
        Add(std::move(change));
        return;
    }
    const std::string what = field.secret ? " changed (not shown)" : " " + Quoted(before) + " -> " + Quoted(after);
    io_.Record(Prefix(entry) + field.name + what);
}

void ChangeLog::Unchanged(const users::UserEntry& entry) {
    if (!array_) {
        io_.Record(QuotedIfNeeded(entry.name) + ": unchanged");
    }
}

void ChangeLog::Cleared(const users::UserEntry& entry, users::CharacterSlot slot, const std::string& name) {
    if (array_) {
        Add({{"user", entry.name}, {"slot", slot.Number()}, {"cleared", name}});
        return;
    }
    io_.Record(Prefix(entry) + texts::Deleted(QuotedIfNeeded(name)));
}

void ChangeLog::Summary(const std::string& line) {
    if (array_) {
        io_.err << line << '\n';
        return;
    }
    io_.Record(line);
}

std::string ChangeLog::Prefix(const users::UserEntry& entry) const {
    return QuotedIfNeeded(entry.name) + ": " + (options_.dryRun ? "[dry run] " : "");
}

void ChangeLog::Add(Json change) {
    if (options_.dryRun) {
        change["dryRun"] = true;
    }
    array_->Add(change);
}

}  // namespace cli
