#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "control_point.h"
#include "tests/support/media_files.h"

// What the interop suites share: one world per suite (a server and a control
// point that has found it, made before the suite's first test and gone after
// its last), every test starting once the server answers SSDP and failing on
// every complaint GUPnP logged during it.
//
// Thread: the test's thread only, as the control point.
namespace kivo::test {

// `World` holds a `std::unique_ptr<ControlPoint> controlPoint`.
template <class World>
class InteropSuite : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { world = new World; }
    static void TearDownTestSuite() {
        delete world;
        world = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(cp().WaitForServer("Kivo Media Server", std::chrono::seconds(20)))
            << "no MediaServer:1 named \"Kivo Media Server ...\" answered SSDP on kv0";
    }

    void TearDown() override {
        for (const std::string& c : Complaints::Take())
            ADD_FAILURE() << "GUPnP complained: " << c;
    }

    static ControlPoint& cp() { return *world->controlPoint; }

    static inline World* world = nullptr;
};

// A media file made by ffmpeg from its test sources. An empty file would get
// no row, and the waits for the server's listing would only time out.
inline std::string EncodedMedia(const std::string& options, const std::string& extension) {
    std::string bytes = MakeWithFfmpeg(options, extension);
    if (bytes.empty())
        throw std::runtime_error("ffmpeg could not make the ." + extension + " file");
    return bytes;
}

}  // namespace kivo::test
