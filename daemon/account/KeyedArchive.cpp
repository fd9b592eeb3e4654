#include "daemon/account/KeyedArchive.h"

#include <cmath>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>
#include <plist/plist.h>
#include <boost/url.hpp>

namespace qv::account {

namespace {

constexpr const char* kArchiverName = "NSKeyedArchiver";
constexpr std::uint64_t kArchiveVersion = 100000;
constexpr const char* kNull = "$null";
// Deeper nesting than this is not something our records ever write.
constexpr std::size_t kMaxDepth = 64;

struct PlistDeleter {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

std::string stringOf(plist_t node) {
    uint64_t length = 0;
    const char* p = plist_get_string_ptr(node, &length);
    return p ? std::string(p, length) : std::string();
}

bool isType(plist_t node, plist_type type) {
    return node && plist_get_node_type(node) == type;
}

}  // namespace

// ---- writing

struct KeyedArchiver::Impl {
    PlistPtr objects{plist_new_array()};
    std::vector<plist_t> stack;  // object dictionaries being filled, innermost last
    std::map<std::string, std::uint64_t> strings;
    std::map<std::string, std::uint64_t> classes;

    std::uint64_t append(plist_t node) {
        plist_array_append_item(objects.get(), node);
        return plist_array_get_size(objects.get()) - 1;
    }
    plist_t current() const {
        if (stack.empty()) throw std::logic_error("keyed archiver: no object is being encoded");
        return stack.back();
    }
};

KeyedArchiver::KeyedArchiver() : impl_(std::make_unique<Impl>()) {
    impl_->append(plist_new_string(kNull));
}

KeyedArchiver::~KeyedArchiver() = default;

std::uint64_t KeyedArchiver::appendObject() {
    return impl_->append(plist_new_dict());
}

void KeyedArchiver::pushObject(std::uint64_t uid) {
    impl_->stack.push_back(plist_array_get_item(impl_->objects.get(), static_cast<uint32_t>(uid)));
}

void KeyedArchiver::endObject(std::uint64_t uid, const std::string& className) {
    (void)uid;
    std::uint64_t cls = classReference(className);
    plist_dict_set_item(impl_->current(), "$class", plist_new_uid(cls));
    impl_->stack.pop_back();
}

std::uint64_t KeyedArchiver::classReference(const std::string& className) {
    auto it = impl_->classes.find(className);
    if (it != impl_->classes.end()) return it->second;
    plist_t description = plist_new_dict();
    plist_dict_set_item(description, "$classname", plist_new_string(className.c_str()));
    plist_t chain = plist_new_array();
    plist_array_append_item(chain, plist_new_string(className.c_str()));
    plist_array_append_item(chain, plist_new_string("NSObject"));
    plist_dict_set_item(description, "$classes", chain);
    std::uint64_t uid = impl_->append(description);
    impl_->classes[className] = uid;
    return uid;
}

std::uint64_t KeyedArchiver::appendString(const std::string& text) {
    // Equal texts share one entry, as the platform's archiver does for its strings.
    auto it = impl_->strings.find(text);
    if (it != impl_->strings.end()) return it->second;
    std::uint64_t uid = impl_->append(plist_new_string(text.c_str()));
    impl_->strings[text] = uid;
    return uid;
}

void KeyedArchiver::setReference(const std::string& key, std::uint64_t uid) {
    plist_dict_set_item(impl_->current(), key.c_str(), plist_new_uid(uid));
}

void KeyedArchiver::encodeNullReference(const std::string& key) {
    setReference(key, 0);
}

void KeyedArchiver::encodeString(const std::optional<std::string>& value, const std::string& key) {
    if (!value) return encodeNullReference(key);
    setReference(key, appendString(*value));
}

void KeyedArchiver::encodeURL(const std::optional<std::string>& url, const std::string& key) {
    if (!url) return encodeNullReference(key);
    std::uint64_t uid = appendObject();
    setReference(key, uid);
    pushObject(uid);
    encodeNullReference("NS.base");
    encodeString(*url, "NS.relative");
    endObject(uid, "NSURL");
}

void KeyedArchiver::encodeInt64(std::int64_t value, const std::string& key) {
    // Negative values keep their two's-complement bits; the binary form stores 8 bytes.
    plist_dict_set_item(impl_->current(), key.c_str(),
                        plist_new_uint(static_cast<std::uint64_t>(value)));
}

void KeyedArchiver::encodeBool(bool value, const std::string& key) {
    plist_dict_set_item(impl_->current(), key.c_str(), plist_new_bool(value ? 1 : 0));
}

void KeyedArchiver::encodeFloat(float value, const std::string& key) {
    plist_dict_set_item(impl_->current(), key.c_str(), plist_new_real(value));
}

Data KeyedArchiver::finish(std::uint64_t root) {
    PlistPtr archive(plist_new_dict());
    plist_dict_set_item(archive.get(), "$version", plist_new_uint(kArchiveVersion));
    plist_dict_set_item(archive.get(), "$archiver", plist_new_string(kArchiverName));
    plist_t top = plist_new_dict();
    plist_dict_set_item(top, "root", plist_new_uid(root));
    plist_dict_set_item(archive.get(), "$top", top);
    plist_dict_set_item(archive.get(), "$objects", impl_->objects.release());

    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(archive.get(), &bytes, &length);
    if (!bytes) throw std::runtime_error("keyed archiver: the property list could not be written");
    Data out(bytes, bytes + length);
    plist_to_bin_free(bytes);
    return out;
}

// ---- reading

struct KeyedUnarchiver::Impl {
    PlistPtr root;
    plist_t objects = nullptr;
    std::uint32_t count = 0;
    // Object dictionaries being decoded with their UIDs, innermost last.
    std::vector<std::pair<plist_t, std::uint64_t>> stack;

