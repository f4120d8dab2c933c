// The single-instance guard: an exclusive lock on a file in the system's
// temporary folder named after the guard, held for the life of the process.
#pragma once

#include <string>

namespace qm {

class SingleInstance {
 public:
  // Takes the lock named name; alreadyRunning() tells whether another
  // process holds it.
  explicit SingleInstance(const std::string& name);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  bool alreadyRunning() const { return !owner; }
  // The lock file's path.
  const std::string& path() const { return lockPath; }

 private:
  int fd = -1;
  bool owner = false;
  std::string lockPath;
};

// The guard's name; the lock file in the temporary folder is named after it.
inline const char* kInstanceGuardName = "Global\\{Quillmarsh}";

}  // namespace qm
