#pragma once
// The default headers of a management API client and the process's language, read
// from the POSIX locale environment (LANGUAGE, LC_ALL, LC_MESSAGES, LANG).

#include <functional>
#include <string>
#include <vector>

namespace qv::api {

// Looks up one environment variable; nullptr when unset. Tests pass their own.
using EnvironmentLookup = std::function<const char*(const char*)>;
EnvironmentLookup processEnvironment();

// The language code of the process's locale ("de" for de_DE.UTF-8); "en" for C and POSIX.
std::string localeLanguageCode(const EnvironmentLookup& env = processEnvironment());

// The preferred languages as tags ("de-DE"), most preferred first: LANGUAGE's list when
// set, else the locale's language; "en" when only C or POSIX is set.
std::vector<std::string> preferredLanguages(const EnvironmentLookup& env = processEnvironment());

// "de-DE;q=1, en;q=0.9": at most six entries, q falling by 0.1 per position.
std::string acceptLanguageHeader(const std::vector<std::string>& languages);

// "Basic " and the Base64 of "companyId:apiKey".
std::string basicAuthorization(const std::string& companyId, const std::string& apiKey);

// "name/version (OS version)", reduced to printable ASCII.
std::string userAgentHeader(const std::string& executableName, const std::string& version,
                            const std::string& osName, const std::string& osVersion);
// The same for this process and this machine (os-release, else uname).
std::string processUserAgent();

}  // namespace qv::api
