#pragma once

// A set of catalog keys, as the search index keeps them: the keys of one
// block of 4096 consecutive keys in a bitmap of 512 bytes, only the blocks
// that hold a key present. Finding a key costs a binary search among the
// blocks; counting the set, the population count of its blocks.
//
// Each block is stored in the file as it is kept here while it holds 256 keys
// or more (the bitmap, bit i of byte i / 8 for offset i), else as the sorted
// offsets of its keys, two bytes each (little-endian): never more than the
// bitmap, and two bytes a key for the rare ones.
//
// Thread-safety: a value; const members may be called from any number of
// threads at once.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kivo::catalog {

class KeySet {
  public:
    static constexpr int kBlockShift = 12;
    static constexpr int64_t kBlockKeys = int64_t{1} << kBlockShift;
    static constexpr size_t kBitmapBytes = kBlockKeys / 8;

    bool Has(int64_t key) const;
    void Add(int64_t key);
    void Remove(int64_t key);
    bool Empty() const { return blocks_.empty(); }
    int64_t Count() const;
    // The keys of `other` added to this set, or taken out of it.
    void AddAll(const KeySet& other);
    void RemoveAll(const KeySet& other);
    // Keeps only the keys `other` holds too.
    void IntersectWith(const KeySet& other);
    // Every key in ascending order.
    std::vector<int64_t> Keys() const;

    // The keys of block `block` (key / 4096) from its stored form; false,
    // leaving the set as it was, when the bytes are no stored block.
    bool AddStoredBlock(int64_t block, std::span<const unsigned char> stored);
    // The numbers of the blocks that hold a key, ascending.
    std::vector<int64_t> Blocks() const;
    // The stored form of a block; empty when it holds no key.
    std::string StoredBlock(int64_t block) const;

  private:
    struct Block {
        int64_t Number = 0;
        std::array<uint64_t, kBlockKeys / 64> Words{};
    };
    const Block* Find(int64_t number) const;
    Block& FindOrAdd(int64_t number);

    std::vector<Block> blocks_;  // by Number; none without a key
};

}  // namespace kivo::catalog
