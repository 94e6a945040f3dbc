/*
 * Answers every call from the hive file on disk; no tree is kept in memory between calls. A read
 * parses the whole file, looks up the key and copies out the result. A change goes through
 * ModifyHive, which takes the hive's lock, loads the tree, runs the caller's function on it and,
 * if that reports a change, lets StoreHive rename a new file into place. Reads take no lock:
 * because of the rename they meet either the old file or the new one.
 */
#include "platform/registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>

#include "platform/file_system.h"
#include "platform/registry_hive.h"
#include "platform/text_output.h"
#include "platform/trace.h"

namespace kivo::platform {

namespace {

using hive_text::Create;
using hive_text::FindSubkey;
using hive_text::FindValue;
using hive_text::Key;
using hive_text::Parse;
using hive_text::SameName;
using hive_text::Serialize;
using hive_text::Value;

// "A\B\C" -> {"A","B","C"}; "" -> {} (the hive's root). An empty component
// ("A\\B", "\A", "A\") is no key name: nullopt.
std::optional<std::vector<std::string>> SplitPath(const std::string& path) {
    std::vector<std::string> parts;
    if (path.empty())
        return parts;
    size_t start = 0;
    for (;;) {
        size_t sep = path.find('\\', start);
        std::string part =
            path.substr(start, sep == std::string::npos ? std::string::npos : sep - start);
        // For "A\B" the first pass takes "A" and moves start to 2, and the second takes "B" and
        // ends. For "A\" the second pass starts at the end of the string, and its empty part
        // refuses the path.
        if (part.empty())
            return std::nullopt;
        parts.push_back(std::move(part));
        if (sep == std::string::npos)
            break;
        start = sep + 1;
    }
    return parts;
}

// An empty list of parts gives the root itself. The pointer leads into the tree, so it is good
// only while the tree lives and the key is not erased.
Key* Find(Key& root, const std::vector<std::string>& parts) {
    Key* key = &root;
    for (const auto& part : parts) {
        key = FindSubkey(*key, part);
        if (key == nullptr)
            return nullptr;
    }
    return key;
}

// ---- files ----------------------------------------------------------------

const char* HiveFileName(Hive hive) {
    switch (hive) {
        case Hive::LocalMachine:
            return "HKLM";
        case Hive::ClassesRoot:
            return "HKCR";
    }
    return "HKLM";
}

std::string HivePath(Hive hive) {
    return RegistryDirectory() + "/" + HiveFileName(hive) + ".reg";
}

// Missing is kept apart from Unreadable because a missing file is an empty hive that a change may
// create, while an unreadable one must stop the change.
enum class LoadResult { Ok, Missing, Unreadable };

LoadResult LoadText(const std::string& path, std::string& text) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return errno == ENOENT ? LoadResult::Missing : LoadResult::Unreadable;
    text.clear();
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            // A signal arrived before any data was read; nothing is lost by asking again.
            if (errno == EINTR)
                continue;
            return LoadResult::Unreadable;
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return LoadResult::Ok;
}

// The hive as it stands; an empty one if it is missing, nullopt if it cannot
// be read or is damaged.
std::optional<Key> LoadHive(Hive hive) {
    const std::string path = HivePath(hive);
    std::string text;
    switch (LoadText(path, text)) {
        case LoadResult::Missing:
            return Key{};
        case LoadResult::Unreadable:
            Trace("Registry: cannot read %s\n", path.c_str());
            return std::nullopt;
        case LoadResult::Ok:
            break;
    }
    auto root = Parse(text);
    if (!root)
        Trace("Registry: %s is damaged; it is left as it is\n", path.c_str());
    return root;
}

// Goes up the path until it meets something that exists, then creates the missing folders on the
// way back, parents first. With only "/a" present, "/a/b/c" first makes "/a/b" and then itself. An
// existing path that is not a folder fails the whole call.
bool MakeDirectories(const std::string& dir, mode_t mode) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    auto slash = dir.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        if (!MakeDirectories(dir.substr(0, slash), mode))
            return false;
    }
    // EEXIST counts as success because another process may have made the folder since the stat
    // above.
    return ::mkdir(dir.c_str(), mode) == 0 || errno == EEXIST;
}

