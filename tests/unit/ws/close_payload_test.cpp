#include "platform/ws/close_payload.h"

#include <gtest/gtest.h>

#include <string>

namespace ws {
namespace {

std::span<const std::uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(ClosePayload, StatusTexts) {
  const std::pair<int, const char*> cases[] = {
      {1000, "StatusNormalClosure"},      {1001, "StatusGoingAway"},
      {1002, "StatusProtocolError"},      {1003, "StatusUnsupportedData"},
      {1004, "statusReserved"},           {1005, "StatusNoStatusRcvd"},
      {1006, "StatusAbnormalClosure"},    {1007, "StatusInvalidFramePayloadData"},
      {1008, "StatusPolicyViolation"},    {1009, "StatusMessageTooBig"},
      {1010, "StatusMandatoryExtension"}, {1011, "StatusInternalError"},
      {1012, "StatusServiceRestart"},     {1013, "StatusTryAgainLater"},
      {1014, "StatusBadGateway"},         {1015, "StatusTLSHandshake"},
      {999, "StatusCode(999)"},           {4000, "StatusCode(4000)"},
  };
  for (auto [status, text] : cases) EXPECT_EQ(statusText(status), text);
}

TEST(ClosePayload, OpcodeAndMessageTypeNames) {
  EXPECT_EQ(opcodeName(0), "opContinuation");
  EXPECT_EQ(opcodeName(1), "opText");
  EXPECT_EQ(opcodeName(2), "opBinary");
  EXPECT_EQ(opcodeName(8), "opClose");
  EXPECT_EQ(opcodeName(9), "opPing");
  EXPECT_EQ(opcodeName(10), "opPong");
  EXPECT_EQ(opcodeName(3), "opcode(3)");
  EXPECT_EQ(messageTypeName(1), "MessageText");
  EXPECT_EQ(messageTypeName(2), "MessageBinary");
  EXPECT_EQ(messageTypeName(8), "MessageType(8)");
}

TEST(ClosePayload, EncodeValidStatuses) {
  for (int status : {1000, 1003, 1007, 1014, 3000, 4999}) {
    auto p = encodeClosePayload(status, "why");
    ASSERT_TRUE(p.ok()) << status << ": " << p.error().message();
    std::string expected{static_cast<char>(status >> 8), static_cast<char>(status & 0xFF)};
    EXPECT_EQ(p.value(), expected + "why");
  }
}

TEST(ClosePayload, EncodeRefusesInvalidStatuses) {
  const std::pair<int, const char*> cases[] = {
      {999, "StatusCode(999)"},        {1004, "statusReserved"},     {1005, "StatusNoStatusRcvd"},
      {1006, "StatusAbnormalClosure"}, {1015, "StatusTLSHandshake"}, {1016, "StatusCode(1016)"},
      {2999, "StatusCode(2999)"},      {5000, "StatusCode(5000)"},
  };
  for (auto [status, text] : cases) {
    auto p = encodeClosePayload(status, "");
    EXPECT_EQ(p.error().message(),
              std::string("failed to marshal close frame: status code ") + text + " cannot be set");
  }
}

TEST(ClosePayload, ReasonLengthCheckedFirst) {
  auto ok = encodeClosePayload(1000, std::string(123, 'r'));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value().size(), 125u);
  auto tooLong = encodeClosePayload(1004, std::string(124, 'r'));
  EXPECT_EQ(tooLong.error().message(),
            "failed to marshal close frame: reason string max is 123 but got \"" +
                std::string(124, 'r') + "\" with length 124");
}

TEST(ClosePayload, Decode) {
  struct Case {
    std::string payload;
    int status;
    std::string reason;
    std::string error;
  };
  const Case cases[] = {
      {"", 1005, "", ""},
      {"\x03\xE8", 1000, "", ""},
      {"\x0B\xB8", 3000, "", ""},
      {"\x13\x87"
       "bye\xff",
       4999, "bye\xff", ""},
      {"A", 0, "", "close payload \"A\" too small, cannot even contain the 2 byte status code"},
      {"\x03", 0, "",
       "close payload \"\\x03\" too small, cannot even contain the 2 byte status code"},
      {"\xC3", 0, "",
       "close payload \"\\xc3\" too small, cannot even contain the 2 byte status code"},
      {"\x03\xEC", 0, "", "invalid status code statusReserved"},
      {"\x03\xED", 0, "", "invalid status code StatusNoStatusRcvd"},
      {"\x03\xEE", 0, "", "invalid status code StatusAbnormalClosure"},
      {"\x03\xF7", 0, "", "invalid status code StatusTLSHandshake"},
      {"\x0B\xB7", 0, "", "invalid status code StatusCode(2999)"},
      {"\x13\x88", 0, "", "invalid status code StatusCode(5000)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    auto d = decodeClosePayload(bytesOf(c.payload));
    if (!c.error.empty()) {
      EXPECT_EQ(d.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_EQ(d.value().status, c.status);
    EXPECT_EQ(d.value().reason, c.reason);
  }
}

TEST(ClosePayload, CloseErrorMessageAndKind) {
  base::Error e = base::wrapf("received close frame: %w", base::makeError<CloseError>(4000, "bye"));
  EXPECT_EQ(e.message(), "received close frame: status = StatusCode(4000) and reason = \"bye\"");
  const CloseError* ce = base::as<CloseError>(base::wrap(e, "failed to get reader"));
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->status(), 4000);
  EXPECT_EQ(ce->reason(), "bye");
  EXPECT_EQ(base::makeError<CloseError>(1005, "").message(),
            "status = StatusNoStatusRcvd and reason = \"\"");
}

}  // namespace
}  // namespace ws
