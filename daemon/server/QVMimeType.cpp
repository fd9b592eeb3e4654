/*
 * Maps a path's extension to a Content-Type. The extension is cut from the last path component and
 * lower-cased, then looked up in a per-thread memo, the built-in table and the platform's
 * mime.types registry, in that order, with a binary default at the end. Both the table and the
 * registry hold lower-case keys, so every look-up depends on the extension being lower-cased
 * first. The registry is filled once and only read afterwards, which lets the workers share it
 * without a lock.
 */
#include "daemon/server/QVMimeType.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <unordered_map>

namespace qv {

namespace {

// Decides whether "; charset=utf-8" is appended, not what the MIME type begins with: json is Text
// although its type is "application/json", and svg is Binary, so it is sent without a charset.
enum class Family { Binary, Text };

// The extension must be written in lower case and without a dot, or it never matches. When an
// extension appears twice, the first entry wins.
struct Entry {
    const char* extension;
    const char* mime;  // nullptr: a text format that has no MIME type of its own
    Family family;
};

// The types devices are served in practice, plus the common document, media and text formats.
constexpr Entry kTable[] = {
    // text
    {"txt", "text/plain", Family::Text},
    {"text", "text/plain", Family::Text},
    {"html", "text/html", Family::Text},
    {"htm", "text/html", Family::Text},
    {"css", "text/css", Family::Text},
    {"csv", "text/csv", Family::Text},
    {"tsv", "text/tab-separated-values", Family::Text},
    {"js", "text/javascript", Family::Text},
    {"mjs", "text/javascript", Family::Text},
    {"json", "application/json", Family::Text},
    {"xml", "application/xml", Family::Text},
    {"rtf", "text/rtf", Family::Text},
    {"ics", "text/calendar", Family::Text},
    {"vcf", "text/vcard", Family::Text},
    {"md", "text/markdown", Family::Text},
    {"markdown", "text/markdown", Family::Text},
    {"yaml", "application/yaml", Family::Text},
    {"yml", "application/yaml", Family::Text},
    // source code and text formats without a MIME type
    {"c", nullptr, Family::Text},
    {"h", nullptr, Family::Text},
    {"cc", nullptr, Family::Text},
    {"cpp", nullptr, Family::Text},
    {"cxx", nullptr, Family::Text},
    {"hpp", nullptr, Family::Text},
    {"m", nullptr, Family::Text},
    {"mm", nullptr, Family::Text},
    {"swift", nullptr, Family::Text},
    {"java", nullptr, Family::Text},
    {"py", nullptr, Family::Text},
    {"rb", nullptr, Family::Text},
    {"pl", nullptr, Family::Text},
    {"sh", nullptr, Family::Text},
    {"go", nullptr, Family::Text},
    {"rs", nullptr, Family::Text},
    {"log", nullptr, Family::Text},
    {"strings", nullptr, Family::Text},
    // documents and archives
    {"pdf", "application/pdf", Family::Binary},
    {"epub", "application/epub+zip", Family::Binary},
    {"ibooks", "application/x-ibooks+zip", Family::Binary},
    {"zip", "application/zip", Family::Binary},
    {"gz", "application/x-gzip", Family::Binary},
    {"tgz", "application/x-gzip", Family::Binary},
    {"tar", "application/x-tar", Family::Binary},
    {"7z", "application/x-7z-compressed", Family::Binary},
    {"dmg", "application/x-apple-diskimage", Family::Binary},
    // The registry's type for .pkg is that of an installer's XML distribution file.
    {"pkg", "application/octet-stream; charset=binary", Family::Binary},
    {"mobileconfig", "application/x-apple-aspen-config", Family::Binary},
    {"doc", "application/msword", Family::Binary},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
     Family::Binary},
    {"xls", "application/vnd.ms-excel", Family::Binary},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", Family::Binary},
    {"ppt", "application/vnd.ms-powerpoint", Family::Binary},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation",
     Family::Binary},
    {"key", "application/x-iwork-keynote-sffkey", Family::Binary},
    {"pages", "application/x-iwork-pages-sffpages", Family::Binary},
    {"numbers", "application/x-iwork-numbers-sffnumbers", Family::Binary},
    {"wasm", "application/wasm", Family::Binary},
    // images
    {"png", "image/png", Family::Binary},
    {"jpg", "image/jpeg", Family::Binary},
    {"jpeg", "image/jpeg", Family::Binary},
    {"gif", "image/gif", Family::Binary},
    {"heic", "image/heic", Family::Binary},
    {"tif", "image/tiff", Family::Binary},
    {"tiff", "image/tiff", Family::Binary},
    {"bmp", "image/bmp", Family::Binary},
    {"webp", "image/webp", Family::Binary},
    {"svg", "image/svg+xml", Family::Binary},
    {"ico", "image/vnd.microsoft.icon", Family::Binary},
    // audio and video
    {"mp3", "audio/mpeg", Family::Binary},
    {"m4a", "audio/x-m4a", Family::Binary},
    {"aac", "audio/aac", Family::Binary},
    {"wav", "audio/vnd.wave", Family::Binary},
    {"aiff", "audio/aiff", Family::Binary},
    {"mp4", "video/mp4", Family::Binary},
    {"m4v", "video/x-m4v", Family::Binary},
    {"mov", "video/quicktime", Family::Binary},
    {"avi", "video/avi", Family::Binary},
    // fonts
    {"ttf", "font/ttf", Family::Binary},
    {"otf", "font/otf", Family::Binary},
    {"woff", "font/woff", Family::Binary},
    {"woff2", "font/woff2", Family::Binary},
};

