#!/usr/bin/env python3
"""Checks that an import library has the layout MSVC's lib.exe gives one made from a .def file.

    check_import_lib.py LIB DEF DLLNAME

Such a library is an archive of short import objects (import library format: a 20-byte header,
the symbol name and the DLL name, one per function) plus three small COFF objects holding the
import descriptor, the null import descriptor and the null thunk, and an archive symbol index
listing NAME and __imp_NAME for every function and the three descriptor symbols. Every function
of DEF must be there as an x64 code import by name from DLLNAME, and nothing else. Prints what it
found; exit code 1 on any difference.
"""
import struct
import sys

MACHINE_AMD64 = 0x8664
IMPORT_CODE = 0
IMPORT_NAME = 1


def def_exports(path):
    names, in_exports = [], False
    for line in open(path, encoding="utf-8"):
        line = line.split(";", 1)[0].strip()
        if not line:
            continue
        word = line.split()[0]
        if word.upper() == "EXPORTS":
            in_exports = True
        elif word.upper() in ("LIBRARY", "NAME", "DESCRIPTION", "HEAPSIZE", "STACKSIZE", "SECTIONS", "VERSION"):
            in_exports = False
        elif in_exports:
            names.append(word.split("=", 1)[0])
    return names


def members(data):
    if data[:8] != b"!<arch>\n":
        raise ValueError("not an archive")
    at = 8
    while at < len(data):
        header = data[at:at + 60]
        if len(header) < 60 or header[58:60] != b"`\n":
            raise ValueError("broken member header at offset %d" % at)
        name = header[:16].decode("ascii").rstrip()
        size = int(header[48:58].decode("ascii"))
        yield at, name, data[at + 60:at + 60 + size]
        at += 60 + size + (size & 1)


def first_linker_symbols(body):
    (count,) = struct.unpack_from(">I", body, 0)
    strings = body[4 + 4 * count:].split(b"\0")
    return [s.decode("latin-1") for s in strings[:count]]


def coff_symbols(body):
    machine, _sections, _stamp, symtab, nsyms = struct.unpack_from("<HHIII", body, 0)
    strtab = symtab + 18 * nsyms
    names, i = [], 0
    while i < nsyms:
        raw = body[symtab + 18 * i:symtab + 18 * i + 8]
        if raw[:4] == b"\0\0\0\0":
            (offset,) = struct.unpack_from("<I", raw, 4)
            end = body.index(b"\0", strtab + offset)
            names.append(body[strtab + offset:end].decode("latin-1"))
        else:
            names.append(raw.rstrip(b"\0").decode("latin-1"))
        aux = body[symtab + 18 * i + 17]
        i += 1 + aux
    return machine, names


def main():
    lib, def_path, dll = sys.argv[1], sys.argv[2], sys.argv[3]
    base = dll.rsplit(".", 1)[0]
    wanted = def_exports(def_path)
    problems, imports, index, linker_members, objects = [], {}, set(), 0, []
    for offset, name, body in members(open(lib, "rb").read()):
        if name == "/":
            linker_members += 1
            if linker_members == 1:
                index.update(first_linker_symbols(body))
            continue
        if name == "//":
            continue
        if body[:4] == b"\0\0\xff\xff":
            _s1, _s2, version, machine, _stamp, size, _hint, kinds = struct.unpack_from("<HHHHIIHH", body, 0)
            symbol, dll_name = body[20:20 + size].split(b"\0")[:2]
            symbol, dll_name = symbol.decode("latin-1"), dll_name.decode("latin-1")
            kind, name_type = kinds & 3, (kinds >> 2) & 7
            if version != 0 or machine != MACHINE_AMD64 or kind != IMPORT_CODE or name_type != IMPORT_NAME:
                problems.append("%s: version %d, machine 0x%X, type %d, name type %d (want 0, 0x8664, code 0, "
                                "name 1)" % (symbol, version, machine, kind, name_type))
            if dll_name != dll:
                problems.append("%s: imported from %s, not %s" % (symbol, dll_name, dll))
            if symbol in imports:
                problems.append("%s: twice" % symbol)
            imports[symbol] = dll_name
        else:
            machine, symbols = coff_symbols(body)
            if machine != MACHINE_AMD64:
                problems.append("object member at %d: machine 0x%X" % (offset, machine))
            objects.append(symbols)
    for extra in sorted(set(imports) - set(wanted)):
        problems.append("%s: imported but not in %s" % (extra, def_path))
    for missing in sorted(set(wanted) - set(imports)):
        problems.append("%s: in %s but not imported" % (missing, def_path))
    descriptors = ["__IMPORT_DESCRIPTOR_" + base, "__NULL_IMPORT_DESCRIPTOR", "\x7f" + base + "_NULL_THUNK_DATA"]
    defined = {s for symbols in objects for s in symbols}
    if len(objects) != 3:
        problems.append("%d COFF object members, not the 3 descriptor objects" % len(objects))
    for symbol in descriptors:
        if symbol not in defined:
            problems.append("no object defines %r" % symbol)
    for symbol in descriptors + wanted + ["__imp_" + n for n in wanted]:
        if symbol not in index:
            problems.append("archive symbol index lacks %r" % symbol)
    if linker_members == 0:
        problems.append("no archive symbol index")

    print("%s: %d short import objects (x64, code, by name, from %s), %d COFF objects, "
          "%d archive symbol index member(s)%s" % (lib, len(imports), dll, len(objects), linker_members,
                                                    "" if linker_members > 1 else
                                                    " (GNU form; lib.exe also writes a second, sorted one)"))
    for problem in problems:
        print("  " + problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
