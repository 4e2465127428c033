/*
 * Tests base::Error. An empty Error means success, and wrapping it stays empty. wrap and wrapf
 * prefix messages while is() and as<T>() still find the original sentinel or typed node through
 * the chain. The sentinels' texts are fixed.
 */
#include "platform/base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// A typed ErrorNode carrying a status, so the test can show as<StatusError> recovering the node
// and its field from beneath a wrapf.
struct StatusError : ErrorNode {
  explicit StatusError(int s) : ErrorNode("status " + std::to_string(s)), status(s) {}
  int status;
};

TEST(Error, EmptyMeansNoError) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.message(), "");
  EXPECT_FALSE(wrap(e, "x"));
  EXPECT_FALSE(wrapf("x: %w", e));
}

TEST(Error, WrapKeepsCauseTestable) {
  // Built inside out: each layer adds "text: " in front of its cause, so the outermost text comes
  // first in the message.
  Error e = wrap(wrapf("failed to read: %w", wrap(kEOF, "failed to read frame header")),
                 "failed to get reader");
  EXPECT_EQ(e.message(), "failed to get reader: failed to read: failed to read frame header: EOF");
  EXPECT_TRUE(is(e, kEOF));
  EXPECT_FALSE(is(e, kClosed));
  EXPECT_FALSE(is(newError("EOF"), kEOF)) << "identity, not text";
}

TEST(Error, WrapfFillsLastPlaceholder) {
  // Only the last %w is filled and earlier ones stay literal; with no %w the cause's text is left
  // out of the message entirely.
  EXPECT_EQ(wrapf("a %w b %w c", newError("x")).message(), "a %w b x c");
  EXPECT_EQ(wrapf("no placeholder", newError("x")).message(), "no placeholder");
}

TEST(Error, KindsFoundThroughChain) {
  Error e = wrapf("received close frame: %w", makeError<StatusError>(4000));
  ASSERT_NE(as<StatusError>(e), nullptr);
  EXPECT_EQ(as<StatusError>(e)->status, 4000);
  EXPECT_EQ(as<StatusError>(kEOF), nullptr);
  EXPECT_EQ(e.message(), "received close frame: status 4000");
}

TEST(Error, SentinelTexts) {
  EXPECT_EQ(kEOF.message(), "EOF");
  EXPECT_EQ(kUnexpectedEOF.message(), "unexpected EOF");
  EXPECT_EQ(kClosed.message(), "use of closed network connection");
  EXPECT_EQ(kCanceled.message(), "context canceled");
  EXPECT_EQ(kDeadlineExceeded.message(), "context deadline exceeded");
}

}  // namespace
}  // namespace base
