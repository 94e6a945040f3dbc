#pragma once

#include <string>

// The introspection data the server answers in place of a type library: the
// configuration interface with every method's arguments in order, each method
// annotated com.kivo.DispId with its DISPID and com.kivo.HelpString with its
// help string, and the event interface with ServerLogEvent.
//
// Thread-safety: pure functions.
namespace kivo::host {

// XML for a configuration object.
std::string ConfigObjectIntrospection();

// XML for the class object at the factory path.
std::string FactoryIntrospection();

}  // namespace kivo::host
