#pragma once
// The rules for following a redirect by hand: which statuses are followed, where a
// management API call may go, and which method the next request uses.

#include <string>

namespace qv::api {

// 301, 302, 303, 307 and 308: the redirects that are followed when they name a Location.
bool isFollowedRedirect(long status);

// True when both are https URLs with one host (compared without case) and one port (443
// when none is written). Only such a redirect keeps a call's credentials on its origin.
bool isSameHttpsOrigin(const std::string& from, const std::string& target);

// The method after a redirect with `status`: 303 makes anything but HEAD a GET, 301 and
// 302 make a POST a GET (as browsers do), 307 and 308 keep it.
std::string methodAfterRedirect(long status, const std::string& method);

// The URL without its query and fragment, for a log line; the text itself when it is
// no absolute URL.
std::string urlForLog(const std::string& url);

}  // namespace qv::api
