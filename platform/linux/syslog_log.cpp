/*
 * Sends records to syslog: `open` sets the identity and options under a lock, and `fault` and
 * `debug` each hand one record to `write` at their own priority, prefixed "[subsystem:category]".
 */
#include <syslog.h>

#include <mutex>
#include <string>

#include "platform/log.hpp"

namespace zavel::platform::log {

namespace {

// openlog keeps the pointer it is given, so the identity must outlive every record.
std::mutex identityLock;
std::string identityText;

// Each part is printed through "%.*s" with an explicit length, since a string_view need not end in
// a NUL; caller text is never used as the format.
void write(int priority, std::string_view subsystem, std::string_view category,
           std::string_view text) {
  ::syslog(priority, "[%.*s:%.*s] %.*s", static_cast<int>(subsystem.size()), subsystem.data(),
           static_cast<int>(category.size()), category.data(), static_cast<int>(text.size()),
           text.data());
}

}  // namespace

void open(std::string_view identity, bool alsoStandardError) {
  const std::lock_guard lock(identityLock);
  ::closelog();
  // Replaced only after closelog, so syslog no longer points at the old text when it changes.
  identityText = identity;
  ::openlog(identityText.c_str(), LOG_PID | LOG_NDELAY | (alsoStandardError ? LOG_PERROR : 0),
            LOG_DAEMON);
}

void fault(std::string_view subsystem, std::string_view category, std::string_view text) {
  write(LOG_CRIT, subsystem, category, text);
}

void debug(std::string_view subsystem, std::string_view category, std::string_view text) {
  write(LOG_DEBUG, subsystem, category, text);
}

}  // namespace zavel::platform::log
