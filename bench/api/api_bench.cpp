// Requests per second of QVAPI against `curl --parallel`, both over HTTPS with connection
// reuse to the same stand-in on loopback, in one run. Prints both rates and their ratio.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "daemon/api/QVAPI.h"
#include "daemon/startup/QVFoundation.h"
#include "platform/Log.h"
#include "platform/MainQueue.h"
#include "platform/Paths.h"
#include "tests/api/StandInProcess.h"

using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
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
        qv::QVAPI::execute(
            request,
            [&](const std::optional<nlohmann::json>&) {
                ++finished;
                if (started < total) startOne();
            },
            [&](const qv::QVFailureDictionary&) {
                ++finished;
                ++failed;
                if (started < total) startOne();
            });
    };
    for (int i = 0; i < window && started < total; ++i) startOne();
    qv::MainQueue::shared().runUntil([&] { return finished == total; }, std::chrono::minutes(5));
    return failed + (total - finished);
}

}  // namespace

int main(int argc, char** argv) {
    const int total = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int window = argc > 2 ? std::atoi(argv[2]) : 64;

    qv::test::TemporaryFolder root;
    qv::test::ApiStandIn api;
    api.setRoutes(nlohmann::json::array(
        {{{"prefix", "/caching/validate/"}, {"body", {{"mediaId", "1234"}}}}}));
    qv::Paths::setRoot(root.path());
    ::setenv("QV_CA_FILE", api.caFile().c_str(), 1);
    qv::QVFoundation::initializeWithConfiguration(
        qv::QVConfiguration::configurationWithBlock([&](qv::QVConfiguration& c) {
            c.baseUrl = api.baseUrl();
            c.apiCompanyId = "123456";
            c.apiKey = "abcdefgh";
        }));
    // The per-call log lines would measure the terminal, not the client.
    qv::Log::setCaptureSink([](const std::string&) {});

    // Warm-up: one call, so both sides start from a process that has loaded its libraries.
    runClient(1, 1);

    auto t0 = Clock::now();
    const int clientFailures = runClient(total, window);
    const double clientSeconds = seconds(Clock::now() - t0);

    const std::string config = root.path() + "/curl.cfg";
    {
        std::ofstream out(config);
        for (int i = 0; i < total; ++i) {
            out << "url = \"" << api.baseUrl() << "caching/validate/token" << i
                << "?locale=en\"\noutput = \"/dev/null\"\n";
        }
    }
    const std::string command = fmt::format(
        "curl --silent --show-error --parallel --parallel-max {} --cacert '{}' "
        "-H 'Authorization: Basic MTIzNDU2OmFiY2RlZmdo' -H 'X-Server-protocol-version: 3' "
        "--config '{}'",
        window, api.caFile(), config);
    t0 = Clock::now();
    const int curlStatus = std::system(command.c_str());
    const double curlSeconds = seconds(Clock::now() - t0);

    const double clientRate = total / clientSeconds;
    const double curlRate = total / curlSeconds;
    std::cout << fmt::format("requests: {}, in flight: {}\n", total, window)
              << fmt::format("QVAPI:     {:8.1f} requests/s ({:.2f} s, {} failed)\n", clientRate,
                             clientSeconds, clientFailures)
              << fmt::format("curl CLI:  {:8.1f} requests/s ({:.2f} s, exit status {})\n", curlRate,
                             curlSeconds, curlStatus)
              << fmt::format("ratio QVAPI/curl: {:.2f}\n", clientRate / curlRate);
    qv::Log::flush();
    return clientFailures == 0 && curlStatus == 0 ? 0 : 1;
}
