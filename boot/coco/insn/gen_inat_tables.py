#!/usr/bin/env python3
"""Generates the opcode attribute tables from opcode_map.txt.

    gen_inat_tables.py opcode_map.txt inat_tables.cpp

The output is C++: the attribute tables as constant arrays and
inat_fill_table_pointers(), which stores their run-time addresses in the
pointer arrays (a table of initialised pointers would need relocating, and
nothing relocates the image's data). The output depends on nothing but the
input, so a rebuild produces the same bytes.
"""
import re
import sys

# Attribute word layout, shared with inat.h.
PREFIX_SHIFT = 0
ESCAPE_SHIFT = 5
GROUP_SHIFT = 7
IMM_SHIFT = 12
MODRM = 1 << 15
FORCE64 = 1 << 16
SCNDIMM = 1 << 17
MOFFSET = 1 << 18
VARIANT = 1 << 19
VEXOK = 1 << 20
VEXONLY = 1 << 21
EVEXONLY = 1 << 22
NO_REX2 = 1 << 23
EVEX_SCALABLE = 1 << 25
IMM_MASK = 7 << IMM_SHIFT

IMM_BYTE, IMM_WORD, IMM_DWORD, IMM_QWORD, IMM_PTR, IMM_VWORD32, IMM_VWORD = 1, 2, 3, 4, 5, 6, 7
IMMEDIATES = {"b": IMM_BYTE, "w": IMM_WORD, "d": IMM_DWORD, "q": IMM_QWORD,
              "z": IMM_VWORD32, "v": IMM_VWORD}
# Addressing methods whose operand is encoded in ModRM.
MODRM_METHODS = set("CDEGMNPQRSUVW")

COLUMNS = {"": 0, "66": 1, "F3": 2, "F2": 3}
ENCODINGS = ("v", "vo", "eo")
FLAGS = {"d64": FORCE64, "f64": FORCE64, "norex2": NO_REX2, "osz16": EVEX_SCALABLE,
         "i64": 0, "o64": 0}
MAX_GROUP = 27
MAPS = range(0, 8)


class MapError(Exception):
    pass


def operand_attributes(operands, where):
    """ModRM, immediate kind, second immediate and memory offset of an operand list."""
    attr = 0
    kinds = []
    for op in operands:
        method, size = op[0], op[1:]
        if not op[0].isupper() or (len(op) >= 2 and not op[1].islower()):
            continue  # a register name, a constant such as 1, a segment
        if method in MODRM_METHODS:
            attr |= MODRM
        elif method == "I":
            if size not in IMMEDIATES:
                raise MapError(f"{where}: unknown immediate {op}")
            kinds.append(IMMEDIATES[size])
        elif method == "J":
            kinds.append(IMM_BYTE if size == "b" else IMM_VWORD32)
        elif method == "L":  # a register number in the top bits of an immediate byte
            kinds.append(IMM_BYTE)
        elif method == "A":
            kinds.append(IMM_PTR)
        elif method == "O":
            attr |= MOFFSET
    if len(kinds) > 2 or (len(kinds) == 2 and kinds[1] != IMM_BYTE):
        raise MapError(f"{where}: unsupported immediates {operands}")
    if kinds:
        attr |= kinds[0] << IMM_SHIFT
    if len(kinds) == 2:
        attr |= SCNDIMM
    return attr


class Form:
    """One cell: a form of an opcode in one prefix column."""

    def __init__(self, column, attr, encoding, group):
        self.column = column
        self.attr = attr
        self.encoding = encoding  # None (legacy only), "v", "vo" or "eo"
        self.group = group

    @property
    def legacy(self):
        return self.encoding in (None, "v")

    @property
    def vex(self):
        return self.encoding is not None


