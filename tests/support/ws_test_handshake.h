#pragma once

// A minimal client opening handshake for tests that need a relay connection
// to a real WebSocket server without the dialler: sends a fixed upgrade
// request, reads the response head, checks for status 101 and hands the
// rest over to ws::RelayConn::make.

#include <memory>
#include <string_view>

#include "platform/base/error.h"
#include "platform/ws/relay_conn.h"
#include "tests/support/socket_pair.h"

namespace testsupport {

base::Result<std::shared_ptr<ws::RelayConn>> testHandshake(std::unique_ptr<FdConn> transport,
                                                           std::string_view hostPort,
                                                           std::string_view target,
                                                           const ws::ConnOptions& opts);

}  // namespace testsupport
