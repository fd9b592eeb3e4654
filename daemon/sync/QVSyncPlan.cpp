#include "daemon/sync/QVSyncPlan.h"

#include <unordered_map>

#include "daemon/api/QVApiRequest.h"

namespace qv {

namespace {

// File names in the cache folder and the item that holds each.
class FileNames {
  public:
    explicit FileNames(std::size_t expected) { owners_.reserve(expected); }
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
                    const std::map<std::string, QVItemVersion>& storedVersions,
                    const std::function<bool(const std::string& itemId)>& isDownloading,
                    const std::function<bool(const std::string& path)>& fileExists) {
    using Kind = QVSyncDecision::Kind;
    QVSyncPlan plan;

    // One entry per listed identifier. Identifiers are matched whole: 1 and 12 are
    // different items.
    struct Entry {
        const std::shared_ptr<QVCacheItem>* firstLocal = nullptr;  // the first row decides
        bool planned = false;  // fetched by this plan already: a second listing is not
    };
    std::unordered_map<std::string, Entry> entries;
    entries.reserve(remoteItems.size());
    for (const auto& remote : remoteItems) entries.try_emplace(remote->itemId().value_or("(null)"));

    FileNames fileNames(remoteItems.size() + localItems.size());
    for (const auto& local : localItems) {
        const auto id = local->itemId();
        auto it = id ? entries.find(*id) : entries.end();
        if (it == entries.end()) {
            plan.removals.push_back({Kind::Remove, local, std::nullopt});
            continue;
        }
        if (!it->second.firstLocal) it->second.firstLocal = &local;
        if (auto name = local->fileName()) fileNames.claim(*name, *id);
    }

    plan.listed.reserve(remoteItems.size());
    for (const auto& remote : remoteItems) {
        const std::string id = remote->itemId().value_or("(null)");
        Entry& entry = entries[id];
        if (entry.planned) {
            plan.listed.push_back({Kind::Busy, remote, std::nullopt});
            continue;
        }
        auto listedName = remote->fileName();
        if (!entry.firstLocal) {
            entry.planned = true;
            // A running download ends in the row of its identifier: without one, the
            // outcome of an item listed again would be thrown away.
            const Kind kind = isDownloading(id) ? Kind::Relisted : Kind::Download;
            plan.listed.push_back(
                {kind, remote,
                 listedName ? std::optional(fileNames.nameFor(*listedName, id)) : std::nullopt});
            continue;
        }
        if (isDownloading(id)) {
            plan.listed.push_back({Kind::Busy, remote, std::nullopt});
            continue;
        }
        const QVCacheItem& local = **entry.firstLocal;
        const auto path = local.filePath();
        const auto stored = storedVersions.find(id);
        const bool current =
            stored == storedVersions.end() || stored->second == remote->listedVersion();
        if (local.status == kQVCacheItemSuccess && path && current && fileExists(*path)) {
            plan.listed.push_back({Kind::Cached, *entry.firstLocal, std::nullopt});
            continue;
        }
        entry.planned = true;
        // The row keeps its file name: the re-pointing of paths on a volume move uses it.
        std::optional<std::string> name = local.fileName();
        if (!name && listedName) name = fileNames.nameFor(*listedName, id);
        plan.listed.push_back({Kind::Redownload, remote, name});
    }
    return plan;
}

}  // namespace qv
