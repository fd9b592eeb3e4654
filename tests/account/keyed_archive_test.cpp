/*
 * Checks the keyed archive format in both directions without letting reader and writer vouch for
 * each other. For reading, ArchiveFixture builds an object table by hand, and its bytes go through
 * KeyedUnarchiver, which has to return the expected fields or throw ArchiveFormatError. For
 * writing, the bytes from KeyedArchiver are parsed by ParsedArchive and inspected as bare property
 * list nodes. Both halves work with positions in the $objects array: entries refer to each other
 * through UID nodes, and position 0 holds "$null", which stands for none. An entry therefore has
 * to be added before another one can refer to it.
 */
#include "daemon/account/KeyedArchive.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <functional>
#include <string>
#include <vector>

#include "daemon/account/QVCompany.h"
#include "daemon/account/QVDevice.h"
#include "daemon/account/QVSession.h"
#include "daemon/account/QVUser.h"

namespace qv::account {
namespace {

// Builds archives in the platform archiver's documented layout with libplist alone, so
// that the reader is checked against the layout and not against our own writer.
class ArchiveFixture {
  public:
    // "$null" has to be the first entry, because UID 0 is used as none throughout. The first entry
    // a test adds gets number 1.
    ArchiveFixture() : objects_(plist_new_array()) { add(plist_new_string("$null")); }
    ~ArchiveFixture() { plist_free(objects_); }

    // The array takes over the node itself, not a copy. The caller must not free it, but may go on
    // filling it through its own pointer, as object() and the session builder do. The number
    // returned is the node's position, which stays valid because entries are only ever appended.
    std::uint64_t add(plist_t node) {
        plist_array_append_item(objects_, node);
        return plist_array_get_size(objects_) - 1;
    }
    std::uint64_t string(const char* text) { return add(plist_new_string(text)); }
    // The chain runs from the class itself up to its root class, and its first name also becomes
    // $classname. It must not be empty, since front() on an empty vector is undefined.
    std::uint64_t classDescription(const std::vector<std::string>& chain) {
        plist_t d = plist_new_dict();
        plist_dict_set_item(d, "$classname", plist_new_string(chain.front().c_str()));
        plist_t classes = plist_new_array();
        for (const auto& c : chain) plist_array_append_item(classes, plist_new_string(c.c_str()));
        plist_dict_set_item(d, "$classes", classes);
        return add(d);
    }
    // An object dictionary; `fill` sets its fields; $class is set last.
    std::uint64_t object(std::uint64_t classUid, const std::function<void(plist_t)>& fill) {
        // The dictionary is added before fill runs, so it gets its number ahead of any entry that
        // fill might add.
        plist_t d = plist_new_dict();
        std::uint64_t uid = add(d);
        fill(d);
        plist_dict_set_item(d, "$class", plist_new_uid(classUid));
        return uid;
    }
    // Adds three entries, the class description, the relative text and the URL object, and returns
    // the number of the last. On a new fixture these are 1, 2 and 3. The default base of 0 refers
    // to "$null", meaning that the text is already a whole URL.
    std::uint64_t url(const char* relative, std::uint64_t base = 0) {
        std::uint64_t cls = classDescription({"NSURL", "NSObject"});
        std::uint64_t rel = string(relative);
        return object(cls, [&](plist_t d) {
            plist_dict_set_item(d, "NS.base", plist_new_uid(base));
            plist_dict_set_item(d, "NS.relative", plist_new_uid(rel));
        });
    }
    plist_t objects() { return objects_; }

    // Wraps the table in the outer dictionary and serialises it. The fixture remains usable
    // afterwards. The archiver name is a parameter so that a test can claim a different one.
    Data bytes(std::uint64_t root, const char* archiver = "NSKeyedArchiver") {
        plist_t top = plist_new_dict();
        plist_dict_set_item(top, "root", plist_new_uid(root));
        plist_t archive = plist_new_dict();
        plist_dict_set_item(archive, "$archiver", plist_new_string(archiver));
        plist_dict_set_item(archive, "$version", plist_new_uint(100000));
        plist_dict_set_item(archive, "$top", top);
        // A dictionary owns what is set in it, so freeing the archive below frees its table too.
        // Without the copy, the destructor would free objects_ a second time.
        plist_dict_set_item(archive, "$objects", plist_copy(objects_));
        char* out = nullptr;
        uint32_t length = 0;
        plist_to_bin(archive, &out, &length);
        // The bytes are copied out first, because the buffer belongs to libplist and is released
        // on the next line.
        Data data(out, out + length);
        plist_to_bin_free(out);
        plist_free(archive);
        return data;
    }

