#include "daemon/api/QVAPI.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>

#include <fmt/format.h>

#include "daemon/api/ApiClient.h"
#include "daemon/api/ApiEngine.h"
#include "daemon/api/ClientHeaders.h"
#include "daemon/api/FormEncoder.h"
#include "daemon/api/ResponseCache.h"
#include "daemon/api/ResponseHandling.h"
#include "daemon/api/UrlText.h"
#include "platform/Log.h"
#include "platform/Scheduler.h"

namespace qv {

using api::TransferRequest;
using api::TransferResult;

namespace {

constexpr auto kCacheLifetime = std::chrono::seconds(30);

// The parameters as the log may show them: the value of any "password" is hidden.
Value loggableParameters(const Value& value) {
    if (!value.isDict()) return value;
    Dict out;
    for (const auto& [key, v] : value.dict()) {
        // Nested dictionaries pass through the same function, so {user: {password: "x"}} is logged
        // with the inner value hidden too.
        out[key] = key == "password" ? Value("<hidden>") : loggableParameters(v);
    }
    return out;
}

std::string describeParameters(const std::optional<Dict>& parameters) {
    return parameters ? loggableParameters(Value(*parameters)).description() : "(null)";
}

// RFC 3986 remove_dot_segments on literal "." and ".." segments; encoded ones ("%2E") are data.
std::string removeDotSegments(const std::string& path) {
    std::vector<std::string> out;
    std::size_t start = 0;
    bool absolute = !path.empty() && path.front() == '/';
    if (absolute) start = 1;
    bool trailingSlash = false;
    // The test is <= so that a path ending in "/" yields one more, empty segment: "a/b/" splits
    // into a, b and "", and joining them restores the final slash.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        std::string segment =
            path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        bool last = end == std::string::npos;
        if (segment == ".") {
            trailingSlash = last;
        } else if (segment == "..") {
            // A ".." with nothing left to remove is dropped: "/../a" becomes "/a".
            if (!out.empty()) out.pop_back();
            trailingSlash = last;
        } else {
            out.push_back(segment);
            trailingSlash = false;
        }
        if (last) break;
        start = end + 1;
    }
    std::string result = absolute ? "/" : "";
    for (std::size_t i = 0; i < out.size(); ++i) result += (i ? "/" : "") + out[i];
    // A final dot segment names a folder, so "/a/b/.." becomes "/a/". The back() test keeps
    // "/a/..", whose result is already "/", from becoming "//".
    if (trailingSlash && (result.empty() || result.back() != '/')) result += '/';
    return result;
}

// A reference with neither scheme, authority nor fragment, not rooted, made only of characters
// a path and query hold as they are: no percent sign, nothing to encode.
bool isPlainRelativeReference(std::string_view reference) {
    if (reference.empty() || reference.front() == '/') return false;
    // A colon before the first "/" or "?" would make the first segment a scheme.
    const std::size_t firstEnd = reference.find_first_of("/?");
    if (reference.substr(0, firstEnd).find(':') != std::string_view::npos) return false;
    return std::all_of(reference.begin(), reference.end(), [](char c) {
        return api::isPlainPathCharacter(static_cast<unsigned char>(c));
    });
}

// `reference` resolved against `base`; nullopt when either is no valid URL. A relative path
// is merged by hand so that its percent-encoded bytes reach the server as they were written:
// Boost.URL's resolve decodes "%2F", which would let a value escape its path segment.
std::optional<std::string> resolveAgainst(const std::string& base, const std::string& reference) {
    // Every call resolves against one of a few base URLs: each thread keeps the last parsed,
    // with what a plain relative reference is joined to.
    thread_local std::string lastBase;
    thread_local std::optional<boost::urls::url> lastParsed;
    thread_local std::string origin, directory;  // "scheme://authority", the path to its last "/"
    if (!lastParsed || lastBase != base) {
        auto parsed = boost::urls::parse_absolute_uri(base);
        if (!parsed) return std::nullopt;
        lastParsed.emplace(*parsed);
        lastBase = base;
        const std::string_view path = lastParsed->encoded_path();
        origin.assign(lastParsed->buffer().data(), path.data());
        directory = path.empty() ? "/" : std::string(path.substr(0, path.rfind('/') + 1));
    }
    // Almost every endpoint is a relative path (and query) of plain characters without a dot
    // segment: joined as text, it is what the general merge below gives.
    if (isPlainRelativeReference(reference) && lastParsed->has_authority()) {
        const std::string_view path = std::string_view(reference).substr(0, reference.find('?'));
        // The joined path holds a dot segment when the folder or the reference does, or
        // when the reference begins with one (the folder ends with "/").
        if (!path.empty() && path.front() != '.' && path.find("/.") == std::string_view::npos &&
            directory.find("/.") == std::string::npos) {
            std::string out;
            out.reserve(origin.size() + directory.size() + reference.size());
            return out.append(origin).append(directory).append(reference);
        }
    }
    const boost::urls::url& b = *lastParsed;
    auto r = boost::urls::parse_uri_reference(reference);
    if (!r) return std::nullopt;
    std::string refPath(r->encoded_path());
    if (r->has_scheme() || r->has_authority() || refPath.empty() || refPath.front() == '/') {
        boost::urls::url out;
        if (!boost::urls::resolve(b, *r, out)) return std::nullopt;
        return std::string(out.buffer());
    }
    std::string basePath(b.encoded_path());
    std::string merged =
        basePath.empty() ? "/" + refPath : basePath.substr(0, basePath.rfind('/') + 1) + refPath;
    boost::urls::url out(b);
    // Only a path with a segment that begins with a dot can hold "." or "..".
    out.set_encoded_path(merged.find("/.") == std::string::npos ? merged
                                                                : removeDotSegments(merged));
    if (r->has_query()) {
        out.set_encoded_query(r->encoded_query());
    } else {
        out.remove_query();
    }
    if (r->has_fragment()) {
        out.set_encoded_fragment(r->encoded_fragment());
    } else {
        out.remove_fragment();
    }
    return std::string(out.buffer());
}

// An answer judged where it arrived, so that the main queue only runs the blocks: the
// decoding (charset, UTF-8, JSON) of every answer would otherwise be its work.
struct JudgedAnswer : api::Judgement {
    std::string bodyForLog;  // for the failure's log line; empty on success
};

// The log text is built here, and only for a failure, because the TransferResult itself is not
// carried on to the main queue.
JudgedAnswer judgeOnNetworkThread(const TransferResult& result) {
    JudgedAnswer judged{api::judgeApiResponse(result), {}};
    if (!judged.ok) judged.bodyForLog = api::bodyTextForLog(result);
    return judged;
}

// Posts although the failure is already known, so that the error block runs from the main queue as
// it does after a network call, not inside execute.
void deliverFailure(const QVAPI::ErrorBlock& error, QVError e) {
    mainScheduler().post([error, e = std::move(e)] {
        if (error) error(QVFailureDictionary{e});
    });
}

QVError badUrlError() {
    return QVError{kQVURLErrorDomain, -1000, "bad URL"};
}

void sendUpload(const QVApiRequest& request, const api::ApiClient& client,
                QVAPI::SuccessBlock success, QVAPI::ErrorBlock error) {
    auto url = resolveAgainst(client.baseUrl(), request.endpoint());
    if (!url) return deliverFailure(error, badUrlError());

    static thread_local std::mt19937 random{std::random_device{}()};
    const std::string boundary =
        fmt::format("Boundary+{:08X}{:08X}", static_cast<std::uint32_t>(random()),
                    static_cast<std::uint32_t>(random()));
    std::string body;
    if (request.parameters()) {
        for (const auto& [key, value] : api::formPairs(*request.parameters())) {
            body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n{}\r\n",
                                boundary, key, value.value_or(""));
        }
    }
    body += fmt::format(
        "--{}\r\nContent-Disposition: form-data; name=\"{}\"; filename=\"photo.png\"\r\n"
        "Content-Type: {}\r\n\r\n",
        boundary, *request.fileName(), *request.fileMimeType());
    body.append(request.fileData()->begin(), request.fileData()->end());
    body += fmt::format("\r\n--{}--\r\n", boundary);

