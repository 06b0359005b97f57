"""The type stubs name what the module has, and nothing it lacks."""

import ast
import pathlib

import kreo
import kreo._kreo

STUBS = pathlib.Path(kreo.__file__).with_name("_kreo.pyi")


def stub_names():
    tree = ast.parse(STUBS.read_text())
    names = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            names[node.name] = {item.name for item in node.body
                                if isinstance(item, ast.FunctionDef) and item.name != "__init__"}
        elif isinstance(node, ast.FunctionDef):
            names[node.name] = None
        elif isinstance(node, ast.AnnAssign) and node.target.id in ("__version__",):
            names[node.target.id] = None
    return names


def public(cls):
    own = {name for name in vars(cls) if not name.startswith("_")}
    dunders = {"__len__", "__getitem__", "__iter__", "__enter__", "__exit__"}
    return own | {name for name in dunders if name in vars(cls)}


def test_every_name_of_the_module_has_a_stub_and_every_stub_a_name():
    stubs = stub_names()
    module = {name for name in vars(kreo._kreo) if not name.startswith("_")} | {"__version__"}
    assert set(stubs) == module
    for name, members in stubs.items():
        cls = getattr(kreo, name)
        if members is None or issubclass(cls, BaseException):
            continue
        assert members == public(cls), name
    assert set(kreo.__all__) == module


def test_the_constructors_stub_takes_the_modules_arguments():
    tree = ast.parse(STUBS.read_text())
    model = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "Model")
    init = next(n for n in model.body if isinstance(n, ast.FunctionDef) and n.name == "__init__")
    stubbed = [a.arg for a in init.args.args[1:]]
    assert stubbed == ["path", "plugin", "soc_id", "cache", "threads"]
    for argument in stubbed:
        assert f"{argument}:" in kreo.Model.__init__.__doc__
