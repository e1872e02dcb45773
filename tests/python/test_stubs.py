"""The type stubs editors read describe the module as it is: every public name, and for every
function and method its parameters, in order, with a default where the module has one."""

import ast
import os
import re

import proximity
from proximity import _proximity

STUBS = os.path.join(os.path.dirname(proximity.__file__), "_proximity.pyi")


def signature_of(routine):
    """(name, has_default) per parameter, from pybind11's first docstring line; self left out."""
    first = routine.__doc__.splitlines()[0]
    inside = first[first.index("(") + 1 : first.rindex(") ->")]
    depth, part, params = 0, "", []
    for ch in inside + ",":  # split at top-level commas only: annotations hold brackets
        depth += ch in "[(" and 1 or (ch in "])" and -1 or 0)
        if ch == "," and depth == 0:
            if part.strip():
                params.append(part.strip())
            part = ""
        else:
            part += ch
    return [(re.split(r"[:=]", p)[0].strip(), "=" in p) for p in params if not p.startswith("self")]


def stub_signature(node):
    """As signature_of gives it: keyword-only parameters after a bare "*"."""
    args = node.args.args
    defaults = [False] * (len(args) - len(node.args.defaults)) + [True] * len(node.args.defaults)
    params = [(a.arg, d) for a, d in zip(args, defaults) if a.arg != "self"]
    if node.args.kwonlyargs:
        params.append(("*", False))
        params += [(a.arg, d is not None) for a, d in zip(node.args.kwonlyargs, node.args.kw_defaults)]
    return params


def test_stubs_match_the_module():
    tree = ast.parse(open(STUBS).read())
    # A private stub class (the TypedDict of build_info's answer) describes a value, not a name of the module.
    stub_functions = {n.name: n for n in tree.body if isinstance(n, ast.FunctionDef)}
    stub_classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef) and not n.name.startswith("_")}
    public = {name for name in dir(_proximity) if not name.startswith("_")}
    assert public == set(stub_functions) | set(stub_classes)
    assert set(proximity.__all__) == public
    for name, node in stub_functions.items():
        assert stub_signature(node) == signature_of(getattr(_proximity, name)), name
    for name, node in stub_classes.items():
        cls = getattr(_proximity, name)
        methods = {m.name: m for m in node.body if isinstance(m, ast.FunctionDef)}
        fields = {m.target.id for m in node.body if isinstance(m, ast.AnnAssign)}
        declared = {n for n in set(methods) | fields if not n.startswith("_")}
        assert declared == {m for m in vars(cls) if not m.startswith("_")}, name
        for member, m in methods.items():
            routine = vars(cls).get(member)
            if member.startswith("__") and member != "__init__":
                assert routine is not None, f"{name}.{member}"
            elif not isinstance(routine, property) and m.decorator_list == [] or member == "from_obj":
                assert stub_signature(m) == signature_of(getattr(cls, member)), f"{name}.{member}"
