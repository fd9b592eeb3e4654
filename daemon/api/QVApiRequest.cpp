/*
 * Builds a request in one pass: the builder starts from the current configuration, the caller's
 * block changes what it needs, and the constructor copies the result, derives the cache identifier
 * and validates. A GET with parameters therefore throws out of build, before anything can be sent.
 */
#include "daemon/api/QVApiRequest.h"

#include <fmt/format.h>

#include "daemon/api/FormEncoder.h"
#include "daemon/startup/QVFoundation.h"

namespace qv {

// Without a current configuration, baseUrl and version stay empty.
QVApiRequestBuilder::QVApiRequestBuilder() {
    // Copies, not references: a later change of the configuration leaves this builder alone.
    if (auto configuration = QVFoundation::currentConfiguration()) {
        baseUrl = configuration->baseUrl;
        version = configuration->apiVersion;
    }
}

QVApiRequest QVApiRequest::build(const std::function<void(QVApiRequestBuilder&)>& block) {
    QVApiRequestBuilder builder;
    if (block) block(builder);
    return QVApiRequest(builder);
}

QVApiRequest::QVApiRequest() : QVApiRequest(QVApiRequestBuilder()) {}

QVApiRequest::QVApiRequest(const QVApiRequestBuilder& builder)
    : method_(builder.method),
      baseUrl_(builder.baseUrl),
      endpoint_(builder.endpoint),
      parameters_(builder.parameters),
      version_(builder.version),
      enableCaching_(builder.enableCaching),
      includeToken_(builder.includeToken) {
    if (builder.cacheIdentifier) {
        cacheIdentifier_ = *builder.cacheIdentifier;
    } else {
        // The parameters take part only by their number of entries, not their values:
        // the response cache keys on exactly this text.
        const unsigned long count = parameters_ ? parameters_->size() : 0;
        // A POST to "login" with two parameters and version "v3" gives "POSTlogin2v3". Absent
        // parameters and an empty dictionary both count as 0.
        cacheIdentifier_ = fmt::format("{}{}{}{}", getMethodString(), endpoint_, count, version_);
    }
    fileData_ = builder.fileData;
    fileName_ = builder.fileName;
    fileMimeType_ = builder.fileMimeType;
    // The check and the identifier use the method given at construction; setMethod repeats
    // neither.
    validateParameters();
}

void QVApiRequest::validateParameters() const {
    // The test is for presence, so even an empty dictionary makes a GET throw.
    if (parameters_ && method_ == QVApiRequestMethod::GET) {
        throw InvalidArgumentException("GET requests can't contain parameters");
    }
}

std::string QVApiRequest::getMethodString() const {
    switch (method_) {
        case QVApiRequestMethod::POST:
            return "POST";
        case QVApiRequestMethod::GET:
            return "GET";
        case QVApiRequestMethod::PUT:
            return "PUT";
        case QVApiRequestMethod::DELETE:
            return "DELETE";
    }
    return "UNSUPPORTED";
}

std::string QVApiRequest::description() const {
    const std::string parameters = parameters_ ? Value(*parameters_).description() : "(null)";
    return fmt::format(
        "<QVApiRequest: {}, {} {}{}, version: {}, parameters: {}, caching; {}, "
        "includeToken: {}>",
        static_cast<const void*>(this), getMethodString(), baseUrl_, endpoint_, version_,
        parameters, enableCaching_ ? "YES" : "NO", includeToken_ ? "YES" : "NO");
}

std::string percentEncodePathSegment(const std::string& text) {
    // "." and ".." would be taken as dot segments when the endpoint is resolved.
    if (text == ".") return "%2E";
    if (text == "..") return "%2E%2E";
    return api::percentEncode(text, "");
}

}  // namespace qv
