#include "daemon/server/QVServerModel.h"

#include <fmt/format.h>

#include "platform/Log.h"
#include "platform/Value.h"

namespace qv {

QVServerModel::QVServerModel() : execute_(&QVAPI::execute) {}

QVServerModel::QVServerModel(Executor execute) : execute_(std::move(execute)) {}

QVApiRequest QVServerModel::validationRequest(const std::string& token) {
    return QVApiRequest::build([&](QVApiRequestBuilder& b) {
        // One path segment: a decoded token may hold "%" or "/", which must not lead the
        // request to another endpoint.
        b.endpoint = fmt::format("caching/validate/{}", percentEncodePathSegment(token));
        b.method = QVApiRequestMethod::GET;
        b.version = std::string(1, '3');  // (a literal here trips a false -Wrestrict in g++ 12)
        b.parameters.reset();
        b.enableCaching = false;
        b.includeToken = false;
    });
}

std::optional<std::string> QVServerModel::mediaIdFromAnswer(
    const std::optional<nlohmann::json>& answer) {
    if (!answer || answer->is_null()) return std::string();
    if (!answer->is_object()) return std::nullopt;
    auto it = answer->find("mediaId");
    if (it == answer->end()) return std::nullopt;
    const nlohmann::json& id = *it;
    if (id.is_string()) return id.get<std::string>();
    if (id.is_number_unsigned()) return std::to_string(id.get<std::uint64_t>());
    if (id.is_number_integer()) return std::to_string(id.get<std::int64_t>());
    if (id.is_number_float()) return Value(id.get<double>()).description();
    if (id.is_boolean()) return std::string(id.get<bool>() ? "1" : "0");
    return std::nullopt;
}

void QVServerModel::authenticateToken(const std::string& token, Block block) const {
    auto shared = std::make_shared<Block>(std::move(block));
    execute_(
        validationRequest(token),
        [shared](const std::optional<nlohmann::json>& answer) {
            (*shared)(true, true, mediaIdFromAnswer(answer));
        },
        [shared](const QVFailureDictionary& failure) {
            log("authenticateToken error: {}", failure.description());
            (*shared)(false, false, std::nullopt);
        });
}

}  // namespace qv
