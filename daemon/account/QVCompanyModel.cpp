/*
 * Posts the search text and hands the outcome to the caller's block. An answer leads to true with
 * a list, which may be empty; a failure leads to false with no list, so callers can tell "nothing
 * found" from "not searched". Entries are converted one at a time, so a rejected entry does not
 * cost the others.
 */
#include "daemon/account/QVCompanyModel.h"

#include <memory>

#include "daemon/account/QVJsonReading.h"
#include "daemon/api/QVApiRequest.h"
#include "platform/Log.h"

namespace qv::account {

QVCompanyModel& QVCompanyModel::getInstance() {
    static QVCompanyModel* instance = new QVCompanyModel();  // lives for the process
    return *instance;
}

void QVCompanyModel::getCompaniesWithFilter(const std::string& filter, Block block) {
    // The lambda captures the filter by reference, so it must run before this method returns.
    QVApiRequest request = QVApiRequest::build([&](QVApiRequestBuilder& b) {
        b.method = QVApiRequestMethod::POST;
        b.endpoint = "login/companies";
        b.version = "3";
        b.enableCaching = false;
        b.includeToken = false;
        b.parameters = Dict{{"filter", filter}};
    });
    // Both callbacks need the block, so they share ownership of one copy that outlives this call.
    auto shared = std::make_shared<Block>(std::move(block));
    api_->execute(
        request,
        [shared](const std::optional<nlohmann::json>& answer) {
            std::vector<QVCompany> companies;
            // No answer, no "result" or a "result" that is not an array all leave the list empty.
            const nlohmann::json* result =
                answer ? json_reading::member(*answer, "result") : nullptr;
            if (result && result->is_array()) {
                for (const nlohmann::json& entry : *result) {
                    // An entry that names no organisation cannot be chosen; skip it quietly.
                    try {
                        companies.push_back(QVCompany::initWithDictionary(entry));
                    } catch (const InvalidArgumentException&) {
                    }
                }
            }
            (*shared)(true, companies);
        },
        [shared](const QVFailureDictionary& failure) {
            log("Got error: {}", failure.description());
            (*shared)(false, std::nullopt);
        });
}

}  // namespace qv::account
