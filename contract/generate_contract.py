#!/usr/bin/env python3
"""Writes C++ from the contract XML.

  generate_contract.py names XML HEADER
      the names that cross processes: bus name, object paths, interface
      names, error names, and the enumerations' members
  generate_contract.py names-c XML HEADER
      the same names as C macros, for the C library
  generate_contract.py members XML HEADER SOURCE
      the server's member table: every member in the contract's order with
      its signatures, argument names, dispatch id, help string and hidden
      flag, and the Member enum
  generate_contract.py signals XML HEADER
      the server's signal emitters: one function per signal, its arguments
      typed and appended in the contract's order, sent to one destination

The bus name is the namespace the interfaces share; the object paths and the
error name are annotations on IClassFactory and ISupportErrorInfo; an
enumeration is an Enum annotation on the member that carries it:
"enumNAME_TYPE MEMBER=VALUE ...".
"""
import sys
import xml.etree.ElementTree as ET


def fail(text):
    sys.exit(f"generate_contract.py: {text}")


def leaf(interface):
    """The interface name's last part as a C++ name: IVekIoComm -> VekIoComm."""
    name = interface.rsplit(".", 1)[1].lstrip("_")
    if len(name) > 1 and name[0] == "I" and name[1].isupper():
        name = name[1:]
    return name


