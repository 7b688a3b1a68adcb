#!/usr/bin/env python3
"""The build holds the layers: an include of another layer's inside, planted
in a real source of a library, fails in the compiler with that file and line,
while the public headers the layers allow still build there.

Each case copies one source of the library, appends the include, and
compiles the copy with the very command the build compiles that source with
(from compile_commands.json), so the include path is the library's own.
Also: the headless display is not in the product's PC library or program.

Usage: build_check.py BUILD_DIR SOURCE_DIR
"""
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile

# library, one of its sources, includes appended to it
REFUSED = [
    ("velk", "velk/velkcore.cpp", '#include "pc/pcinternal.h"'),
    ("app", "app/users.cpp", '#include "netware/ipxwire.h"'),
    ("netware", "netware/nwcalls.cpp", '#include "fileserver/state.h"'),
    ("app", "app/users.cpp", '#include "velk/velkint.h"'),
    ("app", "app/users.cpp", '#include "pc/render.h"'),
    ("app", "app/users.cpp", '#include "wire/protocol.h"'),
    ("app", "app/users.cpp", '#include "netware/nwclient.h"'),
    ("velk", "velk/velkcore.cpp", '#include "netware/netware.h"'),
    ("velk", "velk/velkcore.cpp", '#include "app/quillor.h"'),
    ("netware", "netware/nwcalls.cpp", '#include "pc/terminfo.h"'),
    ("netware", "netware/nwcalls.cpp", '#include "velk/velk.h"'),
    ("netware", "netware/nwcalls.cpp", '#include "fileserver/server.h"'),
    ("pc", "pc/video.cpp", '#include "velk/velk.h"'),
    ("fileserver", "fileserver/bindery.cpp", '#include "pc/pc.h"'),
    ("fileserver", "fileserver/bindery.cpp", '#include "netware/netware.h"'),
    ("wire", "wire/frame.cpp", '#include "fileserver/state.h"'),
    ("wire", "wire/frame.cpp", '#include "pc/pc.h"'),
    ("netware", "netware/nwcalls.cpp", '#include "wire/layout.h"'),
    ("fileserver", "fileserver/bindery.cpp", '#include "wire/layout.h"'),
]

ALLOWED = [
    ("pc", "pc/video.cpp", ['#include "pc/pc.h"', '#include "pc/pcinternal.h"']),
    ("velk", "velk/velkcore.cpp", ['#include "pc/pc.h"', '#include "velk/velkint.h"']),
    ("netware", "netware/nwcalls.cpp",
     ['#include "pc/pc.h"', '#include "wire/protocol.h"', '#include "wire/socketpaths.h"',
      '#include "wire/uniquefd.h"', '#include "netware/nwclient.h"']),
    ("app", "app/users.cpp",
     ['#include "pc/pc.h"', '#include "velk/velk.h"', '#include "netware/netware.h"']),
    ("fileserver", "fileserver/bindery.cpp",
     ['#include "wire/protocol.h"', '#include "wire/bigendian.h"', '#include "fileserver/state.h"']),
    ("wire", "wire/frame.cpp", ['#include "wire/protocol.h"', '#include "wire/layout.h"']),
]


def compile_command(commands, build, source, library):
    """The build's own command for SOURCE in LIBRARY, as a list."""
    marker = f"CMakeFiles/{library}.dir/"
    for entry in commands:
        if os.path.realpath(entry["file"]) != os.path.realpath(source):
            continue
        args = entry.get("arguments") or shlex.split(entry["command"])
        if any(marker in a for a in args):
            return entry["directory"], args
    return None, None


def compile_planted(commands, build, root, library, rel, includes, scratch):
    """Compiles a copy of ROOT/REL with INCLUDES appended, by the build's
    command. Returns (the copy's path, the first planted line, the result)."""
    source = os.path.join(root, rel)
    directory, args = compile_command(commands, build, source, library)
    if args is None:
        return None, 0, None
    with open(source, encoding="utf-8") as f:
        text = f.read()
    if not text.endswith("\n"):
        text += "\n"
    first = text.count("\n") + 1
    copy = os.path.join(scratch, f"{library}-{os.path.basename(rel)}")
    with open(copy, "w", encoding="utf-8") as f:
        f.write(text + "".join(line + "\n" for line in includes))
    out = os.path.join(scratch, "planted.o")
    planted = []
    skip = False
    for a in args:
        if skip:
            planted.append(out)
            skip = False
        elif a == "-o":
            planted.append(a)
            skip = True
        elif os.path.realpath(os.path.join(directory, a)) == os.path.realpath(source):
            planted.append(copy)
        else:
            planted.append(a)
    result = subprocess.run(planted, cwd=directory, capture_output=True, text=True)
    return copy, first, result


def symbols_defined(path):
    result = subprocess.run(["nm", "-C", "--defined-only", path], capture_output=True, text=True)
    if result.returncode != 0:
        raise SystemExit(f"nm {path}: {result.stderr.strip()}")
    return result.stdout


def main():
    if len(sys.argv) != 3:
        raise SystemExit("usage: build_check.py BUILD_DIR SOURCE_DIR")
    build, root = sys.argv[1], sys.argv[2]
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        commands = json.load(f)

    failures = []
    with tempfile.TemporaryDirectory(prefix="quillor-layers.") as scratch:
        for library, rel, include in REFUSED:
            copy, line, result = compile_planted(commands, build, root, library, rel, [include],
                                                 scratch)
            if result is None:
                failures.append(f"no compile command for {rel} in {library}")
                continue
            header = re.escape(include.split('"')[1])
            wanted = re.compile(rf"^{re.escape(copy)}:{line}:\d+: fatal error: .*{header}", re.M)
            if result.returncode == 0:
                failures.append(f"{rel} with {include} built")
            elif not wanted.search(result.stderr):
                failures.append(f"{rel} with {include}: the compiler did not name "
                                f"{os.path.basename(copy)}:{line}:\n{result.stderr}")
        for library, rel, includes in ALLOWED:
            _, _, result = compile_planted(commands, build, root, library, rel, includes, scratch)
            if result is None:
                failures.append(f"no compile command for {rel} in {library}")
            elif result.returncode != 0:
                failures.append(f"{rel} with {', '.join(includes)} failed:\n{result.stderr}")

    # The headless display is for tests: neither the product's PC library
    # nor the station program holds it.
    for path in (os.path.join(build, "pc", "libpc.a"), os.path.join(build, "bin", "quillor")):
        if not os.path.exists(path):
            failures.append(f"{os.path.relpath(path, build)} is not built")
        elif "PCHeadless" in symbols_defined(path):
            failures.append(f"{os.path.relpath(path, build)} defines PCHeadless* calls")

    total = len(REFUSED) + len(ALLOWED) + 1
    for failure in failures:
        print("FAIL:", failure)
    if failures:
        print(f"{len(failures)} of {total} checks failed")
        return 1
    print(f"all {total} checks as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