  private:
    plist_t objects_;
};

// Writes a reference, not a value. The number is not checked against the table, so a test can also
// write one that leads nowhere; 0 writes none.
void setUid(plist_t d, const char* key, std::uint64_t uid) {
    plist_dict_set_item(d, key, plist_new_uid(uid));
}

// A session as an earlier version stored it: token inside, a user with a photo URL.
Data platformSessionArchive(ArchiveFixture& f) {
    std::uint64_t sessionClass = 0;
    std::uint64_t root = 0;
    // The platform archiver numbers objects in encoding order: the session first.
    plist_t sessionDict = plist_new_dict();
    // Adding the still empty dictionary first makes the session object 1. The entries that follow
    // get token 2, user 10, UDID 11 and the session's class description 12.
    root = f.add(sessionDict);
    std::uint64_t token = f.string("tok-123");
    setUid(sessionDict, "token", token);
    std::uint64_t userClass = f.classDescription({"QVUser", "NSObject"});
    std::uint64_t first = f.string("Ann");
    // A mutable string is an object of its own rather than a plain string entry.
    std::uint64_t mutableStringClass =
        f.classDescription({"NSMutableString", "NSString", "NSObject"});
    // The characters sit inline under NS.string here, so the reader has to look inside this
    // object, while the first name is a reference directly to a text entry.
    std::uint64_t last = f.object(mutableStringClass, [](plist_t d) {
        plist_dict_set_item(d, "NS.string", plist_new_string("Lee"));
    });
    std::uint64_t photo = f.url("https://img.example.com/ann.png");
    std::uint64_t user = f.object(userClass, [&](plist_t d) {
        setUid(d, "firstName", first);
        setUid(d, "lastName", last);
        setUid(d, "photo", photo);
        setUid(d, "email", 0);  // encoded as none
        // Property list integers are passed here as unsigned 64-bit values, so -5 goes in as
        // 18446744073709551611 and has to come back as -5.
        plist_dict_set_item(d, "userId", plist_new_uint(static_cast<std::uint64_t>(-5)));
        plist_dict_set_item(d, "isTeacher", plist_new_bool(0));
        plist_dict_set_item(d, "isParent", plist_new_bool(1));
        plist_dict_set_item(d, "isStudent", plist_new_bool(0));
    });
    setUid(sessionDict, "user", user);
    std::uint64_t udid = f.string("UDID-1");
    setUid(sessionDict, "UDID", udid);
    // The class description is added after all that the session refers to, so $class points
    // forward from object 1 to object 12. A reader that resolved references only to earlier
    // entries would fail here.
    sessionClass = f.classDescription({"QVSession", "NSObject"});
    setUid(sessionDict, "$class", sessionClass);
    return f.bytes(root);
}

TEST(KeyedUnarchiverTest, ReadsASessionWrittenByThePlatformArchiver) {
    ArchiveFixture f;
    std::optional<QVSession> session =
        KeyedUnarchiver::unarchiveRootObject<QVSession>(platformSessionArchive(f));
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(session->token(), "tok-123");
    EXPECT_EQ(session->UDID(), "UDID-1");
    ASSERT_TRUE(session->user().has_value());
    const QVUser& user = *session->user();
    EXPECT_EQ(user.firstName(), "Ann");
    EXPECT_EQ(user.lastName(), "Lee");
    EXPECT_EQ(user.photo(), "https://img.example.com/ann.png");
    // The key is present but refers to entry 0, which has to read the same as a missing key.
    EXPECT_FALSE(user.email().has_value());
    EXPECT_EQ(user.userId(), -5);
    EXPECT_TRUE(user.isParent());
    EXPECT_FALSE(user.isTeacher());
    // Type 1 goes with only the parent flag being set. A user without any of the flags gives 3, as
    // the next test shows.
    EXPECT_EQ(user.getUserType(), 1);
    // Not archived: the defaults of a decoded session.
    EXPECT_EQ(session->companyId(), 0);
    EXPECT_FALSE(session->device().has_value());
    EXPECT_FALSE(session->ownedDevices().has_value());
    EXPECT_FALSE(session->isConfiguredUsingManagedConfiguration());
}

TEST(KeyedUnarchiverTest, ResolvesAUrlAgainstItsBase) {
    ArchiveFixture f;
    // The base is added first because the second URL needs its number. Its trailing slash matters:
    // by the usual URL rules "ann.png" would otherwise replace "people" instead of following it.
    std::uint64_t base = f.url("https://img.example.com/people/");
    std::uint64_t photo = f.url("ann.png", base);
    std::uint64_t cls = f.classDescription({"QVUser", "NSObject"});
    std::uint64_t user = f.object(cls, [&](plist_t d) { setUid(d, "photo", photo); });
    std::optional<QVUser> decoded = KeyedUnarchiver::unarchiveRootObject<QVUser>(f.bytes(user));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->photo(), "https://img.example.com/people/ann.png");
    // Fields that are not there at all read as none, 0 and NO.
    EXPECT_EQ(decoded->userId(), 0);
    EXPECT_FALSE(decoded->isTeacher());
    EXPECT_EQ(decoded->getUserType(), 3);
    EXPECT_EQ(decoded->getUserTypeString(), "unknown");
}

TEST(KeyedUnarchiverTest, NullRootIsNoObject) {
    ArchiveFixture f;
    // A root of UID 0 is a valid archive of nothing: the result is empty and nothing is thrown,
    // unlike for the damaged archives below.
    EXPECT_FALSE(KeyedUnarchiver::unarchiveRootObject<QVSession>(f.bytes(0)).has_value());
}

TEST(KeyedUnarchiverTest, RefusesDamagedArchives) {
    struct Case {
        const char* what;
        // A function rather than ready bytes, so each archive is built when its turn comes. The
        // fixture inside may go away on return, because bytes() hands out an independent copy.
        std::function<Data()> make;
    };
    const Case cases[] = {
        {"not a property list",
         [] {
             return Data{'h', 'e', 'l', 'l', 'o'};
         }},
        {"empty", [] { return Data{}; }},
        {"another archiver",
         [] {
             ArchiveFixture f;
             std::uint64_t cls = f.classDescription({"QVUser", "NSObject"});
             return f.bytes(f.object(cls, [](plist_t) {}), "NSArchiver");
         }},
        {"root of another class",
         [] {
             ArchiveFixture f;
             std::uint64_t cls = f.classDescription({"QVDevice", "NSObject"});
             // The archive is well formed, and its object has no fields besides $class. What does
             // not fit is the class name, QVDevice where a QVSession is asked for.
             return f.bytes(f.object(cls, [](plist_t) {}));
         }},
        {"reference out of range",
         [] {
             ArchiveFixture f;
             std::uint64_t cls = f.classDescription({"QVUser", "NSObject"});
             return f.bytes(f.object(cls, [](plist_t d) { setUid(d, "firstName", 99); }));
         }},
        {"a number where a text belongs",
         [] {
             ArchiveFixture f;
             std::uint64_t n = f.add(plist_new_uint(7));
             std::uint64_t cls = f.classDescription({"QVUser", "NSObject"});
             return f.bytes(f.object(cls, [&](plist_t d) { setUid(d, "firstName", n); }));
         }},
        {"inline text where a reference belongs",
         [] {
             ArchiveFixture f;
             std::uint64_t cls = f.classDescription({"QVUser", "NSObject"});
             return f.bytes(f.object(cls, [](plist_t d) {
                 plist_dict_set_item(d, "firstName", plist_new_string("Ann"));
             }));
         }},
        {"a text where a URL belongs",
         [] {
             ArchiveFixture f;
             std::uint64_t s = f.string("https://x.test/");
             std::uint64_t cls = f.classDescription({"QVUser", "NSObject"});
             return f.bytes(f.object(cls, [&](plist_t d) { setUid(d, "photo", s); }));
         }},
        {"object without class",
         [] {
             ArchiveFixture f;
             // The dictionary is added directly instead of through object(), which would have
             // given it a $class.
             return f.bytes(f.add(plist_new_dict()));
         }},
        {"session whose user is itself",
         [] {
             ArchiveFixture f;
             plist_t d = plist_new_dict();
             // The dictionary needs its own number before "user" can refer back to it, so it is
             // added while still empty.
             std::uint64_t uid = f.add(d);
             setUid(d, "user", uid);
             // The chain names both QVSession and QVUser, so it does not by itself rule the object
             // out in either role, and the reference to itself remains to be dealt with.
             std::uint64_t cls = f.classDescription({"QVSession", "QVUser", "NSObject"});
             setUid(d, "$class", cls);
             return f.bytes(uid);
         }},
    };
    for (const Case& c : cases) {
        // An EXPECT lets the remaining cases run after a failure. All cases share this line, so
        // the text in what is needed to tell which one failed.
        EXPECT_THROW(KeyedUnarchiver::unarchiveRootObject<QVSession>(c.make()), ArchiveFormatError)
            << c.what;
    }
}

// ---- the writer, read back with libplist alone

struct ParsedArchive {
    // Owns the whole parsed tree. The nodes that objects() and object() return are borrowed from
    // it: they must not be freed, nor used once this struct is gone. It remains null when the
    // bytes do not parse, which the caller has to check.
    plist_t root = nullptr;
    explicit ParsedArchive(const Data& bytes) {
        plist_from_bin(reinterpret_cast<const char*>(bytes.data()),
                       static_cast<uint32_t>(bytes.size()), &root);
    }
    ~ParsedArchive() { plist_free(root); }
    plist_t objects() const { return plist_dict_get_item(root, "$objects"); }
    plist_t object(std::uint64_t uid) const {
        return plist_array_get_item(objects(), static_cast<uint32_t>(uid));
    }
    // Checks the node type before reading, so an inline value where a reference belongs fails the
    // test. In that case the result remains 0, the number of "$null".
    static std::uint64_t uid(plist_t node) {
        EXPECT_EQ(plist_get_node_type(node), PLIST_UID);
        uint64_t v = 0;
        plist_get_uid_val(node, &v);
        return v;
    }
    // libplist hands out an allocated copy of the text, which is freed here once it has been
    // copied into the string. A node that yields no text gives "".
    static std::string text(plist_t node) {
        char* s = nullptr;
        plist_get_string_val(node, &s);
        std::string out = s ? s : "";
        free(s);
        return out;
    }
    // The keys of an object dictionary in the order they were written, without "$class".
    static std::vector<std::string> keys(plist_t dict) {
        std::vector<std::string> out;
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(dict, &it);
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(dict, it, &key, &value);
            // A null key marks the end. The check must come before the comparison, because
            // building a std::string from a null pointer is undefined.
            if (!key) break;
            if (std::string(key) != "$class") out.push_back(key);
            // The key is allocated anew for each item, while the value still belongs to the
            // dictionary and must not be freed.
            free(key);
        }
        free(it);
        return out;
    }
    // Takes two steps: $class holds the number of the class description, and that entry holds the
    // name under $classname.
    std::string className(plist_t dict) const {
        return text(
            plist_dict_get_item(object(uid(plist_dict_get_item(dict, "$class"))), "$classname"));
    }
};

