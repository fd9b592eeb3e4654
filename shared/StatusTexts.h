#pragma once
// What the status window and qvcachectl show for the daemon's status codes, and the texts of
// the reset confirmation. One place, so the two clients say the same.

#include <cstdint>
#include <optional>
#include <string_view>

namespace qv {

enum class StatusLook { busy, success, error };

struct StatusDisplay {
    StatusLook look;
    std::string_view text;
};

// The look and line for codes 0 to 5; nullopt for any other code, which changes nothing.
std::optional<StatusDisplay> statusDisplayForCode(std::int64_t code);

inline constexpr std::string_view kWindowTitle = "Quorvane Cache";
inline constexpr std::string_view kResetAlertMessage =
    "Are you sure you want to delete all of the cache data?";
inline constexpr std::string_view kResetAlertInformative =
    "Continuing this action will mean you must re-download all previous content again. The "
    "duration of the re-download will depend on your internet connection.";
inline constexpr std::string_view kResetCancelButton = "Cancel";
inline constexpr std::string_view kResetOkButton = "Ok";

}  // namespace qv
