/*
 * Converts between Value trees and property lists by way of libplist's nodes. Reading runs from
 * parse(), which checks the bytes before libplist decodes them, to fromNode(); writing runs from
 * toXml() or toBinary() through serialize() to toNode(). A UID is read as the dictionary
 * {"CF$UID": n} and becomes a UID again only in binary output. The file functions wrap these two
 * paths and pass on failures as errno values.
 */
#include "platform/Plist.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>

#include "platform/File.h"

namespace qv::plist {

namespace {

// Property-list dates count from 2001-01-01 00:00 UTC.
constexpr double kSecondsFrom1970To2001 = 978307200.0;
// Larger files are not property lists we wrote or mean to read.
constexpr std::size_t kMaxFileSize = 64u << 20;

// plist_free() frees a node together with its children, so only the root of a tree may be held by
// a Node.
struct NodeDeleter {
    void operator()(void* node) const {
        if (node) plist_free(static_cast<plist_t>(node));
    }
};
using Node = std::unique_ptr<void, NodeDeleter>;

// A UID is unsigned, so a negative number, or a dictionary with a second key, stays an ordinary
// dictionary.
bool isUidDict(const Dict& d) {
    if (d.size() != 1) return false;
    auto it = d.find("CF$UID");
    return it != d.end() && it->second.isInteger() && it->second.integer() >= 0;
}

// Builds a node for the value; nullptr for a null value (left out of its container).
// `uids` turns {"CF$UID": n} into a real UID node, as binary keyed archives hold them.
plist_t toNode(const Value& v, bool uids) {
    struct Visitor {
        bool uids;
        plist_t operator()(std::monostate) const { return nullptr; }
        plist_t operator()(bool b) const { return plist_new_bool(b ? 1 : 0); }
        plist_t operator()(std::int64_t i) const {
            // libplist keeps integers as 64-bit patterns and writes them back as signed.
            return plist_new_uint(static_cast<std::uint64_t>(i));
        }
        plist_t operator()(double d) const { return plist_new_real(d); }
        plist_t operator()(const std::string& s) const { return plist_new_string(s.c_str()); }
        plist_t operator()(Date d) const {
            double since2001 = d.secondsSince1970 - kSecondsFrom1970To2001;
            // Rounding down keeps the fraction positive for dates before 2001 too: -10000.25
            // becomes -10001 seconds and 750000 microseconds.
            double whole = std::floor(since2001);
            auto usec = static_cast<std::int32_t>(std::lround((since2001 - whole) * 1e6));
            // A fraction such as 0.9999997 rounds to 1000000 microseconds, which has to be carried
            // into the seconds.
            if (usec >= 1000000) {
                whole += 1;
                usec -= 1000000;
            }
            constexpr double lo = std::numeric_limits<std::int32_t>::min();
            constexpr double hi = std::numeric_limits<std::int32_t>::max();
            // libplist takes the seconds as 32 bits, and converting a double outside that range
            // would be undefined, so far-off dates stop at the limits.
            whole = std::clamp(whole, lo, hi);
            return plist_new_date(static_cast<std::int32_t>(whole), usec);
        }
        plist_t operator()(const Data& d) const {
            return plist_new_data(reinterpret_cast<const char*>(d.data()), d.size());
        }
        plist_t operator()(const Array& a) const {
            plist_t node = plist_new_array();
            for (const Value& item : a) {
                // The array takes ownership of the child. Nulls leave no gap: [1, null, 2] is
                // written as [1, 2].
                if (plist_t child = toNode(item, uids)) plist_array_append_item(node, child);
            }
            return node;
        }
        plist_t operator()(const Dict& d) const {
            if (uids && isUidDict(d)) {
                return plist_new_uid(static_cast<std::uint64_t>(d.at("CF$UID").integer()));
            }
            plist_t node = plist_new_dict();
            for (const auto& [key, item] : d) {
                if (plist_t child = toNode(item, uids))
                    plist_dict_set_item(node, key.c_str(), child);
            }
            return node;
        }
    };
    return std::visit(Visitor{uids}, v.storage());
}

Value fromNode(plist_t node) {
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            std::uint8_t b = 0;
            plist_get_bool_val(node, &b);
            return Value(b != 0);
        }
        case PLIST_UINT: {
            std::uint64_t u = 0;
            plist_get_uint_val(node, &u);
            // A negative number arrives as its 64-bit pattern, so the cast turns all ones back
            // into -1.
            return Value(static_cast<long long>(u));
        }
        case PLIST_REAL: {
            double d = 0;
            plist_get_real_val(node, &d);
            return Value(d);
        }
        case PLIST_STRING: {
            std::uint64_t length = 0;
            // The pointer belongs to the node, so the text is copied, with its given length,
            // before the tree is freed.
            const char* p = plist_get_string_ptr(node, &length);
            return Value(p ? std::string(p, length) : std::string());
        }
        case PLIST_DATE: {
            std::int32_t sec = 0, usec = 0;
            plist_get_date_val(node, &sec, &usec);
            // libplist answers a date before 2001 as whole seconds towards zero and the
            // fraction's size: -10000.25 comes as -10000 and 250000.
            const double fraction = sec < 0 && usec > 0 ? -usec / 1e6 : usec / 1e6;
            return Value(Date{kSecondsFrom1970To2001 + sec + fraction});
        }
        case PLIST_DATA: {
            std::uint64_t length = 0;
            const char* p = plist_get_data_ptr(node, &length);
            Data bytes(p, p + length);
            return Value(std::move(bytes));
        }
        case PLIST_ARRAY: {
            Array a;
            std::uint32_t n = plist_array_get_size(node);
            a.reserve(n);
            for (std::uint32_t i = 0; i < n; ++i)
                a.push_back(fromNode(plist_array_get_item(node, i)));
            return Value(std::move(a));
        }
        case PLIST_DICT: {
            Dict d;
            plist_dict_iter it = nullptr;
            // The iterator and each key are allocated by libplist and must be freed here; the
            // items still belong to the dictionary.
            plist_dict_new_iter(node, &it);
            for (;;) {
                char* key = nullptr;
                plist_t item = nullptr;
                plist_dict_next_item(node, it, &key, &item);
                // A null item marks the end of the dictionary.
                if (!item) {
                    std::free(key);
                    break;
                }
                d[key ? key : ""] = fromNode(item);
                std::free(key);
            }
            std::free(it);
            return Value(std::move(d));
        }
        case PLIST_UID: {
            std::uint64_t u = 0;
            plist_get_uid_val(node, &u);
            return Value(Dict{{"CF$UID", Value(static_cast<long long>(u))}});
        }
        default:
            return Value();
    }
}

