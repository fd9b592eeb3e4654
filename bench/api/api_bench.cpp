// Requests per second of QVAPI against `curl --parallel`, both over HTTPS with connection
// reuse to the same server on loopback, in one run. Prints both rates and their ratio:
// first against the Python stand-in, then, when nginx is installed, against nginx (the
// stand-in is slow enough to limit both clients).
//
//   api_bench [requests=2000] [in-flight=64]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "daemon/api/ApiClient.h"
#include "daemon/api/QVAPI.h"
#include "daemon/startup/QVFoundation.h"
#include "platform/Log.h"
#include "platform/MainQueue.h"
#include "platform/Paths.h"
#include "tests/api/StandInProcess.h"

extern char** environ;

using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Processor time of this process so far (every thread, user and system), in seconds.
double processorSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    const auto s = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

// Keeps `window` calls in flight until `total` have ended; answers the failures.
int runClient(int total, int window) {
    int started = 0, finished = 0, failed = 0;
    std::function<void()> startOne = [&] {
        const int n = started++;
        auto request = qv::QVApiRequest::build([&](qv::QVApiRequestBuilder& b) {
            b.endpoint = fmt::format("caching/validate/token{}", n);
            b.enableCaching = false;
            b.includeToken = false;
        });
        auto next = [&] {
            ++finished;
            if (started < total) startOne();
        };
        qv::QVAPI::execute(
            request, [next](const std::optional<nlohmann::json>&) { next(); },
            [next, &failed](const qv::QVFailureDictionary&) {
                ++failed;
                next();
            });
    };
    for (int i = 0; i < window && started < total; ++i) startOne();
    qv::MainQueue::shared().runUntil([&] { return finished == total; }, std::chrono::minutes(5));
    return failed + (total - finished);
}

int runCurl(const std::string& baseUrl, const std::string& caFile, const std::string& folder,
            int total, int window) {
    const std::string config = folder + "/curl.cfg";
    {
        std::ofstream out(config);
        for (int i = 0; i < total; ++i) {
            out << "url = \"" << baseUrl << "caching/validate/token" << i
                << "?locale=en\"\noutput = \"/dev/null\"\n";
        }
    }
    const std::string command = fmt::format(
        "curl --silent --show-error --no-progress-meter --parallel --parallel-max {} "
        "--cacert '{}' -H 'Authorization: Basic MTIzNDU2OmFiY2RlZmdo' "
        "-H 'X-Server-protocol-version: 3' --config '{}'",
        window, caFile, config);
    return std::system(command.c_str());
}

// Configures the client for `baseUrl` and measures both sides against it.
void compare(const std::string& label, const std::string& baseUrl, const std::string& caFile,
             const std::string& folder, int total, int window) {
    qv::QVFoundation::resetForTesting();
    qv::QVFoundation::initializeWithConfiguration(
        qv::QVConfiguration::configurationWithBlock([&](qv::QVConfiguration& c) {
            c.baseUrl = baseUrl;
            c.apiCompanyId = "123456";
            c.apiKey = "abcdefgh";
        }));
    qv::api::ApiClientTable::shared().resetForTesting();
    ::setenv("QV_CA_FILE", caFile.c_str(), 1);

    runClient(1, 1);  // warm-up: libraries loaded, first connection made
    auto t0 = Clock::now();
    const double cpu0 = processorSeconds();
    const int clientFailures = runClient(total, window);
    const double clientSeconds = seconds(Clock::now() - t0);
    const double clientCpu = processorSeconds() - cpu0;

    t0 = Clock::now();
    const int curlStatus = runCurl(baseUrl, caFile, folder, total, window);
    const double curlSeconds = seconds(Clock::now() - t0);

    const double clientRate = total / clientSeconds;
    const double curlRate = total / curlSeconds;
    std::cout << fmt::format("{}: {} requests, {} in flight\n", label, total, window)
              << fmt::format(
                     "  QVAPI:    {:8.1f} requests/s ({:.2f} s, {} failed; {:.1f} µs of "
                     "processor time per call)\n",
                     clientRate, clientSeconds, clientFailures, clientCpu / total * 1e6)
              << fmt::format("  curl CLI: {:8.1f} requests/s ({:.2f} s, exit status {})\n",
                             curlRate, curlSeconds, curlStatus)
              << fmt::format("  ratio QVAPI/curl: {:.2f}\n", clientRate / curlRate) << std::flush;
}

int freePort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

bool accepts(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

// nginx answering every path with a small JSON body, with the stand-in's certificate; with
// `http2` it offers HTTP/2 as well, which both clients then choose.
pid_t startNginx(const qv::test::ApiStandIn& api, const std::string& folder, int port, bool http2) {
    const std::string conf = folder + "/nginx.conf";
    std::ofstream(conf) << fmt::format(
        "daemon off; worker_processes 2; pid {0}/nginx.pid; error_log {0}/error.log;\n"
        "events {{ worker_connections 1024; }}\n"
        "http {{ access_log off; keepalive_requests 100000;\n"
        "  client_body_temp_path {0}/t1; proxy_temp_path {0}/t2; fastcgi_temp_path {0}/t3;\n"
        "  uwsgi_temp_path {0}/t4; scgi_temp_path {0}/t5;\n"
        "  server {{ listen 127.0.0.1:{1} ssl{4}; ssl_certificate {2}; ssl_certificate_key {3};\n"
        "    location / {{ default_type application/json; return 200 '{{\"mediaId\":\"1234\"}}'; "
        "}}\n"
        "  }}\n}}\n",
        folder, port, api.serverCertFile(), api.serverKeyFile(), http2 ? " http2" : "");
    std::vector<std::string> args{"nginx", "-p", folder, "-c", conf};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "nginx", nullptr, nullptr, argv.data(), environ) != 0) return -1;
    for (int i = 0; i < 200 && !accepts(port); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pid;
}

}  // namespace

int main(int argc, char** argv) {
    const int total = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int window = argc > 2 ? std::atoi(argv[2]) : 64;

    qvtest::TempDir root;
    qv::test::ApiStandIn api;
    api.setRoutes(nlohmann::json::array(
        {{{"prefix", "/caching/validate/"}, {"body", {{"mediaId", "1234"}}}}}));
    qv::Paths::setRoot(root.path());
    // The per-call log lines would measure the terminal, not the client.
    qv::Log::setCaptureSink([](const std::string&) {});

    compare("Python stand-in", api.baseUrl(), api.caFile(), root.path(), total, window);

    if (std::system("command -v nginx >/dev/null 2>&1") == 0) {
        for (const bool http2 : {false, true}) {
            const int port = freePort();
            const pid_t nginx = startNginx(api, root.path(), port, http2);
            const char* label = http2 ? "nginx, HTTP/2 offered" : "nginx, HTTP/1.1";
            if (nginx > 0 && accepts(port)) {
                compare(label, fmt::format("https://127.0.0.1:{}/", port), api.caFile(),
                        root.path(), total, window);
            } else {
                std::cout << label << ": did not start, see error.log\n";
            }
            if (nginx > 0) {
                ::kill(nginx, SIGTERM);
                ::waitpid(nginx, nullptr, 0);
            }
        }
    } else {
        std::cout << "nginx: not installed (apt-get install nginx-light for the second run)\n";
    }
    qv::Log::flush();
    return 0;
}
