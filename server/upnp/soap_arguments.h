#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

// The parts of a SOAP control request the device reads: the action its
// SOAPACTION field names and the argument elements of its body. The body is
// scanned, not parsed as XML: control points differ in prefixes, blanks and
// declarations, and the device only needs the texts of a few known elements.
//
// Thread-safety: pure functions of their arguments; any thread.
namespace kivo::upnp {

// One element found in the body.
struct SoapArgument {
    std::string value;          // the text after its start tag, still XML-escaped
    bool emptyElement = false;  // written as <Name/>
};

// Elements by name without their prefix ("u:ObjectID" is "ObjectID").
using SoapArguments = std::map<std::string, SoapArgument, std::less<>>;

// Every element of the body, the envelope's own among them; the last of a name
// wins.
SoapArguments ExtractSoapArguments(std::string_view body);

// The action a SOAPACTION value names: the text after its last "#", without
// the closing quote where it has one. "" when the value names none.
std::string SoapActionName(std::string_view soapAction);

}  // namespace kivo::upnp
