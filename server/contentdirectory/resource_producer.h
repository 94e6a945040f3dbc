#pragma once

// Resource producers: the parts that add media links (res elements) to the
// objects the content directory describes. The HTTP virtual directories
// implement ResourceProducer; the content directory asks every registered
// producer, in registration order, for the resources of each row.

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "server/catalog/catalog_row.h"
#include "server/contentdirectory/didl_lite.h"

namespace kivo::contentdirectory {

class ResourceProducer {
  public:
    virtual ~ResourceProducer() = default;

    // The resources of a row it describes, one per address in address order
    // (the request's interface first); nothing for other rows. Called on the
    // query worker thread while other threads may use the producer: an
    // implementation reads only what does not change after construction.
    virtual std::vector<ResourceDescription> MakeResources(
        const catalog::CatalogRow& row, std::span<const Ipv4Address> addresses) const = 0;

    // The link of the row's album art (upnp:albumArtURI, a JPEG_TN
    // thumbnail) on that address; none for rows it has no art of. Called as
    // MakeResources is.
    virtual std::optional<std::string> MakeAlbumArtUri(const catalog::CatalogRow& row,
                                                       Ipv4Address address) const {
        (void)row;
        (void)address;
        return std::nullopt;
    }
};

// The producer table: up to 255 producers in slot order. Itself a producer
// whose resources are the joined lists of all registered producers.
//
// Thread-safety: every operation may be called from any thread.
class ResourceProducerTable : public ResourceProducer {
  public:
    static constexpr std::size_t kSlots = 255;

    // Puts the producer into the first free slot; false when all are taken
    // (the producer is then not used).
    bool RegisterProducer(std::shared_ptr<const ResourceProducer> producer);

    // Empties every slot, releasing the table's hold on the producers.
    void Clear();

    std::vector<ResourceDescription> MakeResources(
        const catalog::CatalogRow& row, std::span<const Ipv4Address> addresses) const override;
    // The first producer's link, in slot order.
    std::optional<std::string> MakeAlbumArtUri(const catalog::CatalogRow& row,
                                               Ipv4Address address) const override;

  private:
    // Guards slots_. Held around the producers' calls (the query worker's,
    // for every object of a Browse): copying 255 slots per object to call
    // them unlocked would cost more than the calls. Registering and clearing
    // are rare and never happen from a producer; a producer must not call
    // the table, and takes no lock of its own while it is called.
    mutable std::mutex mutex_;
    std::array<std::shared_ptr<const ResourceProducer>, kSlots> slots_;
};

}  // namespace kivo::contentdirectory
