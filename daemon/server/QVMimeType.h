#pragma once
// The Content-Type of a served file, from its name extension.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qv {

// The platform's type registry: the lines "type extension..." of a mime.types file.
class MimeTypeRegistry {
  public:
    // The registry in `path`; empty when the file is missing or unreadable.
    static MimeTypeRegistry fromFile(const std::string& path);
    // /etc/mime.types, read once.
    static const MimeTypeRegistry& platform();

    // The type registered for a lower-case extension; the first line naming it wins.
    std::optional<std::string> typeFor(const std::string& extension) const;
    bool empty() const { return types_.empty(); }

  private:
    std::unordered_map<std::string, std::string> types_;
};

class QVMimeType {
  public:
    // The content type for a path: the MIME type of its extension, with "; charset=utf-8"
    // for text types; "text/plain; charset=utf-8" for text formats without a MIME type;
    // "application/xml; charset=utf-8" for property lists; "application/octet-stream;
    // charset=binary" for anything else. Remembered per extension for the life of the
    // process. Safe from any thread.
    static std::string contentTypeForPath(std::string_view path);

    // The same answer without the memo. The built-in table answers first: it holds the
    // formats devices are served, typed as Apple's platforms type them where the registry
    // disagrees (.key is a Keynote file there, .m Objective-C source, .pkg an installer
    // archive); the registry answers for everything else.
    static std::string contentTypeForExtension(
        std::string_view extension,
        const MimeTypeRegistry& registry = MimeTypeRegistry::platform());

    // The extension of the path's last component, lower-cased; empty when it has none.
    static std::string extensionOf(std::string_view path);
};

}  // namespace qv
