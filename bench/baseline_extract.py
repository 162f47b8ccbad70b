"""The plain-Python rendering of extract_requirements that the native one is measured against."""


def extract_requirements(prompt):
    p = prompt.split("# Context", 1)[-1]
    p = p.split("# Instruction", 1)[0]
    return "\n".join(l for l in p.splitlines() if l.strip() and not l.strip().startswith("##"))
