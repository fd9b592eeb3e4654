/*
 * Counts events in process-wide atomics and turns them into Prometheus text on request. The count
 * methods can run on several threads at once, as they touch nothing but atomics. render() reads
 * those counters, joins them with the figures its caller passes in, and appends one metric family
 * after another to a string. Latencies are kept per bucket and summed only while rendering, so
 * recording one touches a single bucket.
 */
#include "daemon/status/QVMetrics.h"

#include <iterator>

#include <fmt/format.h>

namespace qv {

namespace {

// Relaxed order is enough because no counter guards other data. A scrape that runs during
// countValidation() may see the outcome counted but not yet its latency.
constexpr auto kRelaxed = std::memory_order_relaxed;

void header(std::string& out, const char* name, const char* type, const char* help) {
    fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// Label values may hold a backslash, a double quote or a newline only escaped.
std::string escapeLabel(const std::string& value) {
    // A value such as a"b comes out as a\"b, and a line break becomes a backslash and an n, so the
    // sample stays on one line.
    std::string out;
    for (char c : value) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

double secondsSince1970(std::chrono::system_clock::time_point at) {
    return std::chrono::duration<double>(at.time_since_epoch()).count();
}

}  // namespace

QVMetrics::QVMetrics() : startSeconds_(secondsSince1970(std::chrono::system_clock::now())) {}

QVMetrics& QVMetrics::shared() {
    static auto* metrics = new QVMetrics();  // bumped from threads that outlive main
    return *metrics;
}

void QVMetrics::countAnswer(unsigned status) {
    // The array starts at status 100, so 404 is counted at index 304. 99 or 600 has no slot and
    // goes to the shared counter.
    if (status >= kFirstStatus && status <= kLastStatus) {
        answers_[status - kFirstStatus].fetch_add(1, kRelaxed);
    } else {
        otherAnswers_.fetch_add(1, kRelaxed);
    }
}

void QVMetrics::countBytesServed(std::uint64_t bytes) {
    bytesServed_.fetch_add(bytes, kRelaxed);
}

void QVMetrics::countValidation(Validation outcome, std::chrono::nanoseconds latency) {
    validations_[static_cast<std::size_t>(outcome)].fetch_add(1, kRelaxed);
    const double seconds = std::chrono::duration<double>(latency).count();
    // Finds the first bound that is not below the latency: 30 ms passes 0.005, 0.01 and 0.025 and
    // stops at index 3 (0.05). Exactly 0.05 s lands there too, since a bound belongs to its own
    // bucket, and 12 s ends at index 11, past the last bound.
    std::size_t bucket = 0;
    while (bucket < kLatencyBuckets.size() && seconds > kLatencyBuckets[bucket]) ++bucket;
    latencyBuckets_[bucket].fetch_add(1, kRelaxed);
    // A negative latency adds 0, because its cast to unsigned would add a huge number.
    latencySumNanos_.fetch_add(
        static_cast<std::uint64_t>(latency.count() < 0 ? 0 : latency.count()), kRelaxed);
}

void QVMetrics::countDownloadFinished() {
    downloadsFinished_.fetch_add(1, kRelaxed);
}

void QVMetrics::countDownloadFailed() {
    downloadsFailed_.fetch_add(1, kRelaxed);
}

void QVMetrics::countSyncSucceeded(std::chrono::system_clock::time_point at) {
    lastSyncSeconds_.store(secondsSince1970(at), kRelaxed);
}

std::string QVMetrics::render(const QVCacheFigures& figures) const {
    std::string out;
    auto line = [&out](const std::string& series, auto value) {
        fmt::format_to(std::back_inserter(out), "{} {}\n", series, value);
    };

    header(out, "qv_http_requests_total", "counter",
           "Answers of the content server by HTTP status.");
    // A status not yet seen gets no line, which keeps up to 500 zero series out of a scrape.
    for (unsigned s = kFirstStatus; s <= kLastStatus; ++s) {
        std::uint64_t n = answers_[s - kFirstStatus].load(kRelaxed);
        if (n != 0) line(fmt::format("qv_http_requests_total{{status=\"{}\"}}", s), n);
    }
    if (std::uint64_t n = otherAnswers_.load(kRelaxed); n != 0)
        line("qv_http_requests_total{status=\"other\"}", n);

    header(out, "qv_http_sent_bytes_total", "counter",
           "File bytes the content server has sent to devices.");
    line("qv_http_sent_bytes_total", bytesServed_.load(kRelaxed));

    header(out, "qv_token_validations_total", "counter", "Media token validations by outcome.");
    // Indexed by the numeric value of Validation, so the order here must match the enum.
    static constexpr const char* kOutcomes[] = {"valid", "invalid", "failed"};
    for (std::size_t i = 0; i < validations_.size(); ++i)
        line(fmt::format("qv_token_validations_total{{outcome=\"{}\"}}", kOutcomes[i]),
             validations_[i].load(kRelaxed));

    header(out, "qv_token_validation_seconds", "histogram",
           "Time the management API took to settle a media token.");
    // A Prometheus bucket includes the ones below it. Stored counts of 2, 0 and 3 in the first
    // three buckets are printed as 2, 2 and 5.
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < kLatencyBuckets.size(); ++i) {
        cumulative += latencyBuckets_[i].load(kRelaxed);
        line(fmt::format("qv_token_validation_seconds_bucket{{le=\"{}\"}}", kLatencyBuckets[i]),
             cumulative);
    }
    // The last slot holds latencies above 10 s. One total serves as both the +Inf bucket and the
    // count, so the two agree even if validations arrive during the rendering.
    cumulative += latencyBuckets_.back().load(kRelaxed);
    line("qv_token_validation_seconds_bucket{le=\"+Inf\"}", cumulative);
    line("qv_token_validation_seconds_sum",
         fmt::format("{}", static_cast<double>(latencySumNanos_.load(kRelaxed)) / 1e9));
    line("qv_token_validation_seconds_count", cumulative);

    header(out, "qv_downloads_total", "counter", "Content downloads that ended, by result.");
    line("qv_downloads_total{result=\"finished\"}", downloadsFinished_.load(kRelaxed));
    line("qv_downloads_total{result=\"failed\"}", downloadsFailed_.load(kRelaxed));

    header(out, "qv_downloads_in_progress", "gauge", "Content downloads under way.");
    line("qv_downloads_in_progress", figures.downloadsUnderWay);

    header(out, "qv_cache_items", "gauge", "Rows of the item database by status.");
    // The other label values are fixed text or numbers; this one is free text and so is escaped.
    for (const auto& [status, n] : figures.itemsByStatus)
        line(fmt::format("qv_cache_items{{status=\"{}\"}}", escapeLabel(status)), n);

    header(out, "qv_cache_bytes", "gauge", "Bytes on disk of the cached items.");
    line("qv_cache_bytes", figures.bytesCached);

    // Figures that may be unknown keep their header, so every name is there from the start.
    header(out, "qv_status_code", "gauge", "The daemon's last stored status code.");
    if (figures.statusCode) line("qv_status_code", *figures.statusCode);

    header(out, "qv_volume_size_bytes", "gauge", "Size of the file system of the cache volume.");
    if (figures.volumeSizeBytes)
        line("qv_volume_size_bytes", fmt::format("{}", *figures.volumeSizeBytes));
    header(out, "qv_volume_available_bytes", "gauge",
           "Bytes available on the file system of the cache volume.");
    if (figures.volumeAvailableBytes)
        line("qv_volume_available_bytes", fmt::format("{}", *figures.volumeAvailableBytes));

    header(out, "qv_last_successful_sync_timestamp_seconds", "gauge",
           "When the management API last handed over the item list, in seconds since 1970; 0 "
           "for not yet.");
    line("qv_last_successful_sync_timestamp_seconds",
         fmt::format("{}", lastSyncSeconds_.load(kRelaxed)));

    header(out, "process_start_time_seconds", "gauge",
           "When the counters started from zero, in seconds since 1970.");
    line("process_start_time_seconds", fmt::format("{}", startSeconds_));
    return out;
}

}  // namespace qv
