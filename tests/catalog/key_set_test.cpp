// Key sets: what they hold after every operation, against a plain std::set,
// and their stored blocks read back, with the forms that are no block refused.

#include "server/catalog/key_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace kivo::catalog {
namespace {

// Checks key sets against std::set, which serves as the model of what they should hold. Of builds
// a set from the model's keys and Sorted turns the model into the ascending vector that Keys()
// must equal, so order is tested along with content. The tests take sets apart into stored blocks
// and rebuild them, offer malformed bytes to a set that already holds a key, and compare joins and
// removals on pseudo-random keys.
std::vector<int64_t> Sorted(const std::set<int64_t>& keys) {
    return {keys.begin(), keys.end()};
}

KeySet Of(const std::set<int64_t>& keys) {
    KeySet set;
    for (int64_t key : keys)
        set.Add(key);
    return set;
}

// Blocks at both ends of a stored form (255 keys listed, 256 in a bitmap),
// negative keys, keys far apart, the ends of a block.
TEST(KeySetTest, StoredBlocksReadBackAsTheKeysTheyWereMadeOf) {
    // A key's block is key >> 12, rounding down for negatives too: 4095 and 4096 fall in blocks 0
    // and 1, -1 and -4096 share block -1, and -4097 is in block -2.
    std::vector<std::set<int64_t>> cases = {
        {}, {0}, {4095, 4096}, {-1, -4096, -4097}, {7, 2147483647, int64_t{1} << 40},
    };
    for (int count : {255, 256, 4096}) {
        std::set<int64_t> keys;
        // Spreads the keys over block 2 alone: 256 keys go from 8192 to 12272 in steps of 16, and
        // 4096 keys fill it up to 12287.
        for (int i = 0; i < count; ++i)
            keys.insert(8192 + (i * 4096 / count));
        cases.push_back(keys);
    }
    for (const std::set<int64_t>& keys : cases) {
        const KeySet set = Of(keys);
        EXPECT_EQ(set.Keys(), Sorted(keys));
        EXPECT_EQ(set.Count(), static_cast<int64_t>(keys.size()));
        EXPECT_EQ(set.Empty(), keys.empty());
        KeySet read;
        for (int64_t block : set.Blocks()) {
            const std::string stored = set.StoredBlock(block);
            const size_t inBlock = static_cast<size_t>(std::count_if(
                keys.begin(), keys.end(), [&](int64_t k) { return (k >> 12) == block; }));
            // A listed key takes two bytes, so 255 keys make 510.
            EXPECT_EQ(stored.size(), inBlock < 256 ? inBlock * 2 : KeySet::kBitmapBytes);
            EXPECT_TRUE(read.AddStoredBlock(
                block, {reinterpret_cast<const unsigned char*>(stored.data()), stored.size()}));
        }
        EXPECT_EQ(read.Keys(), Sorted(keys)) << keys.size() << " keys";
        // No case has a key in this block, and an absent block reads as an empty string.
        EXPECT_EQ(set.StoredBlock(999999), "");
    }
}

TEST(KeySetTest, BytesThatAreNoStoredBlockAreRefusedAndChangeNothing) {
    // The explicit length 2 keeps the leading zero byte, which would otherwise end the string.
    const std::vector<std::string> damaged = {
        std::string(1, '\x01'),     std::string(511, '\0'),     std::string(513, '\0'),
        std::string(512 + 2, '\0'), std::string("\x00\x10", 2),  // offset 4096
        std::string("\xFF\xFF", 2),
    };
    KeySet set = Of({5});
    for (const std::string& bytes : damaged) {
        EXPECT_FALSE(set.AddStoredBlock(
            0, {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()}))
            << bytes.size() << " bytes";
        EXPECT_EQ(set.Keys(), std::vector<int64_t>{5});
    }
    // These bytes are well formed, so only the block number can cause the refusal: INT64_MAX *
    // 4096 does not fit in an int64_t key.
    const std::string stored = Of({1}).StoredBlock(0);
    EXPECT_FALSE(set.AddStoredBlock(
        INT64_MAX, {reinterpret_cast<const unsigned char*>(stored.data()), stored.size()}));
}

TEST(KeySetTest, JoinsAndRemovalsHoldWhatTheSameOperationsOnAPlainSetHold) {
    // The fixed seed makes a failing round repeatable.
    std::mt19937 random(11);
    std::uniform_int_distribution<int64_t> key(-5000, 40000);
    for (int round = 0; round < 20; ++round) {
        std::set<int64_t> a, b;
        const int sizeA = round * 97 % 3000, sizeB = round * 31 % 2000;
        for (int i = 0; i < sizeA; ++i)
            a.insert(key(random));
        for (int i = 0; i < sizeB; ++i)
            b.insert(key(random));
        std::set<int64_t> both, either = a, onlyA;
        for (int64_t k : a) {
            if (b.count(k))
                both.insert(k);
            else
                onlyA.insert(k);
        }
        either.insert(b.begin(), b.end());

        // Each operation changes the set in place, so it is rebuilt from a before the next one.
        KeySet set = Of(a);
        set.IntersectWith(Of(b));
        EXPECT_EQ(set.Keys(), Sorted(both));
        set = Of(a);
        set.AddAll(Of(b));
        EXPECT_EQ(set.Keys(), Sorted(either));
        set = Of(a);
        set.RemoveAll(Of(b));
        EXPECT_EQ(set.Keys(), Sorted(onlyA));
        EXPECT_EQ(set.Count(), static_cast<int64_t>(onlyA.size()));
        for (int64_t k : a)
            EXPECT_EQ(set.Has(k), onlyA.count(k) == 1);
        for (int64_t k : onlyA)
            set.Remove(k);
        EXPECT_TRUE(set.Empty());
        // Blocks that lost their last key must no longer be listed.
        EXPECT_TRUE(set.Blocks().empty());
    }
}

}  // namespace
}  // namespace kivo::catalog
