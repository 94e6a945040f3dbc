#include "server/upnp/soap_arguments.h"

#include <optional>

namespace kivo::upnp {
namespace {

// The name of the element that a piece (the text after one "<") opens, or
// nothing for declarations and end tags.
std::optional<std::string> ElementName(std::string_view piece) {
    if (piece.empty() || piece[0] == '?' || piece[0] == '/') {
        return std::nullopt;
    }
    std::string_view word = piece.substr(0, piece.find(' '));
    std::string_view name = word;
    size_t colon = word.find(':');
    if (colon != std::string_view::npos) {
        std::string_view first = word.substr(0, colon);
        if (first.find('>') == std::string_view::npos) {
            std::string_view rest = word.substr(colon + 1);
            name = rest.substr(0, rest.find(':'));
        } else {
            name = first;
        }
    }
    if (name.size() > 1) {
        size_t cut = name.find_first_of(" />", 1);
        if (cut != std::string_view::npos) {
            name = name.substr(0, cut);
        }
    }
    return std::string(name);
}

}  // namespace

SoapArguments ExtractSoapArguments(std::string_view body) {
    SoapArguments found;
    size_t start = body.find('<');
    while (start != std::string_view::npos) {
        size_t next = body.find('<', start + 1);
        std::string_view piece = body.substr(
            start + 1, next == std::string_view::npos ? std::string_view::npos : next - start - 1);
        start = next;
        std::optional<std::string> name = ElementName(piece);
        size_t close = piece.find('>');
        if (!name || close == std::string_view::npos) {
            continue;  // not a tag of its own
        }
        SoapArgument argument;
        if (close > 0 && piece[close - 1] == '/') {
            argument.emptyElement = true;
        } else {
            // The value runs from the end of the start tag: XML lets a text
            // hold ">" unescaped, and Search criteria compare with it.
            argument.value = std::string(piece.substr(close + 1));
        }
        found[*name] = std::move(argument);
    }
    return found;
}

std::string SoapActionName(std::string_view soapAction) {
    size_t hash = soapAction.rfind('#');
    std::string_view last =
        hash == std::string_view::npos ? soapAction : soapAction.substr(hash + 1);
    // The header's usual form closes with a double quote; a control point
    // that leaves the quotes out still names the whole action.
    if (!last.empty() && last.back() == '"') {
        last.remove_suffix(1);
    }
    return std::string(last);
}

}  // namespace kivo::upnp
