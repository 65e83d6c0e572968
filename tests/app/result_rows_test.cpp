/*
 * Checks ResultRows, the per-job display rows: how a row's status and name-conflict flag map to a
 * text and a 32-bit colour, how a Processing row collects logged lines before the job's own
 * messages, and how scan and conflict marks change what a row shows. Each test appends
 * ConversionJob values in order, then finds rows by job id through indexOf and reads them through
 * row().
 */
#include "app/logic/result_rows.h"

#include <gtest/gtest.h>

TEST(ResultRows, StatusTextsAndColours) {
    struct Case {
        int status;
        bool conflict;
        const char* text;
        uint32_t colour;
    };
    // The conflict flag changes only the Finished and Processing looks, and for Processing it
    // replaces the text instead of adding to it; an unknown status such as 7 gets an empty text
    // and the same colour as Pending.
    const Case cases[] = {
        {kJobFinished, false, "Finished", 0xff008000},
        {kJobFinished, true, "Finished [Output name conflict]", 0xffb8860b},
        {kJobCancelled, false, "Cancelled", 0xff0000ff},
        {kJobFailed, false, "Failed", 0xffff0000},
        {kJobPending, false, "Pending", 0xff000000},
        {kJobProcessing, false, "Processing", 0xffffa500},
        {kJobProcessing, true, "Output name conflict", 0xffb8860b},
        {kJobInvalidFile, false, "Invalid File", 0xffff0000},
        {7, false, "", 0xff000000},
    };
    for (const Case& c : cases) {
        ResultRows::Row row;
        row.status = c.status;
        row.job.nameConflict = c.conflict;
        const StatusLook look = ResultRows::statusLook(row);
        // The status is streamed into each failure message so a failing case can be told apart
        // from the others.
        EXPECT_EQ(look.text, c.text) << c.status;
        EXPECT_EQ(look.colour, c.colour) << c.status;
    }
    // outputOperationName gives "Other" for code 3.
    EXPECT_STREQ(outputOperationName(3), "Other");
}

// A job's row collects the lines logged while it runs, then at the end the job's own
// messages (its description) and its final message last.
TEST(ResultRows, RowGathersRunLinesThenTheJobsMessages) {
    ResultRows rows;
    ConversionJob running("/in/a.jpg");
    ConversionJob waiting("/in/b.jpg");
    rows.append(running);
    rows.append(waiting);
    // setStatus reports whether a row with that id exists; the Processing row then receives the
    // lines passed to appendToProcessing.
    ASSERT_TRUE(rows.setStatus(running.id, kJobProcessing));
    // Lines are appended to the Processing row in arrival order, without adding separators, so
    // each keeps its own newline.
    rows.appendToProcessing("line 1\n");
    rows.appendToProcessing("line 2\n");

    // Text from addMessage and the message given to setStatus are both the job's own messages;
    // updateFromJob appends them after the logged lines, the final message last.
    running.addMessage("\nLumivexing to folder /in/a\n");
    running.setStatus("broken tile\n", kJobFailed);
    // updateFromJob copies the job's status and messages onto the row with the job's id and
    // returns false when no row has that id.
    ASSERT_TRUE(rows.updateFromJob(running));

    const ResultRows::Row* row = rows.row(rows.indexOf(running.id));
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->status, kJobFailed);
    EXPECT_EQ(rows.messagesText(rows.indexOf(running.id)),
              "line 1\nline 2\n\nLumivexing to folder /in/a\nbroken tile\n");
    // lastMessage holds only the message from the final setStatus, not the logged lines.
    EXPECT_EQ(row->lastMessage, "broken tile\n");
    EXPECT_EQ(rows.messagesText(rows.indexOf(waiting.id)), "") << "only Processing rows";
    EXPECT_EQ(rows.row(rows.indexOf(waiting.id))->status, kJobPending);

    // A refused job: straight from Processing to its refusal with one message.
    rows.setStatus(waiting.id, kJobProcessing);
    // With no lines logged while Processing, the row's text is exactly the refusal message.
    waiting.setStatus("Cannot create format loader for file /in/b.jpg.", kJobInvalidFile);
    rows.updateFromJob(waiting);
    EXPECT_EQ(rows.messagesText(rows.indexOf(waiting.id)),
              "Cannot create format loader for file /in/b.jpg.");

    ConversionJob stranger("/in/c.jpg");
    EXPECT_FALSE(rows.updateFromJob(stranger));
    EXPECT_FALSE(rows.markNameConflict(stranger.id));
    // Only two rows exist, so index 5 is out of range and row() returns null.
    EXPECT_EQ(rows.row(5), nullptr);
}

TEST(ResultRows, MarksChangeTheDisplay) {
    ResultRows rows;
    ConversionJob job("/in/slide.svs");
    rows.append(job);
    // After markScan the display name gains the suffix " [Scan 1]".
    rows.markScan(job.id);
    rows.markNameConflict(job.id);
    rows.setStatus(job.id, kJobProcessing);
    const ResultRows::Row* row = rows.row(0);
    EXPECT_EQ(row->job.getDisplayName(), "/in/slide.svs [Scan 1]");
    // The conflict mark, together with Processing, replaces the status text.
    EXPECT_EQ(ResultRows::statusLook(*row).text, "Output name conflict");
}
