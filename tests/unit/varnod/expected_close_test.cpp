/*
 * Checks isExpectedClose against a table of errors. No error, end-of-stream at any wrap depth, a
 * closed connection, and close frames of any status count as an expected end. Unexpected EOF,
 * cancellation, deadlines and new errors whose text only reads like a sentinel do not. The last
 * rows show that the match follows error identity through the wrap chain, not message text.
 */
#include "varnod/expected_close.h"

#include <gtest/gtest.h>

#include "platform/ws/close_payload.h"

namespace varnod {
namespace {

TEST(IsExpectedClose, Table) {
  // Status 1011 and status 4000 both count as expected, so the close frame's status code is not
  // judged.
  const base::Error closeFrame = base::makeError<ws::CloseError>(1011, "internal");
  struct Case {
    const char* name;
    base::Error err;
    bool expected;
  };
  const Case cases[] = {
      {"no error", base::Error(), true},
      {"end-of-stream bare", base::kEOF, true},
      {"end-of-stream wrapped three times",
       base::wrap(
           base::wrapf("failed to read: %w", base::wrap(base::kEOF, "failed to read frame header")),
           "failed to get reader"),
       true},
      {"closed connection under a write", base::wrapf("failed to write msg: %w", base::kClosed),
       true},
      {"close frame of status 1011", base::wrapf("received close frame: %w", closeFrame), true},
      {"close frame of status 4000 deep in a chain",
       base::wrap(
           base::wrapf("received close frame: %w", base::makeError<ws::CloseError>(4000, "bye")),
           "failed to get reader"),
       true},
      {"unexpected EOF", base::wrapf("failed to read: %w", base::kUnexpectedEOF), false},
      {"context canceled", base::wrap(base::kCanceled, "failed to get reader"), false},
      {"deadline", base::kDeadlineExceeded, false},
      {"a new error that reads EOF", base::newError("EOF"), false},
      {"a new error that reads like a closed connection",
       base::newError("use of closed network connection"), false},
      {"text message",
       base::newError("unexpected frame type read (expected MessageBinary): MessageText"), false},
  };
  // The case name is streamed into the failure output so a failing row can be identified.
  for (const Case& c : cases) EXPECT_EQ(isExpectedClose(c.err), c.expected) << c.name;
}

}  // namespace
}  // namespace varnod
