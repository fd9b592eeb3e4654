#pragma once
// The response cache: a persistent store from cache identifier to the bytes of an answer,
// each with its expiry time. Kept in an SQLite file; safe from any thread.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qv::sqlite {
class Database;
}

namespace qv::api {

class ResponseCache {
  public:
    // The process-wide cache in the support folder, opened on first use.
    static ResponseCache& shared();
    static std::string defaultPath();

    // Opens (or creates) the store at `path`. When it cannot be opened the cache stays
    // empty and writes are dropped: the calls then go to the network.
    explicit ResponseCache(std::string path);
    ~ResponseCache();
    ResponseCache(const ResponseCache&) = delete;
    ResponseCache& operator=(const ResponseCache&) = delete;

    // The bytes stored under `key`, when they have not expired at `now`.
    std::optional<std::string> get(const std::string& key,
                                   std::chrono::system_clock::time_point now);
    void set(const std::string& key, const std::string& bytes,
             std::chrono::system_clock::time_point expiry);
    void remove(const std::string& key);

  private:
    std::mutex mutex_;
    std::unique_ptr<sqlite::Database> db_;  // none when the store could not be opened
};

}  // namespace qv::api
