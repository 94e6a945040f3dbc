#pragma once

#include <string>
#include <string_view>

// How the device names itself on the wire: the SERVER header of every SSDP
// message and HTTP answer of the stack, and the form of its UDN.
//
// Thread-safety: pure functions, and ServerText, which forms its text once
// (thread-safe static initialisation) and may be called from any thread.
namespace kivo::upnp {

// The project's version, as the build gives it ("1.0.1423").
std::string_view ProductVersion();

// "Linux/<release> UPnP/1.0 Kivo/<version>", the form UPnP asks for
// (OS/version UPnP/1.0 product/version).
std::string FormatServerText(std::string_view osRelease, std::string_view version);

// The SERVER header value of this process: the running kernel's release
// (uname) and ProductVersion().
const std::string& ServerText();

// The SERVER line with the line break before it, formed once, in the two
// spellings the device writes: "\r\nSERVER: " + ServerText() in SSDP, GENA
// and control answers, "\r\nServer: " + ServerText() in the answers of the
// description documents and their errors.
const std::string& ServerLine();
const std::string& DocumentServerLine();

// True for a UUID in the standard 8-4-4-4-12 hexadecimal form, without the
// "uuid:" prefix.
bool IsStandardUuid(std::string_view text);

// A new random (version 4) UUID in that form, lower case. The kernel's
// random source gives the bytes; should it fail, a generator seeded from the
// clock and the process still gives a UUID unlikely to meet another.
std::string NewRandomUuid();

}  // namespace kivo::upnp
