/*
 * Raises the nice value of the calling thread alone, found by its kernel thread id.
 */
#include "base/priority.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace noreth::priority {

void lower_calling_thread(int levels) {
  const auto self = static_cast<id_t>(::syscall(SYS_gettid));
  // Since -1 is also a valid nice level, errno marks a failure.
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, self);
  if (nice == -1 && errno != 0) return;
  (void)::setpriority(PRIO_PROCESS, self, std::min(nice + levels, kLowestNice));
}

}  // namespace noreth::priority
