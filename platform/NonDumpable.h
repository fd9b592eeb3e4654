#pragma once
// A process that holds secrets (the API key, the server token) must not leave them in a core
// file, nor let another process of its user read its memory through /proc or ptrace.

#include <string>

namespace qv {

// Sets the core file limit to 0 and makes the process non-dumpable. Answers false with
// `error` set when either could not be done.
bool makeProcessNonDumpable(std::string* error);

}  // namespace qv
