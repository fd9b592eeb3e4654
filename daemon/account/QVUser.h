#pragma once
// A person signed in to the management service.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qv::account {

class KeyedArchiver;
class KeyedUnarchiver;

class QVUser {
  public:
    static constexpr const char* kClassName = "QVUser";

    QVUser() = default;
    // Any dictionary is accepted; a user read from an answer is always a teacher.
    static QVUser initWithDictionary(const nlohmann::json& dictionary);
    static QVUser initWithCoder(KeyedUnarchiver& coder);
    void encodeWithCoder(KeyedArchiver& coder) const;

    std::int64_t userId() const { return userId_; }
    const std::optional<std::string>& email() const { return email_; }
    const std::optional<std::string>& firstName() const { return firstName_; }
    const std::optional<std::string>& lastName() const { return lastName_; }
    // The photo URL's text; none when the answer held no parseable URL.
    const std::optional<std::string>& photo() const { return photo_; }
    // Declared for callers; neither the answers nor the archive fill it.
    const std::optional<std::string>& username() const { return username_; }
    bool isTeacher() const { return isTeacher_; }
    bool isParent() const { return isParent_; }
    bool isStudent() const { return isStudent_; }

    // Sets the roles; a person who is neither parent nor teacher is a student.
    QVUser& updateIsParent(bool isParent, bool isTeacher);

    // 2 student, 0 teacher, 1 parent, 3 none of them (tested in that order).
    std::int64_t getUserType() const;
    std::string getUserTypeString() const;
    std::string getFullName() const;

    // "<QVUser: %p, id: %li, name: %@, photo: %@, type: %@>"
    std::string description() const;

    bool operator==(const QVUser& other) const = default;

  private:
    std::int64_t userId_ = 0;
    std::optional<std::string> email_;
    std::optional<std::string> firstName_;
    std::optional<std::string> lastName_;
    std::optional<std::string> photo_;
    std::optional<std::string> username_;
    bool isTeacher_ = false;
    bool isParent_ = false;
    bool isStudent_ = false;
};

}  // namespace qv::account
