#!/usr/bin/env python3
"""stubs.py <WebView2.h> <output header> <interface>...

Writes, for each named interface, a class Stubbed<Interface> that derives
from it and answers every method of it and of its ancestors (IUnknown's
aside) with E_NOTIMPL. The double's objects derive from these and override
what they speak for, so that a method the double does not know fails as a
missing feature would, instead of failing to compile.
"""
import re
import sys


def parse(header):
    text = open(header, encoding="utf-8", errors="replace").read()
    interfaces = {}
    pattern = re.compile(
        r'MIDL_INTERFACE\("[0-9a-fA-F-]+"\)\s*\n\s*(\w+)\s*:\s*public\s+(\w+)\s*\{\s*public:(.*?)\n\s*\};',
        re.S)
    for match in pattern.finditer(text):
        name, base, body = match.groups()
        body = re.sub(r"/\*.*?\*/", "", body, flags=re.S)
        methods = []
        for decl in re.findall(r"virtual(.*?)=\s*0\s*;", body, re.S):
            decl = " ".join(decl.split())
            methods.append(decl)
        interfaces[name] = (base, methods)
    return interfaces


def all_methods(interfaces, name):
    chain = []
    while name in interfaces:
        base, methods = interfaces[name]
        chain = methods + chain
        name = base
    return chain


def main():
    header, output, *wanted = sys.argv[1:]
    interfaces = parse(header)
    out = [
        "// Generated from WebView2.h by stubs.py; do not edit.",
        "#pragma once",
        "#include <WebView2.h>",
        "",
        "#pragma GCC diagnostic push",
        '#pragma GCC diagnostic ignored "-Wunused-parameter"',
        '#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"',
        "namespace webview2_double {",
        "template <class Interface> class Stubbed;",
    ]
    for name in wanted:
        if name not in interfaces:
            sys.exit(f"stubs.py: {name} is not in {header}")
        out.append(f"template <> class Stubbed<{name}> : public {name} {{")
        out.append(" public:")
        for decl in all_methods(interfaces, name):
            out.append(f"  {decl} override {{ return E_NOTIMPL; }}")
        out.append("};")
    out += ["}  // namespace webview2_double", "#pragma GCC diagnostic pop", ""]
    with open(output, "w", encoding="utf-8") as f:
        f.write("\n".join(out))


if __name__ == "__main__":
    main()