// Replaces the hive file so that a crash leaves either the old or the new
// whole file: write a temporary file, flush it, rename it over the hive,
// flush the directory.
bool StoreHive(Hive hive, const Key& root, mode_t fileMode) {
    const std::string dir = RegistryDirectory();
    const std::string path = HivePath(hive);
    const std::string temp = path + ".tmp";
    // The temporary name is the same for every store of a hive, so the caller must hold the hive's
    // lock. O_TRUNC clears what an interrupted store left behind, and O_NOFOLLOW makes the open
    // fail if a symbolic link stands in that place.
    UniqueFd fd(
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, fileMode));
    if (!fd.valid())
        return false;
    // The flush has to come before the rename; otherwise a crash could leave the hive's name on a
    // file whose contents never reached the disk.
    if (!WriteAll(fd.get(), Serialize(root)) || ::fsync(fd.get()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    fd.reset();
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    // The new file is already in place here, so a failure to open or flush the folder does not
    // change the result.
    UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd.valid())
        ::fsync(dirFd.get());
    return true;
}

// Runs `change` on the hive under the hive's exclusive lock and stores the
// result if `change` reports a change. The lock lives on a file of its own
// because the rename replaces the hive file's inode. flock() locks belong to
// the open file, so threads of one process exclude each other as well.
bool ModifyHive(Hive hive, const std::function<bool(Key&, bool& changed)>& change) {
    const bool root = ::geteuid() == 0;
    const std::string dir = RegistryDirectory();
    if (!MakeDirectories(dir, root ? 0755 : 0700))
        return false;
    const std::string lockPath = dir + "/" + HiveFileName(hive) + ".lock";
    // Files made by root can be read by other users but written only by root; files of any other
    // user are open to that user alone.
    const mode_t fileMode = root ? 0644 : 0600;
    // The lock file is left in place after use. If it were removed, one process could lock a new
    // file of that name while another still held the old one. The lock ends when this descriptor
    // is closed, on every way out of the function.
    UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, fileMode));
    if (!lock.valid())
        return false;
    int rc;
    do {
        rc = ::flock(lock.get(), LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return false;

    // Loaded only once the lock is held: a tree read earlier could lack another process's change,
    // and storing it would undo that change.
    auto tree = LoadHive(hive);
    if (!tree)
        return false;  // never overwrite what we cannot read
    bool changed = false;
    // A false return drops the tree, so whatever the function altered in it never reaches the
    // file.
    if (!change(*tree, changed))
        return false;
    // Nothing to store still counts as success and spares the file a rewrite.
    if (!changed)
        return true;
    return StoreHive(hive, *tree, fileMode);
}

// $HOME, else the home folder of the account.
std::string HomeFolder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/')
        return home;
    std::vector<char> buffer(4096);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr)
        return found->pw_dir;
    return {};
}

// True when the process runs as the system service's own user.
bool IsServiceUser() {
    // getpwuid_r places the strings that entry points to in this buffer, so it must outlive the
    // comparison of the name.
    std::vector<char> buffer(4096);
    passwd entry{};
    passwd* found = nullptr;
    return getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
           found != nullptr && found->pw_name != nullptr && std::string(found->pw_name) == "kivo";
}

}  // namespace

// Worked out afresh on each call, from the first rule that applies. An empty KIVO_REGISTRY_DIR
// counts as unset.
std::string RegistryDirectory() {
    if (const char* dir = std::getenv("KIVO_REGISTRY_DIR"); dir != nullptr && *dir != '\0')
        return dir;
    // The system server keeps its settings beside its catalog whether systemd
    // or the bus started it (as root or as the service user kivo), so that a
    // setting made in one start is there in the next.
    if (::geteuid() == 0 || IsServiceUser())
        return "/var/lib/kivo/registry";
    // A relative XDG_CONFIG_HOME is to be ignored.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config == '/')
        return std::string(config) + "/kivo/registry";
    return HomeFolder() + "/.config/kivo/registry";
}

bool RegistryKeyExists(Hive hive, const std::string& key) {
    auto parts = SplitPath(key);
    if (!parts)
        return false;
    auto tree = LoadHive(hive);
    // False covers both a missing key and a hive that could not be loaded; the caller cannot tell
    // them apart.
    return tree && Find(*tree, *parts) != nullptr;
}

bool RegistryCreateKey(Hive hive, const std::string& key) {
    auto parts = SplitPath(key);
    if (!parts)
        return false;
    return ModifyHive(hive, [&](Key& root, bool& changed) {
        // Create sets changed only if it adds a key, so asking for an existing key succeeds
        // without rewriting the file.
        Create(root, *parts, changed);
        return true;
    });
}

