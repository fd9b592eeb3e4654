/*
 * Checks the text of three HTTP header values: the content type chosen by file extension, the
 * Content-Disposition line and the date. For content types a built-in table has precedence, a
 * MimeTypeRegistry read from a file adds extensions the table lacks, and what neither knows
 * becomes application/octet-stream. The registry tests build their own registry and pass it in, so
 * their results do not depend on the types installed on the machine.
 */
#include "daemon/server/QVHttpHeaders.h"

#include <gtest/gtest.h>

#include "daemon/server/QVMimeType.h"
#include "tests/support/TestSupport.h"

namespace qv {
namespace {

TEST(MimeType, ByExtensionWithCharsetRules) {
    // The extension is what follows the last dot of the last component, in either case:
    // "archive.tar.gz" is typed by "gz" and "doc.PDF" like "pdf". A name that only starts with a
    // dot has no extension. Text types, JSON and property lists carry charset=utf-8, and the
    // fallback type carries charset=binary.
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

TEST(MimeType, TheRegistryTypesWhatTheTableDoesNot) {
    qvtest::TempDir dir;
    // Each line is a type followed by its extensions, separated by tabs or spaces. Some lines are
    // there to be overruled or dropped: "key" is also in the built-in table, "dup" is claimed
    // twice, and "not-a-type" has no slash.
    auto registry = MimeTypeRegistry::fromFile(dir.writeFile("mime.types", R"(# comment line
video/webm					webm
audio/ogg					oga ogg opus	# trailing comment
application/vnd.android.package-archive		apk
audio/flac flac
image/avif avif hif
text/x-subrip SRT
application/pgp-keys asc key
application/x-first dup
application/x-second dup
not-a-type ignored
)"));
    // For "dup" the first line in the file wins. "trailing" must stay unknown, since it occurs
    // only after a "#". "key" keeps the table's type although the registry offers
    // application/pgp-keys.
    const std::pair<const char*, const char*> cases[] = {
        {"webm", "video/webm"},
        {"OGG", "audio/ogg"},
        {"opus", "audio/ogg"},
        {"apk", "application/vnd.android.package-archive"},
        {"flac", "audio/flac"},
        {"avif", "image/avif"},
        {"srt", "text/x-subrip; charset=utf-8"},  // a text type, and an upper-case entry
        {"dup", "application/x-first"},
        {"ignored", "application/octet-stream; charset=binary"},
        {"trailing", "application/octet-stream; charset=binary"},
        // The table's answers stand.
        {"key", "application/x-iwork-keynote-sffkey"},
        {"pdf", "application/pdf"},
        {"pkg", "application/octet-stream; charset=binary"},
        {"plist", "application/xml; charset=utf-8"},
        {"", "application/octet-stream; charset=binary"},
    };
    for (const auto& [ext, type] : cases) {
        EXPECT_EQ(QVMimeType::contentTypeForExtension(ext, registry), type) << ext;
    }
}

TEST(MimeType, WithoutARegistryTheTableAnswersAlone) {
    qvtest::TempDir dir;
    // No such file is written; reading it gives an empty registry instead of an error.
    auto registry = MimeTypeRegistry::fromFile(dir / "missing.types");
    EXPECT_TRUE(registry.empty());
    EXPECT_EQ(QVMimeType::contentTypeForExtension("pdf", registry), "application/pdf");
    EXPECT_EQ(QVMimeType::contentTypeForExtension("txt", registry), "text/plain; charset=utf-8");
    // The same extension gets video/webm when a registry lists it, so that answer comes from the
    // registry and not from the table.
    EXPECT_EQ(QVMimeType::contentTypeForExtension("webm", registry),
              "application/octet-stream; charset=binary");
}

TEST(HttpHeaders, ContentDispositionEscapesQuotes) {
    // Quotes and backslashes each get a backslash in front, so the quoted string ends only at its
    // closing quote. CR and LF are dropped, not escaped, which leaves "aSet-Cookie: x" on one
    // line. An empty name still gives a pair of quotes.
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
    // 784111777 seconds are 9075 whole days and 31777 seconds, which is 08:49:37. The day of the
    // month keeps its leading zero.
    EXPECT_EQ(QVHttpHeaders::httpDate(system_clock::time_point(seconds(784111777))),
              "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(QVHttpHeaders::httpDate(system_clock::time_point(seconds(0))),
              "Thu, 01 Jan 1970 00:00:00 GMT");
    // 2000 is a leap year because it divides by 400, so 11016 whole days after the epoch falls on
    // 29 February.
    EXPECT_EQ(QVHttpHeaders::httpDate(system_clock::time_point(seconds(951782400))),
              "Tue, 29 Feb 2000 00:00:00 GMT");
    // The current time cannot be compared with a fixed text, but the form has a fixed width of 29
    // characters.
    EXPECT_EQ(QVHttpHeaders::currentDate().size(), 29u);
}

}  // namespace
}  // namespace qv
