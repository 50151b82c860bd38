"""The nodes booted under the real kernel, one boot each, and what must come of them.

Each scenario gives the node's body in device-tree source, the property files
the kernel must then expose (name and exact bytes, written out by hand rather
than derived from the source, so that a wrong blob shows), and the exact
standard output, standard error and status of every form of memsense.
"""

from dataclasses import dataclass

USAGE = (
    "usage: memsense [-j | -J | -s]\n"
    "    -j  Output as json.\n"
    "    -J  Output as json with whitespace.\n"
    "    -s  Output as shell variables.\n"
)
FAILED = "Failed to get basic DRAM information.\n"

# The forms the guest runs, in its order; "none" is the plain summary.
FORMS = ("none", "-s", "-j", "-J", "-h", "-x")

# The kernel adds the node's name as a property of its own.
NAME_FILE = {"name": b"zavareru\0"}


@dataclass(frozen=True)
class Run:
    out: str
    err: str
    status: int


@dataclass(frozen=True)
class Scenario:
    name: str
    dts: str  # the body of /firmware/zavareru
    files: dict  # property file name -> bytes, as the kernel must show them
    runs: dict  # form -> Run, for the forms that depend on the node

    def expected_runs(self):
        # Usage and a bad option do not depend on the node, yet run on every boot.
        return {**self.runs, "-h": Run(USAGE, "", 0), "-x": Run("", "unknown option(s).\n" + USAGE, 1)}


def reports(summary, shell, compact, indented):
    return {
        "none": Run(summary, "", 0),
        "-s": Run(shell, "", 0),
        "-j": Run(compact, "", 0),
        "-J": Run(indented, "", 0),
    }


def failures():
    return {form: Run("", FAILED, 1) for form in ("none", "-s", "-j", "-J")}


# The typical board of tests/fixtures/sample-node.sh.
SAMPLE_DTS = """
dram-type = "LPDDR4X";
dram-buswidth = <32>;
dram-datarate = /bits/ 64 <4266000000>;
dram-totalsize = /bits/ 64 <0x100000000>;
dram-mr5678 = [01 07 00 18];
"""
SAMPLE_FILES = {
    "dram-type": b"LPDDR4X\0",
    "dram-buswidth": bytes.fromhex("00000020"),
    "dram-datarate": bytes.fromhex("00000000fe45fe80"),
    "dram-totalsize": bytes.fromhex("0000000100000000"),
    "dram-mr5678": bytes.fromhex("01070018"),
    **NAME_FILE,
}


def sample_without(prop):
    dts = "".join(line + "\n" for line in SAMPLE_DTS.strip().split("\n") if not line.startswith(prop + " "))
    return dts, {k: v for k, v in SAMPLE_FILES.items() if k != prop}


def shell_lines(type_, buswidth, rate, size, mr=None):
    text = f"DRAM_TYPE={type_}\nDRAM_BUSWIDTH={buswidth}\nDRAM_DATARATE={rate}\nDRAM_TOTALSIZE={size}\n"
    if mr:
        vendor, regs = mr
        text += f"DRAM_VENDOR={vendor}\n" + "".join(f"DRAM_MR{5 + i}={r}\n" for i, r in enumerate(regs))
    return text


SAMPLE_SHELL = shell_lines("LPDDR4X", 32, 4266000000, 4294967296, ("Samsung", (1, 7, 0, 24)))
SAMPLE_COMPACT = (
    '{"type":"LPDDR4X","buswidth":32,"datarate":4266000000,"totalsize":4294967296,'
    '"vendor":"Samsung","mr5":1,"mr6":7,"mr7":0,"mr8":24}\n'
)
SAMPLE_INDENTED = (
    "{\n"
    '  "type": "LPDDR4X",\n'
    '  "buswidth": 32,\n'
    '  "datarate": 4266000000,\n'
    '  "totalsize": 4294967296,\n'
    '  "vendor": "Samsung",\n'
    '  "mr5": 1,\n'
    '  "mr6": 7,\n'
    '  "mr7": 0,\n'
    '  "mr8": 24\n'
    "}\n"
)

_no_type_dts, _no_type_files = sample_without("dram-type")
_no_rate_dts, _no_rate_files = sample_without("dram-datarate")

SCENARIOS = [
    Scenario(
        "complete node",
        SAMPLE_DTS,
        SAMPLE_FILES,
        reports(
            "Samsung 01-07-00-18 LPDDR4X x32 4096MB @ 4266Mbps\n",
            SAMPLE_SHELL,
            SAMPLE_COMPACT,
            SAMPLE_INDENTED,
        ),
    ),
    # The tests' own complete node: LPDDR4, x32, 800 Mbit/s, 512 MiB.
    Scenario(
        "no mode registers",
        """
        dram-type = "LPDDR4";
        dram-buswidth = <32>;
        dram-datarate = /bits/ 64 <800000000>;
        dram-totalsize = /bits/ 64 <0x20000000>;
        """,
        {
            "dram-type": b"LPDDR4\0",
            "dram-buswidth": bytes.fromhex("00000020"),
            "dram-datarate": bytes.fromhex("000000002faf0800"),
            "dram-totalsize": bytes.fromhex("0000000020000000"),
            **NAME_FILE,
        },
        reports(
            "LPDDR4 x32 512MB @ 800Mbps\n",
            shell_lines("LPDDR4", 32, 800000000, 536870912),
            '{"type":"LPDDR4","buswidth":32,"datarate":800000000,"totalsize":536870912}\n',
            "{\n"
            '  "type": "LPDDR4",\n'
            '  "buswidth": 32,\n'
            '  "datarate": 800000000,\n'
            '  "totalsize": 536870912\n'
            "}\n",
        ),
    ),
    # Without a type the node counts as absent, whatever else it holds.
    Scenario(
        "no type",
        _no_type_dts,
        _no_type_files,
        reports("No DRAM information available.\n", "# No DRAM information available\n", "{}\n", "{}\n"),
    ),
    Scenario("basic property missing", _no_rate_dts, _no_rate_files, failures()),
    # Longer values than the reader asks for: the type is cut to 7
    # characters, the bus width is its first 4 bytes.
    Scenario(
        "10-character type and 6-byte bus width",
        SAMPLE_DTS.replace('"LPDDR4X"', '"LPDDR4X-EX"').replace("<32>", "[00 00 00 10 ff ff]"),
        {**SAMPLE_FILES, "dram-type": b"LPDDR4X-EX\0", "dram-buswidth": bytes.fromhex("00000010ffff")},
        reports(
            "Samsung 01-07-00-18 LPDDR4X x16 4096MB @ 4266Mbps\n",
            SAMPLE_SHELL.replace("DRAM_BUSWIDTH=32", "DRAM_BUSWIDTH=16"),
            SAMPLE_COMPACT.replace('"buswidth":32', '"buswidth":16'),
            SAMPLE_INDENTED.replace('"buswidth": 32', '"buswidth": 16'),
        ),
    ),
]
