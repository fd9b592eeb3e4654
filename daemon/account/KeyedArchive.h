#pragma once
// Keyed archives: the binary property-list layout of the platform's keyed archiver, so
// that sessions stored by earlier versions of the account library can be read back.
//
// Layout: a dictionary with "$archiver" = "NSKeyedArchiver", "$version" = 100000,
// "$top" = {"root": UID} and "$objects", an array whose entry 0 is "$null". Every other
// entry is an object: a string, a number, or a dictionary whose "$class" references a
// class description {"$classname": name, "$classes": [name, superclasses...]}. Integers,
// booleans and floats of an object are stored inline under their keys; objects and
// strings are stored as UID references into "$objects", UID 0 standing for none.
//
// A record type T takes part by providing
//   static constexpr const char* kClassName;
//   void encodeWithCoder(KeyedArchiver&) const;
//   static T initWithCoder(KeyedUnarchiver&);

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/Value.h"

namespace qv::account {

// The bytes are not a keyed archive, or not one of the expected classes.
class ArchiveFormatError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class KeyedArchiver {
  public:
    template <typename T>
    static Data archivedDataWithRootObject(const T& root) {
        KeyedArchiver archiver;
        std::uint64_t uid = archiver.appendObject();
        archiver.pushObject(uid);
        root.encodeWithCoder(archiver);
        archiver.endObject(uid, T::kClassName);
        return archiver.finish(uid);
    }

    KeyedArchiver(const KeyedArchiver&) = delete;
    KeyedArchiver& operator=(const KeyedArchiver&) = delete;
    ~KeyedArchiver();

    // Strings and URLs are objects: none is written as a reference to "$null".
    void encodeString(const std::optional<std::string>& value, const std::string& key);
    // A URL as NSURL: no base, the text as its relative part.
    void encodeURL(const std::optional<std::string>& url, const std::string& key);
    void encodeInt64(std::int64_t value, const std::string& key);
    void encodeBool(bool value, const std::string& key);
    void encodeFloat(float value, const std::string& key);

    template <typename T>
    void encodeObject(const T* object, const std::string& key) {
        if (!object) {
            encodeNullReference(key);
            return;
        }
        std::uint64_t uid = appendObject();
        setReference(key, uid);
        pushObject(uid);
        object->encodeWithCoder(*this);
        endObject(uid, T::kClassName);
    }

  private:
    KeyedArchiver();
    // Appends an empty object dictionary to "$objects"; answers its UID.
    std::uint64_t appendObject();
    // Makes that dictionary the one that the encode calls fill.
    void pushObject(std::uint64_t uid);
    // Adds the "$class" reference and returns to the enclosing object.
    void endObject(std::uint64_t uid, const std::string& className);
    void encodeNullReference(const std::string& key);
    void setReference(const std::string& key, std::uint64_t uid);
    std::uint64_t appendString(const std::string& text);
    std::uint64_t classReference(const std::string& className);
    Data finish(std::uint64_t root);

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class KeyedUnarchiver {
  public:
    // The root object, or nullopt when the root is "$null". Throws ArchiveFormatError when
    // the bytes are not a keyed archive or the root is not of class T.
    template <typename T>
    static std::optional<T> unarchiveRootObject(const Data& bytes) {
        KeyedUnarchiver unarchiver(bytes);
        std::optional<std::uint64_t> uid = unarchiver.rootReference();
        if (!uid) return std::nullopt;
        return unarchiver.decodeReferenced<T>(*uid);
    }

    KeyedUnarchiver(const KeyedUnarchiver&) = delete;
    KeyedUnarchiver& operator=(const KeyedUnarchiver&) = delete;
    ~KeyedUnarchiver();

    // Missing keys and "$null" give none; a value of another kind throws.
    std::optional<std::string> decodeString(const std::string& key);
    // The absolute text of an NSURL (its relative part resolved against its base).
    std::optional<std::string> decodeURL(const std::string& key);
    // Missing keys give 0 / false.
    std::int64_t decodeInt64(const std::string& key);
    bool decodeBool(const std::string& key);
    float decodeFloat(const std::string& key);

    template <typename T>
    std::optional<T> decodeObject(const std::string& key) {
        std::optional<std::uint64_t> uid = reference(key);
        if (!uid) return std::nullopt;
        return decodeReferenced<T>(*uid);
    }

  private:
    explicit KeyedUnarchiver(const Data& bytes);

    std::optional<std::uint64_t> rootReference() const;
    // The UID stored under `key` in the current object; none when missing or "$null".
    std::optional<std::uint64_t> reference(const std::string& key) const;

    template <typename T>
    std::optional<T> decodeReferenced(std::uint64_t uid) {
        if (uid == 0) return std::nullopt;
        enterObject(uid, T::kClassName);
        struct Leave {
            KeyedUnarchiver* u;
            ~Leave() { u->leaveObject(); }
        } leave{this};
        return T::initWithCoder(*this);
    }
    // Checks that entry `uid` is an object of `className` and makes it current.
    void enterObject(std::uint64_t uid, const std::string& className);
    void leaveObject();

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qv::account
