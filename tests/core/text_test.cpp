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

}  // namespace
