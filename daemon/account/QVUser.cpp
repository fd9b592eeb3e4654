/*
 * Creates users from an API answer or from a keyed archive, writes them back to the archive and
 * derives the type and display texts. The three role flags are the only source of the type:
 * getUserType ranks them, and getUserTypeString and description build on its number.
 */
#include "daemon/account/QVUser.h"

#include <fmt/format.h>

#include "daemon/account/KeyedArchive.h"
#include "daemon/account/QVJsonReading.h"
#include "daemon/account/QVRecordText.h"

namespace qv::account {

using namespace json_reading;

QVUser QVUser::initWithDictionary(const nlohmann::json& dictionary) {
    QVUser user;
    // The answer names this "id" while the archive uses "userId"; the two sets of keys are
    // separate.
    user.userId_ = integerMember(dictionary, "id");
    user.email_ = stringMember(dictionary, "email");
    user.firstName_ = stringMember(dictionary, "firstName");
    user.lastName_ = stringMember(dictionary, "lastName");
    if (auto photo = stringMember(dictionary, "photo"))
        user.photo_ = record_text::parsedUrl(*photo);
    // Answers carry no roles that the log-in could trust; a session check sets them.
    user.isTeacher_ = true;
    user.isParent_ = false;
    user.isStudent_ = false;
    return user;
}

QVUser QVUser::initWithCoder(KeyedUnarchiver& coder) {
    QVUser user;
    user.firstName_ = coder.decodeString("firstName");
    user.lastName_ = coder.decodeString("lastName");
    user.photo_ = coder.decodeURL("photo");
    user.email_ = coder.decodeString("email");
    user.userId_ = coder.decodeInt64("userId");
    user.isTeacher_ = coder.decodeBool("isTeacher");
    user.isParent_ = coder.decodeBool("isParent");
    user.isStudent_ = coder.decodeBool("isStudent");
    return user;
}

// Keys and value kinds must match initWithCoder: a key renamed on one side only is no longer found
// by the other.
void QVUser::encodeWithCoder(KeyedArchiver& coder) const {
    coder.encodeString(firstName_, "firstName");
    coder.encodeString(lastName_, "lastName");
    coder.encodeURL(photo_, "photo");
    coder.encodeString(email_, "email");
    coder.encodeInt64(userId_, "userId");
    coder.encodeBool(isTeacher_, "isTeacher");
    coder.encodeBool(isParent_, "isParent");
    coder.encodeBool(isStudent_, "isStudent");
}

// Both flags may be true: (true, true) leaves the student flag false, and getUserType then gives
// 0, as teacher is tested before parent. (false, false) gives 2. The result is the user itself,
// for chaining.
QVUser& QVUser::updateIsParent(bool isParent, bool isTeacher) {
    isParent_ = isParent;
    isTeacher_ = isTeacher;
    isStudent_ = !isParent && !isTeacher;
    return *this;
}

std::int64_t QVUser::getUserType() const {
    if (isStudent_) return 2;
    if (isTeacher_) return 0;
    if (isParent_) return 1;
    // Reached with all flags false, as in a default-constructed user; never right after
    // updateIsParent, which sets at least one.
    return 3;
}

std::string QVUser::getUserTypeString() const {
    switch (getUserType()) {
        case 0:
            return "teacher";
        case 1:
            return "parent";
        case 2:
            return "student";
        default:
            return "unknown";
    }
}

std::string QVUser::getFullName() const {
    // Trimming removes the joining blank when one of the two texts is empty.
    return record_text::trimmedBlanks(record_text::describe(firstName_) + " " +
                                      record_text::describe(lastName_));
}

std::string QVUser::description() const {
    // fmt takes no arbitrary object pointers, hence fmt::ptr. The address makes the texts of two
    // equal users differ.
    return fmt::format("<{}: {}, id: {}, name: {}, photo: {}, type: {}>", kClassName,
                       fmt::ptr(this), userId_, getFullName(), record_text::describe(photo_),
                       getUserTypeString());
}

}  // namespace qv::account
