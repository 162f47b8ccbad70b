"""Reading one chat chunk's JSON: the host's json.loads against the C++ reader, per event.

Builds sse_json.cpp against the interpreter that runs this script and counts instructions with
callgrind for N and 2N events; the difference over N cancels start-up. Modes:

- loads:  the event's data made a str, json.loads, then the reads the answer makes on the dict;
- reader: the C++ reader (zem_actor_openai/sse/chunk_json.cpp), then the fragment made a str;
- none:   the event's data made a str, nothing else (what loads pays before parsing).

    python bench/bench_sse_json.py [--events N]
"""

import argparse
import os
import subprocess
import sys
import sysconfig
import tempfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from common import callgrind_instructions

ROOT = Path(__file__).resolve().parents[1]
MODES = ("loads", "reader", "none")


def build(out_dir):
    include = sysconfig.get_paths()["include"]
    libdir = sysconfig.get_config_var("LIBDIR")
    library = sysconfig.get_config_var("LDLIBRARY")
    program = os.path.join(out_dir, "sse_json")
    subprocess.run(
        ["g++", "-std=c++20", "-O2", "-fno-sized-deallocation", f"-I{ROOT}", f"-I{include}",
         str(ROOT / "bench" / "sse_json.cpp"), str(ROOT / "zem_actor_openai" / "sse" / "chunk_json.cpp"),
         "-o", program, os.path.join(libdir, library), f"-Wl,-rpath,{libdir}", "-ldl"],
        check=True,
    )
    return program


def callgrind(program, mode, n, out_file):
    # The C++ program embeds this interpreter: it finds the standard library through PYTHONHOME.
    env = dict(os.environ, PYTHONHOME=sys.base_prefix)
    return callgrind_instructions([program, mode, str(n)], out_file, env)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--events", type=int, default=5000)
    args = parser.parse_args()
    n = args.events
    with tempfile.TemporaryDirectory() as tmp, ThreadPoolExecutor(4) as pool:
        program = build(tmp)
        jobs = {(mode, size): pool.submit(callgrind, program, mode, size,
                                          os.path.join(tmp, f"{mode}-{size}.out"))
                for mode in MODES for size in (n, 2 * n)}
        per_event = {mode: (jobs[mode, 2 * n].result() - jobs[mode, n].result()) / n
                     for mode in MODES}
    py = sys.version.split()[0]
    print(f"one chat chunk's JSON (about 230 bytes), Python {py}, instructions per event, N = {n}")
    for mode in MODES:
        print(f"  {mode:<8} {per_event[mode]:10.0f}")
    print(f"  reader / loads {per_event['reader'] / per_event['loads']:.3f}")


if __name__ == "__main__":
    main()
