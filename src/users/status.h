// The outcome of an operation that changes a user file.
#pragma once

#include <string>
#include <utility>

namespace users {

struct [[nodiscard]] Status {
    bool ok = true;
    std::string reason;   // short, fit to show an administrator; empty when ok
    std::string warning;  // when ok: what the administrator should still know
    // When ok: the file system could not exchange two files, so the save
    // renamed its new file over the old one (told once, kRenamedNotice).
    bool renamed = false;

    [[nodiscard]] static Status Success() { return {}; }
    [[nodiscard]] static Status Failed(std::string why) { return {false, std::move(why), {}, false}; }
    [[nodiscard]] static Status Warned(std::string what) { return {true, {}, std::move(what), false}; }
    explicit operator bool() const { return ok; }
};

}  // namespace users
