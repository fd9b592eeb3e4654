#include "daemon/sync/QVSyncPlan.h"

#include <unordered_map>
#include <unordered_set>

#include "daemon/api/QVApiRequest.h"

namespace qv {

namespace {

// File names in the cache folder and the item that holds each.
class FileNames {
  public:
    void claim(const std::string& name, const std::string& id) { owners_.emplace(name, id); }

    std::string nameFor(const std::string& name, const std::string& id) {
        std::string chosen = uniqueFileName(name, id, [&](const std::string& candidate) {
            auto it = owners_.find(candidate);
            return it != owners_.end() && it->second != id;
        });
        claim(chosen, id);
        return chosen;
    }

  private:
    std::unordered_map<std::string, std::string> owners_;
};

}  // namespace

std::string uniqueFileName(const std::string& name, const std::string& itemId,
                           const std::function<bool(const std::string& candidate)>& isTaken) {
    if (!isTaken(name)) return name;
    // Identifiers are unique, so the prefix cannot repeat another item's choice.
    const std::string prefix = percentEncodePathSegment(itemId) + "-";
    std::string candidate = prefix + name;
    for (int n = 2; isTaken(candidate); ++n) candidate = prefix + std::to_string(n) + "-" + name;
    return candidate;
}

QVSyncPlan planSync(const std::vector<std::shared_ptr<QVCacheItem>>& remoteItems,
                    const std::vector<std::shared_ptr<QVCacheItem>>& localItems,
                    const std::function<bool(const std::string& itemId)>& isDownloading,
                    const std::function<bool(const std::string& path)>& fileExists) {
    using Kind = QVSyncDecision::Kind;
    QVSyncPlan plan;

    // Identifiers are matched whole: 1 and 12 are different items.
    std::unordered_set<std::string> remoteIds;
    remoteIds.reserve(remoteItems.size());
    for (const auto& remote : remoteItems) {
        if (auto id = remote->itemId()) remoteIds.insert(*id);
    }

    FileNames fileNames;
    // The first row of each identifier decides.
    std::unordered_map<std::string, std::shared_ptr<QVCacheItem>> firstLocal;
    firstLocal.reserve(localItems.size());
    for (const auto& local : localItems) {
        const auto id = local->itemId();
        if (id && remoteIds.count(*id)) {
            firstLocal.emplace(*id, local);
            if (auto name = local->fileName()) fileNames.claim(*name, *id);
        } else {
            plan.removals.push_back({Kind::Remove, local, std::nullopt});
        }
    }

    // Identifiers this plan already fetches: an identifier listed twice is fetched once.
    std::unordered_set<std::string> planned;
    plan.listed.reserve(remoteItems.size());
    for (const auto& remote : remoteItems) {
        const std::string id = remote->itemId().value_or("(null)");
        if (planned.count(id) || isDownloading(id)) {
            plan.listed.push_back({Kind::Busy, remote, std::nullopt});
            continue;
        }
        auto match = firstLocal.find(id);
        if (match == firstLocal.end()) {
            auto listedName = remote->fileName();
            plan.listed.push_back(
                {Kind::Download, remote,
                 listedName ? std::optional(fileNames.nameFor(*listedName, id)) : std::nullopt});
            planned.insert(id);
            continue;
        }
        const auto& local = match->second;
        const auto path = local->filePath();
        if (local->status == kQVCacheItemSuccess && path && fileExists(*path)) {
            plan.listed.push_back({Kind::Cached, local, std::nullopt});
            continue;
        }
        // The row keeps its file name: the re-pointing of paths on a volume move uses it.
        std::optional<std::string> name = local->fileName();
        if (!name) {
            if (auto listedName = remote->fileName()) name = fileNames.nameFor(*listedName, id);
        }
        plan.listed.push_back({Kind::Redownload, remote, name});
        planned.insert(id);
    }
    return plan;
}

}  // namespace qv
