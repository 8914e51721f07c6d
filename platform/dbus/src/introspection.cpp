/*
 * Builds the introspection XML a service serves: a fixed block for Peer, Introspectable and
 * Properties, and a document that wraps it with an object's own interfaces in one node.
 */
#include "dbus/introspection.h"

namespace velkor::dbus {

std::string_view standard_interfaces_xml() {
  // A string literal has static storage, so the returned view stays valid for the whole program;
  // each interface starts at two spaces to sit directly inside the node.
  return "  <interface name=\"org.freedesktop.DBus.Peer\">\n"
         "    <method name=\"Ping\"/>\n"
         "    <method name=\"GetMachineId\">\n"
         "      <arg type=\"s\" name=\"machine_uuid\" direction=\"out\"/>\n"
         "    </method>\n"
         "  </interface>\n"
         "  <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
         "    <method name=\"Introspect\">\n"
         "      <arg type=\"s\" name=\"xml_data\" direction=\"out\"/>\n"
         "    </method>\n"
         "  </interface>\n"
         "  <interface name=\"org.freedesktop.DBus.Properties\">\n"
         "    <method name=\"Get\">\n"
         "      <arg type=\"s\" name=\"interface_name\" direction=\"in\"/>\n"
         "      <arg type=\"s\" name=\"property_name\" direction=\"in\"/>\n"
         "      <arg type=\"v\" name=\"value\" direction=\"out\"/>\n"
         "    </method>\n"
         "    <method name=\"GetAll\">\n"
         "      <arg type=\"s\" name=\"interface_name\" direction=\"in\"/>\n"
         "      <arg type=\"a{sv}\" name=\"properties\" direction=\"out\"/>\n"
         "    </method>\n"
         "    <method name=\"Set\">\n"
         "      <arg type=\"s\" name=\"interface_name\" direction=\"in\"/>\n"
         "      <arg type=\"s\" name=\"property_name\" direction=\"in\"/>\n"
         "      <arg type=\"v\" name=\"value\" direction=\"in\"/>\n"
         "    </method>\n"
         "    <signal name=\"PropertiesChanged\">\n"
         "      <arg type=\"s\" name=\"interface_name\"/>\n"
         "      <arg type=\"a{sv}\" name=\"changed_properties\"/>\n"
         "      <arg type=\"as\" name=\"invalidated_properties\"/>\n"
         "    </signal>\n"
         "  </interface>\n";
}

std::string introspection_document(std::string_view interfaces) {
  std::string xml =
      "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
      "<node>\n";
  // The standard block comes first and the object's interfaces follow verbatim, with no escaping
  // or checking; an empty argument gives a node holding only the standard interfaces.
  xml += standard_interfaces_xml();
  xml += interfaces;
  xml += "</node>\n";
  return xml;
}

}  // namespace velkor::dbus
