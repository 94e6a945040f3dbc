/*
 * Turns a tree of keys and values into line-based text and back, and holds the lookups that both
 * the parser and callers use on the tree. Serialize() walks the tree depth first, giving each key
 * a line with its full path, followed by that key's values. Parse() reads the lines in order,
 * splits each into tokens and rebuilds the tree through Create() and FindValue(), with value lines
 * belonging to the last key line before them. Parsing is all or nothing: one bad line, or a
 * missing end line, rejects the whole text.
 */
#include "platform/registry_hive.h"

namespace kivo::platform::hive_text {

namespace {

constexpr const char kHeader[] = "kivo-registry 1";

// The output is printable ASCII only, so no byte of a name or value can break a line or end the
// string early. A newline becomes \x0A, and a quote gets a backslash in front.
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

// `path` holds the names from the root down to `key` and is handed back unchanged. The root has no
// names, so its line is the bare word "key".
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
        // The pointer refers to a name owned by the tree, which stays unchanged during the walk.
        path.push_back(&child->name);
        SerializeKey(out, *child, path);
        path.pop_back();
    }
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // Callers test for a negative result before they use the digit.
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
                    // For \x41 this is 4 * 16 + 1 = 65, the letter "A".
                    token += static_cast<char>(HexDigit(line[i + 2]) * 16 + HexDigit(line[i + 3]));
                    i += 4;
                } else {
                    return std::nullopt;
                }
            }
            if (!closed)
                return std::nullopt;
            // A closing quote must end the token, so "a""b" without a space between is refused.
            if (i < n && line[i] != ' ' && line[i] != '\t')
                return std::nullopt;
        } else {
            while (i < n && line[i] != ' ' && line[i] != '\t') {
                const auto byte = static_cast<unsigned char>(line[i]);
                // A bare word is printable ASCII without quotes; anything else has to be written
                // as a quoted string.
                if (line[i] == '"' || byte < 0x20 || byte >= 0x7F)
                    return std::nullopt;
                token += line[i++];
            }
        }
        // A quoted empty string still counts as a token, which is how the empty name of a default
        // value survives.
        tokens.push_back(std::move(token));
    }
    return tokens;
}

}  // namespace

bool SameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        // Only A to Z are folded, whatever the locale; bytes above 0x7F must match exactly.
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

// Walks down from the root and adds each missing key on the way. `changed` is set when a key is
// added but never cleared, so the caller must start it at false. Empty `parts` returns the root
// itself.
Key& Create(Key& root, const std::vector<std::string>& parts, bool& changed) {
    Key* key = &root;
    for (const auto& part : parts) {
        Key* child = FindSubkey(*key, part);
        if (child == nullptr) {
            auto made = std::make_unique<Key>();
            made->name = part;
            child = made.get();
            // The parent's list holds pointers, so when it grows the keys stay where they are and
            // references to them remain valid.
            key->subkeys.push_back(std::move(made));
            changed = true;
        }
        key = child;
    }
    return *key;
}

std::string Serialize(const Key& root) {
    std::string out = kHeader;
    out += '\n';
    std::vector<const std::string*> path;
    SerializeKey(out, root, path);
    // The closing line lets Parse() tell a whole text from one cut off between two lines.
    out += "end\n";
    return out;
}

std::optional<Key> Parse(std::string_view text) {
    Key root;
    Key* current = nullptr;
    bool header = false;
    bool ended = false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos)
            return std::nullopt;  // cut short
        std::string line(text.substr(pos, eol - pos));
        pos = eol + 1;
        // Lines ending in CR LF are accepted too.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        // After the end line only blank lines and comments may follow.
        if (ended)
            return std::nullopt;
        auto tokens = Tokenize(line);
        if (!tokens || tokens->empty())
            return std::nullopt;
        const std::string& word = (*tokens)[0];
        if (!header) {
            // The first line that is neither blank nor a comment must be exactly the header.
            if (line != kHeader)
                return std::nullopt;
            header = true;
        } else if (word == "key") {
            std::vector<std::string> parts(tokens->begin() + 1, tokens->end());
            for (const auto& part : parts) {
                // A backslash separates the components of a key path, so a name containing one
                // could not be reached by path.
                if (part.empty() || part.find('\\') != std::string::npos)
                    return std::nullopt;
            }
            bool changed = false;
            // A key line that names an existing key, even in other letter case, continues that key
            // under its first spelling.
            current = &Create(root, parts, changed);
        } else if (word == "value") {
            // A value needs a key line before it and four tokens: value "Port" sz "7200".
            if (current == nullptr || tokens->size() != 4 || (*tokens)[2] != "sz")
                return std::nullopt;
            if (Value* value = FindValue(*current, (*tokens)[1])) {
                // When a name is repeated within a key, the last data wins and the first spelling
                // and position stay.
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
    // Empty text also ends up here, so it counts as damaged and not as an empty tree.
    if (!ended)
        return std::nullopt;
    return root;
}

}  // namespace kivo::platform::hive_text
