#include "app/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace qm {

SingleInstance::SingleInstance(const std::string& name) {
  // A file name cannot hold the backslash; everything else of the name stays.
  std::string file = name;
  for (char& c : file)
    if (c == '\\' || c == '/') c = '_';
  const char* tmp = std::getenv("TMPDIR");
  lockPath = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + file + ".lock";
  fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd >= 0) {
    ::fchmod(fd, 0666);  // every user's instance must be able to take the same lock
  } else {
    fd = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC);  // another user's lock file
  }
  owner = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  // A lock file that cannot be created does not keep the program from running.
  if (fd < 0) owner = true;
}

SingleInstance::~SingleInstance() {
  if (fd >= 0) ::close(fd);
}

}  // namespace qm
