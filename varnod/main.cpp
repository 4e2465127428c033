#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "varnod/config.h"
#include "varnod/log.h"
#include "varnod/reconnect.h"
#include "varnod/tunnel_url.h"

namespace {

// A descriptor 0, 1 or 2 that the parent left closed would be handed to the
// first socket opened, and log lines would then go into the relay or adbd
// connection. Holding them open on /dev/null keeps log lines lost, as they
// would be with standard error closed, and the connections clean.
void holdStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int got = ::open("/dev/null", O_RDWR);
    // open takes the lowest free descriptor, which is fd itself.
    if (got >= 0 && got != fd) ::close(got);
  }
}

}  // namespace

int main(int argc, char** argv) {
  holdStandardDescriptors();
  // The logger (standard error, prefix "varnod ", UTC stamps) is ready from
  // its first use; nothing is logged before the settings are read.
  varnod::processLogger();

  varnod::config cfg = varnod::loadConfig(argc, argv);
  if (base::Error err = cfg.validate()) varnod::logFatal("config error: %v", err);

  base::Result<std::string> tunnelURL = cfg.tunnelURL();
  if (!tunnelURL.ok()) varnod::logFatal("%v", tunnelURL.error());

  varnod::logLine("starting: relay=%s session=%s local=%s", varnod::redactURL(tunnelURL.value()),
                  cfg.session, cfg.localAddr);

  varnod::runForever(tunnelURL.value(), cfg);
}
