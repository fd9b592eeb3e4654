/*
 * Sends the log-in and turns its answer into a session for the caller's block. The user comes from
 * the nested "authenticatedAs" object, the token and company number from the top level of the same
 * answer.
 */
#include "daemon/account/QVUserModel.h"

#include "daemon/account/QVJsonReading.h"
#include "daemon/api/QVApiRequest.h"
#include "platform/Log.h"

namespace qv::account {

QVUserModel& QVUserModel::getInstance() {
    static QVUserModel* instance = new QVUserModel();  // lives for the process
    return *instance;
}

void QVUserModel::authenticateWithCompany(const QVCompany& company, const std::string& username,
                                          const std::string& password, Block block) {
    QVApiRequest request = QVApiRequest::build([&](QVApiRequestBuilder& b) {
        b.method = QVApiRequestMethod::POST;
        b.endpoint = "login";
        b.version = "3";
        b.enableCaching = false;
        b.includeToken = false;
        b.parameters = Dict{{"product", "selfservice"},
                            {"email", username},
                            {"password", password},
                            {"companyId", std::to_string(company.companyId)}};
    });
    // Both callbacks share the one moved block. They capture nothing of the model, so an answer
    // does not depend on the model still being there.
    auto shared = std::make_shared<Block>(std::move(block));
    api_->execute(
        request,
        [shared](const std::optional<nlohmann::json>& answer) {
            using namespace json_reading;
            // Without a body the members are read from an empty object, and the block still
            // receives a session.
            nlohmann::json body = answer.value_or(nlohmann::json::object());
            QVUser user = QVUser::initWithDictionary(objectMember(body, "authenticatedAs"));
            std::shared_ptr<QVSession> session =
                QVSession::initWithToken(stringMember(body, "token"), std::move(user));
            // Has to stay before the block call, which moves body into the outcome and leaves
            // nothing to read.
            session->updateCompanyId(integerMember(body, "company"));
            (*shared)(Outcome(std::move(body)), std::move(session));
        },
        [shared](const QVFailureDictionary& failure) {
            log("ERror: {}", failure.description());
            (*shared)(Outcome(failure), nullptr);
        });
}

}  // namespace qv::account
