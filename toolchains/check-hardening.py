#!/usr/bin/python3
"""Shows in a built memsense the hardening that MEMSENSE_HARDEN asks for,
each flag where the compiler takes it (the same test as CMake's):

- stack clash protection: every C++ unit's DW_AT_producer names
  -fstack-clash-protection (memsense has no frame large enough for a probe
  to show in the code);
- CET on x86 (-fcf-protection): the producers name it and main starts with
  endbr64. The file's own CET note is not looked at: it is the AND of all
  objects linked, and a C library whose start files carry none (Debian 12's)
  clears it;
- BTI and return-address signing on arm64 (-mbranch-protection=standard):
  the producers name it, and main starts with a landing pad (paciasp, which
  also signs the return address, or bti c);
- on riscv64, Debian's baseline (rv64gc) has no landing pads or shadow
  stack: no compiler of the archive takes -fcf-protection for it (GCC 16
  does only with Zicfilp and Zicfiss in -march). Where one does, the
  producers name it and main starts with lpad;
- 64-bit file offsets and time on 32-bit Arm: a dynamic binary imports the
  64-bit entry points (open64) and none of the 32-bit ones; and each compile
  of memsense in COMPILE_FLAGS (a build log or CMake's flags.make) had
  64-bit off_t and time_t, by its defines or the compiler's default, since
  GCC does not record -D in the producer and memsense calls no time
  function whose symbol would show it.

- with --libc musl, a static file of musl's: no glibc symbol version, no
  object of libstdc++ (its sources are .cc) and none of its runtime's
  symbols, musl's objects (.lo) for the C library; and no fortified call,
  which musl cannot give: it has no _FORTIFY_SOURCE of its own.

    check-hardening.py ARCH BINARY [--debug FILE] [--cxx CXX] [--flags FILE] [--libc musl]

ARCH is Debian's (amd64, arm64, armhf, ...). FILE under --debug holds the
debug information and symbols when BINARY is stripped (a dbgsym's .debug).
CXX is the compiler that built it, with any options, as one shell word
list (default: the one for ARCH). Exits 1 on
the first missing feature, naming it.
"""

import argparse
import os
import re
import shlex
import subprocess
import sys
import tempfile

TRIPLETS = {"amd64": "x86_64-linux-gnu", "arm64": "aarch64-linux-gnu",
            "armhf": "arm-linux-gnueabihf", "riscv64": "riscv64-linux-gnu",
            "s390x": "s390x-linux-gnu"}
# The non-LFS and 32-bit time entry points of glibc that memsense could
# reach; lintian's LFS check looks for the first kind.
NON_LFS = {"open", "openat", "creat", "fopen", "freopen", "stat", "fstat", "lstat", "fstatat",
           "lseek", "ftruncate", "truncate", "mmap", "pread", "pwrite", "readdir", "fseeko",
           "ftello", "statfs", "fstatfs", "getrlimit", "setrlimit", "glob", "scandir"}
TIME32 = {"time", "stat", "fstat", "lstat", "fstatat", "clock_gettime", "gettimeofday",
          "localtime", "localtime_r", "gmtime", "gmtime_r", "mktime", "timegm", "difftime",
          "ctime", "strftime", "utime", "utimes", "futimens", "utimensat", "nanosleep",
          "select", "poll", "ppoll", "clock_nanosleep", "timerfd_settime", "settimeofday"}


# Names that libstdc++ and its runtime define: namespace std, the ABI's.
CXX_RUNTIME = ("_ZSt", "_ZNSt", "_ZNKSt", "_ZN9__gnu_cxx", "_ZN10__cxxabiv1", "_ZTVN10__cxxabiv1",
               "__cxa_", "__gxx_")
# Of glibc's own start and stdio, which a static glibc file always has.
GLIBC_ONLY = {"_IO_2_1_stdout_", "__libc_setup_tls", "_dl_relocate_static_pie", "_IO_stdin_used"}


def fail(text):
    sys.exit("check-hardening: %s" % text)


def output(argv):
    return subprocess.run(argv, check=True, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL).stdout.decode(errors="replace")


