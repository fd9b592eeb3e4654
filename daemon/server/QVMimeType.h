#pragma once
// The Content-Type of a served file, from its name extension.

#include <string>
#include <string_view>

namespace qv {

class QVMimeType {
  public:
    // The content type for a path: the registered MIME type of its extension, with
    // "; charset=utf-8" for text types; "text/plain; charset=utf-8" for text formats
    // without a MIME type; "application/xml; charset=utf-8" for property lists;
    // "application/octet-stream; charset=binary" for anything else. Remembered per
    // extension for the life of the process. Safe from any thread.
    static std::string contentTypeForPath(std::string_view path);

    // The same answer without the memo.
    static std::string contentTypeForExtension(std::string_view extension);

    // The extension of the path's last component, lower-cased; empty when it has none.
    static std::string extensionOf(std::string_view path);
};

}  // namespace qv
