// What the writing commands say they did: a line each, or a JSON array of
// the changes, each change written through as it is made.
#pragma once

#include <optional>
#include <string>

#include "commands.h"
#include "fields.h"
#include "output.h"
#include "user_model.h"

namespace cli {

class ChangeLog {
public:
    ChangeLog(Io& io, const ChangeOptions& options);

    // A password's values are never told.
    void Changed(const users::UserEntry& entry, const Field& field, const std::string& before,
                 const std::string& after);
    void Unchanged(const users::UserEntry& entry);
    void Cleared(const users::UserEntry& entry, users::CharacterSlot slot, const std::string& name);
    // The summary of a bulk run: standard error under --json, whose output
    // holds the changes alone.
    void Summary(const std::string& line);

private:
    [[nodiscard]] std::string Prefix(const users::UserEntry& entry) const;
    void Add(Json change);

    Io& io_;
    const ChangeOptions& options_;
    std::optional<JsonArrayWriter> array_;
};

}  // namespace cli
