#include "interop_suite.h"

namespace kivo::test {
namespace {

// Complaints are recorded from before the first suite's world is made, once
// for the whole program.
class ComplaintsEnvironment : public ::testing::Environment {
  public:
    void SetUp() override { Complaints::Install(); }
};
[[maybe_unused]] ::testing::Environment* const kComplaints =
    ::testing::AddGlobalTestEnvironment(new ComplaintsEnvironment);

}  // namespace
}  // namespace kivo::test
