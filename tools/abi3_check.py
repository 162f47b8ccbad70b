"""Fails when a module needs more of the host than 3.9's stable ABI.

Usage: abi3_check.py FILE...   (extension modules, or wheels holding them)

abi3audit lists each module's host symbols outside 3.9's stable ABI. The
only ones allowed are those hostpy/host_api.cpp declares optional, and only
while the module imports them weak: the loader leaves those null on an
older host, where a strong one stops the import.
"""

import json
import re
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
WEAK_DECLARATIONS = ROOT / "hostpy" / "host_api.cpp"
BASELINE = "3.9"


def intended_weak() -> set:
    """The host functions the runtime declares optional (weak on ELF), by name."""
    text = WEAK_DECLARATIONS.read_text()
    names = set(re.findall(r"^ZEM_HOST_OPTIONAL\b[^;(]*?(\w+)\s*\(", text, re.M))
    if not names:
        sys.exit(f"abi3-check: found no weak declarations in {WEAK_DECLARATIONS}")
    return names


def undefined_bindings(path: Path) -> dict:
    """Each undefined dynamic symbol's binding: STB_GLOBAL or STB_WEAK."""
    from elftools.elf.elffile import ELFFile  # abi3audit's own ELF reader

    with path.open("rb") as f:
        dynsym = ELFFile(f).get_section_by_name(".dynsym")
        return {
            sym.name: sym["st_info"]["bind"]
            for sym in dynsym.iter_symbols()
            if sym.name and sym["st_shndx"] == "SHN_UNDEF"
        }


def audit(modules: list) -> dict:
    """abi3audit's findings for each module, by its path."""
    with tempfile.NamedTemporaryFile("r", suffix=".json") as report:
        run = subprocess.run(
            [sys.executable, "-m", "abi3audit", "--report", "--output", report.name, "--strict",
             "--assume-minimum-abi3", BASELINE, *map(str, modules)],
            capture_output=True, text=True,
        )
        text = report.read()
    if not text:  # it could not read a module at all
        sys.exit(f"abi3-check: abi3audit failed:\n{run.stdout}{run.stderr}")
    return {spec: body["object"]["result"] for spec, body in json.loads(text)["specs"].items()}


def problems(module: Path, result: dict, weak: set) -> list:
    bindings = undefined_bindings(module)
    found = [f"{name}: not in the stable ABI" for name in sorted(result["non_abi3_symbols"])]
    for name, added in sorted(result["future_abi3_objects"].items()):
        if name not in weak:
            found.append(f"{name}: stable only from {added}")
    # A strong reference to an intended-weak function stops older hosts loading the module.
    for name in sorted(weak & bindings.keys()):
        if bindings[name] != "STB_WEAK":
            found.append(f"{name}: imported strong, meant weak")
    return found


def modules_in(paths: list, unpacked: Path) -> list:
    modules = []
    for path in map(Path, paths):
        if path.suffix == ".whl":
            with zipfile.ZipFile(path) as wheel:
                members = [n for n in wheel.namelist() if n.endswith(".so")]
                wheel.extractall(unpacked / path.name, members)
            modules += [unpacked / path.name / n for n in members]
        else:
            modules.append(path)
    if not modules:
        sys.exit("abi3-check: no extension modules given")
    return modules


def main(paths: list) -> int:
    weak = intended_weak()
    with tempfile.TemporaryDirectory() as unpacked:
        modules = modules_in(paths, Path(unpacked))
        results = audit(modules)
        failed = False
        for module in modules:
            found = problems(module, results[str(module)], weak)
            failed = failed or bool(found)
            status = "needs more than the 3.9 stable ABI" if found else "within the 3.9 stable ABI"
            print(f"abi3-check: {module.name}: {status}")
            for line in found:
                print(f"  {line}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
