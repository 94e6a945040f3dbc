#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "server/catalog/catalog_store.h"
#include "server/http/http_container.h"
#include "server/http/http_items.h"
#include "server/http/icon_items.h"
#include "server/net/web_server.h"
#include "tests/net/net_test_util.h"
#include "tests/support/curl.h"
#include "tests/support/temp_dir.h"

namespace kivo::http::test {

using kivo::test::CurlResult;

// Runs curl (silent, bounded to 20 s) with the arguments.
inline CurlResult RunCurl(const std::vector<std::string>& args) {
    return kivo::test::Curl(args, std::chrono::seconds(20));
}

// Splits "HTTP/1.1 206 ...\r\n...\r\n\r\nbody" at the first empty line.
struct SplitAnswer {
    std::string head;
    std::string body;
};
SplitAnswer Split(const std::string& answer);

// The stored metadata line of an item (extension without its dot).
std::string ItemLine(int64_t size, const std::string& extension, int32_t duration);

// A web server of the net kit on its own chain thread (reachable on the test
// namespace's address 10.77.0.1), a copy of the delivered catalog, and the
// three directories registered on it, as the server registers them.
class HttpFixture : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Base URL "http://10.77.0.1:<port>".
    std::string Base() const;
    // "http://10.77.0.1:<port>/<HttpItems name>/<key>/x.bin"
    std::string ItemUrl(int32_t key) const;
    std::string PlaylistUrl(int32_t key) const;

    // Inserts a row and returns its key.
    int32_t AddItem(int32_t parent, const std::string& title, const std::string& creator,
                    const std::string& path, const std::string& line, int32_t cls = 5);
    int32_t AddFolder(int32_t parent, const std::string& title, const std::string& childCount);

    // Writes a file of `size` bytes, byte i = (i * 7 + i / 256) % 251.
    std::string WritePatternFile(const std::string& name, size_t size);
    static std::string Pattern(size_t from, size_t count);

    // The web server's limits; a test class may change them before SetUp.
    net::NetWebServerOptions serverOptions_;
    kivo::test::TempDir dir_;
    catalog::CatalogStore catalog_;
    net::test::ChainThread chain_;
    std::unique_ptr<net::NetWebServer> server_;
    std::shared_ptr<HttpItems> items_;
    std::shared_ptr<HttpContainer> container_;
    std::shared_ptr<IconItems> icons_;
};

}  // namespace kivo::http::test
