#pragma once
// Asks the management API whether a media token is valid and which item it grants.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "daemon/api/QVApiExecutor.h"

namespace qv {

// How many validations of one device address are sent at once, and how many more wait for
// their turn, so that one device cannot fill the API lane the others need.
struct QVValidationBounds {
    std::size_t outstanding = 4;
    std::size_t waiting = 16;
};

class QVServerModel {
  public:
    // validated: the validation request succeeded; valid: the token is valid; mediaId: the
    // granted item's identifier in text form, or none.
    using Block =
        std::function<void(bool validated, bool valid, const std::optional<std::string>& mediaId)>;

    using Bounds = QVValidationBounds;

    // What became of a bounded validation.
    struct Pending {
        // The device has too many waiting already: nothing was sent, the block is dropped.
        bool refused = false;
        // Drops the validation while it waits for its turn: it is never sent and its block is
        // never called. No effect once it went out. Empty when it went out at once.
        std::function<void()> withdraw;
    };

    // Validations go through `api`, which outlives every validation started here.
    explicit QVServerModel(QVApiExecutor& api = QVApiExecutor::transport(), Bounds bounds = {});

    // Starts one validation and returns at once; `block` is called once, on the main queue.
    void authenticateToken(const std::string& token, Block block) const;
    // The same within the bounds of `device` (its address): the validation goes out now or
    // after the device's earlier ones, or is refused. Its block may run on the network
    // thread where the answer arrived instead of the main queue.
    Pending authenticateToken(const std::string& device, const std::string& token, Block block);

    // The request authenticateToken sends for `token`.
    static QVApiRequest validationRequest(const std::string& token);
    // The identifier in an answer: "mediaId" as text (numbers in decimal), "" for an empty
    // answer, none when the answer is no object or has no usable "mediaId".
    static std::optional<std::string> mediaIdFromAnswer(
        const std::optional<nlohmann::json>& answer);

  private:
    struct State;
    // Shared with the completions and withdrawals, which may outlive the model.
    std::shared_ptr<State> state_;
};

}  // namespace qv
