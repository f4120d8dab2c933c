#include <sys/stat.h>

#include <ctime>

#include "scan/RecoveredTree.h"

namespace qm {

bool setHostTimes(int fd, const HostTimes& times) {
  if (!times.accessed.valid && !times.modified.valid) return true;
  auto toTimespec = [](const HostTime& t) {
    struct timespec ts {};
    // A time the host's time_t cannot hold is left alone like a missing one.
    if (!t.valid || t.nanos < 0 || t.nanos > 999999999 ||
        static_cast<int64_t>(static_cast<time_t>(t.seconds)) != t.seconds) {
      ts.tv_nsec = UTIME_OMIT;
      return ts;
    }
    ts.tv_sec = static_cast<time_t>(t.seconds);
    ts.tv_nsec = t.nanos;
    return ts;
  };
  const struct timespec both[2] = {toTimespec(times.accessed), toTimespec(times.modified)};
  return ::futimens(fd, both) == 0;
}

}  // namespace qm