bool RegistryDeleteKey(Hive hive, const std::string& key) {
    auto parts = SplitPath(key);
    if (!parts || parts->empty())
        return false;  // the hive's root stays
    // The check for an empty path above keeps end() - 1 valid. For "A\B\C" this is {"A","B"}; for
    // "A" it is empty, which makes the root the parent.
    const std::vector<std::string> parentPath(parts->begin(), parts->end() - 1);
    return ModifyHive(hive, [&](Key& root, bool& changed) {
        Key* parent = Find(root, parentPath);
        if (parent == nullptr)
            return true;
        auto& list = parent->subkeys;
        for (auto it = list.begin(); it != list.end(); ++it) {
            // Erasing the entry frees the key with everything below it, since each key owns its
            // subkeys. The erase also invalidates the iterator, so the loop must stop here.
            if (SameName((*it)->name, parts->back())) {
                list.erase(it);
                changed = true;
                break;
            }
        }
        return true;
    });
}

std::vector<std::string> RegistrySubkeys(Hive hive, const std::string& key) {
    std::vector<std::string> names;
    auto parts = SplitPath(key);
    if (!parts)
        return names;
    auto tree = LoadHive(hive);
    if (!tree)
        return names;
    if (Key* found = Find(*tree, *parts)) {
        // The names are copied because the tree is destroyed on return.
        for (const auto& child : found->subkeys)
            names.push_back(child->name);
    }
    return names;
}

std::optional<std::string> RegistryReadValue(Hive hive, const std::string& key,
                                             const std::string& name) {
    auto parts = SplitPath(key);
    if (!parts)
        return std::nullopt;
    auto tree = LoadHive(hive);
    if (!tree)
        return std::nullopt;
    Key* found = Find(*tree, *parts);
    if (found == nullptr)
        return std::nullopt;
    Value* value = FindValue(*found, name);
    if (value == nullptr)
        return std::nullopt;
    // A value that exists with no bytes comes back as an empty string, which differs from the
    // nullopt of a missing one.
    return value->data;
}

bool RegistryWriteValue(Hive hive, const std::string& key, const std::string& name,
                        const std::string& data) {
    auto parts = SplitPath(key);
    if (!parts)
        return false;
    return ModifyHive(hive, [&](Key& root, bool& changed) {
        Key& target = Create(root, *parts, changed);
        // A value found under another case of the name keeps its stored spelling; only its data is
        // replaced. Writing the same bytes again leaves changed alone, so an existing key's file
        // is not rewritten.
        if (Value* value = FindValue(target, name)) {
            if (value->data != data) {
                value->data = data;
                changed = true;
            }
        } else {
            target.values.push_back({name, data});
            changed = true;
        }
        return true;
    });
}

bool RegistryReplaceValue(Hive hive, const std::string& key, const std::string& name,
                          const std::optional<std::string>& expected, const std::string& data) {
    auto parts = SplitPath(key);
    if (!parts)
        return false;
    return ModifyHive(hive, [&](Key& root, bool& changed) {
        Key* found = Find(root, *parts);
        Value* value = found != nullptr ? FindValue(*found, name) : nullptr;
        // Refuses unless the stored state equals the expected one. A missing value matches only
        // nullopt, and a present one must have the same bytes: with "7200" stored, an expected
        // "3600" or nullopt returns false.
        if (value == nullptr ? expected.has_value() : (!expected || value->data != *expected))
            return false;
        if (value == nullptr) {
            // The key itself may be missing as well, so the path is walked again with Create,
            // which adds what is needed.
            Create(root, *parts, changed).values.push_back({name, data});
            changed = true;
        } else if (value->data != data) {
            value->data = data;
            changed = true;
        }
        return true;
    });
}

bool RegistryDeleteValue(Hive hive, const std::string& key, const std::string& name) {
    auto parts = SplitPath(key);
    if (!parts)
        return false;
    return ModifyHive(hive, [&](Key& root, bool& changed) {
        Key* found = Find(root, *parts);
        // A missing key or value is a failure here, unlike in RegistryDeleteKey, where a missing
        // key counts as success.
        if (found == nullptr)
            return false;
        auto& list = found->values;
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (SameName(it->name, name)) {
                list.erase(it);
                changed = true;
                return true;
            }
        }
        return false;
    });
}

}  // namespace kivo::platform
