#pragma once
// Asks the management API whether a media token is valid and which item it grants.

#include <functional>
#include <optional>
#include <string>

#include "daemon/api/QVAPI.h"

namespace qv {

class QVServerModel {
  public:
    // validated: the validation request succeeded; valid: the token is valid; mediaId: the
    // granted item's identifier in text form, or none.
    using Block =
        std::function<void(bool validated, bool valid, const std::optional<std::string>& mediaId)>;
    using Executor = std::function<void(const QVApiRequest& request, QVAPI::SuccessBlock success,
                                        QVAPI::ErrorBlock error)>;

    // Validations go through QVAPI::execute, or through `execute` (tests).
    QVServerModel();
    explicit QVServerModel(Executor execute);

    // Starts one validation and returns at once; `block` is called once, on the main queue.
    void authenticateToken(const std::string& token, Block block) const;

    // The request authenticateToken sends for `token`.
    static QVApiRequest validationRequest(const std::string& token);
    // The identifier in an answer: "mediaId" as text (numbers in decimal), "" for an empty
    // answer, none when the answer is no object or has no usable "mediaId".
    static std::optional<std::string> mediaIdFromAnswer(
        const std::optional<nlohmann::json>& answer);

  private:
    Executor execute_;
};

}  // namespace qv
