// The line merge that joins a save's changes with the server's.
#include <gtest/gtest.h>

#include <string>

#include "text_merge.h"

namespace {

// Both ours and theirs start from base. The conflict flag is expected only where the two sides
// turn one line into different text, and merged then holds theirs: k=1 made k=2 by ours and k=3 by
// theirs gives k=3.
struct MergeCase {
    const char* name;
    const char* base;
    const char* ours;
    const char* theirs;
    const char* merged;
    bool conflict;
};

// GoogleTest finds this by argument lookup and shows the case's name in a failure.
void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }

class MergeLinesTest : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergeLinesTest, KeepsBothSidesChanges) {
    const MergeCase& c = GetParam();
    const users::Merged merged = users::MergeLines(c.base, c.ours, c.theirs);
    EXPECT_EQ(merged.bytes, c.merged);
    EXPECT_EQ(merged.conflict, c.conflict);
}

// Lines appended by both sides are all kept, ours first, without a conflict. A lone CR must end a
// line as well: otherwise the "lone_cr_lines" text would be a single line, and two separate edits
// would collide.
INSTANTIATE_TEST_SUITE_P(
    Cases, MergeLinesTest,
    ::testing::Values(
        MergeCase{"theirs_only", "[A]\r\nk=1\r\n", "[A]\r\nk=1\r\n", "[A]\r\nk=1\r\nn=2\r\n", "[A]\r\nk=1\r\nn=2\r\n",
                  false},
        MergeCase{"edit_and_append", "[A]\r\nk=1\r\n[S]\r\n", "[A]\r\nk=9\r\n[S]\r\n", "[A]\r\nk=1\r\n[S]\r\nx=1\r\n",
                  "[A]\r\nk=9\r\n[S]\r\nx=1\r\n", false},
        MergeCase{"neighbouring_lines", "a\nb\nc\n", "A\nb\nc\n", "a\nB\nc\n", "A\nB\nc\n", false},
        MergeCase{"both_append_all_kept", "a\n", "a\nx=1\n", "a\nx=2\n", "a\nx=1\nx=2\n", false},
        MergeCase{"same_line_theirs_stand", "a\nk=1\nb\n", "a\nk=2\nb\n", "a\nk=3\nb\n", "a\nk=3\nb\n", true},
        MergeCase{"same_change_once", "a\nk=1\n", "a\nk=2\n", "a\nk=2\n", "a\nk=2\n", false},
        MergeCase{"lone_cr_lines", "[A]\rk=1\r[B]\rj=1\r", "[A]\rk=2\r[B]\rj=1\r", "[A]\rk=1\r[B]\rj=5\r",
                  "[A]\rk=2\r[B]\rj=5\r", false},
        MergeCase{"removed_by_theirs", "a\nb\nc\nd\n", "A\nb\nc\nd\n", "a\nb\nd\n", "A\nb\nd\n", false}),
    [](const ::testing::TestParamInfo<MergeCase>& info) { return std::string(info.param.name); });

}  // namespace
