/*
 * Sends a status code to the management API as part of the endpoint and reduces the outcome to a
 * bool. The answer's body is ignored; a failure is logged before the caller's block gets false.
 */
#include "daemon/status/QVStatusModel.h"

#include <fmt/format.h>

#include "daemon/api/QVApiRequest.h"
#include "platform/Log.h"

namespace qv {

void QVStatusModel::updateGlobalStatus(std::int64_t code, Block block) {
    const std::string endpoint = fmt::format("caching/error/{}", code);
    const std::string version = "3";
    auto request = QVApiRequest::build([&](QVApiRequestBuilder& b) {
        b.endpoint = endpoint;
        b.version = version;
        b.method = QVApiRequestMethod::POST;
    });
    // Both callbacks hold their own copy of the block, so neither refers to this call's frame.
    api_->execute(
        request, [block](const std::optional<nlohmann::json>&) { block(true); },
        [block](const QVFailureDictionary& failure) {
            log("🚨 QV Error: updateGlobalStatus error: {}", failure.description());
            block(false);
        });
}

}  // namespace qv
