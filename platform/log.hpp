#pragma once
// The system log, standing in for the platform's unified logging.
//
// Logging is almost absent by design: the daemon's one fault record when it cannot start,
// and debug records of refused peers and failed exchanges so that end-to-end runs can be
// diagnosed. Records go to syslog (the journal), tagged "subsystem:category".
//
// Thread-safe; never fails and never throws.

#include <string_view>

namespace zavel::platform::log {

// Names the process in its records and, when `alsoStandardError`, copies every record to
// standard error (for tests and people running a program by hand). Optional: without it
// records carry the program's file name.
void open(std::string_view identity, bool alsoStandardError);

// Something is broken and a person should know (syslog LOG_CRIT).
void fault(std::string_view subsystem, std::string_view category, std::string_view text);

// Detail for diagnosis: refused peers, failed exchanges (syslog LOG_DEBUG).
void debug(std::string_view subsystem, std::string_view category, std::string_view text);

}  // namespace zavel::platform::log