def parse_cell(text, default_encoding, where):
    tokens = text.split()
    column = ""
    if tokens and tokens[0].endswith(":"):
        column = tokens.pop(0)[:-1]
        if column not in ("66", "F3", "F2"):
            raise MapError(f"{where}: unknown prefix column {column}")
    attr = 0
    encoding = default_encoding
    group = 0
    words = []
    for tok in tokens:
        key, _, value = tok.partition("=")
        if tok in FLAGS:
            attr |= FLAGS[tok]
        elif tok in ENCODINGS:
            encoding = tok
        elif value and key in ("pfx", "esc", "grp"):
            n = int(value)
            if key == "pfx":
                attr |= n << PREFIX_SHIFT
            elif key == "esc":
                attr |= n << ESCAPE_SHIFT
            else:
                if not 1 <= n <= MAX_GROUP:
                    raise MapError(f"{where}: group {n} out of range")
                group = n
                attr |= MODRM  # the member is chosen by ModRM.reg
        elif tok[0].isupper() or tok[0].isdigit() or tok.startswith("r") or tok.startswith("e"):
            words.append(tok)
        else:
            raise MapError(f"{where}: unknown flag {tok}")
    if len(words) > 2:
        raise MapError(f"{where}: expected MNEMONIC [OPERANDS], got {words}")
    if len(words) == 2:
        attr |= operand_attributes(words[1].split(","), where)
    return Form(COLUMNS[column], attr, encoding, group)


def parse(path):
    maps = {}    # map -> opcode -> [Form]
    groups = {}  # group -> reg -> [Form]
    current = None
    default_encoding = None
    with open(path) as f:
        for number, raw in enumerate(f, 1):
            where = f"{path}:{number}"
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            words = line.split()
            if words[0] in ("map", "group"):
                n = int(words[1])
                default_encoding = words[2] if len(words) > 2 else None
                if words[0] == "map":
                    if n not in MAPS or n in maps:
                        raise MapError(f"{where}: bad or repeated map {n}")
                    current = maps.setdefault(n, {})
                else:
                    if not 1 <= n <= MAX_GROUP or n in groups:
                        raise MapError(f"{where}: bad or repeated group {n}")
                    current = groups.setdefault(n, {})
                continue
            if current is None:
                raise MapError(f"{where}: entry before any map")
            key, _, rest = line.partition(" ")
            if key.startswith("/"):
                keys = [int(key[1:])]
                if keys[0] > 7:
                    raise MapError(f"{where}: ModRM.reg {keys[0]} out of range")
            else:
                first, _, last = key.partition("-")
                keys = list(range(int(first, 16), int(last or first, 16) + 1))
            forms = [parse_cell(cell, default_encoding, where) for cell in rest.split("|")]
            for k in keys:
                if k in current:
                    raise MapError(f"{where}: entry {k:#x} given twice")
                current[k] = forms
    return maps, groups


def merge_imm(a, b, where):
    ka, kb = a & IMM_MASK, b & IMM_MASK
    if ka and kb and ka != kb:
        raise MapError(f"{where}: two immediate kinds in one entry")
    return a | b


def column_entries(forms, vex_capable_group, where):
    """The four column entries of one opcode (or group member)."""
    legacy = [None] * 4
    vex = [None] * 4
    only = [None] * 4
    for form in forms:
        c = form.column
        bits = form.attr | (form.group << GROUP_SHIFT)
        if form.legacy:
            legacy[c] = merge_imm(legacy[c] or 0, bits, where)
        if form.vex:
            vex[c] = merge_imm(vex[c] or 0, bits, where)
            # vo wins over eo: one VEX-only form makes the entry VEX-only.
            only[c] = VEXONLY if (form.encoding == "vo" or only[c] == VEXONLY) else (
                EVEXONLY if form.encoding == "eo" else only[c])
    entries = []
    for c in range(4):
        # A column without a form of its own: the prefix acts as an ordinary
        # legacy prefix (operand size, ignored REP) on the unprefixed form.
        base = legacy[c]
        if base is None and c != 0 and legacy[0] is not None:
            base = legacy[0]
        entry = 0
        if base is not None:
            entry = base
        if vex[c] is not None:
            entry = merge_imm(entry, vex[c], where)
            if forms[0].group and not vex_capable_group:
                pass  # the members say which forms take a VEX prefix
            else:
                entry |= VEXOK
            if base is None:
                entry |= only[c]
        entries.append(entry)
    if any(f.column != 0 for f in forms):
        entries[0] |= VARIANT
    present = [legacy[c] is not None or vex[c] is not None for c in range(4)]
    return entries, present


