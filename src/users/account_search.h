// The logins and e-mails of the listed users, held in memory and searched
// with letter case ignored, so that the main window finds a user among a
// hundred thousand without reading a file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace users {

class AccountSearch {
public:
    // Room for the users of a list of `rows`, none of them known yet.
    explicit AccountSearch(std::size_t rows);

    // What the file of list row `row` holds now.
    void Set(std::size_t row, std::string_view login, std::string_view email);
    // The row's file could not be read: it is found by nothing.
    void Forget(std::size_t row);

    [[nodiscard]] const std::string& Login(std::size_t row) const { return logins_[row]; }
    [[nodiscard]] const std::string& Email(std::size_t row) const { return emails_[row]; }

    // The rows, in the list's order, whose login or e-mail holds `text`,
    // letter case ignored as the list's order ignores it. An empty text, or
    // one holding a line break (which no value holds), finds nothing.
    [[nodiscard]] std::vector<std::size_t> Find(std::string_view text) const;

private:
    // Upper-cased as the list's order takes names; empty for a row not known.
    struct Keys {
        std::string login;
        std::string email;
    };

    std::vector<std::string> logins_;
    std::vector<std::string> emails_;
    std::vector<Keys> keys_;
};

}  // namespace users
