#pragma once

#include <optional>
#include <string>
#include <vector>

// The registry in place of the Windows one: keys and REG_SZ values kept in one
// text file per hive under RegistryDirectory(). Every change is a
// read-modify-write of the hive file under an exclusive flock, so two
// processes never lose each other's writes.
//
// Key paths use "\" between components ("SOFTWARE\Kivo\Kivo Media Server").
// Key and value names compare without regard to ASCII case, as Windows does.
// The default value of a key has the empty name.
//
// A value keeps its stored bytes exactly: the stored size is data.size(), so a
// value written as the four digits "7200" without a NUL has stored size 4,
// and one written with its NUL has size 5 and reads back with the NUL.
//
// A key path with an empty component ("A\\B", "\A", "A\") names no key:
// reads find nothing and changes fail. The empty path is the hive's root.
//
// A hive file that cannot be read or is damaged reads as empty, and every
// change of that hive fails, so that the file is never overwritten.
//
// Thread-safety: every function may be called from any thread.
namespace kivo::platform {

enum class Hive { LocalMachine, ClassesRoot };

// $KIVO_REGISTRY_DIR; else /var/lib/kivo/registry for root and for the
// system service's user kivo; else
// $XDG_CONFIG_HOME/kivo/registry (~/.config/kivo/registry).
std::string RegistryDirectory();

bool RegistryKeyExists(Hive hive, const std::string& key);

// Creates the key and every missing parent. True if it exists afterwards.
bool RegistryCreateKey(Hive hive, const std::string& key);

// Deletes the key with all its subkeys and values. True if it is gone
// afterwards (also when it never existed).
bool RegistryDeleteKey(Hive hive, const std::string& key);

// The names of the direct subkeys of a key, in the order they were created.
std::vector<std::string> RegistrySubkeys(Hive hive, const std::string& key);

// The stored bytes of a REG_SZ value; nullopt if the key or value is missing.
std::optional<std::string> RegistryReadValue(Hive hive, const std::string& key,
                                             const std::string& name);

// Writes a REG_SZ value with exactly these bytes, creating the key if needed.
bool RegistryWriteValue(Hive hive, const std::string& key, const std::string& name,
                        const std::string& data);

// Writes `data` as RegistryWriteValue does, but only while the value is still
// `expected` (nullopt: missing), tested and written under the hive's lock: a
// default put in place of what a reader found cannot overwrite a value
// another thread or program wrote meanwhile. False when it was not written.
bool RegistryReplaceValue(Hive hive, const std::string& key, const std::string& name,
                          const std::optional<std::string>& expected, const std::string& data);

// False if the key or the value does not exist.
bool RegistryDeleteValue(Hive hive, const std::string& key, const std::string& name);

}  // namespace kivo::platform
