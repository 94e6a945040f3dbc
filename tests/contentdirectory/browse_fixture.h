#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/catalog/catalog_store.h"
#include "server/contentdirectory/resource_producer.h"
#include "tests/support/catalog_file.h"
#include "tests/support/temp_dir.h"

namespace kivo::contentdirectory {

// One resource per address for item rows ("http://<address>/<key>", MP3),
// none for containers.
class AddressLinkProducer : public ResourceProducer {
  public:
    std::vector<ResourceDescription> MakeResources(
        const catalog::CatalogRow& row, std::span<const Ipv4Address> addresses) const override {
        std::vector<ResourceDescription> list;
        if (!catalog::IsItemClass(row.Class))
            return list;
        for (Ipv4Address address : addresses) {
            ResourceDescription res;
            res.ProtocolInfo = "http-get:*:audio/mpeg:*";
            res.Link = "http://" + std::to_string(address) + "/" + std::to_string(row.Key);
            list.push_back(res);
        }
        return list;
    }
};

// A catalog made from the schema in a folder of the test's own, with the
// address link producer registered: what the Browse tests browse.
class BrowseFixture : public testing::Test {
  protected:
    void SetUp() override {
        kivo::test::CreateCatalog(dir_.str());
        ASSERT_TRUE(store_.Open(dir_.str() + "/"));
        ASSERT_TRUE(producers_.RegisterProducer(std::make_shared<AddressLinkProducer>()));
    }

    // A row of its own file path; a container (class 1 to 3) carries a child
    // count of "0", an item a short MP3 line.
    int32_t Insert(int32_t parent, std::string_view title, std::string_view creator,
                   std::string_view genre, std::string_view album, int32_t cls) {
        const std::string path = "/media/" + std::to_string(++files_);
        return store_.InsertRow(parent, title, creator, genre, album, cls, false,
                                cls <= 3 ? "0" : "0\n100\nmp3\n", path, 0, "2024-01-01 00:00:00");
    }

    kivo::test::TempDir dir_;
    catalog::CatalogStore store_;
    ResourceProducerTable producers_;
    int files_ = 0;
};

}  // namespace kivo::contentdirectory
