#pragma once
// One HTTP transfer as the API client's engines take it (ApiEngine for management API calls,
// CurlEngine for content downloads), its result, and how both read their bounds.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv::api {

struct TransferResult {
    // A CURLcode, from either engine, so that failures are worded alike (ResponseHandling);
    // 0 when the exchange completed.
    int curlCode = 0;
    std::string errorText;  // a description of a failure
    long status = 0;        // HTTP status; 0 when no response arrived
    std::string contentType;
    // Of the final answer (after redirects), empty when it has none: its validators and
    // the part of the file it carries, for resumed downloads.
    std::string etag;
    std::string lastModified;
    std::string contentRange;
    std::string body;  // collected only when the request has no sink
};

struct TransferRequest {
    std::string method = "GET";  // GET and HEAD send no body; anything else may
    std::string url;
    // "Name: value": first the lines shared by many requests (a client's own), then this
    // request's.
    std::shared_ptr<const std::vector<std::string>> sharedHeaders;
    std::vector<std::string> headers;
    std::optional<std::string> body;
    bool decodeContent = false;  // offer compressed answers and decode them transparently
    // Downloads only: receives the body chunk by chunk instead of TransferResult::body; false
    // aborts.
    std::function<bool(const char* data, std::size_t size)> sink;
    // Downloads only: once, before the first chunk of the final answer's body (never for a
    // body-less one): the result so far, with its status and headers; false aborts like the sink.
    std::function<bool(const TransferResult& head)> head;
    // Downloads only: after each chunk, bytes received so far and the announced length (-1 without
    // one).
    std::function<void(std::int64_t received, std::int64_t expected)> progress;
    // Called exactly once, on the network thread that ran the transfer.
    std::function<void(TransferResult result)> done;
};

// The positive whole number in the environment variable `name`; `fallback` when it is
// unset, empty, not a number or below 1.
std::size_t countFromEnvironment(const char* name, std::size_t fallback);

}  // namespace qv::api
