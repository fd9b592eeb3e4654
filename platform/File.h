// The daemon's file jobs, written once: an owning descriptor, reading and writing a
// descriptor whole, a new temporary file, and replacing a file so that a reader sees the old
// file or the new one, never a part. Errors are answered as errno values (0: none).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// Owns one descriptor and closes it exactly once: when reset, closed or destroyed.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    // Gives the descriptor up without closing it.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the descriptor held (if any) and takes `fd`.
    void reset(int fd = -1);
    // Closes the descriptor; answers 0 or the errno of close (a write may fail only here).
    int close();

  private:
    int fd_ = -1;
};

// Reads from `fd` to its end, appending to `out`. Answers 0, EFBIG once more than `maxSize`
// bytes arrived (`out` then holds what was read), or the errno of the read.
int readWhole(int fd, std::string& out,
              std::size_t maxSize = std::numeric_limits<std::size_t>::max());

// Writes all of `bytes`, through short writes and interruptions. Answers 0 or the errno.
int writeWhole(int fd, std::string_view bytes);

struct TemporaryFile {
    UniqueFd fd;
    std::string path;
};

// Creates a new file, mode 0600, named `prefix` followed by six random characters.
// Answers nullopt with `error` set when it cannot.
std::optional<TemporaryFile> createTemporaryFile(const std::string& prefix, int& error);

// The temporary files of replaceFileAtomically for `path` are named this followed by six
// random characters, in the folder of `path`.
std::string temporaryNamePrefix(const std::string& path);
constexpr std::size_t kTemporaryNameRandomLength = 6;

struct ReplaceOptions {
    mode_t mode = 0600;
    // Whether a failing fchmod (a file system without modes) fails the replacement; if not,
    // the file keeps the 0600 it was made with.
    bool modeRequired = true;
    // When set and a regular file is in place (a link there is not followed, it is replaced
    // as it is), the new file takes that file's owner and its mode bits within this mask
    // instead of `mode`.
    std::optional<mode_t> keepFromRegularFile;
    // Asked just before the rename with the attributes of the written file, which the rename
    // keeps (inode, size, modification time); false abandons the replacement and removes the
    // temporary file.
    std::function<bool(const struct stat& written)> beforeRename;
};

struct ReplaceResult {
    enum class Step { Done, Create, Write, Abandoned, Rename };
    Step step = Step::Done;
    int error = 0;              // the errno of the failing step
    std::string temporaryPath;  // for the log lines of a failure
    explicit operator bool() const { return step == Step::Done; }
};

// Writes `bytes` to a temporary file beside `path`, syncs it and renames it into place. On
// any failure the file in place is left as it was and the temporary file is removed.
ReplaceResult replaceFileAtomically(const std::string& path, std::string_view bytes,
                                    const ReplaceOptions& options = {});

// Moves a complete file to `to` in one rename, on one file system: a reader of `to` sees the
// old file or the new one. Answers 0 or the errno; `from` is left where it was on failure.
int moveFileIntoPlace(const std::string& from, const std::string& to);

}  // namespace qv
