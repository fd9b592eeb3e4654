#pragma once
// Runs the Python stand-ins (tests/support/qvtest) as child processes for C++ tests:
// the management API over HTTPS, or the content store over plain HTTP.

#include <sys/types.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/TestSupport.h"

namespace qv::test {

class StandInProcess {
  public:
    // Starts `script` (a file of tests/support/qvtest) with `arguments` and waits for its
    // "READY <port>" line. Throws std::runtime_error when it does not come up.
    StandInProcess(const std::string& script, const std::vector<std::string>& arguments);
    ~StandInProcess();
    StandInProcess(const StandInProcess&) = delete;
    StandInProcess& operator=(const StandInProcess&) = delete;

    int port() const { return port_; }

  private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// The exact bytes of a recorded request's body.
std::string bodyBytes(const nlohmann::json& request);

// The management API stand-in with its working folder.
class ApiStandIn {
  public:
    ApiStandIn();
    // Uses (or makes) the certificates in `pkiFolder`: stand-ins given one folder share
    // their CA, so a client that trusts one trusts the other (another origin in a test).
    explicit ApiStandIn(const std::string& pkiFolder);

    std::string baseUrl() const;      // "https://127.0.0.1:PORT/"
    std::string caFile() const;       // the CA that signed its certificate
    std::string otherCaFile() const;  // a CA that did not
    // Its certificate and key, for a peer server in a benchmark.
    std::string serverCertFile() const;
    std::string serverKeyFile() const;
    std::string pkiFolder() const;
    // Replaces the route table (see standin.py for the keys of a route).
    void setRoutes(const nlohmann::json& routes) const;
    // The requests recorded so far, oldest first.
    std::vector<nlohmann::json> requests() const;
    void clearRequests() const;

  private:
    qvtest::TempDir folder_;
    StandInProcess process_;
    std::string pkiFolder_;  // empty: its own, in its folder
};

// The content store serving the files of `root()`.
class ContentStore {
  public:
    ContentStore();

    const std::string& root() const { return root_; }
    // "http://127.0.0.1:PORT/" followed by `path`.
    std::string url(const std::string& path) const;
    std::vector<nlohmann::json> requests() const;

  private:
    qvtest::TempDir folder_;
    std::string root_;
    StandInProcess process_;
};

}  // namespace qv::test