    TransferRequest t;
    t.method = "POST";
    t.url = *url;
    t.sharedHeaders = client.headers();
    t.headers.push_back("Content-Type: multipart/form-data; boundary=" + boundary);
    t.body = std::move(body);
    t.decodeContent = true;
    t.done = [success = std::move(success),
              error = std::move(error)](TransferResult result) mutable {
        auto judged = judgeOnNetworkThread(result);
        mainScheduler().post(
            [success = std::move(success), error = std::move(error), judged = std::move(judged)] {
                if (judged.ok) {
                    if (success) success(judged.answer);
                    return;
                }
                if (error) error(QVFailureDictionary{judged.error});
                log("Response error body: {}", judged.bodyForLog);
            });
    };
    api::ApiEngine::shared().start(std::move(t));
}

}  // namespace

void QVAPI::execute(const QVApiRequest& request, SuccessBlock success, ErrorBlock error,
                    Delivery delivery) {
    auto& cache = api::ResponseCache::shared();
    if (request.enableCaching()) {
        if (auto bytes = cache.get(request.cacheIdentifier(), mainScheduler().now())) {
            auto value = nlohmann::json::parse(*bytes, nullptr, false);
            // A damaged entry counts as absent: the call goes to the network.
            if (!value.is_discarded()) {
                log("Returning cached response: {}", value.dump());
                if (success) success(value);
                return;
            }
            cache.remove(request.cacheIdentifier());
        }
    }

    auto client =
        api::ApiClientTable::shared().clientFor(request.version(), request.includeToken());

    if (request.fileData() && request.fileName() && request.fileMimeType()) {
        return sendUpload(request, *client, std::move(success), std::move(error));
    }

    const std::string& endpoint = request.endpoint();
    const std::string language = api::localeLanguageCode();
    std::string withLocale;
    withLocale.reserve(endpoint.size() + 8 + language.size());
    withLocale.append(endpoint)
        .append(endpoint.find('?') == std::string::npos ? "?locale=" : "&locale=")
        .append(language);
    auto url = resolveAgainst(client->baseUrl(), withLocale);
    log("Calling URL: {}, with parameters: {}", url ? *url : "(null)",
        describeParameters(request.parameters()));
    if (!url) return deliverFailure(error, badUrlError());

    TransferRequest t;
    t.method = request.getMethodString();
    t.sharedHeaders = client->headers();
    t.decodeContent = true;
    const std::string encoded = request.parameters() ? api::encodeForm(*request.parameters()) : "";
    if (t.method == "GET" || t.method == "HEAD" || t.method == "DELETE") {
        if (!encoded.empty()) *url += (url->find('?') == std::string::npos ? "?" : "&") + encoded;
    } else {
        t.body = encoded;
        t.headers.push_back("Content-Type: application/x-www-form-urlencoded");
    }
    t.url = std::move(*url);

    const bool caching = request.enableCaching();
    std::string cacheIdentifier = caching ? request.cacheIdentifier() : std::string();
    // Called once: what it holds moves on to where the blocks run.
    t.done = [success = std::move(success), error = std::move(error), caching,
              cacheIdentifier = std::move(cacheIdentifier),
              delivery](TransferResult result) mutable {
        auto deliver = [success = std::move(success), error = std::move(error), caching,
                        cacheIdentifier = std::move(cacheIdentifier),
                        judged = judgeOnNetworkThread(result)] {
            if (judged.ok) {
                if (success) success(judged.answer);
                if (caching && judged.answer) {
                    api::ResponseCache::shared().set(cacheIdentifier, judged.answer->dump(),
                                                     mainScheduler().now() + kCacheLifetime);
                }
                return;
            }
            if (error) error(QVFailureDictionary{judged.error});
            log("🚨 QV Error: API request failed: {}", judged.bodyForLog);
        };
        if (delivery == Delivery::networkThread) return deliver();
        mainScheduler().post(std::move(deliver));
    };
    api::ApiEngine::shared().start(std::move(t));
}

