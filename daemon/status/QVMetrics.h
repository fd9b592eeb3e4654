#pragma once
// Process-wide counters for the metrics endpoint. The content server and the downloads bump
// them with one call each: relaxed atomics, no locks, nothing allocated.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace qv {

// What the metrics endpoint reads from the item database at each scrape.
struct QVCacheFigures {
    std::map<std::string, std::int64_t> itemsByStatus;  // status text -> rows
    std::int64_t bytesCached = 0;                       // on disk, of the cached items
    std::int64_t downloadsUnderWay = 0;
    std::optional<std::int64_t> statusCode;  // the last one stored in the settings
    // Of the file system that holds the configured volume; nullopt when it cannot be read.
    std::optional<double> volumeSizeBytes;
    std::optional<double> volumeAvailableBytes;
};

class QVMetrics {
  public:
    enum class Validation { valid, invalid, failed };

    static QVMetrics& shared();

    // One answer of the content server, by its HTTP status.
    void countAnswer(unsigned status);
    // Body bytes the content server has written to devices.
    void countBytesServed(std::uint64_t bytes);
    // One token validation and how long the management API took to settle it.
    void countValidation(Validation outcome, std::chrono::nanoseconds latency);
    void countDownloadFinished();
    void countDownloadFailed();
    // The management API handed over the item list of a synchronisation.
    void countSyncSucceeded(std::chrono::system_clock::time_point at);

    // The counters and the figures in the Prometheus text exposition format (version 0.0.4).
    std::string render(const QVCacheFigures& figures) const;

    // Upper bounds of the validation latency histogram, in seconds.
    static constexpr std::array<double, 11> kLatencyBuckets{0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                            0.5,   1,    2.5,   5,    10};

    QVMetrics();

  private:
    static constexpr unsigned kFirstStatus = 100;
    static constexpr unsigned kLastStatus = 599;

    std::array<std::atomic<std::uint64_t>, kLastStatus - kFirstStatus + 1> answers_{};
    std::atomic<std::uint64_t> otherAnswers_{0};
    std::atomic<std::uint64_t> bytesServed_{0};
    std::array<std::atomic<std::uint64_t>, 3> validations_{};
    // Per bucket (not cumulative; summed when rendered), the last one for above every bound.
    std::array<std::atomic<std::uint64_t>, kLatencyBuckets.size() + 1> latencyBuckets_{};
    std::atomic<std::uint64_t> latencySumNanos_{0};
    std::atomic<std::uint64_t> downloadsFinished_{0};
    std::atomic<std::uint64_t> downloadsFailed_{0};
    std::atomic<double> lastSyncSeconds_{0};  // since 1970; 0 for none yet
    double startSeconds_;                     // when the counters started from zero
};

}  // namespace qv
