#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A registry hive as a tree of keys and values, and the text form it is kept
// in on disk. The registry (registry.h) reads and replaces the hive files
// under their locks; everything here works on memory only.
//
// Hive file format, one record per line, every name and datum quoted:
//
//   kivo-registry 1
//   key "SOFTWARE" "Kivo" "Kivo Media Server"
//   value "ScanInterval" sz "7200"
//   value "UDN" sz "BCDEFGHIJKLMNOPQRST\x00"
//   end
//
// Keys appear parents first, subkeys in creation order; the values that
// follow a key line belong to it. Inside quotes, '\\', '"' and every byte
// outside 0x20..0x7E is written as \\, \" or \xHH, so any byte string
// (NUL, newline, bytes that are not UTF-8) survives with its exact size.
// The closing "end" line tells a whole file from one cut short.
//
// Thread-safety: values and pure functions; a tree is used by one thread at a
// time.
namespace kivo::platform::hive_text {

struct Value {
    std::string name;
    std::string data;
};

struct Key {
    std::string name;
    std::vector<Value> values;
    std::vector<std::unique_ptr<Key>> subkeys;  // in creation order
};

// Key and value names compare without regard to ASCII case.
bool SameName(const std::string& a, const std::string& b);
Key* FindSubkey(Key& parent, const std::string& name);
Value* FindValue(Key& key, const std::string& name);

// Returns the key, creating it and its parents; `changed` is set if anything was added.
Key& Create(Key& root, const std::vector<std::string>& parts, bool& changed);

// The whole hive in its text form.
std::string Serialize(const Key& root);

// The hive of a whole text; nothing for a text that is damaged or cut short
// (no "end" line), whatever it holds.
std::optional<Key> Parse(std::string_view text);

}  // namespace kivo::platform::hive_text
