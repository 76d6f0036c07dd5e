#include "account_search.h"

#include "startup.h"

namespace users {

AccountSearch::AccountSearch(std::size_t rows) : logins_(rows), emails_(rows), keys_(rows) {}

void AccountSearch::Set(std::size_t row, std::string_view login, std::string_view email) {
    logins_[row].assign(login);
    emails_[row].assign(email);
    // The list's own case rule, so that what the list takes as one name the
    // search takes as one text.
    keys_[row] = {UserSortKey(login), UserSortKey(email)};
}

void AccountSearch::Forget(std::size_t row) {
    logins_[row].clear();
    emails_[row].clear();
    keys_[row] = {};
}

// A plain pass over every row: a millisecond for 100,000 users, which
// no cleverer structure beat by enough to keep (bench/README.md).
std::vector<std::size_t> AccountSearch::Find(std::string_view text) const {
    std::vector<std::size_t> rows;
    if (text.empty() || text.find_first_of("\r\n") != std::string_view::npos) {
        return rows;
    }
    const std::string needle = UserSortKey(text);
    for (std::size_t row = 0; row < keys_.size(); ++row) {
        const Keys& keys = keys_[row];
        if (keys.login.find(needle) != std::string::npos || keys.email.find(needle) != std::string::npos) {
            rows.push_back(row);
        }
    }
    return rows;
}

}  // namespace users