def quote(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


class Contract:
    def __init__(self, path):
        self.file = path.rsplit("/", 1)[-1]
        self.root = ET.parse(path).getroot()
        self.interfaces = self.root.findall("interface")
        if not self.interfaces:
            fail("no interface in " + path)
        spaces = {i.get("name").rsplit(".", 1)[0] for i in self.interfaces}
        if len(spaces) != 1:
            fail("the interfaces do not share one namespace: " + ", ".join(sorted(spaces)))
        self.bus_name = spaces.pop()
        self.prefix = self.bus_name + "."

    def annotation(self, element, name):
        for a in element.findall("annotation"):
            if a.get("name") == self.prefix + name:
                return a.get("value")
        return None

    def annotated(self, name):
        values = []
        for i in self.interfaces:
            value = self.annotation(i, name)
            if value:
                values += value.split()
        if not values:
            fail(f"no interface carries the annotation {self.prefix + name}")
        return values

    def enumerations(self):
        """(name, [(member, value)]) for each Enum annotation, in the contract's order."""
        found = []
        for element in self.root.iter():
            if element.tag == "annotation" and element.get("name") == self.prefix + "Enum":
                words = element.get("value").split()
                members = []
                for word in words[1:]:
                    member, _, value = word.partition("=")
                    if not member or not value:
                        fail(f"enumeration {words[0]}: {word} is not NAME=VALUE")
                    members.append((member, int(value, 0)))
                if not members:
                    fail(f"enumeration {words[0] if words else '(unnamed)'} has no member")
                found.append((words[0], members))
        return found


def header_comment(contract, what):
    return (f"// {what}, generated from {contract.file} by contract/generate_contract.py\n"
            "// at build time: change the contract, not this file.\n")


def write_names(contract, out):
    lines = [header_comment(contract, "The names that cross processes"), "#pragma once", "",
             "#include <cstdint>", "", "namespace tembrel {", "", "namespace contract {"]
    lines.append(f"inline constexpr const char* kBusName = {quote(contract.bus_name)};")
    root = "/" + contract.bus_name.replace(".", "/")
    lines.append(f"inline constexpr const char* kRootPath = {quote(root)};")
    for path in contract.annotated("ObjectPaths"):
        if not path.startswith(root + "/"):
            fail(f"object path {path} is not below {root}")
        lines.append(f"inline constexpr const char* k{path.rsplit('/', 1)[1]}Path = {quote(path)};")
    lines += ["", "// An enumeration's member: its name without the enumeration's prefix.",
              "struct EnumMember {", "  const char* name;", "  int32_t value;", "};"]
    for name, members in contract.enumerations():
        short = name.rsplit("_", 1)[-1]
        lines.append(f"// {name}")
        lines.append(f"inline constexpr EnumMember k{short}Members[] = {{")
        lines += [f"    {{{quote(m)}, {v}}}," for m, v in members]
        lines.append("};")
    lines += ["}  // namespace contract", "", "namespace iface {"]
    for i in contract.interfaces:
        lines.append(f"inline constexpr const char* k{leaf(i.get('name'))} = {quote(i.get('name'))};")
    lines += ["}  // namespace iface", "", "namespace error_name {"]
    for name in contract.annotated("ErrorNames"):
        lines.append(f"inline constexpr const char* k{name.rsplit('.', 1)[1]} = {quote(name)};")
    lines += ["}  // namespace error_name", "", "}  // namespace tembrel", ""]
    out.write("\n".join(lines))


def macro(name):
    """A C macro name part: VekIoServer -> VEK_IO_SERVER, ClassFactory -> CLASS_FACTORY."""
    out = ""
    for i, c in enumerate(name):
        if c.isupper() and i > 0 and (name[i - 1].islower() or (i + 1 < len(name) and name[i + 1].islower())):
            out += "_"
        out += c.upper()
    return out


def write_names_c(contract, out):
    lines = ["/* The names that cross processes, generated from " + contract.file + " by",
             " * contract/generate_contract.py at build time: change the contract, not",
             " * this file. */",
             "#ifndef TEMBREL_NAMES_C_H", "#define TEMBREL_NAMES_C_H", ""]
    lines.append(f"#define TEMBREL_BUS_NAME {quote(contract.bus_name)}")
    root = "/" + contract.bus_name.replace(".", "/")
    lines.append(f"#define TEMBREL_ROOT_PATH {quote(root)}")
    for path in contract.annotated("ObjectPaths"):
        lines.append(f"#define TEMBREL_{macro(path.rsplit('/', 1)[1])}_PATH {quote(path)}")
    for i in contract.interfaces:
        lines.append(f"#define TEMBREL_INTERFACE_{macro(leaf(i.get('name')))} {quote(i.get('name'))}")
    for name in contract.annotated("ErrorNames"):
        lines.append(f"#define TEMBREL_ERROR_{macro(name.rsplit('.', 1)[1])} {quote(name)}")
    lines += ["", "#endif", ""]
    out.write("\n".join(lines))


def members(contract):
    rows = []
    for i in contract.interfaces:
        for m in i:
            if m.tag not in ("method", "signal"):
                continue
            signal = m.tag == "signal"
            args = m.findall("arg")
            ins = [a for a in args if signal or a.get("direction", "in") == "in"]
            outs = [] if signal else [a for a in args if a.get("direction") == "out"]
            dispid = contract.annotation(m, "DispId")
            rows.append({
                "interface": leaf(i.get("name")),
                "name": m.get("name"),
                "signal": signal,
                "in": ins,
                "out": outs,
                "dispid": int(dispid) if dispid else -1,
                "help": contract.annotation(m, "HelpString") or "",
                "hidden": contract.annotation(m, "Hidden") == "true",
            })
    return rows


def write_members(contract, header, source, header_name):
    rows = members(contract)
    enum = []
    for r in rows:
        if r["name"] not in enum:
            enum.append(r["name"])
    h = [header_comment(contract, "The server's member table"), "#pragma once", "",
         "#include <string>", "#include <vector>", "", '#include "tembrel_names.h"', "",
         "namespace tembrel {", "",
         "// One value per member name (a name on two interfaces is one member).",
         "enum class Member {"]
    h += [f"  {name}," for name in enum]
    h += ["};", "",
          "struct MemberSpec {",
          "  const char* interface;",
          "  const char* name;",
          "  Member member;",
          "  bool signal;",
          "  std::string inSignature;            // a signal's arguments are here",
          '  std::vector<std::string> inNames;   // "" for an argument without a name',
          "  std::string outSignature;",
          "  std::vector<std::string> outNames;",
          "  int dispId;                         // -1 where the contract gives none",
          "  const char* helpString;",
          "  bool hidden;",
          "};", "",
          "// In the contract's order: interfaces as the XML lists them, members in each",
          "// interface in type-library order.",
          "const std::vector<MemberSpec>& MemberTable();", "",
          "}  // namespace tembrel", ""]
    header.write("\n".join(h))

    def strings(args, part):
        return "{" + ", ".join(quote(a.get(part) or "") for a in args) + "}"

    s = [header_comment(contract, "The server's member table"), f'#include "{header_name}"', "",
         "namespace tembrel {", "",
         "const std::vector<MemberSpec>& MemberTable() {",
         "  static const std::vector<MemberSpec> table = {"]
    for r in rows:
        sig_in = quote("".join(a.get("type") for a in r["in"]))
        sig_out = quote("".join(a.get("type") for a in r["out"]))
        s.append(f"      {{iface::k{r['interface']}, {quote(r['name'])}, Member::{r['name']}, "
                 f"{'true' if r['signal'] else 'false'}, {sig_in}, {strings(r['in'], 'name')}, "
                 f"{sig_out}, {strings(r['out'], 'name')}, {r['dispid']}, {quote(r['help'])}, "
                 f"{'true' if r['hidden'] else 'false'}}},")
    s += ["  };", "  return table;", "}", "", "}  // namespace tembrel", ""]
    source.write("\n".join(s))


# D-Bus types of signal arguments as C++ parameter types.
CXX_TYPES = {"y": "uint8_t", "b": "bool", "n": "int16_t", "q": "uint16_t", "i": "int32_t", "u": "uint32_t",
             "x": "int64_t", "t": "uint64_t", "d": "double", "s": "const std::string&",
             "ay": "const std::vector<uint8_t>&"}


def write_signals(contract, out):
    lines = [header_comment(contract, "The server's signal emitters"), "#pragma once", "",
             "#include <sdbus-c++/sdbus-c++.h>", "", "#include <cstdint>", "#include <string>",
             "#include <vector>", "", '#include "byte_arrays.h"', '#include "tembrel_names.h"', "",
             "namespace tembrel::emit {", ""]
    for r in members(contract):
        if not r["signal"]:
            continue
        params = ["sdbus::IObject& object", "const std::string& destination"]
        body = []
        for a in r["in"]:
            kind = CXX_TYPES.get(a.get("type"))
            if kind is None:
                fail(f"signal {r['name']}: no C++ type for {a.get('type')}")
            params.append(f"{kind} {a.get('name')}")
            if a.get("type") == "ay":
                body.append(f"  AppendBytes(signal, {a.get('name')});")
            else:
                body.append(f"  signal << {a.get('name')};")
        sig = "".join(a.get("type") for a in r["in"])
        lines.append(f"// {r['interface']}.{r['name']}({sig}), unicast.")
        lines.append(f"inline void {r['interface']}{r['name']}({', '.join(params)}) {{")
        lines.append(f"  auto signal = object.createSignal(iface::k{r['interface']}, {quote(r['name'])});")
        lines.append("  signal.setDestination(destination);")
        lines += body
        lines.append("  object.emitSignal(signal);")
        lines += ["}", ""]
    lines += ["}  // namespace tembrel::emit", ""]
    out.write("\n".join(lines))


def main(argv):
    if len(argv) >= 4 and argv[1] == "names":
        contract = Contract(argv[2])
        with open(argv[3], "w", encoding="utf-8") as out:
            write_names(contract, out)
    elif len(argv) >= 4 and argv[1] == "names-c":
        contract = Contract(argv[2])
        with open(argv[3], "w", encoding="utf-8") as out:
            write_names_c(contract, out)
    elif len(argv) >= 5 and argv[1] == "members":
        contract = Contract(argv[2])
        with open(argv[3], "w", encoding="utf-8") as h, open(argv[4], "w", encoding="utf-8") as s:
            write_members(contract, h, s, argv[3].rsplit("/", 1)[-1])
    elif len(argv) >= 4 and argv[1] == "signals":
        contract = Contract(argv[2])
        with open(argv[3], "w", encoding="utf-8") as out:
            write_signals(contract, out)
    else:
        fail("usage: generate_contract.py names XML HEADER | names-c XML HEADER | members XML HEADER SOURCE")


if __name__ == "__main__":
    main(sys.argv)
