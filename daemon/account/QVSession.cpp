/*
 * Builds, archives and describes the state of a signed-in user. A session starts from a token and
 * user, from a managed configuration, or from an archive; the update methods then change it in
 * place and return it, so calls can be chained. Nothing here locks or writes to a store: keeping
 * the session and placing its token are left to the caller.
 */
#include "daemon/account/QVSession.h"

#include <fmt/format.h>

#include "daemon/account/KeyedArchive.h"
#include "daemon/account/QVJsonReading.h"
#include "daemon/api/QVApiRequest.h"

namespace qv::account {

std::shared_ptr<QVSession> QVSession::initWithToken(std::optional<std::string> token,
                                                    std::optional<QVUser> user) {
    auto session = std::make_shared<QVSession>();
    session->token_ = std::move(token);
    session->user_ = std::move(user);
    // An empty list, not none: description shows "()" for it, whereas a decoded session shows
    // "(null)".
    session->ownedDevices_ = std::vector<QVDevice>();
    return session;
}

std::shared_ptr<QVSession> QVSession::initWithManagedConfiguration(const Dict& configuration) {
    auto token = configuration.find("token");
    // The token is checked first, so a configuration lacking both keys is reported as missing its
    // token.
    if (token == configuration.end()) throw InvalidArgumentException("'token' missing");
    if (!configuration.count("id")) throw InvalidArgumentException("Incomplete user configuration");

    auto session = std::make_shared<QVSession>();
    // Taken through description, so a token given as something other than text is turned into text
    // and not refused.
    session->token_ = token->second.description();
    // The user's fields sit at the top level beside "token" and "company", so the whole
    // configuration is handed to the user record.
    nlohmann::json dictionary = json_reading::toJson(Value(configuration));
    session->user_ = QVUser::initWithDictionary(dictionary);
    auto company = configuration.find("company");
    session->companyId_ = company == configuration.end() ? 0 : company->second.integerValue();
    auto device = configuration.find("device");
    if (device != configuration.end()) {
        // Only the UDID is taken from "device"; device_ itself stays unset.
        if (const Value* udid = device->second.find("UDID")) session->UDID_ = udid->description();
    }
    session->isConfiguredUsingManagedConfiguration_ = true;
    session->ownedDevices_ = std::vector<QVDevice>();
    return session;
}

QVSession QVSession::initWithCoder(KeyedUnarchiver& coder) {
    QVSession session;
    // An archive made by encodeWithoutToken leaves this none, which tells the reader to fetch the
    // token from elsewhere.
    session.token_ = coder.decodeString("token");
    session.user_ = coder.decodeObject<QVUser>("user");
    session.UDID_ = coder.decodeString("UDID");
    return session;
}

void QVSession::encodeWithCoder(KeyedArchiver& coder) const {
    coder.encodeString(token_, "token");
    encodeWithoutToken(coder);
}

void QVSession::encodeWithoutToken(KeyedArchiver& coder) const {
    coder.encodeObject(user_ ? &*user_ : nullptr, "user");
    coder.encodeString(UDID_, "UDID");
}

QVSession& QVSession::updateUser(std::optional<QVUser> user) {
    user_ = std::move(user);
    return *this;
}

QVSession& QVSession::updateToken(std::optional<std::string> token) {
    token_ = std::move(token);
    return *this;
}

QVSession& QVSession::updateDevice(QVDevice device) {
    // Read before the move on the next line, which may leave the parameter without its UDID.
    UDID_ = device.UDID();
    device_ = std::move(device);
    return *this;
}

QVSession& QVSession::updateOwnedDevices(std::vector<QVDevice> devices) {
    ownedDevices_ = std::move(devices);
    return *this;
}

QVSession& QVSession::updateCompanyId(std::int64_t companyId) {
    companyId_ = companyId;
    return *this;
}

std::string QVSession::description() const {
    std::string owned = "(null)";
    if (ownedDevices_) {
        owned = "(";
        for (std::size_t i = 0; i < ownedDevices_->size(); ++i) {
            owned += (i ? ", " : "") + (*ownedDevices_)[i].description();
        }
        owned += ")";
    }
    return fmt::format("<{}: {}, user: {}, companyId: {}, device: {}, ownedDevices: {}>",
                       kClassName, fmt::ptr(this), user_ ? user_->description() : "(null)",
                       companyId_, device_ ? device_->description() : "(null)", owned);
}

}  // namespace qv::account
