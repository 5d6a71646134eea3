// A stand-in for noreth-drive-agent in tests of how the application finds, starts and stops
// agents: it only waits. With NORETH_STANDIN_IGNORE_TERM set it ignores SIGTERM. It ends by
// itself once the process that started it has gone, so a failed test leaves none behind.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

int main() {
  if (getenv("NORETH_STANDIN_IGNORE_TERM") != nullptr) signal(SIGTERM, SIG_IGN);
  const pid_t parent = getppid();
  while (getppid() == parent) usleep(50'000);
  return 0;
}
