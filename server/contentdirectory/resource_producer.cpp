/*
 * Holds the registered producers in a fixed array of slots behind one mutex and passes requests
 * for links on to them. Slots fill from the front and are emptied all at once, so slot order is
 * registration order. MakeResources joins what the producers return, while MakeAlbumArtUri stops
 * at the first link.
 */
#include "server/contentdirectory/resource_producer.h"

#include <iterator>

namespace kivo::contentdirectory {

// Duplicates are not looked for: a producer registered twice takes two slots and its resources
// appear twice.
bool ResourceProducerTable::RegisterProducer(std::shared_ptr<const ResourceProducer> producer) {
    if (!producer)
        return false;
    std::lock_guard lock(mutex_);
    for (auto& slot : slots_) {
        if (!slot) {
            slot = std::move(producer);
            return true;
        }
    }
    return false;
}

void ResourceProducerTable::Clear() {
    // The swap leaves empty slots behind. A producer's destructor that reached back into the table
    // under the lock would deadlock, as the mutex is not recursive.
    std::array<std::shared_ptr<const ResourceProducer>, kSlots> released;
    {
        std::lock_guard lock(mutex_);
        released.swap(slots_);
    }
    // The producers are destroyed here, outside the lock.
}

std::vector<ResourceDescription> ResourceProducerTable::MakeResources(
    const catalog::CatalogRow& row, std::span<const Ipv4Address> addresses) const {
    std::vector<ResourceDescription> joined;
    std::lock_guard lock(mutex_);  // held while the producers run: see mutex_
    for (const auto& slot : slots_) {
        if (!slot)
            continue;
        std::vector<ResourceDescription> some = slot->MakeResources(row, addresses);
        joined.insert(joined.end(), std::make_move_iterator(some.begin()),
                      std::make_move_iterator(some.end()));
    }
    return joined;
}

std::optional<std::string> ResourceProducerTable::MakeAlbumArtUri(const catalog::CatalogRow& row,
                                                                  Ipv4Address address) const {
    std::lock_guard lock(mutex_);  // held while the producers run: see mutex_
    for (const auto& slot : slots_) {
        if (!slot)
            continue;
        if (std::optional<std::string> link = slot->MakeAlbumArtUri(row, address))
            return link;
    }
    return std::nullopt;
}

}  // namespace kivo::contentdirectory
