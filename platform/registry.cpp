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
#include "platform/trace.h"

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
namespace kivo::platform {

namespace {

constexpr const char kHeader[] = "kivo-registry 1";

struct Value {
    std::string name;
    std::string data;
};

struct Key {
    std::string name;
    std::vector<Value> values;
    std::vector<std::unique_ptr<Key>> subkeys;  // in creation order
};

bool SameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z')
            x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

Key* FindSubkey(Key& parent, const std::string& name) {
    for (auto& child : parent.subkeys) {
        if (SameName(child->name, name))
            return child.get();
    }
    return nullptr;
}

Value* FindValue(Key& key, const std::string& name) {
    for (auto& value : key.values) {
        if (SameName(value.name, name))
            return &value;
    }
    return nullptr;
}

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
        if (part.empty())
            return std::nullopt;
        parts.push_back(std::move(part));
        if (sep == std::string::npos)
            break;
        start = sep + 1;
    }
    return parts;
}

Key* Find(Key& root, const std::vector<std::string>& parts) {
    Key* key = &root;
    for (const auto& part : parts) {
        key = FindSubkey(*key, part);
        if (key == nullptr)
            return nullptr;
    }
    return key;
}

// Returns the key, creating it and its parents; `changed` is set if anything was added.
Key& Create(Key& root, const std::vector<std::string>& parts, bool& changed) {
    Key* key = &root;
    for (const auto& part : parts) {
        Key* child = FindSubkey(*key, part);
        if (child == nullptr) {
            auto made = std::make_unique<Key>();
            made->name = part;
            child = made.get();
            key->subkeys.push_back(std::move(made));
            changed = true;
        }
        key = child;
    }
    return *key;
}

// ---- text form ------------------------------------------------------------

void AppendQuoted(std::string& out, const std::string& bytes) {
    static const char kHex[] = "0123456789ABCDEF";
    out += '"';
    for (unsigned char c : bytes) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c <= 0x7E) {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    out += '"';
}

void SerializeKey(std::string& out, const Key& key, std::vector<const std::string*>& path) {
    out += "key";
    for (const std::string* part : path) {
        out += ' ';
        AppendQuoted(out, *part);
    }
    out += '\n';
    for (const auto& value : key.values) {
        out += "value ";
        AppendQuoted(out, value.name);
        out += " sz ";
        AppendQuoted(out, value.data);
        out += '\n';
    }
    for (const auto& child : key.subkeys) {
        path.push_back(&child->name);
        SerializeKey(out, *child, path);
        path.pop_back();
    }
}

std::string Serialize(const Key& root) {
    std::string out = kHeader;
    out += '\n';
    std::vector<const std::string*> path;
    SerializeKey(out, root, path);
    out += "end\n";
    return out;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Splits one line into bare words and quoted strings (unescaped).
std::optional<std::vector<std::string>> Tokenize(const std::string& line) {
    std::vector<std::string> tokens;
    size_t i = 0;
    const size_t n = line.size();
    while (i < n) {
        if (line[i] == ' ' || line[i] == '\t') {
            ++i;
            continue;
        }
        std::string token;
        if (line[i] == '"') {
            ++i;
            bool closed = false;
            while (i < n) {
                char c = line[i];
                if (c == '"') {
                    closed = true;
                    ++i;
                    break;
                }
                const auto byte = static_cast<unsigned char>(c);
                if (byte < 0x20 || byte == 0x7F)
                    return std::nullopt;  // always written escaped
                if (c != '\\') {
                    token += c;
                    ++i;
                    continue;
                }
                if (i + 1 >= n)
                    return std::nullopt;
                char e = line[i + 1];
                if (e == '\\' || e == '"') {
                    token += e;
                    i += 2;
                } else if (e == 'x' && i + 3 < n && HexDigit(line[i + 2]) >= 0 &&
                           HexDigit(line[i + 3]) >= 0) {
                    token += static_cast<char>(HexDigit(line[i + 2]) * 16 + HexDigit(line[i + 3]));
                    i += 4;
                } else {
                    return std::nullopt;
                }
            }
            if (!closed)
                return std::nullopt;
            if (i < n && line[i] != ' ' && line[i] != '\t')
                return std::nullopt;
        } else {
            while (i < n && line[i] != ' ' && line[i] != '\t') {
                const auto byte = static_cast<unsigned char>(line[i]);
                if (line[i] == '"' || byte < 0x20 || byte >= 0x7F)
                    return std::nullopt;
                token += line[i++];
            }
        }
        tokens.push_back(std::move(token));
    }
    return tokens;
}

// The whole text, or nullopt if it is not a complete hive.
std::optional<Key> Parse(const std::string& text) {
    Key root;
    Key* current = nullptr;
    bool header = false;
    bool ended = false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos)
            return std::nullopt;  // cut short
        std::string line = text.substr(pos, eol - pos);
        pos = eol + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        if (ended)
            return std::nullopt;
        auto tokens = Tokenize(line);
        if (!tokens || tokens->empty())
            return std::nullopt;
        const std::string& word = (*tokens)[0];
        if (!header) {
            if (line != kHeader)
                return std::nullopt;
            header = true;
        } else if (word == "key") {
            std::vector<std::string> parts(tokens->begin() + 1, tokens->end());
            for (const auto& part : parts) {
                if (part.empty() || part.find('\\') != std::string::npos)
                    return std::nullopt;
            }
            bool changed = false;
            current = &Create(root, parts, changed);
        } else if (word == "value") {
            if (current == nullptr || tokens->size() != 4 || (*tokens)[2] != "sz")
                return std::nullopt;
            if (Value* value = FindValue(*current, (*tokens)[1])) {
                value->data = (*tokens)[3];
            } else {
                current->values.push_back({(*tokens)[1], (*tokens)[3]});
            }
        } else if (word == "end" && tokens->size() == 1) {
            ended = true;
        } else {
            return std::nullopt;
        }
    }
    if (!ended)
        return std::nullopt;
    return root;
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

