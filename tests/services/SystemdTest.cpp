// The watchdog's keep-alives as the service manager receives them: on its notification socket,
// from the event loop, and only for the process the manager meant.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QByteArray>
#include <QTemporaryDir>
#include <cstring>
#include <optional>

#include "KRSystemd.h"
#include "TestUtil.h"

namespace {

using kavrel_test::Spin;
using kavrel_test::WaitFor;

class SystemdWatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Dir.isValid());
    const QByteArray Path = Dir.filePath("notify").toLocal8Bit();
    Socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(Socket, 0);
    sockaddr_un Address = {};
    Address.sun_family = AF_UNIX;
    std::strncpy(Address.sun_path, Path.constData(), sizeof(Address.sun_path) - 1);
    ASSERT_EQ(::bind(Socket, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)), 0);
    qputenv("NOTIFY_SOCKET", Path);
    qputenv("WATCHDOG_USEC", "20000");
  }
  void TearDown() override {
    for (const char* Name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) qunsetenv(Name);
    if (Socket >= 0)
      ::close(Socket);
  }

  // The next datagram on the socket, if one has come.
  std::optional<QByteArray> Received() const {
    char Buffer[256];
    const ssize_t Got = ::recv(Socket, Buffer, sizeof Buffer, 0);
    if (Got < 0)
      return std::nullopt;
    return QByteArray(Buffer, int(Got));
  }

  QTemporaryDir Dir;
  int Socket = -1;
};

TEST_F(SystemdWatchdogTest, KeepAlivesComeFromTheEventLoopWhileTheWatchdogLives) {
  std::optional<KRSystemd::TWatchdog> Watchdog;
  Watchdog.emplace();
  // Nothing is sent before the loop turns: a loop that never turns never feeds the watchdog.
  EXPECT_FALSE(Received());
#ifdef KAVREL_HAVE_LIBSYSTEMD
  int KeepAlives = 0;
  ASSERT_TRUE(WaitFor([&] {
    while (const std::optional<QByteArray> Message = Received()) {
      EXPECT_EQ(*Message, "WATCHDOG=1");
      ++KeepAlives;
    }
    return KeepAlives >= 3;
  }));
#endif
  Watchdog.reset();
  while (Received()) {
  }
  Spin(100);
  EXPECT_FALSE(Received());
}

TEST_F(SystemdWatchdogTest, AWatchdogMeantForAnotherProcessIsLeftAlone) {
  qputenv("WATCHDOG_PID", QByteArray::number(qint64(::getpid()) + 1));
  const KRSystemd::TWatchdog Watchdog;
  Spin(100);
  EXPECT_FALSE(Received());
}

}  // namespace
