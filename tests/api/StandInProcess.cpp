/*
 * Starts Python servers as child processes and gives tests their ports, files and recorded
 * requests. StandInProcess spawns a script and blocks until it prints its port; its destructor
 * stops and reaps the child. ApiStandIn and ContentStore each own a temporary folder that the test
 * and the child both use: routes go in through a file, and requests come back as JSON lines. That
 * folder must exist before the child starts and outlive it, which the order of the members
 * provides.
 */
#include "tests/api/StandInProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <openssl/evp.h>

extern char** environ;

namespace qv::test {

namespace {

std::string supportFolder() {
    return std::string(QV_TEST_SOURCE_DIR) + "/tests/support/qvtest/";
}

std::string makeFolders(const std::string& path) {
    std::filesystem::create_directories(path);
    return path;
}

// A file that does not exist yet reads as no lines.
std::vector<nlohmann::json> readJsonLines(const std::string& path) {
    std::vector<nlohmann::json> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        auto value = nlohmann::json::parse(line, nullptr, false);
        // A line the child is still writing does not parse; it is skipped here and found whole by
        // a later call.
        if (!value.is_discarded()) out.push_back(std::move(value));
    }
    return out;
}

}  // namespace

// Four base64 characters make three bytes, less the padding: "aGk=" gets a buffer of 3, decodes to
// 3, and one '=' brings it down to the 2 bytes of "hi". Malformed input gives an empty string, as
// does a request without a body.
std::string bodyBytes(const nlohmann::json& request) {
    const std::string encoded = request.value("bodyBase64", "");
    std::string out(encoded.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(encoded.data()),
                                  static_cast<int>(encoded.size()));
    if (n < 0) return "";
    std::size_t size = static_cast<std::size_t>(n);
    // EVP_DecodeBlock counts the padding as zero bytes.
    for (std::size_t i = encoded.size(); i > 0 && encoded[i - 1] == '='; --i) --size;
    out.resize(size);
    return out;
}

StandInProcess::StandInProcess(const std::string& script,
                               const std::vector<std::string>& arguments) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the pipe. The parent closes its own write end after the
    // spawn, or a child that died would never show as end of file.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::vector<std::string> args{"python3", supportFolder() + script};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which must not change from here until the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        throw std::runtime_error("cannot start python3");
    }
    // Certificates are made on start; give it a generous while on a loaded machine.
    std::string output;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (output.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        // Waiting in slices of 200 ms lets the loop notice the deadline while the child is silent.
        if (::poll(&p, 1, 200) <= 0) continue;
        char buffer[256];
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    // A throwing constructor runs no destructor, so the child is killed and reaped here. The read
    // end is closed by now: a script that prints more after its READY line writes to a broken
    // pipe.
    if (output.rfind("READY ", 0) != 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        throw std::runtime_error(script + " did not start: " + output);
    }
    // Skips the six characters of "READY ", so "READY 8080" gives 8080.
    port_ = std::atoi(output.c_str() + 6);
}

StandInProcess::~StandInProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

// folder_ is declared before process_, so the folder is made before the script starts and removed
// after it has ended.
ApiStandIn::ApiStandIn()
    : process_("standin.py", {"--dir", makeFolders(folder_.path() + "/api")}) {}

ApiStandIn::ApiStandIn(const std::string& pkiFolder)
    : process_("standin.py", {"--dir", makeFolders(folder_.path() + "/api"), "--pki", pkiFolder}),
      pkiFolder_(pkiFolder) {}

std::string ApiStandIn::baseUrl() const {
    return "https://127.0.0.1:" + std::to_string(process_.port()) + "/";
}
std::string ApiStandIn::caFile() const {
    return folder_.path() + "/api/ca.pem";
}
std::string ApiStandIn::otherCaFile() const {
    return folder_.path() + "/api/other-ca.pem";
}
std::string ApiStandIn::serverCertFile() const {
    return pkiFolder() + "/server.pem";
}
std::string ApiStandIn::serverKeyFile() const {
    return pkiFolder() + "/server.key";
}
std::string ApiStandIn::pkiFolder() const {
    return pkiFolder_.empty() ? folder_.path() + "/api/pki" : pkiFolder_;
}

void ApiStandIn::setRoutes(const nlohmann::json& routes) const {
    const std::string target = folder_.path() + "/api/routes.json";
    const std::string temporary = target + ".tmp";
    {
        std::ofstream out(temporary);
        out << routes.dump();
    }
    // The rename replaces the table in one step, so the child reads either the old routes or the
    // new ones, never half a file. The inner scope has closed the stream by then.
    std::filesystem::rename(temporary, target);
}

std::vector<nlohmann::json> ApiStandIn::requests() const {
    return readJsonLines(folder_.path() + "/api/requests.jsonl");
}

void ApiStandIn::clearRequests() const {
    std::ofstream(folder_.path() + "/api/requests.jsonl", std::ios::trunc);
}

// root_ is an argument of the script, so it must stay declared before process_.
ContentStore::ContentStore()
    : root_(makeFolders(folder_.path() + "/files")),
      process_("content_store.py",
               {"--root", root_, "--dir", makeFolders(folder_.path() + "/store")}) {}

std::string ContentStore::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(process_.port()) + "/" + path;
}

std::vector<nlohmann::json> ContentStore::requests() const {
    return readJsonLines(folder_.path() + "/store/requests.jsonl");
}

}  // namespace qv::test
