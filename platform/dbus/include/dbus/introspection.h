// Introspection text that a service serves itself (GDBus would drop comments and reformat the
// XML): the standard interfaces every object answers, and the document around an object's own.
#pragma once

#include <string>
#include <string_view>

namespace velkor::dbus {

//! The interfaces org.freedesktop.DBus.Peer, .Introspectable and .Properties, at indentation 2.
std::string_view standard_interfaces_xml();

//! The whole introspection document of an object: the DOCTYPE, then a node holding the
//! standard interfaces followed by `interfaces` (the object's own, already indented).
std::string introspection_document(std::string_view interfaces);

}  // namespace velkor::dbus
