// Any bytes as a control request: the first line is the SOAPACTION value, the
// rest the body. The action name and the argument elements are read from them
// as the dispatcher reads them, and the argument values go through the same
// unescaping and number reading as Browse and GetCurrentConnectionInfo.
// The body cut at its NUL bytes also gives the six values of a Browse request
// as a control point writes it (escaped, with and without a prefix); each must
// read back as it was written.

#include <array>
#include <string>
#include <string_view>

#include "fuzz/fuzz_target.h"
#include "server/net/text_codec.h"
#include "server/upnp/soap_arguments.h"

using namespace kivo;
using namespace kivo::upnp;

namespace {

constexpr std::array<std::string_view, 6> kBrowseArguments = {
    "ObjectID", "BrowseFlag", "Filter", "StartingIndex", "RequestedCount", "SortCriteria"};

void ReadLikeTheDispatcher(std::string_view soapAction, std::string_view body) {
    const std::string action = SoapActionName(soapAction);
    KIVO_FUZZ_CHECK(action.size() <= soapAction.size());
    KIVO_FUZZ_CHECK(action.find('#') == std::string::npos);

    for (const auto& [name, argument] : ExtractSoapArguments(body)) {
        // A value is text between two tags: it never holds the start of one.
        KIVO_FUZZ_CHECK(argument.value.find('<') == std::string::npos);
        KIVO_FUZZ_CHECK(argument.value.size() < body.size());
        KIVO_FUZZ_CHECK(!argument.emptyElement || argument.value.empty());
        const std::string text = net::NetXmlUnescape(argument.value);
        KIVO_FUZZ_CHECK(text.size() <= argument.value.size());
        uint32_t count = 0;
        int32_t connectionId = 0;
        (void)net::NetParseUInt32(argument.value, count);
        (void)net::NetParseInt32(argument.value, connectionId);
    }
}

void WriteAndReadBrowse(std::string_view body) {
    std::array<std::string, kBrowseArguments.size()> values;
    size_t at = 0;
    for (size_t i = 0; i < values.size() && at <= body.size(); ++i) {
        size_t end = body.find('\0', at);
        if (end == std::string_view::npos || i + 1 == values.size()) {
            end = body.size();
        }
        values[i] = std::string(body.substr(at, end - at));
        at = end + 1;
    }
    std::string request =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<s:Envelope "
        "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
        "<u:Browse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">";
    for (size_t i = 0; i < values.size(); ++i) {
        const std::string name = (i % 2 ? "u:" : "") + std::string(kBrowseArguments[i]);
        request += "<" + name + ">" + net::NetXmlEscape(values[i]) + "</" + name + ">";
    }
    request += "</u:Browse></s:Body></s:Envelope>";

    const SoapArguments arguments = ExtractSoapArguments(request);
    for (size_t i = 0; i < values.size(); ++i) {
        auto found = arguments.find(kBrowseArguments[i]);
        KIVO_FUZZ_CHECK(found != arguments.end());
        KIVO_FUZZ_CHECK(!found->second.emptyElement);
        KIVO_FUZZ_CHECK(net::NetXmlUnescape(found->second.value) == values[i]);
    }
}

}  // namespace

KIVO_FUZZ_TARGET(soap_action) {
    const std::string_view input = kivo::fuzz::Text(data, size);
    const size_t lineEnd = input.find('\n');
    const std::string_view soapAction = input.substr(0, lineEnd);
    const std::string_view body =
        lineEnd == std::string_view::npos ? std::string_view() : input.substr(lineEnd + 1);
    ReadLikeTheDispatcher(soapAction, body);
    WriteAndReadBrowse(body);
}