// Bytes 01 2C give 300. `n` must be at most 8, or the leading bytes are shifted out.
std::uint64_t readBigEndian(const unsigned char* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

// libplist aborts (by assertion) on a text with a NUL inside it. A binary list brings one
// in as a UTF-16 string holding U+0000; such input, or a table that cannot be walked, is
// damaged. Answers true when every UTF-16 string is free of U+0000.
bool binaryStringsAreSafe(const std::string& bytes) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t size = bytes.size();
    // The smallest size has room for the 8-byte header and the 32-byte trailer, so the trailer
    // reads below stay inside the buffer.
    if (size < 8 + 32) return false;
    const unsigned char* trailer = b + size - 32;
    // The trailer gives the width of a table entry in byte 6, the object count in bytes 8 to 15
    // and the table's start in bytes 24 to 31.
    std::size_t offsetSize = trailer[6];
    std::uint64_t count = readBigEndian(trailer + 8, 8);
    std::uint64_t tableOffset = readBigEndian(trailer + 24, 8);
    // The order counts: bounding `tableOffset` first keeps the subtraction from wrapping, and
    // bounding `count` first keeps the product from overflowing.
    if (offsetSize < 1 || offsetSize > 8 || tableOffset > size - 32 || count > size ||
        count * offsetSize > size - 32 - tableOffset) {
        return false;
    }
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t at = readBigEndian(b + tableOffset + i * offsetSize, offsetSize);
        if (at >= size) return false;
        unsigned char marker = b[at];
        // A high half of 6 marks a UTF-16 string, and the low half is its length in units: 0x65
        // has five units, or ten bytes.
        if ((marker >> 4) != 0x6) continue;
        std::uint64_t units = marker & 0x0f;
        std::uint64_t pos = at + 1;
        // A low half of 15 means the length follows as an integer object. In 6F 11 01 2C, the 0x11
        // announces two bytes, which give 300 units.
        if (units == 0x0f) {
            if (pos >= size || (b[pos] >> 4) != 0x1) return false;
            std::size_t n = std::size_t{1} << (b[pos] & 0x0f);
            if (n > 8 || pos + 1 + n > size) return false;
            units = readBigEndian(b + pos + 1, n);
            pos += 1 + n;
        }
        // Dividing the remaining space, instead of doubling `units`, cannot overflow however large
        // the stored length is.
        if (units > (size - pos) / 2) return false;
        for (std::uint64_t u = 0; u < units; ++u) {
            // Both bytes must be zero: 00 41 is simply the letter A.
            if (b[pos + 2 * u] == 0 && b[pos + 2 * u + 1] == 0) return false;
        }
    }
    return true;
}