def build(maps, groups):
    tables = {}  # (kind, index, pp) -> [256 or 8 words]
    for m, opcodes in sorted(maps.items()):
        columns = [[0] * 256 for _ in range(4)]
        used = [m != 0, False, False, False] if m != 0 else [True, False, False, False]
        for op, forms in sorted(opcodes.items()):
            # Map 4's groups reuse the one-byte members, which know nothing of
            # EVEX: there the opcode's own entry carries the validity.
            entries, present = column_entries(forms, m >= 4, f"map {m} opcode {op:#04x}")
            for c in range(4):
                columns[c][op] = entries[c]
                used[c] = used[c] or present[c]
        if m == 0:
            tables[("primary", 0, 0)] = columns[0]
            continue
        for c in range(4):
            if used[c]:
                tables[("map", m, c)] = columns[c]
    for g, members in sorted(groups.items()):
        columns = [[0] * 8 for _ in range(4)]
        used = [True, False, False, False]
        for reg, forms in sorted(members.items()):
            entries, present = column_entries(forms, True, f"group {g} /{reg}")
            for c in range(4):
                columns[c][reg] = entries[c]
                used[c] = used[c] or present[c]
        for c in range(4):
            if used[c]:
                tables[("group", g, c)] = columns[c]
    check_groups(maps, groups)
    return tables


def check_groups(maps, groups):
    for m, opcodes in maps.items():
        for op, forms in opcodes.items():
            for form in forms:
                if form.group and form.column != 0:
                    raise MapError(f"map {m} opcode {op:#04x}: a group opcode has no prefix columns")
    # Members of a group share the opcode's immediate kind when both name one.
    for m, opcodes in maps.items():
        for op, forms in opcodes.items():
            g = forms[0].group
            if g in groups:
                for reg, member in groups[g].items():
                    for f in member:
                        merge_imm(forms[0].attr, f.attr, f"group {g} /{reg} under {op:#04x}")


PP_NAMES = ["none", "66", "f3", "f2"]


def table_name(key):
    kind, index, pp = key
    if kind == "primary":
        return "insn_primary_attr_table"
    return f"insn_{kind}{index}_{PP_NAMES[pp]}_attr_table"


def emit(tables, source):
    out = [
        "// Generated by gen_inat_tables.py from opcode_map.txt. Never edited.",
        '#include "boot/coco/insn/inat.h"',
        "",
        "namespace orvex {",
        "",
    ]
    for key in sorted(tables, key=lambda k: (["primary", "map", "group"].index(k[0]), k[1], k[2])):
        words = tables[key]
        linkage = "extern const" if key[0] == "primary" else "static const"
        out.append(f"{linkage} insn_attr_t {table_name(key)}[{len(words)}] = {{")
        for i in range(0, len(words), 8):
            row = ", ".join(f"0x{w:08x}" for w in words[i:i + 8])
            out.append(f"    /* {i:02x} */ {row},")
        out.append("};")
        out.append("")
    out.append("void inat_fill_table_pointers() {")
    for key in sorted(tables):
        kind, index, pp = key
        name = table_name(key)
        if kind == "map":
            out.append(f"  insn_vex_tables[{index}][{pp}] = {name};")
            if index <= 3:
                out.append(f"  insn_escape_tables[{index}][{pp}] = {name};")
        elif kind == "group":
            out.append(f"  insn_group_tables[{index}][{pp}] = {name};")
    out.append("  inat_tables_filled = true;")
    out.append("}")
    out.append("")
    out.append("}  // namespace orvex")
    return "\n".join(out) + "\n"


def main(argv):
    if len(argv) != 3:
        sys.exit("usage: gen_inat_tables.py opcode_map.txt output.cpp")
    try:
        maps, groups = parse(argv[1])
        text = emit(build(maps, groups), argv[1])
    except MapError as e:
        sys.exit(f"gen_inat_tables: {e}")
    try:
        with open(argv[2]) as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(argv[2], "w") as f:
        f.write(text)


if __name__ == "__main__":
    main(sys.argv)
