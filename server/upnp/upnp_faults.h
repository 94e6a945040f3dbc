#pragma once

#include <string_view>

// The UPnP errors the device's two services answer with: each a code of the
// UPnP Device Architecture (4xx, 5xx) or of the service template (7xx) and
// the description the device sends with it. Players match on the codes; the
// descriptions are fixed texts and must stay as they are. SendFault
// (soap_control.h) writes any of them.
//
// Thread-safety: constants.
namespace kivo::upnp {

struct UpnpFault {
    int code;
    std::string_view description;
};

// UPnP Device Architecture 1.0.
inline constexpr int kInvalidActionCode = 401;
inline constexpr int kInvalidArgsCode = 402;
inline constexpr int kActionFailedCode = 501;
// ContentDirectory:1.
inline constexpr int kNoSuchObjectCode = 701;
inline constexpr int kBadSearchCriteriaCode = 708;
inline constexpr int kNoSuchContainerCode = 710;
// ConnectionManager:1.
inline constexpr int kInvalidConnectionReferenceCode = 706;

// An action the service does not offer, or a SOAPACTION that names none.
inline constexpr UpnpFault kInvalidAction{kInvalidActionCode, "Invalid Action"};
// An argument of the action is missing.
inline constexpr UpnpFault kIncorrectArguments{kInvalidArgsCode, "Incorrect Arguments"};
// An argument that is not of its type, or not among its allowed values.
inline constexpr UpnpFault kIllegalStartingIndex{kInvalidArgsCode,
                                                 "Argument[StartingIndex] illegal value"};
inline constexpr UpnpFault kIllegalRequestedCount{kInvalidArgsCode,
                                                  "Argument[RequestedCount] illegal value"};
inline constexpr UpnpFault kIllegalConnectionId{kInvalidArgsCode,
                                                "Argument[ConnectionID] illegal value"};
inline constexpr UpnpFault kBrowseFlagNotAllowed{
    kInvalidArgsCode, "Argument[BrowseFlag] contains a value that is not in AllowedValueList"};
// A BrowseFlag the control layer let through that the content directory
// does not know.
inline constexpr UpnpFault kInvalidBrowseFlag{kInvalidArgsCode,
                                              "Invalid value specified for BrowseFlag."};
// The device could not do what was asked (no handler, a failed query).
inline constexpr UpnpFault kActionFailed{kActionFailedCode,
                                         "Action failed. Internal error encountered."};
// Browse: the identifier names nothing; its children were asked of an item.
inline constexpr UpnpFault kNoSuchObject{kNoSuchObjectCode, "ObjectID does not exist."};
inline constexpr UpnpFault kNotAContainer{
    kNoSuchContainerCode,
    "The specified ObjectID or ContainerID identifies an object that is not a container."};
// Search: criteria it cannot read; a container that does not exist or is none.
inline constexpr UpnpFault kBadSearchCriteria{kBadSearchCriteriaCode,
                                              "Unsupported or invalid search criteria"};
inline constexpr UpnpFault kNoSuchContainer{kNoSuchContainerCode, "No such container"};
// GetCurrentConnectionInfo: the device keeps no connections.
inline constexpr UpnpFault kNoSuchConnection{kInvalidConnectionReferenceCode,
                                             "Specified connection does not exist."};

}  // namespace kivo::upnp
