/*
 * Scans the XML with regular expressions instead of a full parser and builds a flat list of
 * interfaces. Nesting is not tracked: each opening tag is attached to the interface or member most
 * recently added, so document order carries the structure. The contract file and a live object's
 * answer go through the same function, which makes the two results comparable.
 */
#pragma once
// Reads D-Bus introspection XML (the contract file, or what a live object
// answers to Introspect) into interfaces, members and arguments, in order.
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace tembrel::test {

struct XmlArg {
  std::string name, type, direction;
};
struct XmlMember {
  std::string name;
  bool signal = false;
  std::vector<XmlArg> args;
  std::map<std::string, std::string> annotations;

  // Joins the types of one direction: inputs "s" and "i" give "si". A signal's arguments are
  // stored as "out" but are returned for "in" as well.
  std::string Signature(const std::string& direction) const {
    std::string s;
    for (const XmlArg& a : args)
      if (a.direction == direction || (signal && direction == "in")) s += a.type;
    return s;
  }
  std::vector<std::string> Names(const std::string& direction) const {
    std::vector<std::string> n;
    for (const XmlArg& a : args)
      if (a.direction == direction || (signal && direction == "in")) n.push_back(a.name);
    return n;
  }
};
struct XmlInterface {
  std::string name;
  std::vector<XmlMember> members;
};

// An attribute value with the XML entities it may hold replaced.
inline std::string Unescaped(std::string value) {
  // "&amp;" comes last, so that "&amp;lt;" ends as the text "&lt;" and is not decoded twice.
  static const std::pair<const char*, const char*> kEntities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
  for (const auto& [entity, text] : kEntities)
    for (std::size_t at = value.find(entity); at != std::string::npos; at = value.find(entity, at + 1))
      value.replace(at, std::strlen(entity), text);
  return value;
}

inline std::vector<XmlInterface> ParseIntrospection(std::string text) {
  // Comments go first, or tags written inside them would be taken for real ones.
  text = std::regex_replace(text, std::regex("<!--[\\s\\S]*?-->"), "");
  std::vector<XmlInterface> interfaces;
  const std::regex tag("<(/?)([A-Za-z]+)([^>]*?)(/?)>");
  const std::regex attribute("([A-Za-z]+)=\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), tag); it != std::sregex_iterator(); ++it) {
    const bool closing = (*it)[1] == "/";
    const std::string element = (*it)[2];
    if (closing) continue;
    std::map<std::string, std::string> attrs;
    // A named copy, because the regex iterator keeps pointing into the string it walks.
    const std::string raw = (*it)[3];
    for (auto a = std::sregex_iterator(raw.begin(), raw.end(), attribute); a != std::sregex_iterator(); ++a)
      attrs[(*a)[1]] = Unescaped((*a)[2]);
    if (element == "interface") {
      interfaces.push_back({attrs["name"], {}});
    } else if ((element == "method" || element == "signal") && !interfaces.empty()) {
      XmlMember m;
      m.name = attrs["name"];
      m.signal = element == "signal";
      interfaces.back().members.push_back(m);
    } else if (element == "arg" && !interfaces.empty() && !interfaces.back().members.empty()) {
      XmlMember& m = interfaces.back().members.back();
      // A method argument without a direction counts as "in", the D-Bus default.
      m.args.push_back({attrs["name"], attrs["type"], m.signal ? "out" : (attrs.count("direction") ? attrs["direction"] : "in")});
    } else if (element == "annotation" && !interfaces.empty() && !interfaces.back().members.empty()) {
      interfaces.back().members.back().annotations[attrs["name"]] = attrs["value"];
    }
  }
  return interfaces;
}

inline std::vector<XmlInterface> ContractInterfaces() {
  // If the file can't be opened the text stays empty and the result is an empty list, not an
  // error.
  std::ifstream in(TEMBREL_CONTRACT_XML);
  std::ostringstream s;
  s << in.rdbuf();
  return ParseIntrospection(s.str());
}

}  // namespace tembrel::test
