/*
 * Produces header values from the locale variables, the API credentials and facts about the
 * machine. Locale text passes through languageTag before it becomes a language code or a
 * preference list, and acceptLanguageHeader weights that list. The lookup of variables is passed
 * in as a function, so the language code runs without touching the real environment.
 */
#include "daemon/api/ClientHeaders.h"

#include <sys/utsname.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "daemon/startup/QVFoundation.h"

namespace qv::api {

EnvironmentLookup processEnvironment() {
    return [](const char* name) -> const char* { return std::getenv(name); };
}

namespace {

// An empty variable counts as unset, so the search goes on to the next name. The order of the
// names is their precedence: LC_ALL overrides LC_MESSAGES, which overrides LANG.
const char* firstSet(const EnvironmentLookup& env, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        const char* value = env(name);
        if (value && *value) return value;
    }
    return nullptr;
}

// "de_DE.UTF-8@euro" -> "de-DE"; nullopt for C, POSIX and what is no language.
std::optional<std::string> languageTag(std::string locale) {
    // Cut before the comparison below, so that "C.UTF-8" is recognised as "C".
    if (auto cut = locale.find_first_of(".@"); cut != std::string::npos) locale.resize(cut);
    if (locale.empty() || locale == "C" || locale == "POSIX") return std::nullopt;
    for (char& c : locale) {
        if (c == '_') c = '-';
    }
    return locale;
}

}  // namespace

std::string localeLanguageCode(const EnvironmentLookup& env) {
    const char* locale = firstSet(env, {"LC_ALL", "LC_MESSAGES", "LANG"});
    auto tag = languageTag(locale ? locale : "");
    if (!tag) return "en";
    // Without a "-" find gives npos, and the whole tag is returned.
    return tag->substr(0, tag->find('-'));
}

std::vector<std::string> preferredLanguages(const EnvironmentLookup& env) {
    std::vector<std::string> out;
    const char* locale = firstSet(env, {"LC_ALL", "LC_MESSAGES", "LANG"});
    const auto localeTag = languageTag(locale ? locale : "");
    // As gettext does, LANGUAGE counts only when a locale other than C is in effect.
    const char* list = env("LANGUAGE");
    if (localeTag && list && *list) {
        std::string all = list;
        std::size_t start = 0;
        // For "de:en" the pieces are 0 to 2 and 3 to 5; start then becomes 6, past the size of 5,
        // and the loop ends. Empty pieces, as from a doubled colon, yield no tag and are skipped.
        while (start <= all.size()) {
            const auto end = std::min(all.find(':', start), all.size());
            if (auto tag = languageTag(all.substr(start, end - start))) out.push_back(*tag);
            start = end + 1;
        }
    }
    if (out.empty()) out.push_back(localeTag ? *localeTag : "en");
    return out;
}

std::string acceptLanguageHeader(const std::vector<std::string>& languages) {
    std::string out;
    for (std::size_t i = 0; i < languages.size() && i < 6; ++i) {
        const double q = 1.0 - 0.1 * static_cast<double>(i);
        if (i) out += ", ";
        // One significant digit hides binary rounding: at i = 3 the product is slightly above 0.3,
        // yet q prints as 0.7. The first entry prints as 1, the sixth as 0.5.
        out += fmt::format("{};q={:.1g}", languages[i], q);
    }
    return out;
}

std::string basicAuthorization(const std::string& companyId, const std::string& apiKey) {
    const std::string plain = companyId + ":" + apiKey;
    // Base64 makes 4 characters of every 3 bytes begun, and EVP_EncodeBlock adds a terminating
    // zero. A plain text of 4 bytes needs 4 * 2 + 1 = 9; the returned length of 8 leaves out the
    // zero, which the resize drops.
    std::string encoded(4 * ((plain.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                  reinterpret_cast<const unsigned char*>(plain.data()),
                                  static_cast<int>(plain.size()));
    encoded.resize(static_cast<std::size_t>(n));
    return "Basic " + encoded;
}

std::string userAgentHeader(const std::string& executableName, const std::string& version,
                            const std::string& osName, const std::string& osVersion) {
    const std::string text =
        fmt::format("{}/{} ({} {})", executableName, version, osName, osVersion);
    // A header value must be ASCII; characters outside it are dropped.
    std::string out;
    for (unsigned char c : text) {
        // Works byte by byte, so each byte of a multi-byte UTF-8 character goes, and so do control
        // characters: a line break cannot end the header early.
        if (c >= 0x20 && c < 0x7F) out += static_cast<char>(c);
    }
    return out;
}

namespace {

std::string unquote(std::string value) {
    // The size test keeps a lone quote from being taken as its own partner.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
    }
    return value;
}

// NAME and VERSION_ID of os-release, else the kernel's name and release.
std::pair<std::string, std::string> operatingSystem() {
    std::string name, version;
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream in(path);
        if (!in) continue;
        std::string line;
        while (std::getline(in, line)) {
            // rfind with position 0 matches at the start of the line only, so "PRETTY_NAME=" is
            // not mistaken for "NAME=".
            if (line.rfind("NAME=", 0) == 0) name = unquote(line.substr(5));
            if (line.rfind("VERSION_ID=", 0) == 0) version = unquote(line.substr(11));
        }
        // The first file that opens decides; the second is not used to fill its gaps.
        break;
    }
    // If either value is missing both are replaced, so that a distribution's name is never paired
    // with a kernel release. Should uname fail, what was found stays.
    if (name.empty() || version.empty()) {
        struct utsname u {};
        if (uname(&u) == 0) {
            name = u.sysname;
            version = u.release;
        }
    }
    return {name, version};
}

}  // namespace

std::string processUserAgent() {
#if defined(__GLIBC__)
    // The name of the running program comes from a glibc variable or, elsewhere, from getprogname;
    // the bundle id stands in when it is empty.
    std::string executable = program_invocation_short_name ? program_invocation_short_name : "";
#else
    std::string executable = getprogname() ? getprogname() : "";
#endif
    if (executable.empty()) executable = QVFoundation::getBundleId().value_or("");
    const std::string version = QV_VERSION;
    const auto [osName, osVersion] = operatingSystem();
    return userAgentHeader(executable, version, osName, osVersion);
}

}  // namespace qv::api