std::string lowerCased(std::string_view text) {
    std::string out(text);
    // The unsigned char parameter matters: std::tolower is undefined for the negative values that
    // bytes above 127 take where char is signed.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

}  // namespace

MimeTypeRegistry MimeTypeRegistry::fromFile(const std::string& path) {
    MimeTypeRegistry registry;
    std::ifstream in(path);
    std::string line;
    // For a file that cannot be opened the first read fails, so the registry comes back empty
    // without an error.
    while (std::getline(in, line)) {
        // Cuts a comment off; without a '#', find gives npos and substr keeps the whole line.
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string type, extension;
        // Skips blank lines and those whose first word has no slash. From "text/x-foo foo FOO" the
        // loop below stores "foo" once, since try_emplace leaves an existing key alone. A type
        // listed without extensions adds nothing.
        if (!(words >> type) || type.find('/') == std::string::npos) continue;
        while (words >> extension) registry.types_.try_emplace(lowerCased(extension), type);
    }
    return registry;
}

const MimeTypeRegistry& MimeTypeRegistry::platform() {
    // The language runs this initialisation once even when several threads arrive together. Later
    // changes to the file are not seen until the process restarts.
    static const MimeTypeRegistry registry = fromFile("/etc/mime.types");
    return registry;
}

// Compares exactly: the keys were lower-cased on reading, so "PDF" finds nothing where "pdf" may.
std::optional<std::string> MimeTypeRegistry::typeFor(const std::string& extension) const {
    auto it = types_.find(extension);
    if (it == types_.end()) return std::nullopt;
    return it->second;
}

// Looks only after the last slash, so the dot in "/a.b/file" does not count. "x.tar.gz" gives
// "gz", and "name." gives an empty string just as a name without a dot does.
std::string QVMimeType::extensionOf(std::string_view path) {
    std::size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    std::size_t dot = name.rfind('.');
    // A leading dot names a hidden file, not an extension.
    if (dot == std::string_view::npos || dot == 0) return {};
    return lowerCased(name.substr(dot + 1));
}

// The order of the checks is the precedence: a table entry hides whatever the registry says about
// the same extension.
std::string QVMimeType::contentTypeForExtension(std::string_view extension,
                                                const MimeTypeRegistry& registry) {
    std::string ext = lowerCased(extension);
    if (ext.empty()) return "application/octet-stream; charset=binary";
    // Answered here because the table has no plist entry; without this line the registry or the
    // binary default would decide.
    if (ext == "plist") return "application/xml; charset=utf-8";
    for (const Entry& e : kTable) {
        if (ext != e.extension) continue;
        if (!e.mime) return "text/plain; charset=utf-8";
        if (e.family == Family::Text) return std::string(e.mime) + "; charset=utf-8";
        // Returned as written, so an entry that needs a parameter carries it in the table, as pkg
        // does.
        return e.mime;
    }
    if (auto type = registry.typeFor(ext)) {
        // rfind from position 0 can match only at the start, making this a prefix test:
        // "text/x-foo" gains the charset, while "application/x-foo" is passed on unchanged.
        return type->rfind("text/", 0) == 0 ? *type + "; charset=utf-8" : *type;
    }
    return "application/octet-stream; charset=binary";
}

// The extension alone is a sufficient key, because this path always uses the default registry,
// which does not change. The memo is never trimmed: it keeps one entry per distinct extension the
// thread has met, including those that got the default.
std::string QVMimeType::contentTypeForPath(std::string_view path) {
    // One memo per thread: a lock shared by every content worker costs more than the look-up.
    thread_local std::unordered_map<std::string, std::string> memo;
    std::string ext = extensionOf(path);
    auto it = memo.find(ext);
    if (it != memo.end()) return it->second;
    std::string type = contentTypeForExtension(ext);
    // emplace returns the stored entry, from which the result is copied; `ext` and `type` have
    // been moved from by then.
    return memo.emplace(std::move(ext), std::move(type)).first->second;
}

}  // namespace qv
