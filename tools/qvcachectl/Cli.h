#pragma once
// qvcachectl: the administrators' command line for the cache daemon.

#include <iosfwd>
#include <string>
#include <vector>

namespace qv::ctl {

// Exit statuses (sysexits.h).
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // the daemon refused, the user cancelled, a key is missing
inline constexpr int kExitUsage = 64;
inline constexpr int kExitUnavailable = 69;  // the daemon cannot be reached
inline constexpr int kExitSoftware = 70;     // the settings file could not be written
inline constexpr int kExitTempFail = 75;     // the daemon did not answer in time
inline constexpr int kExitProtocol = 76;     // the daemon answered with an error or garbage

// Runs one command line (without the program name); `in` answers the reset confirmation.
int run(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
        std::ostream& err);

}  // namespace qv::ctl
