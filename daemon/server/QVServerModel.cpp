#include "daemon/server/QVServerModel.h"

#include <list>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/AdaptiveMutex.h"
#include "platform/Log.h"
#include "platform/Value.h"

namespace qv {

struct QVServerModel::State {
    struct Waiting {
        std::string device;
        std::string token;
        Block block;
        // True exactly while the entry is in its device's list, which is the only time `place` may
        // be used; read and changed under the mutex.
        bool queued = true;
        std::list<std::shared_ptr<Waiting>>::iterator place;
    };
    struct Device {
        std::size_t outstanding = 0;
        std::list<std::shared_ptr<Waiting>> waiting;
    };

    State(QVApiExecutor& a, Bounds b) : api(a), bounds(b) {}

    // Sends one validation; `finished` runs after its block. `unordered`: the block may run
    // on the thread that received the answer instead of the main queue.
    static void send(const std::shared_ptr<State>& state, const std::string& token, Block block,
                     std::function<void()> finished, bool unordered) {
        auto shared = std::make_shared<Block>(std::move(block));
        auto success = [shared, finished](const std::optional<nlohmann::json>& answer) {
            (*shared)(true, true, mediaIdFromAnswer(answer));
            if (finished) finished();
        };
        auto failure = [shared, finished](const QVFailureDictionary& failure) {
            log("authenticateToken error: {}", failure.description());
            (*shared)(false, false, std::nullopt);
            if (finished) finished();
        };
        if (unordered) {
            state->api.executeUnordered(validationRequest(token), std::move(success),
                                        std::move(failure));
        } else {
            state->api.execute(validationRequest(token), std::move(success), std::move(failure));
        }
    }

    static void sendBounded(const std::shared_ptr<State>& state, const std::string& device,
                            const std::string& token, Block block) {
        std::weak_ptr<State> weak = state;
        // The content server goes on on its own worker: its blocks need no main queue.
        send(
            state, token, std::move(block),
            [weak, device] {
                if (auto s = weak.lock()) s->finished(s, device);
            },
            true);
    }

    // One validation of `device` ended: the next one waiting goes out.
    void finished(const std::shared_ptr<State>& self, const std::string& device) {
        std::shared_ptr<Waiting> next;
        {
            std::lock_guard lock(mutex);
            auto it = devices.find(device);
            if (it == devices.end()) return;
            Device& d = it->second;
            if (d.waiting.empty()) {
                // With nobody waiting the slot is freed, and the last one takes the device's entry
                // with it, so the map does not grow with every address seen.
                if (--d.outstanding == 0) devices.erase(it);
                return;
            }
            // The slot is handed over, not freed: with 4 outstanding and 1 waiting, the count
            // stays 4.
            next = std::move(d.waiting.front());
            d.waiting.pop_front();
            next->queued = false;
        }
        // Sent after the lock is released, because a completion that ran within this call would
        // lock the mutex again.
        sendBounded(self, device, next->token, std::move(next->block));
    }

    void withdraw(const std::shared_ptr<Waiting>& w) {
        Block dropped;  // destroyed after the lock is released
        std::lock_guard lock(mutex);
        if (!w->queued) return;
        w->queued = false;
        // The device's entry still exists here: it is erased only when its list is empty. List
        // iterators survive changes to other elements, so `place` is still good.
        devices[w->device].waiting.erase(w->place);
        dropped = std::move(w->block);
    }

    QVApiExecutor& api;
    Bounds bounds;
    AdaptiveMutex mutex;                              // every validation passes through it
    std::unordered_map<std::string, Device> devices;  // only devices with validations
};

QVServerModel::QVServerModel(QVApiExecutor& api, Bounds bounds)
    : state_(std::make_shared<State>(api, bounds)) {}

QVApiRequest QVServerModel::validationRequest(const std::string& token) {
    return QVApiRequest::build([&](QVApiRequestBuilder& b) {
        // One path segment: a decoded token may hold "%" or "/", which must not lead the
        // request to another endpoint.
        b.endpoint = fmt::format("caching/validate/{}", percentEncodePathSegment(token));
        b.method = QVApiRequestMethod::GET;
        b.version = std::string(1, '3');  // (a literal here trips a false -Wrestrict in g++ 12)
        b.parameters.reset();
        b.enableCaching = false;
        b.includeToken = false;
    });
}

std::optional<std::string> QVServerModel::mediaIdFromAnswer(
    const std::optional<nlohmann::json>& answer) {
    if (!answer || answer->is_null()) return std::string();
    if (!answer->is_object()) return std::nullopt;
    auto it = answer->find("mediaId");
    if (it == answer->end()) return std::nullopt;
    const nlohmann::json& id = *it;
    if (id.is_string()) return id.get<std::string>();
    // Tested before the signed case, which also accepts unsigned numbers: 18446744073709551615
    // would come out there as "-1".
    if (id.is_number_unsigned()) return std::to_string(id.get<std::uint64_t>());
    if (id.is_number_integer()) return std::to_string(id.get<std::int64_t>());
    if (id.is_number_float()) return Value(id.get<double>()).description();
    if (id.is_boolean()) return std::string(id.get<bool>() ? "1" : "0");
    return std::nullopt;
}

void QVServerModel::authenticateToken(const std::string& token, Block block) const {
    State::send(state_, token, std::move(block), nullptr, false);
}

QVServerModel::Pending QVServerModel::authenticateToken(const std::string& device,
                                                        const std::string& token, Block block) {
    std::shared_ptr<State::Waiting> waiting;
    {
        std::lock_guard lock(state_->mutex);
        State::Device& d = state_->devices[device];
        // With bounds of 4 and 16, calls 1 to 4 go out, 5 to 20 wait and the 21st is refused, if
        // none has ended meanwhile.
        if (d.outstanding < state_->bounds.outstanding) {
            ++d.outstanding;
        } else if (d.waiting.size() >= state_->bounds.waiting) {
            return Pending{true, {}};
        } else {
            waiting = std::make_shared<State::Waiting>();
            waiting->device = device;
            waiting->token = token;
            waiting->block = std::move(block);
            waiting->place = d.waiting.insert(d.waiting.end(), waiting);
        }
    }
    if (!waiting) {
        State::sendBounded(state_, device, token, std::move(block));
        return {};
    }
    std::weak_ptr<State> state = state_;
    std::weak_ptr<State::Waiting> entry = waiting;
    // A late call does nothing: the entry has expired or is no longer queued.
    return Pending{false, [state, entry] {
                       auto s = state.lock();
                       auto w = entry.lock();
                       if (s && w) s->withdraw(w);
                   }};
}

}  // namespace qv