def compiler_takes(cxx, flag):
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "t.cpp")
        with open(src, "w", encoding="utf-8") as f:
            f.write("int main() { return 0; }\n")
        return subprocess.run(cxx + ["-Werror", flag, "-c", src, "-o", os.path.join(tmp, "t.o")],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


def wide_types(cxx, defines):
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "t.cpp")
        with open(src, "w", encoding="utf-8") as f:
            f.write("#include <sys/types.h>\n#include <time.h>\n"
                    "static_assert(sizeof(off_t) == 8 && sizeof(time_t) == 8);\n")
        return subprocess.run(cxx + ["-fsyntax-only"] + defines + [src],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


def cxx_producers(debug_file):
    info = output(["readelf", "--debug-dump=info", debug_file])
    producers = re.findall(r"DW_AT_producer\s*:\s*(?:\(.*?\):\s*)?(.*)", info)
    return [p for p in producers if "C++" in p or "clang" in p]


def main_address(symbol_file):
    for line in output(["readelf", "-sW", symbol_file]).splitlines():
        fields = line.split()
        if len(fields) >= 8 and fields[3] == "FUNC" and fields[7] == "main":
            return int(fields[1], 16), int(fields[2], 0)
    fail("%s has no symbol main" % symbol_file)


def instructions(objdump, binary, start, size):
    text = output([objdump, "-d", "--no-show-raw-insn", "--start-address=%#x" % start,
                   "--stop-address=%#x" % (start + size), binary])
    return [line.split("\t", 1)[1].strip() for line in text.splitlines()
            if re.match(r"\s*[0-9a-f]+:\t", line)]


def imports(binary):
    names = set()
    for line in output(["readelf", "--dyn-syms", "-W", binary]).splitlines():
        fields = line.split()
        if len(fields) >= 8 and fields[6] == "UND":
            names.add(fields[7].split("@")[0])
    return names


def check_musl(binary, name):
    versions = output(["readelf", "-VW", binary])
    if "GLIBC_" in versions:
        fail("%s: has glibc symbol versions" % name)
    symbols = [line.split() for line in output(["readelf", "-sW", binary]).splitlines()]
    symbols = [f for f in symbols if len(f) >= 8 and f[0].endswith(":")]
    files = {f[7] for f in symbols if f[3] == "FILE"}
    names = {f[7] for f in symbols if f[3] != "FILE"}
    # The library defines its own (strong) symbols; what the program's
    # headers instantiate is weak.
    library = sorted(f[7] for f in symbols if f[4] == "GLOBAL" and f[6] != "UND" and
                     f[7].startswith(CXX_RUNTIME))
    if library:
        fail("%s: has libstdc++ in it: %s" % (name, ", ".join(library[:5])))
    if not any(f.endswith(".lo") for f in files) or names & GLIBC_ONLY:
        fail("%s: its C library is not musl's: %s" % (name, ", ".join(sorted(names & GLIBC_ONLY))
                                                        or "no object of musl's libc.a"))
    fortified = sorted(n for n in names if re.fullmatch(r"__[a-z]+_chk", n))
    if fortified:
        fail("%s: has fortified calls %s, which musl has not" % (name, fortified))
    print("%s: musl's C library alone: no glibc symbol version, nothing of libstdc++" % name)
    print("%s: no fortified calls: musl has no _FORTIFY_SOURCE" % name)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("arch")
    parser.add_argument("binary")
    parser.add_argument("--debug")
    parser.add_argument("--cxx")
    parser.add_argument("--flags")
    parser.add_argument("--libc", choices=["glibc", "musl"], default="glibc")
    args = parser.parse_args()
    triplet = TRIPLETS.get(args.arch)
    if triplet is None:
        fail("unknown architecture %s" % args.arch)
    cxx = shlex.split(args.cxx or "%s-g++" % triplet)
    objdump = "%s-objdump" % triplet
    debug = args.debug or args.binary
    name = os.path.basename(args.binary)

    producers = cxx_producers(debug)
    if not producers:
        fail("%s: no C++ unit in the debug information of %s" % (name, debug))
    wanted = [f for f in ("-fstack-clash-protection", "-fcf-protection",
                          "-mbranch-protection=standard") if compiler_takes(cxx, f)]
    for flag in wanted:
        lacking = [p for p in producers
                   if not any(o == flag or o.startswith(flag + "=") for o in p.split())]
        if lacking:
            fail("%s: %d of %d C++ units built without %s: %s"
                 % (name, len(lacking), len(producers), flag, lacking[0]))
        print("%s: all %d C++ units built with %s" % (name, len(producers), flag))

    start, size = main_address(debug)
    code = instructions(objdump, args.binary, start, size)
    if not code:
        fail("%s: cannot disassemble main" % name)
    if "-fcf-protection" in wanted:
        pad = "lpad" if args.arch == "riscv64" else "endbr64"
        if code[0].split()[0] != pad:
            fail("%s: main starts with %r, not %s" % (name, code[0], pad))
        print("%s: main starts with %s (an indirect branch target)" % (name, pad))
    if "-mbranch-protection=standard" in wanted:
        if code[0] not in ("paciasp", "bti\tc", "bti c"):
            fail("%s: main starts with %r, not paciasp or bti c" % (name, code[0]))
        print("%s: main starts with %s (a landing pad%s)" % (
            name, code[0], ", and signs its return address" if code[0] == "paciasp" else ""))

    if args.libc == "musl":
        check_musl(debug, name)

    if args.arch == "armhf":
        dynamic = "(NEEDED)" in output(["readelf", "-dW", args.binary])
        if dynamic:
            used = imports(args.binary)
            wide = sorted(n for n in used if n.endswith("64") and n[:-2] in NON_LFS)
            narrow = sorted(used & (NON_LFS | TIME32))
            if narrow:
                fail("%s: imports 32-bit offset or time entry points: %s" % (name, narrow))
            if not wide:
                fail("%s: imports no 64-bit file entry point" % name)
            print("%s: imports %s and no 32-bit offset or time entry point" % (
                name, ", ".join(wide)))
        if args.flags is None:
            fail("%s: --flags is needed to show the 64-bit types" % name)
        with open(args.flags, encoding="utf-8", errors="replace") as f:
            compiles = [line.split() for line in f
                        if (re.search(r"\s-c\s", line) and "memsense.dir" in line)
                        or re.match(r"CXX_(DEFINES|FLAGS) =", line)]
        if not compiles:
            fail("%s: no compile line of memsense in %s" % (name, args.flags))
        if args.flags.endswith("flags.make"):  # defines and flags on lines of their own
            compiles = [sum(compiles, [])]
        # Set by a define or by the compiler's default (as on Debian 13's
        # armhf): the types the compile saw are what counts.
        for words in {tuple(w for w in c if w.startswith(("-D", "-U"))) for c in compiles}:
            if not wide_types(cxx, list(words)):
                fail("%s: compiled with 32-bit off_t or time_t (defines %s)" % (
                    name, " ".join(words) or "none"))
        print("%s: every compile of memsense had 64-bit off_t and time_t" % name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
