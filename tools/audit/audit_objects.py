#!/usr/bin/env python3
"""Object audit for the freestanding flavours.

Reads relocatable objects and static archives with binutils and rejects what
the environments cannot carry: vector registers (nothing sets up SSE/AVX state),
relocations that a position-independent image would have to fix up at run
time, constructor sections (nothing runs them), stack-protector and libgcc
references (neither exists there), undefined symbols nobody provides, and
data that must survive the image's self-copy but sits in zeroed data.

Every violation is one line on stderr:
    audit: OBJECT: SECTION: SYMBOL: RULE: DETAIL
then a summary line. Exit status 0 when clean, 1 on violations, 2 when the
audit itself cannot run (missing file, unreadable object, binutils failure).
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field


class AuditError(Exception):
    """The audit cannot run; reported with exit status 2."""


# --- flavours ---------------------------------------------------------------

ELFCLASS32, ELFCLASS64 = 1, 2
EM_386, EM_X86_64 = 3, 62
ET_REL = 1

PC_RELATIVE_X86_64 = {
    "R_X86_64_NONE", "R_X86_64_PC8", "R_X86_64_PC16", "R_X86_64_PC32",
    "R_X86_64_PC64", "R_X86_64_PLT32",
}
ABSOLUTE_X86_64 = {"R_X86_64_8", "R_X86_64_16", "R_X86_64_32", "R_X86_64_32S", "R_X86_64_64"}
PLAIN_I386 = {
    "R_386_NONE", "R_386_8", "R_386_16", "R_386_32", "R_386_PC8", "R_386_PC16",
    "R_386_PC32", "R_386_PLT32",
}


@dataclass(frozen=True)
class Flavour:
    name: str
    elf_class: int
    machine: int
    disassembler_options: tuple
    # Relocation types allowed in allocated sections.
    relocations: frozenset
    # Whether a refused relocation means a run-time fix-up (position independence).
    position_independent: bool


FLAVOURS = {
    # 64-bit static PIE: only PC-relative references survive without fix-ups.
    "image": Flavour("image", ELFCLASS64, EM_X86_64, (),
                     frozenset(PC_RELATIVE_X86_64), True),
    # 16-bit code linked at offset 0: absolute and PC-relative, no GOT, no TLS.
    "realmode": Flavour("realmode", ELFCLASS32, EM_386, ("-M", "i8086"),
                        frozenset(PLAIN_I386), False),
    # Linked at a fixed address; the build derives its relocation lists itself.
    "kernel": Flavour("kernel", ELFCLASS64, EM_X86_64, (),
                      frozenset(PC_RELATIVE_X86_64 | ABSOLUTE_X86_64), False),
}

ELF_NAMES = {(ELFCLASS32, EM_386): "ELF32 i386", (ELFCLASS64, EM_X86_64): "ELF64 x86-64"}

# AT&T register names of the MMX, SSE, AVX, AVX-512 mask and AMX files.
VECTOR_REGISTER = re.compile(r"%(?:[xyzt]mm\d+|mm[0-7]|k[0-7])\b")
# Vector-state instructions that name no vector register.
VECTOR_MNEMONICS = {"emms", "femms", "ldmxcsr", "stmxcsr", "vldmxcsr", "vstmxcsr",
                    "vzeroupper", "vzeroall"}

CONSTRUCTOR_SECTION = re.compile(
    r"^\.(?:ctors|dtors|init_array|fini_array|preinit_array)(?:\..*)?$|^\.(?:init|fini)$")
CONSTRUCTOR_TYPES = {"INIT_ARRAY", "FINI_ARRAY", "PREINIT_ARRAY"}

STACK_PROTECTOR = {"__stack_chk_fail", "__stack_chk_guard", "__stack_chk_fail_local"}
LIBGCC_HELPER = re.compile(
    r"^__(?:"
    r"u?(?:div|mod)[sdt]i3|u?divmod[sdt]i4|"
    r"(?:ashl|ashr|lshr)[sdt]i3|(?:mul|mulv|addv|subv)[sdt]i3|negv?[sdt]i2|"
    r"(?:popcount|clz|ctz|ffs|parity|bswap|clrsb)[sdt]i2|u?cmp[sdt]i2|"
    r"(?:add|sub|mul|div|neg)[hsdtx]f3|(?:mul|div)[hsdtx]c3|powi[hsdtx]f2|"
    r"(?:extend|trunc)[hsdtx]f[hsdtx]f2|fix(?:uns)?[hsdtx]f[sdt]i|float(?:un)?[sdt]i[hsdtx]f|"
    r"(?:cmp|eq|ne|lt|le|gt|ge|unord)[hsdtx]f2|"
    r"atomic_\w+|sync_\w+|emutls_\w+|cpu_indicator_init|cpu_model|cpu_features2|"
    r"clear_cache|enable_execute_stack|morestack\w*"
    r")$")
CXX_RUNTIME = re.compile(
    r"^(?:__cxa_\w+|__gxx_personality\w*|_Unwind_\w+|__dso_handle|atexit|__tls_get_addr|"
    r"_Zn[wa]\w*|_Zd[la]\w*|_ZTVN10__cxxabiv\w*)$")


def forbidden_reference(name):
    """The rule and reason for a symbol no freestanding object may reference."""
    if name in STACK_PROTECTOR:
        return ("stack protector",
                "reference to %s: there is no stack-protector runtime (build with -fno-stack-protector)" % name)
    if LIBGCC_HELPER.match(name):
        return ("libgcc helper",
                "call to %s: libgcc is not linked (a wide division, a bit count or a float?)" % name)
    if CXX_RUNTIME.match(name):
        return ("C++ runtime",
                "reference to %s: there is no C++ runtime (global destructors, new/delete, "
                "exceptions or RTTI?)" % name)
    return None


# --- input files --------------------------------------------------------------

@dataclass
class Member:
    display: str
    path: str


def archive_members(path, scratch):
    """Extracts the members of a (GNU format) static archive into scratch."""
    with open(path, "rb") as f:
        data = f.read()
    if data.startswith(b"!<thin>\n"):
        raise AuditError("%s: thin archives are not supported" % path)
    if not data.startswith(b"!<arch>\n"):
        raise AuditError("%s: not an ar archive" % path)
    base = os.path.basename(path)
    pos, long_names, members = 8, b"", []
    while pos + 60 <= len(data):
        header = data[pos:pos + 60]
        if header[58:60] != b"`\n":
            raise AuditError("%s: corrupt archive header at offset %d" % (path, pos))
        raw_name = header[0:16].decode("ascii", "replace").rstrip()
        size = int(header[48:58].decode("ascii").strip() or "0")
        body = data[pos + 60:pos + 60 + size]
        pos += 60 + size + (size & 1)
        if raw_name in ("/", "/SYM64/"):
            continue
        if raw_name == "//":
            long_names = body
            continue
        if raw_name.startswith("/") and raw_name[1:].isdigit():
            start = int(raw_name[1:])
            end = long_names.find(b"/\n", start)
            name = long_names[start:end if end >= 0 else None].decode("utf-8", "replace")
        else:
            name = raw_name[:-1] if raw_name.endswith("/") else raw_name
        out = os.path.join(scratch, "%d-%s" % (len(os.listdir(scratch)), os.path.basename(name)))
        with open(out, "wb") as f:
            f.write(body)
        members.append(Member("%s(%s)" % (base, name), out))
    return members


def expand_inputs(args, scratch):
    """Splits CMake lists, expands archives, and keeps objects as they are."""
    members = []
    for arg in args:
        for path in filter(None, arg.split(";")):
            if not os.path.isfile(path):
                raise AuditError("%s: no such file" % path)
            with open(path, "rb") as f:
                magic = f.read(8)
            if magic.startswith(b"!<"):
                sub = tempfile.mkdtemp(dir=scratch)
                members.extend(archive_members(path, sub))
            else:
                members.append(Member(os.path.normpath(path), path))
    return members


# --- reading objects through binutils -----------------------------------------

@dataclass
class Section:
    index: int
    name: str
    type: str
    offset: int
    flags: str
    info: int


@dataclass
class Symbol:
    name: str
    value: int
    size: int
    type: str
    bind: str
    ndx: str


@dataclass
class Relocation:
    section: int      # index of the section the relocation applies to
    offset: int
    type: str
    symbol: str
    addend: int = 0   # as readelf shows it; 0 for REL sections, whose addends sit in the code


@dataclass
class Instruction:
    section: str
    symbol: str
    address: int
    text: str


@dataclass
class ObjectFile:
    display: str
    path: str
    elf_class: int = 0
    machine: int = 0
    sections: dict = field(default_factory=dict)
    symbols: list = field(default_factory=list)
    relocations: list = field(default_factory=list)


class Binutils:
    def __init__(self, readelf, objdump):
        self.readelf = readelf
        self.objdump = objdump

    @staticmethod
    def run(argv):
        try:
            done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  universal_newlines=True)
        except OSError as e:
            raise AuditError("cannot run %s: %s" % (argv[0], e))
        if done.returncode != 0:
            raise AuditError("%s failed: %s" % (" ".join(argv), done.stderr.strip()))
        return done.stdout


SECTION_LINE = re.compile(
    r"^\s*\[\s*(\d+)\]\s+(\S+)\s+(\S+)\s+[0-9a-f]+\s+([0-9a-f]+)\s+[0-9a-f]+\s+[0-9a-f]+\s+"
    r"([A-Za-z]*)\s+(\d+)\s+(\d+)\s+\d+\s*$")
RELOC_HEADER = re.compile(r"^Relocation section '([^']+)' at offset 0x([0-9a-f]+)")
RELOC_LINE = re.compile(r"^\s*([0-9a-f]+)\s+[0-9a-f]+\s+(R_\S+)\s*(.*)$")
INSN_LINE = re.compile(r"^\s*([0-9a-f]+):\s*(.*)$")
LABEL_LINE = re.compile(r"^([0-9a-f]+) <(.*)>:$")
DISASSEMBLY_HEADER = re.compile(r"^Disassembly of section (\S+):$")


def read_elf_header(obj):
    with open(obj.path, "rb") as f:
        ident = f.read(20)
    if len(ident) < 20 or ident[:4] != b"\x7fELF":
        raise AuditError("%s: not an ELF object" % obj.display)
    obj.elf_class = ident[4]
    e_type = int.from_bytes(ident[16:18], "little")
    obj.machine = int.from_bytes(ident[18:20], "little")
    return e_type


def read_sections(tools, obj):
    for line in tools.run([tools.readelf, "-SW", obj.path]).splitlines():
        m = SECTION_LINE.match(line)
        if not m or int(m.group(1)) == 0:
            continue
        s = Section(int(m.group(1)), m.group(2), m.group(3), int(m.group(4), 16),
                    m.group(5), int(m.group(7)))
        obj.sections[s.index] = s


def parse_size(text):
    return int(text, 16) if text.startswith("0x") else int(text)


def read_symbols(tools, obj):
    in_symtab = False
    for line in tools.run([tools.readelf, "-sW", obj.path]).splitlines():
        if line.startswith("Symbol table"):
            in_symtab = "'.symtab'" in line
            continue
        if not in_symtab:
            continue
        tokens = line.split()
        if len(tokens) < 7 or not tokens[0].endswith(":") or not tokens[0][:-1].isdigit():
            continue
        rest = [t for t in tokens[6:] if not t.startswith("[")]
        if not rest:
            continue
        ndx = rest[0]
        name = rest[1] if len(rest) > 1 else ""
        obj.symbols.append(Symbol(name, int(tokens[1], 16), parse_size(tokens[2]),
                                  tokens[3], tokens[4], ndx))


def read_relocations(tools, obj):
    by_offset = {s.offset: s for s in obj.sections.values() if s.type in ("RELA", "REL")}
    target = None
    for line in tools.run([tools.readelf, "-rW", obj.path]).splitlines():
        h = RELOC_HEADER.match(line)
        if h:
            section = by_offset.get(int(h.group(2), 16))
            target = section.info if section else None
            continue
        m = RELOC_LINE.match(line)
        if not m or target is None:
            continue
        rest = m.group(3).split()
        # "value name [+- addend]", or a bare addend when there is no symbol.
        symbol = rest[1] if len(rest) >= 2 and rest[1] not in ("+", "-") else ""
        addend = 0
        if symbol and len(rest) >= 4 and rest[2] in ("+", "-"):
            addend = int(rest[3], 16) * (-1 if rest[2] == "-" else 1)
        obj.relocations.append(Relocation(target, int(m.group(1), 16), m.group(2), symbol, addend))


def disassemble(tools, obj, flavour):
    argv = [tools.objdump, "-d", "-w", "--no-show-raw-insn"]
    argv += list(flavour.disassembler_options) + [obj.path]
    section, symbol, base = "?", "?", 0
    for line in tools.run(argv).splitlines():
        h = DISASSEMBLY_HEADER.match(line)
        if h:
            section, symbol, base = h.group(1), "?", 0
            continue
        lab = LABEL_LINE.match(line)
        if lab:
            symbol, base = lab.group(2), int(lab.group(1), 16)
            continue
        m = INSN_LINE.match(line)
        if m and m.group(2):
            address = int(m.group(1), 16)
            where = symbol if address == base else "%s+0x%x" % (symbol, address - base)
            yield Instruction(section, where, address, " ".join(m.group(2).split()))


# --- the checks ----------------------------------------------------------------

class Demangler:
    """C++ names for messages, and for matching names given on the command line."""

    def __init__(self):
        self.plain = {}

    def prime(self, names):
        mangled = sorted({n for n in names if n.startswith("_Z") and n not in self.plain})
        tool = shutil.which("c++filt")
        if not mangled or not tool:
            return
        done = subprocess.run([tool], input="\n".join(mangled) + "\n", stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, universal_newlines=True)
        lines = done.stdout.splitlines()
        if len(lines) == len(mangled):
            self.plain.update(zip(mangled, lines))

    def spellings(self, name):
        """The raw name, its demangled form and that form without a parameter list."""
        plain = self.plain.get(name)
        if not plain or plain == name:
            return {name}
        return {name, plain, plain.split("(", 1)[0]}

    def show(self, text):
        for token in set(re.findall(r"(?<!\w)_Z\w+", text)):
            plain = self.plain.get(token)
            if plain and plain != token:
                text = text.replace(token, "%s [%s]" % (token, plain))
        return text


class Report:
    def __init__(self):
        self.violations = []

    def add(self, obj, section, symbol, rule, detail):
        self.violations.append((obj, section, symbol, rule, detail))


def allocated(obj, index):
    s = obj.sections.get(index)
    return s is not None and "A" in s.flags


def containing_symbol(obj, section_index, offset, with_offset=True):
    """The function or object that holds an offset of a section, for messages."""
    best = None
    for sym in obj.symbols:
        if sym.ndx != str(section_index) or sym.type in ("SECTION", "FILE") or not sym.name:
            continue
        if sym.value <= offset < sym.value + max(sym.size, 1):
            best = sym
            break
        if sym.value <= offset and not sym.name.startswith(".L") and (best is None or sym.value > best.value):
            best = sym
    if best is None:
        return "%s+0x%x" % (section_name(obj, section_index), offset)
    if best.value == offset or not with_offset:
        return best.name
    return "%s+0x%x" % (best.name, offset - best.value)


def section_name(obj, index):
    s = obj.sections.get(index)
    return s.name if s else "section %d" % index


def relocation_target(obj, r):
    """What a relocation points at; a section symbol plus addend becomes the
    function or object at that place when the object names one."""
    if not r.symbol:
        return "no symbol"
    for s in obj.sections.values():
        if s.name == r.symbol:
            return containing_symbol(obj, s.index, max(r.addend, 0))
    return r.symbol


def check_format(obj, flavour, report):
    if (obj.elf_class, obj.machine) != (flavour.elf_class, flavour.machine):
        found = ELF_NAMES.get((obj.elf_class, obj.machine),
                              "ELF class %d machine %d" % (obj.elf_class, obj.machine))
        report.add(obj.display, "-", "-", "object format",
                   "%s object, but the %s flavour takes %s objects"
                   % (found, flavour.name, ELF_NAMES[(flavour.elf_class, flavour.machine)]))
        return False
    return True


def check_vectors(obj, instructions, report):
    """One violation per function: its first vector instruction, and how many follow."""
    found = {}
    for insn in instructions:
        reg = VECTOR_REGISTER.search(insn.text)
        if reg or VECTOR_MNEMONICS.intersection(insn.text.split()[:3]):
            function = insn.symbol.split("+0x", 1)[0]
            first = found.setdefault((insn.section, function), [insn, reg, 0])
            first[2] += 1
    for insn, reg, count in found.values():
        what = reg.group(0) if reg else "vector state"
        more = " (and %d more in this function)" % (count - 1) if count > 1 else ""
        report.add(obj.display, insn.section, insn.symbol, "vector instruction",
                   "%s in '%s'%s: nothing sets up SSE/AVX state (general registers only)"
                   % (what, insn.text, more))


def check_sections(obj, report):
    """Constructor and thread-local sections; returns the constructor sections."""
    flagged = set()
    for s in obj.sections.values():
        if CONSTRUCTOR_SECTION.match(s.name) or s.type in CONSTRUCTOR_TYPES:
            runs = sorted({relocation_target(obj, r) for r in obj.relocations if r.section == s.index})
            report.add(obj.display, s.name, ", ".join(runs) or "-", "constructor section",
                       "nothing runs constructors or destructors here (a global with a dynamic "
                       "initialiser or a destructor?)")
            flagged.add(s.index)
        elif "T" in s.flags:
            report.add(obj.display, s.name, "-", "thread-local section",
                       "there is no thread-local storage here")
    return flagged


def refusal(flavour, rtype):
    if "TPOFF" in rtype or "TLS" in rtype or "DTP" in rtype:
        return "thread-local storage does not exist here"
    if "GOT" in rtype:
        return "goes through a GOT, which nothing builds or relocates here"
    if flavour.position_independent:
        return ("is an absolute address: the position-independent image would need a dynamic "
                "relocation, which nothing applies; only PC-relative references are allowed "
                "(an initialised pointer or a table of pointers?)")
    return "is not a plain absolute or PC-relative relocation"


def check_relocations(obj, flavour, skip_sections, report):
    """One violation per place, type and target: a table of pointers is one fault."""
    groups = {}
    for r in obj.relocations:
        if r.type in flavour.relocations or r.section in skip_sections or not allocated(obj, r.section):
            continue
        place = containing_symbol(obj, r.section, r.offset, with_offset=False)
        key = (r.section, place, r.type, relocation_target(obj, r))
        first = groups.setdefault(key, [r.offset, 0])
        first[1] += 1
    for (section, place, rtype, target), (offset, count) in sorted(groups.items(), key=lambda g: g[1][0]):
        times = " (%d relocations)" % count if count > 1 else ""
        report.add(obj.display, section_name(obj, section), containing_symbol(obj, section, offset),
                   "dynamic relocation" if flavour.position_independent else "relocation",
                   "%s against '%s'%s %s" % (rtype, target, times, refusal(flavour, rtype)))


def check_forbidden(obj, own, report):
    # A runtime routine the audited objects define themselves is present, not
    # missing: the kernel proper provides the stack-protector failure to modules.
    seen = set(own)
    refs = [(r.symbol, r.section, r.offset) for r in obj.relocations if r.symbol]
    refs += [(s.name, None, 0) for s in obj.symbols if s.ndx == "UND" and s.name]
    for name, section, offset in refs:
        rule = forbidden_reference(name)
        if rule is None or name in seen:
            continue
        seen.add(name)
        if section is None:
            report.add(obj.display, "-", name, rule[0], rule[1])
        else:
            report.add(obj.display, section_name(obj, section),
                       containing_symbol(obj, section, offset), rule[0], rule[1])


def definitions(objects):
    names = {}
    for obj in objects:
        for s in obj.symbols:
            if s.name and s.ndx != "UND" and s.bind in ("GLOBAL", "WEAK", "UNIQUE", "GNU_UNIQUE"):
                names.setdefault(s.name, obj.display)
    return names


# The linker defines it whenever a GOT relocation needs it, and those are
# refused on their own.
LINKER_DEFINED = {"_GLOBAL_OFFSET_TABLE_"}


def check_undefined(audited, provided, allow, names, report):
    """Undefined symbols must be defined by the given objects or allow-listed.

    Returns (names resolved by provided objects, allow-list entries used)."""
    own = definitions(audited)
    theirs = definitions(provided)
    from_provided, from_allow = {}, set()
    for obj in audited:
        for sym in obj.symbols:
            name = sym.name
            if (sym.ndx != "UND" or not name or name in own or name in LINKER_DEFINED
                    or forbidden_reference(name)):
                continue
            if name in theirs:
                from_provided[name] = theirs[name]
                continue
            allowed = allow & names.spellings(name)
            if allowed:
                from_allow.update(allowed)
                continue
            refs = [r for r in obj.relocations if r.symbol == name]
            if refs:
                section = section_name(obj, refs[0].section)
                where = containing_symbol(obj, refs[0].section, refs[0].offset)
            else:
                section, where = "-", "-"
            weak = " (weak)" if sym.bind == "WEAK" else ""
            count = " (%d references)" % len(refs) if len(refs) > 1 else ""
            report.add(obj.display, section, where, "undefined symbol",
                       "'%s'%s is defined by none of the audited or provided objects and is "
                       "not allow-listed%s" % (name, weak, count))
    return from_provided, from_allow


def check_keep_in_data(audited, keep, names, report):
    for wanted in keep:
        found = False
        for obj in audited:
            for sym in obj.symbols:
                if (sym.ndx == "UND" or sym.type in ("SECTION", "FILE")
                        or wanted not in names.spellings(sym.name)):
                    continue
                found = True
                if sym.ndx == "COM":
                    report.add(obj.display, "COMMON", sym.name, "keep-in-data",
                               "is a common symbol; data that must survive the image's self-copy "
                               "belongs in initialised .data")
                    continue
                s = obj.sections.get(int(sym.ndx)) if sym.ndx.isdigit() else None
                in_data = (s is not None and s.type == "PROGBITS" and "W" in s.flags
                           and (s.name == ".data" or s.name.startswith(".data.")))
                if not in_data:
                    where = s.name if s else sym.ndx
                    report.add(obj.display, where, sym.name, "keep-in-data",
                               "lies in %s; data that must survive the image's self-copy belongs in "
                               "initialised .data (zeroed data is cleared after the copy)" % where)
        if not found:
            report.add("(audited objects)", "-", wanted, "keep-in-data",
                       "is defined by none of the audited objects")


def load(tools, members):
    objects = []
    for member in members:
        obj = ObjectFile(member.display, member.path)
        if read_elf_header(obj) != ET_REL:
            raise AuditError("%s: not a relocatable object" % obj.display)
        read_sections(tools, obj)
        read_symbols(tools, obj)
        read_relocations(tools, obj)
        objects.append(obj)
    return objects


def read_list_file(path):
    names = []
    with open(path) as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                names.append(line)
    return names


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--flavour", required=True, choices=sorted(FLAVOURS))
    p.add_argument("--allow", action="append", default=[], metavar="SYMBOL",
                   help="an undefined symbol the final link provides (repeatable; commas allowed; "
                        "C++ names raw or demangled)")
    p.add_argument("--allow-file", action="append", default=[], metavar="FILE",
                   help="a file of allowed undefined symbols, one a line, # comments")
    p.add_argument("--provided-by", action="append", default=[], metavar="FILE",
                   help="an object or archive linked with the audited ones: its definitions "
                        "satisfy undefined references, it is not audited itself")
    p.add_argument("--keep-in-data", action="append", default=[], metavar="SYMBOL",
                   help="a symbol that must be defined in initialised .data (repeatable; commas "
                        "allowed; C++ names raw or demangled)")
    p.add_argument("--name", default=None, help="label for the summary line")
    p.add_argument("--readelf", default=os.environ.get("READELF", "readelf"))
    p.add_argument("--objdump", default=os.environ.get("OBJDUMP", "objdump"))
    p.add_argument("objects", nargs="+", metavar="OBJECT",
                   help="objects or static archives (CMake ;-lists are split)")
    return p.parse_args(argv)


def split_names(values):
    return [n for v in values for n in re.split(r"[,;\s]+", v) if n]


def plural(n, word):
    return "%d %s%s" % (n, word, "" if n == 1 else "s")


def audit(args):
    flavour = FLAVOURS[args.flavour]
    tools = Binutils(args.readelf, args.objdump)
    allow = set(split_names(args.allow))
    for path in args.allow_file:
        allow.update(read_list_file(path))
    keep = split_names(args.keep_in_data)
    report = Report()
    names = Demangler()
    with tempfile.TemporaryDirectory(prefix="audit-") as scratch:
        audited = load(tools, expand_inputs(args.objects, scratch))
        if not audited:
            raise AuditError("no objects to audit")
        provided = load(tools, expand_inputs(args.provided_by, scratch))
        names.prime(s.name for obj in audited for s in obj.symbols)
        own = definitions(audited)
        for obj in audited:
            if not check_format(obj, flavour, report):
                continue
            check_vectors(obj, disassemble(tools, obj, flavour), report)
            ctor_sections = check_sections(obj, report)
            check_relocations(obj, flavour, ctor_sections, report)
            check_forbidden(obj, own, report)
        from_provided, from_allow = check_undefined(audited, provided, allow, names, report)
        check_keep_in_data(audited, keep, names, report)

    label = args.name or flavour.name
    for obj, section, symbol, rule, detail in report.violations:
        print("audit: %s: %s: %s: %s: %s" % (obj, section, names.show(symbol), rule, names.show(detail)),
              file=sys.stderr)
    if from_provided:
        print("audit: %s: resolved by provided objects: %s" % (label, ", ".join(
            "%s from %s" % (names.show(n), from_provided[n]) for n in sorted(from_provided))))
    if from_allow:
        print("audit: %s: allow-listed undefined symbols used: %s" % (label, " ".join(sorted(from_allow))))
    unused = allow - from_allow
    if unused:
        print("audit: %s: allow-listed but not needed: %s" % (label, " ".join(sorted(unused))))
    if report.violations:
        bad = {v[0] for v in report.violations} & {obj.display for obj in audited}
        print("audit: %s: %s in %d of %s" % (label, plural(len(report.violations), "violation"),
                                             len(bad), plural(len(audited), "object")), file=sys.stderr)
        return 1
    print("audit: %s: %s clean (%s flavour)" % (label, plural(len(audited), "object"), flavour.name))
    return 0


def main(argv):
    args = parse_args(argv)
    try:
        return audit(args)
    except AuditError as e:
        print("audit: error: %s" % e, file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
