#include "daemon/server/QVHttpHeaders.h"

#include <gtest/gtest.h>

#include "daemon/server/QVMimeType.h"

namespace qv {
namespace {

TEST(MimeType, ByExtensionWithCharsetRules) {
    const std::pair<const char*, const char*> cases[] = {
        {"/c/Book.epub", "application/epub+zip"},
        {"/c/doc.PDF", "application/pdf"},
        {"/c/movie.mp4", "video/mp4"},
        {"/c/notes.txt", "text/plain; charset=utf-8"},
        {"/c/page.html", "text/html; charset=utf-8"},
        {"/c/data.json", "application/json; charset=utf-8"},
        {"/c/main.swift", "text/plain; charset=utf-8"},  // text format without a MIME type
        {"/c/Info.plist", "application/xml; charset=utf-8"},
        {"/c/App.ipa", "application/octet-stream; charset=binary"},
        {"/c/Setup.pkg", "application/octet-stream; charset=binary"},
        {"/c/noextension", "application/octet-stream; charset=binary"},
        {"/c/.hidden", "application/octet-stream; charset=binary"},
        {"/c.d/file", "application/octet-stream; charset=binary"},  // dot in a folder name
        {"/c/archive.tar.gz", "application/x-gzip"},
    };
    for (const auto& [path, type] : cases) {
        EXPECT_EQ(QVMimeType::contentTypeForPath(path), type) << path;
        // The memo answers the same the second time.
        EXPECT_EQ(QVMimeType::contentTypeForPath(path), type) << path;
    }
}

TEST(HttpHeaders, ContentDispositionEscapesQuotes) {
    const std::pair<const char*, const char*> cases[] = {
        {"Book.epub", "attachment; filename=\"Book.epub\""},
        {"My \"Best\" Book.epub", "attachment; filename=\"My \\\"Best\\\" Book.epub\""},
        {"back\\slash", "attachment; filename=\"back\\\\slash\""},
        // A line break in a name would end the header and start another.
        {"a\r\nSet-Cookie: x", "attachment; filename=\"aSet-Cookie: x\""},
        {"", "attachment; filename=\"\""},
    };
    for (const auto& [name, header] : cases)
        EXPECT_EQ(QVHttpHeaders::contentDisposition(name), header);
}

TEST(HttpHeaders, DateInRfc1123Form) {
    using namespace std::chrono;
    EXPECT_EQ(QVHttpHeaders::httpDate(system_clock::time_point(seconds(784111777))),
              "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(QVHttpHeaders::httpDate(system_clock::time_point(seconds(0))),
              "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(QVHttpHeaders::httpDate(system_clock::time_point(seconds(951782400))),
              "Tue, 29 Feb 2000 00:00:00 GMT");
    EXPECT_EQ(QVHttpHeaders::currentDate().size(), 29u);
}

}  // namespace
}  // namespace qv
