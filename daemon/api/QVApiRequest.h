#pragma once
// The immutable description of one management API call.

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/Value.h"

namespace qv {

enum class QVApiRequestMethod : std::int32_t { POST = 0, GET = 1, PUT = 2, DELETE = 3 };

// The platform's invalid-argument exception: a programming error of the caller.
class InvalidArgumentException : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

struct QVApiRequestBuilder {
    QVApiRequestBuilder();  // the defaults, from the current API configuration

    QVApiRequestMethod method = QVApiRequestMethod::GET;
    std::string baseUrl;
    std::string endpoint;
    std::optional<Dict> parameters;
    std::string version;
    bool enableCaching = true;
    bool includeToken = true;
    std::optional<std::string> cacheIdentifier;
    std::optional<Data> fileData;
    std::optional<std::string> fileName;
    std::optional<std::string> fileMimeType;
};

class QVApiRequest {
  public:
    static QVApiRequest build(const std::function<void(QVApiRequestBuilder&)>& block);
    QVApiRequest();  // the defaults alone
    explicit QVApiRequest(const QVApiRequestBuilder& builder);

    QVApiRequestMethod method() const { return method_; }
    void setMethod(QVApiRequestMethod m) { method_ = m; }
    const std::string& baseUrl() const { return baseUrl_; }
    void setBaseUrl(std::string url) { baseUrl_ = std::move(url); }
    const std::string& endpoint() const { return endpoint_; }
    const std::optional<Dict>& parameters() const { return parameters_; }
    const std::string& version() const { return version_; }
    bool enableCaching() const { return enableCaching_; }
    bool includeToken() const { return includeToken_; }
    const std::string& cacheIdentifier() const { return cacheIdentifier_; }
    const std::optional<Data>& fileData() const { return fileData_; }
    const std::optional<std::string>& fileName() const { return fileName_; }
    const std::optional<std::string>& fileMimeType() const { return fileMimeType_; }

    std::string getMethodString() const;
    std::string description() const;

  private:
    void validateParameters() const;

    QVApiRequestMethod method_ = QVApiRequestMethod::GET;
    std::string baseUrl_;
    std::string endpoint_;
    std::optional<Dict> parameters_;
    std::string version_;
    bool enableCaching_ = true;
    bool includeToken_ = true;
    std::string cacheIdentifier_;
    std::optional<Data> fileData_;
    std::optional<std::string> fileName_;
    std::optional<std::string> fileMimeType_;
};

// Percent-encodes a text as one path segment (everything but unreserved characters),
// so that a value put into an endpoint can never reach another endpoint.
std::string percentEncodePathSegment(const std::string& text);

}  // namespace qv