TEST(KeyedArchiverTest, WritesThePlatformLayout) {
    // The first and last name are equal on purpose, to show below that they share an entry. There
    // is no email and no UDID, so the writer also has to express missing values.
    auto session = QVSession::initWithToken(
        "tok",
        QVUser::initWithDictionary(
            {{"id", 7}, {"firstName", "Ann"}, {"lastName", "Ann"}, {"photo", "https://p.test/a"}}));
    ParsedArchive a(KeyedArchiver::archivedDataWithRootObject(*session));
    ASSERT_NE(a.root, nullptr);
    EXPECT_EQ(ParsedArchive::text(plist_dict_get_item(a.root, "$archiver")), "NSKeyedArchiver");
    uint64_t version = 0;
    plist_get_uint_val(plist_dict_get_item(a.root, "$version"), &version);
    EXPECT_EQ(version, 100000u);
    EXPECT_EQ(ParsedArchive::text(a.object(0)), "$null");

    std::uint64_t rootUid =
        ParsedArchive::uid(plist_dict_get_item(plist_dict_get_item(a.root, "$top"), "root"));
    // Entry 0 is taken by "$null", so the root, which is encoded first, gets number 1. The key
    // order test below relies on this.
    EXPECT_EQ(rootUid, 1u);
    plist_t root = a.object(rootUid);
    EXPECT_EQ(a.className(root), "QVSession");
    // Comparing vectors pins the order as well as the names. UDID is listed although it has no
    // value: the key is written with a reference to entry 0 and not left out.
    EXPECT_EQ(ParsedArchive::keys(root), (std::vector<std::string>{"token", "user", "UDID"}));
    EXPECT_EQ(ParsedArchive::uid(plist_dict_get_item(root, "UDID")), 0u);  // none

    plist_t classDescription = a.object(ParsedArchive::uid(plist_dict_get_item(root, "$class")));
    plist_t chain = plist_dict_get_item(classDescription, "$classes");
    ASSERT_EQ(plist_array_get_size(chain), 2u);
    EXPECT_EQ(ParsedArchive::text(plist_array_get_item(chain, 0)), "QVSession");
    EXPECT_EQ(ParsedArchive::text(plist_array_get_item(chain, 1)), "NSObject");

    plist_t user = a.object(ParsedArchive::uid(plist_dict_get_item(root, "user")));
    EXPECT_EQ(a.className(user), "QVUser");
    EXPECT_EQ(ParsedArchive::keys(user),
              (std::vector<std::string>{"firstName", "lastName", "photo", "email", "userId",
                                        "isTeacher", "isParent", "isStudent"}));
    // Scalars are inline; equal texts share one entry.
    EXPECT_EQ(plist_get_node_type(plist_dict_get_item(user, "userId")), PLIST_UINT);
    EXPECT_EQ(plist_get_node_type(plist_dict_get_item(user, "isTeacher")), PLIST_BOOLEAN);
    // Compares the two reference numbers, not the texts, so two separate entries that both hold
    // "Ann" would fail.
    EXPECT_EQ(ParsedArchive::uid(plist_dict_get_item(user, "firstName")),
              ParsedArchive::uid(plist_dict_get_item(user, "lastName")));

    plist_t photo = a.object(ParsedArchive::uid(plist_dict_get_item(user, "photo")));
    EXPECT_EQ(a.className(photo), "NSURL");
    // A whole URL is written without a base, all of it under NS.relative, which matches what url()
    // in the fixture builds by default.
    EXPECT_EQ(ParsedArchive::uid(plist_dict_get_item(photo, "NS.base")), 0u);
    EXPECT_EQ(ParsedArchive::text(
                  a.object(ParsedArchive::uid(plist_dict_get_item(photo, "NS.relative")))),
              "https://p.test/a");
}

TEST(KeyedArchiverTest, DeviceAndCompanyKeyOrder) {
    // A device without any values still has to write its full set of keys in order.
    ParsedArchive device(KeyedArchiver::archivedDataWithRootObject(QVDevice()));
    EXPECT_EQ(
        ParsedArchive::keys(device.object(1)),
        (std::vector<std::string>{"UDID", "serialNumber", "name", "osType", "osMajorVersion",
                                  "osVersion", "modelIdentifier", "modelName", "lostModeEnabled",
                                  "isShared", "batteryPercentage", "storagePercentage"}));
    // Even the default percentage has to be written as a real, not as an integer.
    EXPECT_EQ(plist_get_node_type(plist_dict_get_item(device.object(1), "batteryPercentage")),
              PLIST_REAL);
    ParsedArchive company(KeyedArchiver::archivedDataWithRootObject(QVCompany()));
    EXPECT_EQ(ParsedArchive::keys(company.object(1)),
              (std::vector<std::string>{"companyId", "name", "streetName", "postalCode", "city",
                                        "country"}));
}

}  // namespace
}  // namespace qv::account
