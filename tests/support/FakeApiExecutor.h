#pragma once
// An executor that hands every request to the test's function. A model under test that
// starts a download here is a fault of the test's setting: it fails the test.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

#include "daemon/api/QVApiExecutor.h"

namespace qvtest {

class FakeApiExecutor final : public qv::QVApiExecutor {
  public:
    using Execute =
        std::function<void(const qv::QVApiRequest& request, qv::QVAPI::SuccessBlock success,
                           qv::QVAPI::ErrorBlock error)>;

    FakeApiExecutor() = default;
    explicit FakeApiExecutor(Execute execute) : onExecute(std::move(execute)) {}

    void execute(const qv::QVApiRequest& request, qv::QVAPI::SuccessBlock success,
                 qv::QVAPI::ErrorBlock error) override {
        onExecute(request, std::move(success), std::move(error));
    }
    void downloadToTemporaryFile(const std::string& url, const std::string&, const std::string&,
                                 qv::QVAPI::ProgressBlock, qv::QVAPI::DownloadCompletion,
                                 qv::QVAPI::DownloadError onError) override {
        ADD_FAILURE() << "unexpected download of " << url;
        onError(qv::QVError{"NSURLErrorDomain", -1, "no downloads here"});
    }

    Execute onExecute;
};

}  // namespace qvtest
