"""The ctypes records, prototypes and constants against include/zorvik.h and the library's export
list (cmake/exports.cmake).

The header is read as text: its records field by field, its compile-time size and offset checks,
its exports' parameter lists and its #define values. A mismatch here is a corrupted record or a
wrong argument at run time, which nothing else would report clearly. The export list is read from
the CMake file the linker's version script is generated from, so that a name bound here and not
exported fails here rather than when a user's first call loads the library.
"""

import ctypes
import os
import re

import pytest

from zorvik_can import _native as n

REPO = os.path.join(os.path.dirname(__file__), "..", "..")
HEADER = os.path.join(REPO, "include", "zorvik.h")
EXPORTS = os.path.join(REPO, "cmake", "exports.cmake")

pytestmark = pytest.mark.skipif(not (os.path.exists(HEADER) and os.path.exists(EXPORTS)),
                                reason="include/zorvik.h and cmake/exports.cmake are not beside the package")

# Exports that _native.py leaves unbound on purpose: name -> why zorvik_can does without it.
NOT_BOUND = {}

_SCALARS = {
    "uint8_t": ctypes.c_uint8,
    "uint16_t": ctypes.c_uint16,
    "uint32_t": ctypes.c_uint32,
    "int32_t": ctypes.c_int32,
    "uint64_t": ctypes.c_uint64,
    "char": ctypes.c_char,
    "ZORVIK_Handle": ctypes.c_uint64,
}


def _header_text():
    with open(HEADER, encoding="utf-8") as f:
        text = f.read()
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    return re.sub(r"//[^\n]*", " ", text)


def _exported_names():
    """The names of set(ZORVIK_EXPORTS ...) in cmake/exports.cmake, in their order."""
    with open(EXPORTS, encoding="utf-8") as f:
        text = re.sub(r"#[^\n]*", " ", f.read())
    lists = re.findall(r"\bset\(\s*ZORVIK_EXPORTS\s+([^)]*)\)", text)
    assert len(lists) == 1, "cmake/exports.cmake sets ZORVIK_EXPORTS once"
    names = [name.strip('"') for name in re.split(r"[\s;]+", lists[0]) if name]
    malformed = [name for name in names if not re.fullmatch(r"ZORVIK_\w+", name)]
    assert names and not malformed, malformed
    return names


def _header_structs():
    structs = {}
    for name, body in re.findall(r"typedef struct (\w+) \{(.*?)\} \1;", _header_text(), flags=re.S):
        fields = []
        for decl in body.split(";"):
            decl = decl.strip()
            if not decl:
                continue
            m = re.fullmatch(r"(\w+)\s+(\w+)(?:\[(\d+)\])?", decl)
            assert m, f"unparsed field {decl!r} in {name}"
            fields.append((m.group(2), m.group(1), int(m.group(3)) if m.group(3) else None))
        structs[name] = fields
    return structs


def _ctypes_record(name):
    return getattr(n, name[len("ZORVIK_"):])


def test_every_record_matches_the_header_field_by_field():
    structs = _header_structs()
    assert len(structs) == 13
    for name, fields in structs.items():
        record = _ctypes_record(name)
        ours = record._fields_
        assert [f[0] for f in ours] == [f[0] for f in fields], name
        for (field, ctype), (_, ctype_name, count) in zip(ours, fields):
            element = _SCALARS.get(ctype_name) or _ctypes_record(ctype_name)
            expected = element * count if count else element
            if count:
                assert issubclass(ctype, ctypes.Array) and ctype._type_ is element and ctype._length_ == count, \
                    f"{name}.{field}"
            else:
                assert ctype is expected, f"{name}.{field}: {ctype} is not {expected}"


def test_sizes_and_offsets_equal_the_headers_compile_time_checks():
    text = _header_text()
    sizes = re.findall(r"ZORVIK_STATIC_ASSERT\(sizeof\((\w+)\) == (\d+)", text)
    offsets = re.findall(r"ZORVIK_STATIC_ASSERT\(offsetof\((\w+), (\w+)\) == (\d+)", text)
    assert len(sizes) == 13 and len(offsets) >= 20
    for name, size in sizes:
        assert ctypes.sizeof(_ctypes_record(name)) == int(size), name
    for name, field, offset in offsets:
        assert getattr(_ctypes_record(name), field).offset == int(offset), f"{name}.{field}"
    # The package's own table is the same list.
    header_checks = {(name, None, int(size)) for name, size in sizes} | {
        (name, field, int(offset)) for name, field, offset in offsets}
    ours = {("ZORVIK_" + rec.__name__, field, value) for rec, field, value in n.LAYOUT}
    assert ours == header_checks
    for rec, field, value in n.LAYOUT:
        assert (ctypes.sizeof(rec) if field is None else getattr(rec, field).offset) == value


def _ctypes_for_parameter(decl):
    decl = decl.replace("const ", "").strip()
    pointer = "*" in decl
    base = decl.split("*")[0].split()[0]
    return base, pointer


def test_the_bound_names_are_the_librarys_exports():
    exported = _exported_names()
    assert len(set(exported)) == len(exported), "a name listed twice in cmake/exports.cmake"
    bound = set(n.PROTOTYPES)
    assert sorted(bound - set(exported)) == [], "bound by _native.py but not exported"
    assert sorted(set(exported) - bound) == sorted(NOT_BOUND), "exported, neither bound nor named in NOT_BOUND"
    assert all(NOT_BOUND.values()), "every export left unbound says why"


def test_every_export_has_the_headers_parameters():
    text = _header_text()
    exports = re.findall(r"ZORVIK_API\s+(\w+)\s+ZORVIK_CALL\s+(\w+)\s*\(([^)]*)\)", text)
    # The header declares exactly the exported functions, and ctypes binds them with the header's types.
    assert sorted(name for _, name, _ in exports) == sorted(_exported_names())
    for restype_name, name, params in exports:
        if name in NOT_BOUND:
            continue
        assert name in n.PROTOTYPES, f"{name} is exported, neither bound nor named in NOT_BOUND"
        restype, argtypes = n.PROTOTYPES[name]
        assert restype is _SCALARS[restype_name], name
        decls = [] if params.strip() == "void" else [p.strip() for p in params.split(",")]
        assert len(decls) == len(argtypes), name
        for decl, ours in zip(decls, argtypes):
            base, pointer = _ctypes_for_parameter(decl)
            if pointer:
                if ours is ctypes.c_void_p:
                    continue  # records, and bytes handed over as a buffer
                if base == "char":
                    assert ours is ctypes.c_char_p, f"{name}: {decl}"
                else:
                    assert ours._type_ is _SCALARS[base], f"{name}: {decl}"
            else:
                assert ours is _SCALARS[base], f"{name}: {decl}"


def test_constants_equal_the_headers_defines():
    defines = re.findall(r"#define (ZORVIK_\w+) \(?(-?(?:0x[0-9A-Fa-f]+|\d+))u?\)?", _header_text())
    assert len(defines) > 30
    for name, value in defines:
        ours = getattr(n, name[len("ZORVIK_"):])
        assert ours == int(value, 0), name
