// The comparison of one cycle at district scale, against the plain pairwise comparison on a
// smaller list; both must reach the same decisions.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "daemon/sync/QVSyncPlan.h"

namespace {

using qv::QVCacheItem;
using qv::QVSyncDecision;
using Items = std::vector<std::shared_ptr<QVCacheItem>>;
using Kind = QVSyncDecision::Kind;

// `n` listed and `n` local items: most in both (cached, failed, or waiting), some only
// listed, some only local, and every 50th listed name shared with another item.
void makeLists(int n, Items& remote, Items& local) {
    remote.clear();
    local.clear();
    for (int i = 0; i < n; ++i) {
        auto r = std::make_shared<QVCacheItem>();
        int id = i + n / 10;  // a tenth of the local ids is no longer listed
        r->setItemId(std::to_string(id));
        r->setFileName(i % 50 == 0 ? "shared.pkg" : "file" + std::to_string(id) + ".bin");
        remote.push_back(r);

        auto l = std::make_shared<QVCacheItem>();
        l->setItemId(std::to_string(i));
        l->setFileName("file" + std::to_string(i) + ".bin");
        l->status = i % 3 == 0 ? qv::kQVCacheItemFail : qv::kQVCacheItemSuccess;
        if (i % 7 != 0) l->setFilePath("/cache/file" + std::to_string(i) + ".bin");
        local.push_back(l);
    }
}

// Every pair compared: the way the cycle would work with list filters.
qv::QVSyncPlan pairwisePlan(const Items& remote, const Items& local) {
    qv::QVSyncPlan plan;
    std::vector<std::pair<std::string, std::string>> claimed;  // name, id
    auto taken = [&](const std::string& name, const std::string& id) {
        for (const auto& [n, owner] : claimed) {
            if (n == name && owner != id) return true;
        }
        return false;
    };
    std::vector<std::shared_ptr<QVCacheItem>> kept;
    for (const auto& l : local) {
        bool listed = false;
        for (const auto& r : remote) listed = listed || r->itemId() == l->itemId();
        if (listed) {
            kept.push_back(l);
            if (l->fileName()) claimed.emplace_back(*l->fileName(), *l->itemId());
        } else {
            plan.removals.push_back({Kind::Remove, l, std::nullopt});
        }
    }
    std::vector<std::string> planned;
    for (const auto& r : remote) {
        const std::string id = *r->itemId();
        bool busy = false;
        for (const auto& p : planned) busy = busy || p == id;
        if (busy) {
            plan.listed.push_back({Kind::Busy, r, std::nullopt});
            continue;
        }
        std::shared_ptr<QVCacheItem> match;
        for (const auto& l : kept) {
            if (l->itemId() == id) {
                match = l;
                break;
            }
        }
        auto nameFor = [&](const std::string& name) {
            std::string chosen = qv::uniqueFileName(
                name, id, [&](const std::string& candidate) { return taken(candidate, id); });
            claimed.emplace_back(chosen, id);
            return chosen;
        };
        if (!match) {
            plan.listed.push_back({Kind::Download, r, nameFor(*r->fileName())});
        } else if (match->status == qv::kQVCacheItemSuccess && match->filePath()) {
            plan.listed.push_back({Kind::Cached, match, std::nullopt});
            continue;
        } else {
            plan.listed.push_back({Kind::Redownload, r, match->fileName()});
        }
        planned.push_back(id);
    }
    return plan;
}

qv::QVSyncPlan fastPlan(const Items& remote, const Items& local) {
    return qv::planSync(
        remote, local, {}, [](const std::string&) { return false; },
        [](const std::string&) { return true; });
}

template <typename F>
double seconds(F&& f) {
    auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int large = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int small = argc > 2 ? std::atoi(argv[2]) : 5000;
    Items remote, local;

    makeLists(small, remote, local);
    qv::QVSyncPlan fast, pairwise;
    double fastSmall = seconds([&] { fast = fastPlan(remote, local); });
    double pairwiseSmall = seconds([&] { pairwise = pairwisePlan(remote, local); });
    if (!(fast.removals == pairwise.removals) || !(fast.listed == pairwise.listed)) {
        std::fprintf(stderr, "the two comparisons disagree at %d x %d\n", small, small);
        return 1;
    }

    makeLists(large, remote, local);
    qv::QVSyncPlan big;
    double fastLarge = seconds([&] { big = fastPlan(remote, local); });

    std::printf("same decisions at %d x %d: %zu removals, %zu listed\n", small, small,
                fast.removals.size(), fast.listed.size());
    std::printf("pairwise  %6d x %6d: %10.4f s\n", small, small, pairwiseSmall);
    std::printf("hashed    %6d x %6d: %10.4f s  (%.0fx faster than pairwise)\n", small, small,
                fastSmall, pairwiseSmall / fastSmall);
    std::printf("hashed    %6d x %6d: %10.4f s  (%zu removals, %zu listed)\n", large, large,
                fastLarge, big.removals.size(), big.listed.size());
    std::printf("pairwise  %6d x %6d, extrapolated: %.1f s\n", large, large,
                pairwiseSmall * (double(large) / small) * (double(large) / small));
    return 0;
}
