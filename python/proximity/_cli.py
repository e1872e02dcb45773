"""The `proximity` console command of the installed package: the C++ program shipped in the package
(proximity/bin/proximity), run in this process's place with the same arguments, so that its output,
its exit status and its signals are the program's own."""

import os
import sys


def main():
    program = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bin", "proximity")
    if not os.access(program, os.X_OK):
        sys.exit(f"proximity: the program {program} is missing or not executable; reinstall the package")
    sys.stdout.flush()
    sys.stderr.flush()
    # The name the user typed as argv[0], as a shell would pass it.
    os.execv(program, ["proximity", *sys.argv[1:]])


if __name__ == "__main__":
    main()
