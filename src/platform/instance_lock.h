// One server per database: an exclusive lock on "<db>.lock" held for the
// life of the process. Two servers on one database would each take the
// other's captures for orphans.
#pragma once

#include <string>

#include "core/error.h"

namespace veltrano::platform {

class InstanceLock {
 public:
  // Takes the lock on "<db>.lock" (created 0600 when missing) without
  // waiting, and writes our process id into the file. When another process
  // holds it: "another veltrano-server is using <db> (process N)" (N read
  // from the file; the text ends at "using <db>" when the file holds no id).
  static core::Result<InstanceLock> acquire(const std::string& db);

  InstanceLock(InstanceLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&& o) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  // Releases the lock; the file stays (removing it would race a new holder).
  ~InstanceLock();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace veltrano::platform
