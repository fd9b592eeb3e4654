/*
 * Makes writes to a closed connection return an error, and turns SIGTERM and SIGINT into ordinary
 * work on the main queue, outside signal-handler context.
 */
#include "daemon/startup/ProcessSignals.h"

#include <csignal>

#include <boost/asio/signal_set.hpp>

#include "platform/Log.h"
#include "platform/MainQueue.h"

namespace qv {

void ignoreBrokenPipes() {
    std::signal(SIGPIPE, SIG_IGN);
}

void endOnTermination(std::function<void()> beforeExit) {
    auto* signals = new boost::asio::signal_set(MainQueue::shared().context(), SIGTERM, SIGINT);
    signals->async_wait(
        [beforeExit = std::move(beforeExit)](const boost::system::error_code& ec, int signal) {
            if (ec) return;
            beforeExit();
            Log::flush();
            // The default disposition must be back before raise, or the signal would only be
            // caught again.
            std::signal(signal, SIG_DFL);
            std::raise(signal);
        });
}

}  // namespace qv
