#pragma once
// Folders that hold the daemon's private files (the support folder: the token's digest, the
// item database, the response cache, the credentials) are never open to others, not even
// for the moment between their creation and a later chmod.

#include <string>
#include <system_error>

namespace qv {

// Creates `folder` with mode 0700 from the start, its missing parents as usual; an existing
// folder is left as it is. Answers whether the folder is there now; `ec` says why not.
bool createPrivateFolder(const std::string& folder, std::error_code& ec);

}  // namespace qv
