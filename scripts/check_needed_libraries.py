#!/usr/bin/env python3
"""Fails when a program needs a shared library it should load only where it is used.

  check_needed_libraries.py PROGRAM PREFIX...

Each PREFIX names a library by the start of its soname (libzip, libmagic, ...). A chat
program needs none of the archive, front-matter, template-check and content-sniffing
libraries: they cost start-up time in every process, and a unit of the chat path that
starts to reference one of them pulls it back in without any other sign.
"""
import subprocess
import sys


def needed(program):
    out = subprocess.run(["readelf", "-d", program], check=True, capture_output=True,
                         text=True).stdout
    names = []
    for line in out.splitlines():
        if "(NEEDED)" in line and "[" in line:
            names.append(line.split("[", 1)[1].rstrip("]"))
    return names


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    program, prefixes = argv[1], argv[2:]
    libs = needed(program)
    bad = [lib for lib in libs if any(lib.startswith(p + ".") or lib.startswith(p + "-")
                                      for p in prefixes)]
    if bad:
        print(f"{program} needs {', '.join(bad)}; loaded where used only. Needed: "
              f"{', '.join(libs)}", file=sys.stderr)
        return 1
    print(f"{program}: {len(libs)} shared libraries, none of {', '.join(prefixes)}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
