/*
 * Checks the texts and kinds of the profiling errors, which callers tell apart by kind and show by
 * text. Database errors come in two forms: one takes a finished message, the other appends what
 * the connection says about its latest failure.
 */
#include <gtest/gtest.h>

#include "store/ProfilingServiceError.hpp"
#include "support/TemporaryDirectory.hpp"

namespace ordax {
namespace {

using Kind = ProfilingServiceError::Kind;

TEST(ProfilingServiceError, CarriesItsFixedTexts) {
    const struct {
        ProfilingServiceError error;
        Kind kind;
        const char* text;
    } cases[] = {
        {ProfilingServiceError::databaseError("failed to x: y"), Kind::databaseError,
         "Profiling database error: failed to x: y"},
        {ProfilingServiceError::runNotFound(7), Kind::runNotFound, "Profiling run 7 not found"},
        {ProfilingServiceError::invalidRunState(-3), Kind::invalidRunState,
         "Profiling run -3 is still active"},
        {ProfilingServiceError::databaseUnavailable(), Kind::databaseUnavailable,
         "Profiling database unavailable"},
        {ProfilingServiceError::invalidModelID(), Kind::invalidModelID,
         "Profiling model ID is required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_STREQ(c.error.what(), c.text);
    }
    // The id stays readable as a number, so a caller need not parse it out of the text.
    EXPECT_EQ(ProfilingServiceError::runNotFound(7).runID(), 7);
}

TEST(ProfilingServiceError, ADatabaseStepEndsInSQLitesMessageOrAPlaceholder) {
    // Declared before the connection, so it is destroyed after it and the file is closed before
    // its folder goes.
    test::TemporaryDirectory folder;
    const SQLiteConnection db = SQLiteConnection::openChecked(folder / "x.sqlite", {});
    (void)db.prepare("SELECT * FROM missing");
    // The text comes from the connection's current error state, which the failed prepare above has
    // just set. Another call on the connection in between could replace it.
    EXPECT_STREQ(ProfilingServiceError::databaseError("failed to read: ", db).what(),
                 "Profiling database error: failed to read: no such table: missing");

    // A connection that was never opened has no message of its own.
    EXPECT_STREQ(
        ProfilingServiceError::databaseError("failed to read: ", SQLiteConnection{}).what(),
        "Profiling database error: failed to read: unknown sqlite error");
    // One whose open failed names why.
    const SQLiteConnection failed(folder.path());
    // The path is a directory, which SQLite cannot open as a database file, yet the failed
    // connection still carries the reason.
    EXPECT_STREQ(ProfilingServiceError::databaseError("failed to read: ", failed).what(),
                 "Profiling database error: failed to read: unable to open database file");
}

}  // namespace
}  // namespace ordax
