#!/usr/bin/env python3
"""Writes the fuzz target's seed inputs (tests/firmware/fuzz.cpp) into
tests/firmware/corpus/: small trees made by dtc, some damaged or laid out
off their alignment by hand, each behind a set of facts; and records of
the facts as one stage hands them to the next, made here with zlib's
CRC-32, good, damaged and of other layouts. The inputs of the
faults the fuzzer found are kept there too, under found-*, and left alone.

    tests/firmware/corpus.py
"""
import pathlib
import struct
import subprocess
import zlib

HERE = pathlib.Path(__file__).resolve().parent
OUT = HERE / "corpus"


RECORD = 8  # FLAGS: a record follows the facts, not a blob


def facts(typ=b"LPDDR4X", bus=32, rate=4266000000, size=1 << 32, mr=0x01070018, shift=0):
    """The input's facts: FLAGS, TYPE_LEN, TYPE[8], then the values."""
    length = 9 if typ is None else len(typ)
    name = (typ or b"").ljust(8, b"\0")[:8]
    return struct.pack(">BB8sIQQI", shift, length, name, bus, rate, size, mr)


def record(typ=b"LPDDR4X", bus=32, rate=4266000000, size=1 << 32, mr=0x01070018,
           version=1, length=44, crc=None):
    """The record of memsense_fdt.c's layout: big-endian, CRC-32 last."""
    body = struct.pack(">4sHHQQII8s", b"MSDR", version, length, rate, size, bus, mr,
                       typ.ljust(8, b"\0"))
    return body + struct.pack(">I", zlib.crc32(body) if crc is None else crc)


def dtb(source, pad=0):
    """The tree of SOURCE (the nodes inside the root), PAD free bytes."""
    dts = "/dts-v1/;\n/memreserve/ 0x48000000 0x100000;\n/ {\n" + source + "\n};\n"
    return subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-p", str(pad)],
                          input=dts.encode(), capture_output=True, check=True).stdout


HEADER = ">10I"  # magic totalsize off_struct off_strings off_rsvmap version
                 # last_comp boot_cpuid size_strings size_struct


def fields(blob):
    return list(struct.unpack_from(HEADER, blob))


def with_fields(blob, **changes):
    names = ["magic", "totalsize", "off_struct", "off_strings", "off_rsv", "version",
             "last_comp", "cpu", "size_strings", "size_struct"]
    values = fields(blob)
    for key, value in changes.items():
        values[names.index(key)] = value
    return struct.pack(HEADER, *values) + blob[40:]


def relaid(blob, rsv_at, struct_at, free=64, body=None):
    """The same blocks at other offsets, for alignments the header allows,
    or with another structure block BODY."""
    _, _, off_struct, off_strings, off_rsv, _, _, _, size_strings, size_struct = fields(blob)
    rsv = blob[off_rsv:off_struct]
    if body is None:
        body = blob[off_struct:off_struct + size_struct]
    strings = blob[off_strings:off_strings + size_strings]
    out = bytearray(blob[:40].ljust(rsv_at, b"\0") + rsv)
    out = out.ljust(struct_at, b"\0") + body
    strings_at = len(out)
    out += strings + bytes(free)
    return with_fields(bytes(out), totalsize=len(out), off_rsv=rsv_at, off_struct=struct_at,
                       off_strings=strings_at, size_struct=len(body))


def word_at(blob, at, word):
    return blob[:at] + struct.pack(">I", word) + blob[at + 4:]


OLD = """model = "qemu virt";
chosen { bootargs = "console=ttyAMA0"; };
firmware {
    loader = "stage 1";
    psci { method = "smc"; };
    zavareru {
        dram-type = "DDR3"; dram-buswidth = <8>; dram-mr5678 = <0x03000000>;
        training-log = "stage 1 trained the DRAM twice";
        channel@0 { };
    };
    zavareru@1 { };
};"""


