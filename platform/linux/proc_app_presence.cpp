#include "platform/linux/proc_app_presence.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>

namespace zavel::platform::linux {

std::size_t ProcAppPresence::runningInstances() const {
  struct stat app {};
  if (::stat(executable_.c_str(), &app) != 0) return 0;
  const std::unique_ptr<DIR, int (*)(DIR*)> directory(::opendir(proc_.c_str()), ::closedir);
  if (!directory) return 0;
  std::size_t count = 0;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the directory stream is this call's own.
  while (const dirent* entry = ::readdir(directory.get())) {
    const std::string name = entry->d_name;
    if (name.empty() || !std::all_of(name.begin(), name.end(),
                                     [](unsigned char c) { return std::isdigit(c) != 0; })) {
      continue;
    }
    // /proc/<pid> belongs to the process's effective uid while the process is dumpable,
    // which the app always is.
    const std::string process = proc_.string() + "/" + name;
    struct stat owner {};
    if (::stat(process.c_str(), &owner) != 0 || owner.st_uid != uid_) continue;
    // stat follows the exe link to the file itself, also when it was replaced since.
    struct stat running {};
    if (::stat((process + "/exe").c_str(), &running) != 0) continue;
    if (running.st_dev == app.st_dev && running.st_ino == app.st_ino) ++count;
  }
  return count;
}

}  // namespace zavel::platform::linux
