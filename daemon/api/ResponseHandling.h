#pragma once
// How a finished transfer becomes an answer or an error: the accepted statuses and
// content types, the JSON decoding, and the error objects of the four failure kinds.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "daemon/api/QVError.h"
#include "daemon/api/Transfer.h"

namespace qv::api {

// The short reason of a status as the platform words it ("not found").
std::string localizedReason(long status);

// A failure before any answer: no route, refused or dropped connection, TLS trust, time-out.
QVError transportError(int curlCode);

// The connection broke before the answer was complete (or before it began): "The network
// connection was lost." A time-out is not among them, nor a refused connection or TLS.
bool isConnectionLost(int curlCode);

// "Request failed: <reason> (<status>)".
QVError statusError(long status);

struct Judgement {
    bool ok = false;
    std::optional<nlohmann::json> answer;  // when ok; nullopt for an empty body
    QVError error;                         // when not ok
};

// A 2xx status; a non-empty body must be JSON (application/json, text/json or
// text/javascript) whose top level is an object or an array. An empty body, a single
// space, or a body that is not text in its declared charset, is a success without answer.
Judgement judgeApiResponse(const TransferResult& result);

// The body as text for the failure log line; "(null)" when no response arrived.
std::string bodyTextForLog(const TransferResult& result);

}  // namespace qv::api
