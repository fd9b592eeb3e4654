#pragma once
// Secrets kept out of the settings domain: one file per item, mode 0600, in a folder
// with mode 0700. The account library keeps the session token here.

#include <optional>
#include <string>

namespace qv::account {

class QVCredentialStore {
  public:
    // Items live directly in `folder` (created on the first write).
    explicit QVCredentialStore(std::string folder);
    // The store in the support folder: <support folder>/Credentials/.
    static QVCredentialStore standard();

    const std::string& folder() const { return folder_; }
    // The file of an item; names are single path components.
    std::string pathFor(const std::string& name) const;

    // Replaces the item whole (a temporary file renamed into place); answers whether it
    // was written. Logs one line on failure, never the secret.
    bool store(const std::string& name, const std::string& secret);
    // None when the item is missing or cannot be read; `failed`, when given, tells the two
    // apart: it is set when the item may be there but could not be read just now (or is not
    // a regular file), which must not be taken for its absence.
    std::optional<std::string> read(const std::string& name, bool* failed = nullptr) const;
    // Answers whether no item is left under the name.
    bool remove(const std::string& name);

  private:
    bool prepareFolder() const;

    std::string folder_;
};

}  // namespace qv::account