void QVAPI::GET(const std::string& endpoint, SuccessBlock success, ErrorBlock failure) {
    execute(QVApiRequest::build([&](QVApiRequestBuilder& b) { b.endpoint = endpoint; }),
            std::move(success), std::move(failure));
}

void QVAPI::GET(const std::string& endpoint, SuccessBlock success, ErrorBlock failure,
                const std::string& version) {
    execute(QVApiRequest::build([&](QVApiRequestBuilder& b) {
                b.endpoint = endpoint;
                b.version = version;
            }),
            std::move(success), std::move(failure));
}

namespace {
// Shared by the shortcuts that take parameters. A null version keeps the one the builder took from
// the configuration; caching and the token stay at the builder's defaults. The references captured
// are safe because build runs the block before it returns.
QVApiRequest withParameters(QVApiRequestMethod method, const std::string& endpoint,
                            const Dict& parameters, const std::string* version) {
    return QVApiRequest::build([&](QVApiRequestBuilder& b) {
        b.method = method;
        b.endpoint = endpoint;
        b.parameters = parameters;
        if (version) b.version = *version;
    });
}
}  // namespace

void QVAPI::PUT(const std::string& endpoint, const Dict& parameters, SuccessBlock success,
                ErrorBlock failure) {
    execute(withParameters(QVApiRequestMethod::PUT, endpoint, parameters, nullptr),
            std::move(success), std::move(failure));
}

void QVAPI::DELETE(const std::string& endpoint, const Dict& parameters, SuccessBlock success,
                   ErrorBlock failure) {
    execute(withParameters(QVApiRequestMethod::DELETE, endpoint, parameters, nullptr),
            std::move(success), std::move(failure));
}

void QVAPI::POST(const std::string& endpoint, const Dict& parameters, SuccessBlock success,
                 ErrorBlock failure) {
    execute(withParameters(QVApiRequestMethod::POST, endpoint, parameters, nullptr),
            std::move(success), std::move(failure));
}

void QVAPI::POST(const std::string& endpoint, const Dict& parameters, SuccessBlock success,
                 ErrorBlock failure, const std::string& version) {
    execute(withParameters(QVApiRequestMethod::POST, endpoint, parameters, &version),
            std::move(success), std::move(failure));
}

}  // namespace qv
