#pragma once
// The session of a person signed in to the management service.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/account/QVDevice.h"
#include "daemon/account/QVUser.h"
#include "platform/Value.h"

namespace qv::account {

class KeyedArchiver;
class KeyedUnarchiver;

class QVSession {
  public:
    static constexpr const char* kClassName = "QVSession";

    // Token and user; company 0, no UDID, no device, no owned devices.
    static std::shared_ptr<QVSession> initWithToken(std::optional<std::string> token,
                                                    std::optional<QVUser> user);
    // A session from a managed configuration: "token" and "id" are required (throws
    // InvalidArgumentException "'token' missing" / "Incomplete user configuration").
    static std::shared_ptr<QVSession> initWithManagedConfiguration(const Dict& configuration);

    // Archived: "token", "user", "UDID". Company, device, owned devices and the
    // managed-configuration flag are not kept.
    static QVSession initWithCoder(KeyedUnarchiver& coder);
    void encodeWithCoder(KeyedArchiver& coder) const;
    // The same form without "token", for stores that keep the token elsewhere.
    void encodeWithoutToken(KeyedArchiver& coder) const;

    QVSession() = default;

    const std::optional<std::string>& token() const { return token_; }
    const std::optional<QVUser>& user() const { return user_; }
    std::int64_t companyId() const { return companyId_; }
    const std::optional<std::string>& UDID() const { return UDID_; }
    const std::optional<QVDevice>& device() const { return device_; }
    // None for a decoded session.
    const std::optional<std::vector<QVDevice>>& ownedDevices() const { return ownedDevices_; }
    bool isConfiguredUsingManagedConfiguration() const {
        return isConfiguredUsingManagedConfiguration_;
    }

    QVSession& updateUser(std::optional<QVUser> user);
    QVSession& updateToken(std::optional<std::string> token);
    // Also takes the device's UDID as the session's.
    QVSession& updateDevice(QVDevice device);
    QVSession& updateOwnedDevices(std::vector<QVDevice> devices);
    QVSession& updateCompanyId(std::int64_t companyId);

    // Never contains the token.
    std::string description() const;

  private:
    std::optional<std::string> token_;
    std::optional<QVUser> user_;
    std::int64_t companyId_ = 0;
    std::optional<std::string> UDID_;
    std::optional<QVDevice> device_;
    std::optional<std::vector<QVDevice>> ownedDevices_;
    bool isConfiguredUsingManagedConfiguration_ = false;
};

}  // namespace qv::account
