#include "account_search.h"

#include <algorithm>
#include <functional>

#include "startup.h"

namespace users {

AccountSearch::AccountSearch(std::size_t rows)
    : logins_(rows), emails_(rows), keys_(rows), known_(rows, false) {}

void AccountSearch::Set(std::size_t row, std::string_view login, std::string_view email) {
    logins_[row].assign(login);
    emails_[row].assign(email);
    // The list's own case rule, so that what the list takes as one name the
    // search takes as one text.
    keys_[row] = UserSortKey(login) + '\n' + UserSortKey(email) + '\n';
    known_[row] = true;
    packed_ = false;
}

void AccountSearch::Forget(std::size_t row) {
    logins_[row].clear();
    emails_[row].clear();
    keys_[row].clear();
    known_[row] = false;
    packed_ = false;
}

void AccountSearch::Pack() const {
    block_.clear();
    starts_.clear();
    packedRows_.clear();
    std::size_t size = 0;
    for (const std::string& key : keys_) {
        size += key.size();
    }
    block_.reserve(size);
    for (std::size_t row = 0; row < keys_.size(); ++row) {
        if (!keys_[row].empty()) {
            starts_.push_back(block_.size());
            packedRows_.push_back(row);
            block_ += keys_[row];
        }
    }
    packed_ = true;
}

std::vector<std::size_t> AccountSearch::Find(std::string_view text) const {
    std::vector<std::size_t> rows;
    if (text.empty() || text.find_first_of("\r\n") != std::string_view::npos) {
        return rows;
    }
    if (!packed_) {
        Pack();
    }
    const std::string needle = UserSortKey(text);
    const std::boyer_moore_horspool_searcher searcher(needle.begin(), needle.end());
    auto from = block_.begin();
    while (true) {
        const auto [at, end] = searcher(from, block_.end());
        if (at == block_.end()) {
            break;
        }
        // The row whose lines hold the match; a needle holds no line break,
        // so a match never spans two rows.
        const std::size_t offset = static_cast<std::size_t>(at - block_.begin());
        const auto start = std::upper_bound(starts_.begin(), starts_.end(), offset) - 1;
        const std::size_t packed = static_cast<std::size_t>(start - starts_.begin());
        rows.push_back(packedRows_[packed]);
        // On to the next row: one row is found once.
        if (packed + 1 >= starts_.size()) {
            break;
        }
        from = block_.begin() + static_cast<std::ptrdiff_t>(starts_[packed + 1]);
    }
    return rows;
}

}  // namespace users