    plist_t object(std::uint64_t uid) const {
        if (uid >= count)
            throw ArchiveFormatError(fmt::format("object reference {} out of range", uid));
        return plist_array_get_item(objects, static_cast<uint32_t>(uid));
    }
    plist_t current() const {
        if (stack.empty()) throw std::logic_error("keyed unarchiver: no object is being decoded");
        return stack.back().first;
    }
    plist_t valueFor(const std::string& key) const {
        return plist_dict_get_item(current(), key.c_str());
    }
    // The class description of an object dictionary.
    plist_t classOf(plist_t object) const {
        plist_t ref = plist_dict_get_item(object, "$class");
        if (!isType(ref, PLIST_UID)) throw ArchiveFormatError("object without $class");
        uint64_t uid = 0;
        plist_get_uid_val(ref, &uid);
        plist_t description = this->object(uid);
        if (!isType(description, PLIST_DICT))
            throw ArchiveFormatError("class description is not a dictionary");
        return description;
    }
    bool isOfClass(plist_t object, const std::string& className) const {
        plist_t description = classOf(object);
        plist_t name = plist_dict_get_item(description, "$classname");
        if (isType(name, PLIST_STRING) && stringOf(name) == className) return true;
        plist_t chain = plist_dict_get_item(description, "$classes");
        if (!isType(chain, PLIST_ARRAY)) return false;
        for (uint32_t i = 0; i < plist_array_get_size(chain); ++i) {
            plist_t entry = plist_array_get_item(chain, i);
            if (isType(entry, PLIST_STRING) && stringOf(entry) == className) return true;
        }
        return false;
    }
    std::string classNameOf(plist_t object) const {
        plist_t name = plist_dict_get_item(classOf(object), "$classname");
        return isType(name, PLIST_STRING) ? stringOf(name) : std::string("?");
    }
    // A string entry: a plain string, or an NSString/NSMutableString object.
    std::string stringAt(std::uint64_t uid) const {
        plist_t node = object(uid);
        if (isType(node, PLIST_STRING)) return stringOf(node);
        if (isType(node, PLIST_DICT) &&
            (isOfClass(node, "NSString") || isOfClass(node, "NSMutableString"))) {
            plist_t text = plist_dict_get_item(node, "NS.string");
            if (isType(text, PLIST_STRING)) return stringOf(text);
        }
        throw ArchiveFormatError(fmt::format("object {} is not a string", uid));
    }
    std::optional<std::uint64_t> uidValue(plist_t node, const std::string& key) const {
        if (!node) return std::nullopt;
        if (!isType(node, PLIST_UID))
            throw ArchiveFormatError(fmt::format("'{}' is not an object reference", key));
        uint64_t uid = 0;
        plist_get_uid_val(node, &uid);
        if (uid == 0) return std::nullopt;
        object(uid);  // range check
        return uid;
    }
    std::string urlAt(std::uint64_t uid, std::size_t depth) const {
        if (depth > kMaxDepth) throw ArchiveFormatError("URL bases nested too deeply");
        plist_t node = object(uid);
        if (!isType(node, PLIST_DICT) || !isOfClass(node, "NSURL")) {
            throw ArchiveFormatError(fmt::format("object {} is not a URL", uid));
        }
        std::optional<std::uint64_t> relative =
            uidValue(plist_dict_get_item(node, "NS.relative"), "NS.relative");
        std::string text = relative ? stringAt(*relative) : std::string();
        std::optional<std::uint64_t> base =
            uidValue(plist_dict_get_item(node, "NS.base"), "NS.base");
        if (!base) return text;
        std::string baseText = urlAt(*base, depth + 1);
        auto baseUrl = boost::urls::parse_uri(baseText);
        auto reference = boost::urls::parse_uri_reference(text);
        if (!baseUrl || !reference) return text;
        boost::urls::url resolved;
        if (!boost::urls::resolve(*baseUrl, *reference, resolved)) return text;
        return std::string(resolved.buffer());
    }
    // An inline scalar, or a reference to a number entry.
    plist_t scalar(const std::string& key) const {
        plist_t node = valueFor(key);
        if (isType(node, PLIST_UID)) {
            uint64_t uid = 0;
            plist_get_uid_val(node, &uid);
            node = object(uid);
        }
        return node;
    }
};

KeyedUnarchiver::KeyedUnarchiver(const Data& bytes) : impl_(std::make_unique<Impl>()) {
    if (bytes.empty() || bytes.size() > UINT32_MAX) throw ArchiveFormatError("not a property list");
    plist_t root = nullptr;
    plist_from_memory(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<uint32_t>(bytes.size()), &root);
    impl_->root.reset(root);
    if (!isType(root, PLIST_DICT)) throw ArchiveFormatError("not a property-list dictionary");
    plist_t archiver = plist_dict_get_item(root, "$archiver");
    if (!isType(archiver, PLIST_STRING) || stringOf(archiver) != kArchiverName) {
        throw ArchiveFormatError("not a keyed archive");
    }
    impl_->objects = plist_dict_get_item(root, "$objects");
    if (!isType(impl_->objects, PLIST_ARRAY)) throw ArchiveFormatError("archive without $objects");
    impl_->count = plist_array_get_size(impl_->objects);
    if (impl_->count == 0) throw ArchiveFormatError("archive with empty $objects");
}

KeyedUnarchiver::~KeyedUnarchiver() = default;

std::optional<std::uint64_t> KeyedUnarchiver::rootReference() const {
    plist_t top = plist_dict_get_item(impl_->root.get(), "$top");
    if (!isType(top, PLIST_DICT)) throw ArchiveFormatError("archive without $top");
    plist_t root = plist_dict_get_item(top, "root");
    if (!root) throw ArchiveFormatError("archive without a root object");
    return impl_->uidValue(root, "root");
}

std::optional<std::uint64_t> KeyedUnarchiver::reference(const std::string& key) const {
    return impl_->uidValue(impl_->valueFor(key), key);
}

void KeyedUnarchiver::enterObject(std::uint64_t uid, const std::string& className) {
    plist_t node = impl_->object(uid);
    if (!isType(node, PLIST_DICT))
        throw ArchiveFormatError(fmt::format("object {} is not a record", uid));
    if (!impl_->isOfClass(node, className)) {
        throw ArchiveFormatError(
            fmt::format("object {} is a {}, not a {}", uid, impl_->classNameOf(node), className));
    }
    // A record that contains itself would never finish decoding.
    for (const auto& entry : impl_->stack) {
        if (entry.second == uid) {
            throw ArchiveFormatError(fmt::format("object {} refers back to itself", uid));
        }
    }
    if (impl_->stack.size() >= kMaxDepth) throw ArchiveFormatError("objects nested too deeply");
    impl_->stack.emplace_back(node, uid);
}

void KeyedUnarchiver::leaveObject() {
    impl_->stack.pop_back();
}

std::optional<std::string> KeyedUnarchiver::decodeString(const std::string& key) {
    std::optional<std::uint64_t> uid = reference(key);
    if (!uid) return std::nullopt;
    return impl_->stringAt(*uid);
}

std::optional<std::string> KeyedUnarchiver::decodeURL(const std::string& key) {
    std::optional<std::uint64_t> uid = reference(key);
    if (!uid) return std::nullopt;
    return impl_->urlAt(*uid, 0);
}

std::int64_t KeyedUnarchiver::decodeInt64(const std::string& key) {
    plist_t node = impl_->scalar(key);
    if (!node) return 0;
    switch (plist_get_node_type(node)) {
        case PLIST_UINT: {
            uint64_t v = 0;
            plist_get_uint_val(node, &v);
            return static_cast<std::int64_t>(v);
        }
        case PLIST_REAL: {
            double d = 0;
            plist_get_real_val(node, &d);
            if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) {
                throw ArchiveFormatError(fmt::format("'{}' does not fit an integer", key));
            }
            return static_cast<std::int64_t>(d);
        }
        case PLIST_BOOLEAN:
            return plist_bool_val_is_true(node) ? 1 : 0;
        default:
            throw ArchiveFormatError(fmt::format("'{}' is not a number", key));
    }
}

bool KeyedUnarchiver::decodeBool(const std::string& key) {
    plist_t node = impl_->scalar(key);
    if (!node) return false;
    if (isType(node, PLIST_BOOLEAN)) return plist_bool_val_is_true(node);
    return decodeInt64(key) != 0;
}

float KeyedUnarchiver::decodeFloat(const std::string& key) {
    plist_t node = impl_->scalar(key);
    if (!node) return 0;
    if (isType(node, PLIST_REAL)) {
        double d = 0;
        plist_get_real_val(node, &d);
        return static_cast<float>(d);
    }
    return static_cast<float>(decodeInt64(key));
}

}  // namespace qv::account