std::string serialize(const Value& value, bool binary) {
    // A property list needs a root object; none stands for an empty dictionary.
    Node root(value.isNull() ? plist_new_dict() : toNode(value, binary));
    // Stays null if libplist produces nothing, and the answer is then an empty string, which
    // writeXmlFileAtomically() takes as failure.
    char* out = nullptr;
    std::uint32_t length = 0;
    if (binary) {
        plist_to_bin(static_cast<plist_t>(root.get()), &out, &length);
    } else {
        plist_to_xml(static_cast<plist_t>(root.get()), &out, &length);
    }
    std::string bytes = out ? std::string(out, length) : std::string();
    if (binary) {
        plist_to_bin_free(out);
    } else {
        plist_to_xml_free(out);
    }
    return bytes;
}

}  // namespace

std::optional<Value> parse(const std::string& bytes) {
    // The size limit also keeps the casts to 32 bits below from losing anything.
    if (bytes.empty() || bytes.size() > kMaxFileSize) return std::nullopt;
    bool binary = plist_is_binary(bytes.data(), static_cast<std::uint32_t>(bytes.size())) != 0;
    // XML cannot hold a NUL character; libplist would keep it and then abort on it.
    if (binary ? !binaryStringsAreSafe(bytes) : bytes.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    plist_t raw = nullptr;
    plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &raw);
    // Takes ownership at once, so the tree is freed on each way out, after fromNode() has copied
    // it.
    Node root(raw);
    if (!root) return std::nullopt;
    return fromNode(raw);
}

std::string toXml(const Value& value) {
    return serialize(value, false);
}
std::string toBinary(const Value& value) {
    return serialize(value, true);
}

std::optional<Value> readFile(const std::string& path, int* error) {
    int ignored = 0;
    int& why = error ? *error : ignored;
    why = 0;
    // O_NONBLOCK keeps the open from waiting for a writer when the path names a FIFO; the file
    // type check below then turns it away.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        // A missing file is an ordinary answer, so `why` stays 0 and callers can tell it from a
        // failed read.
        if (errno != ENOENT && errno != ENOTDIR) why = errno;
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) why = errno;
    if (why != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string bytes;
    // A file beyond the size a property list may have is not parsed, as one that is no list.
    int readError = readWhole(fd.get(), bytes, kMaxFileSize);
    if (readError == EFBIG) return std::nullopt;
    if (readError != 0) {
        why = readError;
        return std::nullopt;
    }
    return parse(bytes);
}

bool writeXmlFileAtomically(const std::string& path, const Value& value) {
    std::string bytes = toXml(value);
    // Stops before the file is touched, so a failed conversion leaves the old contents in place.
    if (bytes.empty()) return false;
    // A property list is an ordinary readable file.
    ReplaceOptions options;
    options.mode = 0644;
    options.modeRequired = false;
    ReplaceResult result = replaceFileAtomically(path, bytes, options);
    if (!result) errno = result.error;
    return bool(result);
}

}  // namespace qv::plist
