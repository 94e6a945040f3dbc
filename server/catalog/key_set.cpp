/*
 * Keeps a set of 64-bit keys as a vector of bitmap blocks sorted by number, and turns single
 * blocks into bytes and back. A key splits into a block number, its upper bits, and an offset from
 * 0 to 4095 that picks one bit in the block's words. Two rules hold between calls: block numbers
 * ascend without repeats, and no block is all zeros, since Empty() and Blocks() look only at which
 * blocks exist. So whatever clears bits also drops a block left without any.
 */
#include "server/catalog/key_set.h"

#include <algorithm>
#include <bit>

namespace kivo::catalog {
namespace {

// A block stored as offsets holds fewer keys than this; from here on the
// bitmap is no larger than the list.
constexpr size_t kListedKeys = KeySet::kBitmapBytes / 2;

int64_t BlockOf(int64_t key) {
    return key >> KeySet::kBlockShift;  // arithmetic: negative keys have blocks below 0
}

// The mask gives 0 to 4095 for negative keys too: key -1 has block -1 and offset 4095, and -1 *
// 4096 + 4095 is -1 again.
unsigned OffsetOf(int64_t key) {
    return static_cast<unsigned>(key & (KeySet::kBlockKeys - 1));
}

}  // namespace

const KeySet::Block* KeySet::Find(int64_t number) const {
    const auto found =
        std::lower_bound(blocks_.begin(), blocks_.end(), number,
                         [](const Block& block, int64_t value) { return block.Number < value; });
    return found != blocks_.end() && found->Number == number ? &*found : nullptr;
}

// A new block goes in at its lower bound, which keeps the order. It has no bits yet, so the caller
// must set one or erase the block again; the reference holds only until the next insertion or
// erasure.
KeySet::Block& KeySet::FindOrAdd(int64_t number) {
    const auto found =
        std::lower_bound(blocks_.begin(), blocks_.end(), number,
                         [](const Block& block, int64_t value) { return block.Number < value; });
    if (found != blocks_.end() && found->Number == number)
        return *found;
    Block block;
    block.Number = number;
    return *blocks_.insert(found, block);
}

bool KeySet::Has(int64_t key) const {
    const Block* block = Find(BlockOf(key));
    const unsigned offset = OffsetOf(key);
    return block != nullptr && ((block->Words[offset / 64] >> (offset % 64)) & 1u) != 0;
}

void KeySet::Add(int64_t key) {
    const unsigned offset = OffsetOf(key);
    FindOrAdd(BlockOf(key)).Words[offset / 64] |= uint64_t{1} << (offset % 64);
}

void KeySet::Remove(int64_t key) {
    // Searches without FindOrAdd(), which would insert a block for a key that was never there.
    const auto found =
        std::lower_bound(blocks_.begin(), blocks_.end(), BlockOf(key),
                         [](const Block& block, int64_t value) { return block.Number < value; });
    if (found == blocks_.end() || found->Number != BlockOf(key))
        return;
    const unsigned offset = OffsetOf(key);
    found->Words[offset / 64] &= ~(uint64_t{1} << (offset % 64));
    if (std::all_of(found->Words.begin(), found->Words.end(), [](uint64_t w) { return w == 0; }))
        blocks_.erase(found);
}

int64_t KeySet::Count() const {
    int64_t count = 0;
    for (const Block& block : blocks_) {
        for (uint64_t word : block.Words)
            count += std::popcount(word);
    }
    return count;
}

void KeySet::AddAll(const KeySet& other) {
    for (const Block& block : other.blocks_) {
        Block& kept = FindOrAdd(block.Number);
        for (size_t w = 0; w < kept.Words.size(); ++w)
            kept.Words[w] |= block.Words[w];
    }
}

void KeySet::RemoveAll(const KeySet& other) {
    for (const Block& block : other.blocks_) {
        const auto found =
            std::lower_bound(blocks_.begin(), blocks_.end(), block.Number,
                             [](const Block& mine, int64_t value) { return mine.Number < value; });
        if (found == blocks_.end() || found->Number != block.Number)
            continue;
        for (size_t w = 0; w < found->Words.size(); ++w)
            found->Words[w] &= ~block.Words[w];
        if (std::all_of(found->Words.begin(), found->Words.end(),
                        [](uint64_t w) { return w == 0; }))
            blocks_.erase(found);
    }
}

void KeySet::IntersectWith(const KeySet& other) {
    // Blocks that keep a key are gathered in their old order, so the result is sorted without
    // erasing from the middle of blocks_.
    std::vector<Block> kept;
    for (Block& block : blocks_) {
        const Block* theirs = other.Find(block.Number);
        if (theirs == nullptr)
            continue;
        bool any = false;
        for (size_t w = 0; w < block.Words.size(); ++w) {
            block.Words[w] &= theirs->Words[w];
            any = any || block.Words[w] != 0;
        }
        if (any)
            kept.push_back(block);
    }
    blocks_ = std::move(kept);
}

std::vector<int64_t> KeySet::Keys() const {
    std::vector<int64_t> keys;
    for (const Block& block : blocks_) {
        for (size_t w = 0; w < block.Words.size(); ++w) {
            // word & (word - 1) clears the lowest set bit, so the loop runs once per key,
            // ascending. Block 1, word 1, bit 2 gives 4096 + 64 + 2 = 4162.
            for (uint64_t word = block.Words[w]; word != 0; word &= word - 1) {
                keys.push_back(block.Number * kBlockKeys + static_cast<int64_t>(w) * 64 +
                               std::countr_zero(word));
            }
        }
    }
    return keys;
}

bool KeySet::AddStoredBlock(int64_t number, std::span<const unsigned char> stored) {
    // Outside -2^51 to 2^51 - 1, Number * kBlockKeys would overflow in Keys().
    if (number < (INT64_MIN >> kBlockShift) || number > (INT64_MAX >> kBlockShift))
        return false;
    // Decoded into a local block first, so that a bad offset halfway through leaves the set
    // untouched.
    Block block;
    block.Number = number;
    // The size alone tells the two forms apart: a list has at most 255 offsets, 510 bytes, and a
    // bitmap 512.
    if (stored.size() == kBitmapBytes) {
        for (size_t i = 0; i < kBitmapBytes; ++i)
            block.Words[i / 8] |= uint64_t{stored[i]} << (8 * (i % 8));
    } else if (stored.size() % 2 == 0 && stored.size() / 2 < kListedKeys) {
        for (size_t i = 0; i < stored.size(); i += 2) {
            // The bytes 0x02, 0x10 make 0x1002 = 4098, past the last offset 4095, and are refused.
            // Unsorted or repeated offsets are accepted, as each only sets its bit.
            const unsigned offset = stored[i] | (unsigned{stored[i + 1]} << 8);
            if (offset >= kBlockKeys)
                return false;
            block.Words[offset / 64] |= uint64_t{1} << (offset % 64);
        }
    } else {
        return false;
    }
    Block& kept = FindOrAdd(number);
    for (size_t w = 0; w < kept.Words.size(); ++w)
        kept.Words[w] |= block.Words[w];
    // No bytes at all, or a bitmap of zeros, pass as a block without keys; a block that
    // FindOrAdd() inserted for them goes out again.
    if (std::all_of(kept.Words.begin(), kept.Words.end(), [](uint64_t w) { return w == 0; }))
        blocks_.erase(blocks_.begin() + (&kept - blocks_.data()));
    return true;
}

std::vector<int64_t> KeySet::Blocks() const {
    std::vector<int64_t> numbers;
    numbers.reserve(blocks_.size());
    for (const Block& block : blocks_)
        numbers.push_back(block.Number);
    return numbers;
}

std::string KeySet::StoredBlock(int64_t number) const {
    const Block* block = Find(number);
    if (block == nullptr)
        return {};
    size_t keys = 0;
    for (uint64_t word : block->Words)
        keys += static_cast<size_t>(std::popcount(word));
    std::string stored;
    if (keys >= kListedKeys) {
        stored.resize(kBitmapBytes);
        for (size_t i = 0; i < kBitmapBytes; ++i)
            stored[i] = static_cast<char>((block->Words[i / 8] >> (8 * (i % 8))) & 0xFFu);
        return stored;
    }
    stored.reserve(keys * 2);
    for (size_t w = 0; w < block->Words.size(); ++w) {
        for (uint64_t word = block->Words[w]; word != 0; word &= word - 1) {
            const unsigned offset = static_cast<unsigned>(w * 64) + std::countr_zero(word);
            // Low byte first, as AddStoredBlock() reads it: offset 300 is 0x012C, stored as 0x2C,
            // 0x01.
            stored += static_cast<char>(offset & 0xFFu);
            stored += static_cast<char>(offset >> 8);
        }
    }
    return stored;
}

}  // namespace kivo::catalog