bool MakeDirectories(const std::string& dir, mode_t mode) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    auto slash = dir.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        if (!MakeDirectories(dir.substr(0, slash), mode))
            return false;
    }
    return ::mkdir(dir.c_str(), mode) == 0 || errno == EEXIST;
}

bool WriteAll(int fd, const std::string& text) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

// Replaces the hive file so that a crash leaves either the old or the new
// whole file: write a temporary file, flush it, rename it over the hive,
// flush the directory.
bool StoreHive(Hive hive, const Key& root, mode_t fileMode) {
    const std::string dir = RegistryDirectory();
    const std::string path = HivePath(hive);
    const std::string temp = path + ".tmp";
    UniqueFd fd(
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, fileMode));
    if (!fd.valid())
        return false;
    if (!WriteAll(fd.get(), Serialize(root)) || ::fsync(fd.get()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    fd.reset();
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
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
    const mode_t fileMode = root ? 0644 : 0600;
    UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, fileMode));
    if (!lock.valid())
        return false;
    int rc;
    do {
        rc = ::flock(lock.get(), LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return false;

    auto tree = LoadHive(hive);
    if (!tree)
        return false;  // never overwrite what we cannot read
    bool changed = false;
    if (!change(*tree, changed))
        return false;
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

}  // namespace

std::string RegistryDirectory() {
    if (const char* dir = std::getenv("KIVO_REGISTRY_DIR"); dir != nullptr && *dir != '\0')
        return dir;
    if (::geteuid() == 0)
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
    return tree && Find(*tree, *parts) != nullptr;
}

bool RegistryCreateKey(Hive hive, const std::string& key) {
    auto parts = SplitPath(key);
    if (!parts)
        return false;
    return ModifyHive(hive, [&](Key& root, bool& changed) {
        Create(root, *parts, changed);
        return true;
    });
}

bool RegistryDeleteKey(Hive hive, const std::string& key) {
    auto parts = SplitPath(key);
    if (!parts || parts->empty())
        return false;  // the hive's root stays
    const std::vector<std::string> parentPath(parts->begin(), parts->end() - 1);
    return ModifyHive(hive, [&](Key& root, bool& changed) {
        Key* parent = Find(root, parentPath);
        if (parent == nullptr)
            return true;
        auto& list = parent->subkeys;
        for (auto it = list.begin(); it != list.end(); ++it) {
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
    return value->data;
}

bool RegistryWriteValue(Hive hive, const std::string& key, const std::string& name,
                        const std::string& data) {
    auto parts = SplitPath(key);
    if (!parts)
        return false;
    return ModifyHive(hive, [&](Key& root, bool& changed) {
        Key& target = Create(root, *parts, changed);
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

bool RegistryDeleteValue(Hive hive, const std::string& key, const std::string& name) {
    auto parts = SplitPath(key);
    if (!parts)
        return false;
    return ModifyHive(hive, [&](Key& root, bool& changed) {
        Key* found = Find(root, *parts);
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
