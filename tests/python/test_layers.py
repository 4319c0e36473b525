"""The source tree keeps the layer order that src/README.md states: a folder
includes only folders listed before it (and itself)."""
import pathlib
import re

SRC = pathlib.Path(__file__).resolve().parents[2] / "src"


def layer_order():
    text = (SRC / "README.md").read_text()
    top = re.findall(r"^\d+\. `([a-z_]+)/`", text, re.M)
    core = re.findall(r"^\s+\d+\. `core/([a-z_]+)/`", text, re.M)
    return top, core


def folder_of(path):
    rel = path.relative_to(SRC).parts
    if rel[0] == "core" and len(rel) > 2:
        return ("core", rel[1])
    return (rel[0], None)


def test_readme_lists_every_folder():
    top, core = layer_order()
    on_disk = {p.name for p in SRC.iterdir() if p.is_dir()}
    assert set(top) == on_disk
    assert set(core) == {p.name for p in (SRC / "core").iterdir() if p.is_dir()}
    assert not [p for p in (SRC / "core").iterdir() if p.is_file()], "core/ files belong in a folder"


def test_includes_follow_the_layer_order():
    top, core = layer_order()
    rank = {name: i for i, name in enumerate(top)}
    core_rank = {name: i for i, name in enumerate(core)}
    wrong = []
    for path in sorted(SRC.rglob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        layer, sub = folder_of(path)
        for target in re.findall(r'^#include "([a-z_]+)/(?:([a-z_]+)/)?', path.read_text(), re.M):
            t_layer, t_sub = target
            if rank[t_layer] > rank[layer]:
                wrong.append(f"{path.relative_to(SRC)} -> {t_layer}/")
            elif layer == "core" and t_layer == "core" and core_rank[t_sub] > core_rank[sub]:
                wrong.append(f"{path.relative_to(SRC)} -> core/{t_sub}/")
    assert not wrong


def test_only_python_touches_cpython():
    offenders = [
        str(p.relative_to(SRC))
        for p in SRC.rglob("*")
        if p.suffix in (".h", ".cpp") and folder_of(p)[0] != "python" and "Python.h" in p.read_text()
    ]
    assert not offenders
