#include "core/text.h"

#include <gtest/gtest.h>

namespace {

// The reason of a failure starts at its first line that says something; what follows is
// kept as it is.
TEST(TextTest, AFailureReasonStartsAtItsFirstWordedLine) {
    const struct {
        const char* text;
        const char* reason;
    } cases[] = {
        {"", ""},
        {"\n", ""},
        {" \t\r\n\n  ", ""},
        {"\nLoader FailureFewer tiles than expected",
         "Loader FailureFewer tiles than expected"},
        {"\n \nLoader Failure\nLoader FailureFewer tiles than expected",
         "Loader Failure\nLoader FailureFewer tiles than expected"},
        {"Invalid raw tile x:0 y:0 z:0\n\nLoader Failure",
         "Invalid raw tile x:0 y:0 z:0\n\nLoader Failure"},
        {"\n  indented\n", "  indented\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fromFirstWordedLine(c.text), c.reason) << '"' << c.text << '"';
}

// The reason a failed line gives is one line: the first that says something, without what
// the run added after it.
TEST(TextTest, AFailureReasonIsItsFirstWordedLineAlone) {
    const struct {
        const char* text;
        const char* reason;
    } cases[] = {
        {"", ""},
        {" \n\t\n", ""},
        {"Disk full\n", "Disk full"},
        {"Disk full", "Disk full"},
        {"\nFailed to load raw tile x:3 y:1 on layer 0: tile 2-3-1 (level-column-row) cannot be "
         "read: its file TileGroup0/2-3-1.jpg is missing\n\nLoader Failure\nFailed to add tile "
         "x:1 y:0 from layer 1\n\nLoader FailureFewer tiles than expected",
         "Failed to load raw tile x:3 y:1 on layer 0: tile 2-3-1 (level-column-row) cannot be "
         "read: its file TileGroup0/2-3-1.jpg is missing"},
        {"Tile size 65535 x 65535 is not supported \r\n\nLoader Failure",
         "Tile size 65535 x 65535 is not supported"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failureReason(c.text), c.reason) << '"' << c.text << '"';
}

}  // namespace