def seeds():
    fresh = dtb("", 256)
    old = dtb(OLD, 128)
    packed = dtb(OLD, 0)
    end_of_struct = fields(old)[2] + fields(old)[9]
    yield "fresh", facts() + fresh
    yield "fresh-no-mode-registers", facts(b"DDR4", 0, 1, 1, 0) + fresh
    yield "old-node", facts(b"a_.+-9Z", 16, 0x100000001, 0x200000000, 0x80000000) + old
    yield "too-small", facts() + dtb("", 0)
    yield "too-small-old-node", facts(b"L", 64, 6400000000, 1 << 36, 1) + packed
    yield "lookalike-firmware", facts() + dtb("firmware@1 { x = <1>; };", 256)
    # A newer header, which libfdt sets to 17 when it begins to write.
    yield "lookalike-firmware-v18", facts() + with_fields(dtb("firmware@1 { };", 256), version=18)
    yield "lookalike-firmware-beside", facts() + dtb("firmware@1 { };\nfirmware { a = <2>; };", 256)
    yield "lookalike-firmware-too-small", facts() + dtb("firmware@1 { x = <1>; };", 0)
    yield "lookalike-firmware-at", facts() + dtb("firmware@ { };", 256)
    yield "lookalike-node", facts() + dtb("firmware { zavareru@1 { }; zavareru@2 { }; };", 256)
    yield "lookalike-node-at", facts() + dtb("firmware { zavareru@ { }; };", 0)
    yield "no-type", facts(None) + fresh
    yield "type-too-long", facts(b"LPDDR4XE") + fresh
    yield "type-bytes", facts(b"/:@[`{") + fresh
    yield "misaligned-blob", facts(shift=4) + fresh
    yield "misaligned-rsv", facts() + relaid(old, 44, 96)
    yield "misaligned-struct", facts() + relaid(old, 48, 98)
    yield "relaid", facts() + relaid(old, 64, 128)
    yield "version-16", facts() + with_fields(fresh, version=16)
    yield "struct-truncated", facts() + with_fields(old, size_struct=fields(old)[9] - 4)
    # The root's END_NODE, last but one tag: a node left open, another root.
    yield "node-left-open", facts() + word_at(old, end_of_struct - 8, 9)
    yield "two-roots", facts() + relaid(fresh, 40, 80, body=struct.pack(">7I", 1, 0, 2, 1, 0, 2, 9))
    yield "root-named", facts() + word_at(fresh, fields(fresh)[2] + 4, 0x61000000)
    # The first property's name offset, past the strings block.
    yield "bad-name-offset", facts() + word_at(old, fields(old)[2] + 16, 0x10000)

    lpddr5 = dict(typ=b"LPDDR5", bus=32, rate=6400000000, size=8 << 30, mr=0x06010010)
    nomr = dict(typ=b"LPDDR4X", bus=16, rate=4266000000, size=2 << 30, mr=0)
    good = record(**lpddr5)
    yield "record-lpddr5", facts(**lpddr5, shift=RECORD) + good
    yield "record-lpddr4x-no-mode-registers", facts(**nomr, shift=RECORD) + record(**nomr)
    yield "record-misaligned", facts(shift=RECORD | 3) + good
    yield "record-in-a-larger-slot", facts(shift=RECORD) + good + bytes(20)
    yield "record-short", facts(shift=RECORD) + good[:40]
    yield "record-a-tree", facts(shift=RECORD) + fresh
    yield "record-version-2", facts(shift=RECORD) + record(version=2)
    yield "record-size-48", facts(shift=RECORD) + record(length=48) + bytes(4)
    yield "record-damaged", facts(shift=RECORD) + good[:12] + bytes([good[12] ^ 4]) + good[13:]
    yield "record-type-no-nul", facts(shift=RECORD) + record(typ=b"LPDDR4XE")
    yield "record-type-slash", facts(shift=RECORD) + record(typ=b"DDR4/5")
    yield "record-type-empty", facts(shift=RECORD) + record(typ=b"")
    yield "record-byte-after-nul", facts(shift=RECORD) + record(typ=b"DDR4\0\0X")
    yield "record-facts-refused", facts(b"LP DDR4", shift=RECORD) + good


def main():
    OUT.mkdir(exist_ok=True)
    for name, data in seeds():
        (OUT / name).write_bytes(data)


if __name__ == "__main__":
    main()
