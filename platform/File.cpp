/*
 * Reads and writes whole files over raw descriptors and replaces a file in one step. Failures come
 * back as errno values, with 0 for success. A replacement is written to a temporary file beside
 * the target, flushed, closed and only then renamed over it, so a reader of the path finds either
 * the old content or the new.
 */
#include "platform/File.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace qv {

void UniqueFd::reset(int fd) {
    // Resetting to the descriptor already held must not close it.
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
}

int UniqueFd::close() {
    if (fd_ < 0) return 0;
    // Linux releases the descriptor even when close fails: never closed twice.
    int result = ::close(release());
    return result == 0 ? 0 : errno;
}

int readWhole(int fd, std::string& out, std::size_t maxSize) {
    char buf[65536];
    const std::size_t start = out.size();
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return 0;
        out.append(buf, static_cast<std::size_t>(n));
        // The limit counts only what this call appended. It is checked after the append, so on
        // EFBIG, as on a read error, out keeps the bytes received so far.
        if (out.size() - start > maxSize) return EFBIG;
    }
}

int writeWhole(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;  // no progress: the device takes nothing more
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return 0;
}

std::optional<TemporaryFile> createTemporaryFile(const std::string& prefix, int& error) {
    TemporaryFile file;
    file.path = prefix + std::string(kTemporaryNameRandomLength, 'X');
    // mkostemp overwrites the trailing X characters in place, so file.path then holds the real
    // name.
    file.fd.reset(::mkostemp(file.path.data(), O_CLOEXEC));
    if (!file.fd) {
        error = errno;
        return std::nullopt;
    }
    error = 0;
    return file;
}

std::string temporaryNamePrefix(const std::string& path) {
    // For "/a/b.json" this gives ".b.json.".
    return "." + std::filesystem::path(path).filename().string() + ".";
}

ReplaceResult replaceFileAtomically(const std::string& path, std::string_view bytes,
                                    const ReplaceOptions& options) {
    ReplaceResult result;
    auto fail = [&](ReplaceResult::Step step, int error) {
        result.step = step;
        result.error = error;
        // A failed Create left no file to remove. The errno was copied into the parameter before
        // this unlink could change it.
        if (step != ReplaceResult::Step::Create) ::unlink(result.temporaryPath.c_str());
        return result;
    };
    const std::filesystem::path target(path);
    int error = 0;
    // The temporary file shares the target's folder because rename cannot cross filesystems.
    auto file =
        createTemporaryFile((target.parent_path() / temporaryNamePrefix(path)).string(), error);
    if (!file) return fail(ReplaceResult::Step::Create, error);
    result.temporaryPath = file->path;
    const int fd = file->fd.get();

    mode_t mode = options.mode;
    struct stat old {};
    // lstat does not follow a symbolic link, so a link at the path passes on neither owner nor
    // mode.
    if (options.keepFromRegularFile && ::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
            (void)!::fchown(fd, old.st_uid, old.st_gid);  // only a privileged writer may
        }
        // An old mode of 0644 with a mask of 0600 gives 0600.
        mode = old.st_mode & *options.keepFromRegularFile;
    }
    if (::fchmod(fd, mode) != 0 && options.modeRequired) {
        return fail(ReplaceResult::Step::Write, errno);
    }
    if (int e = writeWhole(fd, bytes)) return fail(ReplaceResult::Step::Write, e);
    // Flushed before the rename, or a crash could leave the new name on incomplete data.
    if (::fsync(fd) != 0) return fail(ReplaceResult::Step::Write, errno);
    struct stat written {};
    if (options.beforeRename && ::fstat(fd, &written) != 0) {
        return fail(ReplaceResult::Step::Write, errno);
    }
    if (int e = file->fd.close()) return fail(ReplaceResult::Step::Write, e);
    // A refusal is told by the step alone, as its error is 0; the target stays untouched.
    if (options.beforeRename && !options.beforeRename(written)) {
        return fail(ReplaceResult::Step::Abandoned, 0);
    }
    if (::rename(result.temporaryPath.c_str(), path.c_str()) != 0) {
        return fail(ReplaceResult::Step::Rename, errno);
    }
    return result;
}

int moveFileIntoPlace(const std::string& from, const std::string& to) {
    // Across filesystems this fails with EXDEV and leaves the source where it was.
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace qv
