// User files hold text in the system's ANSI code page, as the server's
// profile functions store it: Windows-1252 on POSIX, GetACP() on Windows.
// A test whose bytes depend on it keeps a table with a row for each code
// page the tests run in and takes the row of the run's. scripts/test.sh
// runs the Windows tests in code pages 1252, 1251 and 932 and names each in
// USERS_ADMIN_CODE_PAGE, so that a locale that did not take fails.
#pragma once

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include <gtest/gtest.h>

#include <cstdlib>
#include <ranges>

namespace testing_support {

[[nodiscard]] inline unsigned SystemCodePage() {
#ifdef _WIN32
    return ::GetACP();
#else
    return 1252;
#endif
}

// The system's code page, which must be the one the run asked for.
[[nodiscard]] inline unsigned CheckedCodePage() {
    const unsigned codePage = SystemCodePage();
    if (const char* expected = std::getenv("USERS_ADMIN_CODE_PAGE")) {
        EXPECT_EQ(codePage, static_cast<unsigned>(std::atoi(expected))) << "the run asked for another code page";
    }
    return codePage;
}

// The row of `rows` (each with a `codePage`) for the run's code page; null,
// and a failure, where the table has none.
template <std::ranges::range Rows>
[[nodiscard]] const std::ranges::range_value_t<Rows>* RowForThisRun(const Rows& rows) {
    const unsigned codePage = CheckedCodePage();
    for (const auto& row : rows) {
        if (row.codePage == codePage) {
            return &row;
        }
    }
    ADD_FAILURE() << "no case for code page " << codePage;
    return nullptr;
}

}  // namespace testing_support
