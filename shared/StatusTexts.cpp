/*
 * Maps each known status code to a look and a line of text, so callers carry no wording of their
 * own. The texts are string literals, which keeps the returned views valid for the whole program.
 */
#include "shared/StatusTexts.h"

namespace qv {

std::optional<StatusDisplay> statusDisplayForCode(std::int64_t code) {
    switch (code) {
        case 0:
            return StatusDisplay{StatusLook::busy, "Checking for updates..."};
        case 1:
            return StatusDisplay{StatusLook::busy, "Updating items..."};
        case 2:
            return StatusDisplay{StatusLook::success, "Up to date"};
        case 3:
            return StatusDisplay{StatusLook::busy, "Resetting..."};
        case 4:
            return StatusDisplay{StatusLook::error, "Error reaching the daemon"};
        case 5:
            return StatusDisplay{StatusLook::error, "Error reaching the Quorvane API"};
        default:
            return std::nullopt;
    }
}

}  // namespace qv
