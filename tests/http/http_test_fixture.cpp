/*
 * Brings up the live server the HTTP tests talk to, takes it down again, and supplies the bytes
 * they compare against. SetUp creates and opens a catalog in the test's own folder, creates the
 * web server on the chain, hands both to the directories and only then starts the chain. After
 * that a test adds rows, keeps the returned keys and turns them into URLs on the server's port.
 */
#include "tests/http/http_test_fixture.h"

#include <filesystem>

#include "tests/support/catalog_file.h"
#include "tests/support/netns.h"

namespace kivo::http::test {

namespace fs = std::filesystem;

// The head keeps the line end of its last field but not the empty line: "A\r\n\r\nB" gives "A\r\n"
// and "B". Without an empty line the whole answer is the head.
SplitAnswer Split(const std::string& answer) {
    size_t end = answer.find("\r\n\r\n");
    if (end == std::string::npos) {
        return {answer, ""};
    }
    return {answer.substr(0, end + 2), answer.substr(end + 4)};
}

std::string ItemLine(int64_t size, const std::string& extension, int32_t duration) {
    return "0\n" + std::to_string(size) + "\n" + extension + "\n-1\n-1\n" +
           std::to_string(duration) + "\n128000\n-1\n-1\n44100\n2\n\n";
}

void HttpFixture::SetUp() {
    kivo::test::CreateCatalog(dir_.str());
    ASSERT_TRUE(catalog_.Open(dir_.str() + "/"));
    server_ = net::NetWebServer::Create(
        chain_.chain, 0, [](net::NetWebConnection&) {}, serverOptions_);
    ASSERT_NE(server_, nullptr);
    items_ = std::make_shared<HttpItems>(*server_, catalog_);
    container_ = std::make_shared<HttpContainer>(*server_, catalog_, *items_);
    icons_ = std::make_shared<IconItems>(*server_, std::string(KIVO_BIN_DIR) + "/");
    icons_->AddDeviceIcons();
    chain_.Start();
}

void HttpFixture::TearDown() {
    // The chain stops first, so its thread is idle while the objects go. The container was built
    // on the items and goes before them; the catalog they refer to closes last.
    chain_.Stop();
    server_.reset();
    icons_.reset();
    container_.reset();
    items_.reset();
    catalog_.Close();
}

std::string HttpFixture::Base() const {
    return std::string("http://") + kivo::test::kTestAddress + ":" +
           std::to_string(server_->Port());
}

std::string HttpFixture::ItemUrl(int32_t key) const {
    return Base() + "/" + items_->Name() + "/" + std::to_string(key) + "/x.bin";
}

std::string HttpFixture::PlaylistUrl(int32_t key) const {
    return Base() + "/" + container_->Name() + "/" + std::to_string(key) + "/list.m3u";
}

int32_t HttpFixture::AddItem(int32_t parent, const std::string& title, const std::string& creator,
                             const std::string& path, const std::string& line, int32_t cls) {
    int32_t key = catalog_.InsertRow(parent, std::string_view(title), std::string_view(creator), "",
                                     "", cls, false, line, path, 1, "");
    EXPECT_GT(key, catalog::kHighestSeedKey);
    return key;
}

int32_t HttpFixture::AddFolder(int32_t parent, const std::string& title,
                               const std::string& childCount) {
    int32_t key =
        catalog_.InsertRow(parent, std::string_view(title), "", "", "", catalog::kClassFolder,
                           false, childCount, dir_.str() + "/" + title, 1, "");
    EXPECT_GT(key, catalog::kHighestSeedKey);
    return key;
}

std::string HttpFixture::Pattern(size_t from, size_t count) {
    std::string bytes(count, '\0');
    for (size_t i = 0; i < count; ++i) {
        size_t at = from + i;
        // The second term keeps the bytes from repeating every 251: byte 5 is 35, byte 256 is 36.
        // A shift of 65536 changes every byte, so a repeated or skipped 64 KiB block shows up.
        bytes[i] = static_cast<char>((at * 7 + at / 256) % 251);
    }
    return bytes;
}

std::string HttpFixture::WritePatternFile(const std::string& name, size_t size) {
    return dir_.WriteFile(name, Pattern(0, size)).string();
}

}  // namespace kivo::http::test
