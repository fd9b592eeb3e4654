#pragma once
// The error of a failed call, and the failure dictionary that error blocks receive.

#include <string>

namespace qv {

// Domains of the errors the client produces.
inline constexpr const char* kQVURLErrorDomain = "NSURLErrorDomain";
inline constexpr const char* kQVResponseErrorDomain = "com.quorvane.error.serialization.response";
inline constexpr const char* kQVJSONErrorDomain = "NSCocoaErrorDomain";

struct QVError {
    std::string domain;
    long code = 0;
    std::string localizedDescription;

    // "Error Domain=%@ Code=%ld \"%@\""
    std::string description() const;
};

// The dictionary with the one key "error".
struct QVFailureDictionary {
    QVError error;

    // "{\n    error = <error description>;\n}"
    std::string description() const;
};

}  // namespace qv
